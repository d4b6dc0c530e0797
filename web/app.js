// SPDX-License-Identifier: MIT
// velkgate's dashboard: the bridge's link, its nodes, PDO values over time,
// the frames and the bus load, events and the object dictionary, all from
// velkgate's own HTTP API. Every text a device or a data sheet supplies goes
// in as textContent, never as markup.
'use strict';

const MAX_WINDOW_S = 300;  // the longest plot window offered
const MAX_EVENTS = 500;    // log lines kept; the oldest go
const REDRAW_MS = 100;     // plots redraw at most this often, however fast PDOs come
const FRAMES_MS = 500;     // the frame table and the bus load are shown afresh this often
const RATE_WINDOW_S = 5;   // rates and the bus load are of this last stretch of time
const MAX_COB_IDS = 2048;  // rows of the frame table; more COB-IDs than a bus has
const MAX_HISTORY = 50000; // events taken from /api/history, the newest
const MAX_LINE_CHARS = 2000; // of a log line's text; a longer one is cut
const MAX_NODE_ID = 127;
const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2'];

const $ = (selector) => document.querySelector(selector);

function element(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'dataset') Object.assign(e.dataset, value);
    else if (key === 'className') e.className = value;
    else if (key === 'text') e.textContent = value;
    else e.setAttribute(key, value);
  }
  for (const child of children) e.append(child);
  return e;
}

function clock(date = new Date()) {
  return date.toLocaleTimeString(undefined, { hour12: false }) + '.' +
    String(date.getMilliseconds()).padStart(3, '0');
}

// ---- the API ---------------------------------------------------------------

// The token comes in the address's fragment (velkcan ui prints it so),
// which the browser never sends to a server, and is kept for this tab only.
function takeToken() {
  const match = location.hash.match(/token=([^&]+)/);
  let given = null;
  try {
    given = match && decodeURIComponent(match[1]);
  } catch {
    // Not the address velkgate printed: no token.
  }
  if (given && /^[!-~]{1,256}$/.test(given)) {
    sessionStorage.setItem('velkgate-token', given);
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem('velkgate-token');
}
let token = takeToken();

// A velkgate with a read token wants it on every GET of /api/ as well.
function withToken(headers = {}) {
  if (token) headers.Authorization = 'Bearer ' + token;
  return headers;
}

async function getJson(path) {
  const res = await fetch(path, { cache: 'no-store', headers: withToken() });
  if (res.status === 401) askForToken();
  if (!res.ok) {
    const error = new Error(`${path}: HTTP ${res.status}`);
    error.status = res.status;
    throw error;
  }
  return res.json();
}

// A command's reply, with `status`; a failure to reach velkgate is a reply too.
async function post(path, body) {
  const headers = withToken({ 'Content-Type': 'application/json' });
  let res;
  try {
    res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body) });
  } catch (e) {
    return { ok: false, status: 0, error: 'velkgate did not answer: ' + e.message };
  }
  let reply;
  try {
    reply = await res.json();
  } catch {
    reply = { ok: false, error: `velkgate answered HTTP ${res.status}` };
  }
  reply.status = res.status;
  if (res.status === 401) askForToken();
  return reply;
}

function askForToken() {
  $('#token-form').hidden = false;
  $('#token').focus();
}

$('#token-form').addEventListener('submit', (e) => {
  e.preventDefault();
  token = $('#token').value.trim();
  sessionStorage.setItem('velkgate-token', token);
  $('#token-form').hidden = true;
  logEvent('info', 'token set for this tab');
  // What the token was missing for is asked again.
  streamPort?.postMessage({ type: 'token', token });
  refreshLink();
  refreshNodes();
  loadSheets();
});

// velkgate sends numbers as numbers; a person reads them in hex.
function hex(value, digits) {
  return '0x' + Number(value).toString(16).toUpperCase().padStart(digits, '0');
}

// What a failed command says, abort meaning first.
function failureText(reply) {
  if (reply.abortCode) return `${reply.meaning} (abort ${hex(reply.abortCode, 8)})`;
  return reply.error || `failed (HTTP ${reply.status})`;
}

// ---- link ------------------------------------------------------------------

function showLink(view) {
  const state = view.link || view.state || 'unknown';
  $('#link').dataset.state = state;
  $('#link-text').textContent = `bridge ${view.bridge || ''}: ${state}`;
  if (view.rig) $('#rig').textContent = view.rig;
  const parts = [];
  if (view.firmware) parts.push('firmware ' + view.firmware);
  if (view.library) parts.push('library ' + view.library);
  if (view.commands) {
    parts.push('commands ' + view.commands);
    // What --commands refuses is not offered (style.css hides it).
    document.body.dataset.commands = view.commands;
  }
  if (parts.length) $('#bridge-info').textContent = parts.join(' · ');
  if (view.rig) document.title = `velkgate ${view.rig}: ${state}`;
}

async function refreshLink() {
  try {
    showLink(await getJson('/api/link'));
  } catch (e) {
    $('#link').dataset.state = 'unknown';
    $('#link-text').textContent = 'velkgate does not answer';
  }
}

// ---- nodes -----------------------------------------------------------------

const NMT_BUTTONS = [['start', 'Start'], ['preop', 'Pre-op'], ['stop', 'Stop'], ['reset', 'Reset'],
  ['reset-comm', 'Reset comm']];
const nodes = new Map();  // node → {state, presence}
// The supervision's last figures of each node velkgate supervises (with
// --network), kept for a node whose row is not there yet.
const healths = new Map();  // node → HEALTH

function showNode(node, state, presence) {
  nodes.set(node, { state, presence });
  let row = document.querySelector(`#nodes tr[data-node="${node}"]`);
  if (!row) {
    const buttons = element('td', { className: 'nmt' });
    for (const [command, label] of NMT_BUTTONS)
      buttons.append(element('button', { dataset: { node: String(node), command }, text: label }));
    row = element('tr', { dataset: { node: String(node) } },
      element('td', { text: String(node) }), element('td', { className: 'state' }),
      element('td', { className: 'presence' }), element('td', { className: 'health' }), buttons);
    const after = [...document.querySelectorAll('#nodes tbody tr')].find((r) => Number(r.dataset.node) > node);
    $('#nodes tbody').insertBefore(row, after || null);
    paintHealth(row, healths.get(node));
  }
  const cell = row.querySelector('.state');
  cell.textContent = state;
  cell.dataset.state = state;
  row.querySelector('.presence').textContent = presence;
  row.dataset.state = state;
  $('#nodes-empty').hidden = nodes.size > 0;
}

function isNodeId(node) {
  return Number.isInteger(node) && node >= 1 && node <= MAX_NODE_ID;
}

// A figure of the server's as a person reads it; null or nonsense as none.
function msText(value) {
  return typeof value === 'number' && Number.isFinite(value) ? `${value.toFixed(1)} ms` : '–';
}

function countText(value) {
  return Number.isSafeInteger(value) && value >= 0 ? String(value) : '–';
}

function cut(text, max) {
  const s = String(text ?? '');
  return s.length > max ? s.slice(0, max - 1) + '…' : s;
}

// The tooltip of a health cell: how the node is watched and its figures.
function healthTitle(h) {
  const lines = [];
  if (typeof h.sourceWords === 'string' && h.sourceWords) lines.push(cut(h.sourceWords, 200));
  else if (typeof h.source === 'string') lines.push(cut(h.source, 200));
  lines.push(`last heard: ${typeof h.lastHeardMs === 'number' ? msText(h.lastHeardMs) + ' ago' : 'not yet'}`);
  // Guarding counts the node's answers where a heartbeat counts beats.
  const heard = { heartbeat: 'heartbeats', guarding: 'guarding answers' }[h.source] ?? 'times heard';
  lines.push(`period: mean ${msText(h.periodMeanMs)}, worst ${msText(h.periodWorstMs)} ` +
    `(${countText(h.heartbeats)} ${heard})`);
  lines.push(`boot-ups: ${countText(h.bootUps)}, emergencies: ${countText(h.emergencies)}`);
  lines.push(`SDO round trip: last ${msText(h.sdoLastMs)}, worst ${msText(h.sdoWorstMs)}`);
  const when = new Date(h.time);
  if (!Number.isNaN(when.getTime())) lines.push(`as of ${clock(when)}`);
  return lines.join('\n');
}

// Known healths get a style of their own (style.css: a mark before the
// word as well as a colour); any other word is shown plainly.
const HEALTH_CLASSES = { ok: 'ok', lost: 'lost', 'unexpected boot': 'unexpected-boot' };

function paintHealth(row, h) {
  const cell = row.querySelector('td.health');
  if (!h) {
    cell.textContent = '—';
    cell.className = 'health none';
    cell.title = 'not supervised: velkgate was started without --network, or does not watch this node';
    delete cell.dataset.health;
    return;
  }
  const word = typeof h.health === 'string' ? cut(h.health, 40) : '?';
  cell.textContent = word;
  cell.className = 'health ' + (HEALTH_CLASSES[word] ?? 'other');
  cell.dataset.health = word;
  cell.title = healthTitle(h);
}

function showHealth(node, h) {
  if (!isNodeId(node)) return;
  if (h && typeof h === 'object') healths.set(node, h);
  else healths.delete(node);
  const row = document.querySelector(`#nodes tr[data-node="${node}"]`);
  if (row) paintHealth(row, healths.get(node));
}

async function refreshNodes() {
  try {
    for (const n of (await getJson('/api/nodes')).nodes) {
      showNode(n.node, n.state, n.presence);
      showHealth(n.node, n.health);
    }
  } catch {
    // The link badge says velkgate is away; the stream brings the nodes back.
  }
}

document.addEventListener('click', async (e) => {
  const button = e.target.closest('button[data-command]');
  if (!button) return;
  const node = Number(button.dataset.node);
  const command = button.dataset.command;
  button.disabled = true;
  const reply = await post('/api/nmt', { node, command });
  button.disabled = false;
  const who = node === 0 ? 'all nodes' : `node ${node}`;
  if (reply.ok) logEvent('info', `NMT ${command} sent to ${who}`);
  else logEvent('error', `NMT ${command} to ${who}: ${failureText(reply)}`);
});

// ---- events ----------------------------------------------------------------

// `tone` (alarm, good) sets a line apart from the others of its kind.
function logEvent(kind, text, when = new Date(), tone = '') {
  const list = $('#events');
  const dataset = tone ? { kind, tone } : { kind };
  list.prepend(element('li', { className: tone ? `${kind} ${tone}` : kind, dataset },
    element('time', { text: clock(when) }), element('span', { text: cut(text, MAX_LINE_CHARS) })));
  while (list.childElementCount > MAX_EVENTS) list.lastElementChild.remove();
  return list.firstElementChild;
}

$('#clear-events').addEventListener('click', () => $('#events').replaceChildren());

// ---- plots -----------------------------------------------------------------

// One per named value of a TPDO: its samples in time order, seconds.
const signals = new Map();  // key → {key, label, times, values, chart, card}
const saved = localStorage.getItem('velkgate-plots');
const chosen = new Set(JSON.parse(saved || '[]'));
// Until the user chooses, the first values that arrive are plotted.
const DEFAULT_PLOTS = 4;
let choosesByDefault = saved === null;
// velkgate's clock minus ours, seconds: the largest difference a live PDO
// showed, the one that came with the least delay. Until one comes the
// clocks are taken to agree (a PDO of the history came minutes late).
let clockSkew = null;
let paused = false;
let dirty = false;

function saveChosen() {
  choosesByDefault = false;
  localStorage.setItem('velkgate-plots', JSON.stringify([...chosen]));
}

function addSample(key, label, time, value) {
  let s = signals.get(key);
  if (!s) {
    s = { key, label, times: [], values: [], chart: null, card: null };
    signals.set(key, s);
    addSignalChoice(s);
  }
  s.times.push(time);
  s.values.push(value);
  // Trimmed in steps, not per sample, so that a sample costs no copy.
  if (s.times.length > 64 && s.times[0] < time - MAX_WINDOW_S - 10) {
    const keep = firstAtOrAfter(s.times, time - MAX_WINDOW_S);
    s.times.splice(0, keep);
    s.values.splice(0, keep);
  }
  if (s.chart) dirty = true;
}

function firstAtOrAfter(times, t) {
  let lo = 0;
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function addSignalChoice(s) {
  const box = element('input', { type: 'checkbox', dataset: { signal: s.key } });
  if (choosesByDefault && chosen.size < DEFAULT_PLOTS) chosen.add(s.key);
  box.checked = chosen.has(s.key);
  box.addEventListener('change', () => {
    if (box.checked) chosen.add(s.key);
    else chosen.delete(s.key);
    saveChosen();
    showChart(s, box.checked);
  });
  const items = [...document.querySelectorAll('#signals li')];
  const li = element('li', {}, element('label', {}, box, ' ' + s.label));
  const after = items.find((i) => i.textContent.trim() > s.label);
  $('#signals').insertBefore(li, after || null);
  $('#signal-count').textContent = String(signals.size);
  $('#signals-empty').hidden = true;
  if (box.checked) showChart(s, true);
}

function chartWidth() {
  return Math.max(300, $('#plots').clientWidth - 4);
}

// Wide enough for the longest label the axis shows, so that 100000 and
// more keep their first digits.
function axisWidth(u, values) {
  const longest = Math.max(0, ...(values || []).map((v) => String(v).length));
  return Math.max(40, 12 + longest * 8);
}

function showChart(s, shown) {
  if (!shown) {
    if (s.chart) s.chart.destroy();
    if (s.card) s.card.remove();
    s.chart = null;
    s.card = null;
    return;
  }
  if (s.chart) return;
  const colour = COLOURS[[...signals.keys()].indexOf(s.key) % COLOURS.length];
  const csv = element('button', { type: 'button', className: 'small csv', text: 'CSV',
    title: 'the values shown, as a CSV file: time (ISO 8601, UTC), then the value' });
  csv.addEventListener('click', () => download(csvName(s), plotCsv(s)));
  s.card = element('figure', { className: 'plot', dataset: { signal: s.key, points: '0' } },
    element('figcaption', {}, element('span', { className: 'name', text: s.label }),
      element('span', { className: 'latest' }), csv));
  $('#plots').append(s.card);
  s.chart = new uPlot({
    width: chartWidth(),
    height: 150,
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: true } },
    series: [{}, { label: s.label, stroke: colour, width: 1.5, points: { show: false } }],
    axes: [{ stroke: '#555', values: (u, splits) => splits.map((t) => clock(new Date(t * 1000)).slice(0, 8)) },
      { stroke: '#555', size: axisWidth }],
  }, [[], []], s.card);
  dirty = true;
}

// Now by velkgate's clock, seconds.
function gateNow() {
  return Date.now() / 1000 + (clockSkew ?? 0);
}

function redraw() {
  if (paused || !dirty) return;
  dirty = false;
  const window = Number($('#window').value);
  const now = gateNow();
  for (const s of signals.values()) {
    if (!s.chart) continue;
    const from = firstAtOrAfter(s.times, now - window);
    s.shown = [now - window, now];
    s.chart.batch(() => {
      s.chart.setData([s.times.slice(from), s.values.slice(from)], false);
      s.chart.setScale('x', { min: now - window, max: now });
      s.chart.setScale('y', yRange(s.values, from));
    });
    s.card.dataset.points = String(s.times.length - from);
    const last = s.values[s.values.length - 1];
    s.card.querySelector('.latest').textContent =
      last === undefined ? '' : `${last} · ${s.times.length - from} points`;
  }
}

function yRange(values, from) {
  let min = Infinity;
  let max = -Infinity;
  for (let i = from; i < values.length; ++i) {
    if (values[i] < min) min = values[i];
    if (values[i] > max) max = values[i];
  }
  if (min === Infinity) return { min: 0, max: 1 };
  const pad = (max - min) * 0.05 || Math.abs(max) * 0.05 || 1;
  return { min: min - pad, max: max + pad };
}

// The x axis scrolls with time even while no PDO comes.
setInterval(() => {
  dirty = dirty || [...signals.values()].some((s) => s.chart);
  redraw();
}, REDRAW_MS);

$('#window').addEventListener('change', () => { dirty = true; redraw(); });
$('#pause').addEventListener('click', () => {
  paused = !paused;
  $('#pause').textContent = paused ? 'Resume' : 'Pause';
  dirty = true;
});
new ResizeObserver(() => {
  for (const s of signals.values()) if (s.chart) s.chart.setSize({ width: chartWidth(), height: 150 });
}).observe($('#plots'));

// ---- CSV -------------------------------------------------------------------

// A spreadsheet takes a field that begins so as a formula: a data sheet's
// name must not run as one.
function csvField(text) {
  const safe = /^[=+\-@\t\r]/.test(text) ? "'" + text : text;
  return /[",\r\n]/.test(safe) ? '"' + safe.replaceAll('"', '""') + '"' : safe;
}

// What the plot shows (held still while paused), one line per sample.
function plotCsv(s) {
  const [from, to] = s.shown || [-Infinity, Infinity];
  const lines = ['time,' + csvField(s.label)];
  for (let i = firstAtOrAfter(s.times, from); i < s.times.length && s.times[i] <= to; ++i)
    lines.push(`${new Date(s.times[i] * 1000).toISOString()},${s.values[i]}`);
  return lines.join('\r\n') + '\r\n';
}

function csvName(s) {
  const rig = $('#rig').textContent || 'velkgate';
  return `${rig}-${s.label}`.replace(/[^A-Za-z0-9._-]+/g, '_').slice(0, 120) + '.csv';
}

// A Blob's address: the page's policy governs what it loads and connects
// to, not what it saves.
function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const link = element('a', { href: url, download: name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// ---- PDOs ------------------------------------------------------------------

function onPdo(p, fromHistory) {
  const time = p.timeUs / 1e6;
  if (!Number.isFinite(time)) return;
  if (!fromHistory) {
    const skew = time - Date.now() / 1000;
    clockSkew = clockSkew === null ? skew : Math.max(clockSkew, skew);
  }
  countFrame(p, time);
  if (!p.values) return;
  const owner = p.node ? `node ${p.node} ` : '';
  const cobId = hex(p.cobId, 3);
  for (const [name, value] of Object.entries(p.values)) {
    // Integers of 56 and 64 bits come as decimal text to stay exact; a plot
    // can do with a double.
    const number = typeof value === 'boolean' || (typeof value === 'string' && /^-?\d+$/.test(value))
      ? Number(value) : value;
    if (typeof number !== 'number' || !Number.isFinite(number)) continue;
    addSample(`${cobId} ${name}`, `${owner}${name} (${cobId})`, time, number);
  }
}

// ---- frames and bus load ---------------------------------------------------

// Every COB-ID the stream carries, mapped or not: {cobId, data, count, first,
// last, recent: [[time, frames]], row}.
const frames = new Map();
const busRecent = [];  // [time, bits] of every PDO event, for the bus load
let busFirst = null;
let framesDirty = false;

// Bits a data frame takes on the bus at most: a stuff bit can follow every
// four bits from the start of frame to the end of the CRC; the 13 bits
// after it (delimiters, ACK, end of frame, the space between frames) are
// never stuffed.
function frameBits(cobId, bytes) {
  const extended = cobId > 0x7FF;
  const stuffed = (extended ? 54 : 34) + 8 * bytes;
  return stuffed + Math.floor((stuffed - 1) / 4) + 13;
}

function byteCount(data) {
  return typeof data === 'string' ? data.split(' ').filter(Boolean).length : 0;
}

function countFrame(p, time) {
  if (!Number.isInteger(p.cobId)) return;
  let f = frames.get(p.cobId);
  if (!f) {
    if (frames.size >= MAX_COB_IDS) return;
    f = { cobId: p.cobId, data: '', count: 0, first: time, last: time, recent: [], row: null };
    frames.set(p.cobId, f);
  }
  // The stream sends a COB-ID at most 20 times a second: `skipped` counts
  // the frames a newer one replaced.
  const n = 1 + (Number.isSafeInteger(p.skipped) && p.skipped > 0 ? p.skipped : 0);
  f.count += n;
  f.data = typeof p.data === 'string' ? p.data : '';
  f.last = Math.max(f.last, time);
  f.first = Math.min(f.first, time);
  f.recent.push([time, n]);
  busRecent.push([time, n * frameBits(p.cobId, byteCount(f.data))]);
  busFirst = busFirst === null ? time : Math.min(busFirst, time);
  if (Number.isSafeInteger(p.dropped)) $('#frames-dropped').textContent =
    p.dropped > 0 ? `velkgate's stream dropped ${p.dropped} PDOs it could not send in time` : '';
  framesDirty = true;
}

// Per second over the last RATE_WINDOW_S, or since the first one.
function perSecond(recent, first, now) {
  const since = now - RATE_WINDOW_S;
  let old = 0;
  while (old < recent.length && recent[old][0] <= since) ++old;
  recent.splice(0, old);
  const span = Math.min(RATE_WINDOW_S, now - first);
  if (span < 1) return null;
  let sum = 0;
  for (const [, n] of recent) sum += n;
  return sum / span;
}

function bitRate() {
  return Number($('#bitrate').value) || 1000000;
}

function showFrames() {
  const now = gateNow();
  for (const f of frames.values()) {
    if (!f.row) {
      f.row = element('tr', { dataset: { cobId: hex(f.cobId, 3) } },
        element('td', { className: 'cob', text: hex(f.cobId, 3) }), element('td', { className: 'bytes' }),
        element('td', { className: 'count' }), element('td', { className: 'rate' }),
        element('td', { className: 'last' }));
      const after = [...frames.values()].filter((g) => g.row && g !== f && g.cobId > f.cobId)
        .sort((a, b) => a.cobId - b.cobId)[0];
      $('#frames tbody').insertBefore(f.row, after ? after.row : null);
    }
    const rate = perSecond(f.recent, f.first, now);
    const cells = f.row.children;
    cells[1].textContent = f.data;
    cells[2].textContent = String(f.count);
    cells[3].textContent = rate === null ? '–' : `${rate.toFixed(rate < 10 ? 1 : 0)}/s`;
    cells[4].textContent = clock(new Date(f.last * 1000));
  }
  $('#frames-empty').hidden = frames.size > 0;
  const bits = perSecond(busRecent, busFirst ?? now, now);
  $('#bus-load').textContent = bits === null ? '–' : `${(100 * bits / bitRate()).toFixed(1)} %`;
}

{
  const chosenRate = localStorage.getItem('velkgate-bitrate');
  if (chosenRate && [...$('#bitrate').options].some((o) => o.value === chosenRate)) $('#bitrate').value = chosenRate;
  $('#bitrate').addEventListener('change', () => {
    localStorage.setItem('velkgate-bitrate', $('#bitrate').value);
    showFrames();
  });
}

// Rates fall to nothing while no frame comes, so the table is shown afresh
// on a clock too.
setInterval(() => {
  if (framesDirty || frames.size) showFrames();
  framesDirty = false;
}, FRAMES_MS);

// ---- object dictionary -----------------------------------------------------

let sheets = {};
// What was read or written, by node and entry, so that a new filter or
// another node and back keeps it: {value, state, text}.
const entryResults = new Map();

function entryKey(e) {
  return `${hex(e.index, 4)}:${e.sub}`;
}

function shownValue(value) {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// The sheet's value (a DCF's ParameterValue, else DefaultValue) and limits.
function defaultCell(e) {
  const cell = element('td', { className: 'default' });
  if (e.value !== undefined) cell.append(element('span', { className: 'sheet-value', text: shownValue(e.value) }));
  if (e.low !== undefined || e.high !== undefined) {
    cell.append(element('span', {
      className: 'limits', text: `${e.low === undefined ? '' : shownValue(e.low)} … ${e.high === undefined ? '' : shownValue(e.high)}`,
      title: 'the lowest and highest value the data sheet allows',
    }));
  }
  return cell;
}

function paintEntry(node, e) {
  if ($('#od-node').value !== String(node)) return;
  const row = document.querySelector(`#od tr[data-key="${entryKey(e)}"]`);
  const result = entryResults.get(`${node} ${entryKey(e)}`);
  if (!row || !result) return;
  if (result.value !== undefined) row.querySelector('input.value').value = result.value;
  const status = row.querySelector('.status');
  status.className = 'status ' + result.state;
  status.textContent = result.text;
}

function showDictionary() {
  const node = $('#od-node').value;
  const filter = $('#od-filter').value.trim().toLowerCase();
  const body = $('#od tbody');
  body.replaceChildren();
  for (const e of sheets[node] || []) {
    // A sub-index's name is "Object.Sub": shown with the object set apart.
    const name = e.object ? `${e.object} › ${e.name.slice(e.object.length + 1)}` : e.name;
    const index = `${hex(e.index, 4).replace('0x', '')}${e.object ? ':' + String(e.sub).padStart(2, '0') : ''}`;
    if (filter && !name.toLowerCase().includes(filter) && !index.toLowerCase().includes(filter.replace('0x', '')))
      continue;
    const value = element('input', { className: 'value', size: '16', 'aria-label': `value of ${name}` });
    const status = element('span', { className: 'status' });
    const read = element('button', { className: 'read', text: 'Read' });
    const write = element('button', { className: 'write', text: 'Write' });
    if (e.access === 'wo') read.disabled = true;
    if (e.access === 'ro' || e.access === 'const') write.disabled = true;
    read.addEventListener('click', async () => {
      read.disabled = true;
      await readEntry(Number(node), e);
      read.disabled = false;
    });
    write.addEventListener('click', () => writeEntry(Number(node), e, value, write));
    body.append(element('tr', { dataset: { key: entryKey(e), access: e.access } },
      element('td', { className: 'index', text: index }), element('td', { className: 'name', text: name }),
      element('td', { className: 'type', text: e.type }), element('td', { className: 'access', text: e.access }),
      defaultCell(e), element('td', { className: 'entry-value' }, value),
      element('td', { className: 'actions' }, read, write, status)));
    paintEntry(node, e);
  }
}

function keepResult(node, e, result) {
  const key = `${node} ${entryKey(e)}`;
  entryResults.set(key, { ...result, value: result.value ?? entryResults.get(key)?.value });
  paintEntry(node, e);
}

// The reply, after the entry's row says what came of it.
async function readEntry(node, e) {
  keepResult(node, e, { state: 'busy', text: 'reading…' });
  const reply = await post('/api/sdo/read', { node, index: e.index, sub: e.sub });
  if (reply.ok) keepResult(node, e, { value: shownValue(reply.value), state: 'ok', text: 'read ' + clock() });
  else keepResult(node, e, { state: 'failed', text: failureText(reply) });
  return reply;
}

// One entry after another, never two at once: a node's SDO server serves
// one transfer, and the other tabs and programs want the bus too.
let readingAll = null;  // {stopped} while a read-all runs

async function readAll() {
  if (readingAll) return;
  const node = Number($('#od-node').value);
  const entries = (sheets[node] || []).filter((e) => e.access !== 'wo');
  const run = { stopped: false };
  readingAll = run;
  $('#od-read-all').disabled = true;
  $('#od-stop').hidden = false;
  const progress = $('#od-progress');
  let failed = 0;
  let done = 0;
  for (const e of entries) {
    if (run.stopped) break;
    progress.textContent = `reading ${done + 1} of ${entries.length}…`;
    const reply = await readEntry(node, e);
    ++done;
    if (!reply.ok) ++failed;
    // Without the token, or without velkgate, the rest would fail alike.
    if (reply.status === 401 || reply.status === 0) break;
  }
  progress.textContent = `read ${done} of ${entries.length}` + (failed ? `, ${failed} failed` : '') +
    (done < entries.length ? ': stopped' : '');
  progress.dataset.done = String(done);
  readingAll = null;
  $('#od-read-all').disabled = false;
  $('#od-stop').hidden = true;
}

$('#od-read-all').addEventListener('click', readAll);
$('#od-stop').addEventListener('click', () => {
  if (readingAll) readingAll.stopped = true;
});

// Numbers go as JSON numbers where they are exact; anything else as the
// text typed, which velkgate checks against the entry's type and refuses
// in words. Integers of 56 and 64 bits always go as text, as they come.
const TEXT_TYPES = ['string', 'unicode', 'hex', 'domain', 'time', 'timediff', 'u56', 'u64', 'i56', 'i64'];
function valueOf(text, type) {
  if (TEXT_TYPES.includes(type)) return text;
  if (text.trim() !== '' && !/^0x/i.test(text.trim())) {
    const n = Number(text);
    if (Number.isFinite(n) && (!Number.isInteger(n) || Number.isSafeInteger(n))) return n;
  }
  if (type === 'bool' && /^(true|false)$/i.test(text.trim())) return text.trim().toLowerCase() === 'true';
  return text;
}

async function writeEntry(node, e, input, button) {
  button.disabled = true;
  const value = input.value;
  keepResult(node, e, { state: 'busy', text: 'writing…' });
  const reply = await post('/api/sdo/write', { node, index: e.index, sub: e.sub, value: valueOf(value, e.type) });
  button.disabled = false;
  keepResult(node, e, reply.ok ? { value, state: 'ok', text: 'written ' + clock() }
    : { state: 'failed', text: failureText(reply) });
}

async function loadSheets() {
  try {
    sheets = (await getJson('/api/sheets')).sheets;
  } catch {
    return;
  }
  const select = $('#od-node');
  const current = select.value;
  select.replaceChildren(...Object.keys(sheets).sort((a, b) => a - b)
    .map((n) => element('option', { value: n, text: `node ${n}` })));
  if (current && sheets[current]) select.value = current;
  $('#od-empty').hidden = Object.keys(sheets).length > 0;
  $('#od').hidden = Object.keys(sheets).length === 0;
  showDictionary();
}

$('#od-node').addEventListener('change', showDictionary);
$('#od-filter').addEventListener('input', showDictionary);

// ---- events from velkgate: its history, then its stream --------------------

function onEmergency(m) {
  logEvent('emcy',
    `node ${m.node} emergency ${hex(m.errorCode, 4)}: ${m.meaning} (error register ${hex(m.errorRegister, 2)}, ` +
    `data ${m.data})`,
    new Date(m.time));
}

function onNode(m, fromHistory) {
  const before = nodes.get(m.node);
  // The table shows what velkgate says now (refreshNodes); a state of the
  // history is only logged.
  if (!fromHistory) showNode(m.node, m.state, m.presence);
  if (fromHistory || !before || before.state !== m.state || before.presence !== m.presence)
    logEvent('node', `node ${m.node}: ${m.state} (${m.presence})`, new Date(m.time));
}

function onLink(m, fromHistory) {
  if (!fromHistory) showLink(m);
  logEvent(m.state === 'open' ? 'info' : 'error', `link to ${m.bridge}: ${m.state}`, new Date(m.time));
  if (m.state === 'open' && !fromHistory) refreshLink();
}

// The time an event of velkgate's gives, or now where it gives none.
function eventTime(m) {
  const when = new Date(m.time);
  return Number.isNaN(when.getTime()) ? new Date() : when;
}

function onHealth(m, fromHistory) {
  // As with node states, the table shows what velkgate says now.
  if (!fromHistory) showHealth(m.node, m);
}

// What supervision noticed, in velkgate's own words; a lost node and an
// unexpected boot-up stand out, a node back or configured reads as good.
function supervisionTone(m) {
  if (m.kind === 'lost' || (m.kind === 'boot-up' && m.boot === 'unexpected') ||
      (m.kind === 'configured' && m.ok === false)) return 'alarm';
  if (m.kind === 'back' || (m.kind === 'configured' && m.ok === true)) return 'good';
  return '';
}

function onSupervision(m) {
  const text = typeof m.words === 'string' && m.words ? m.words : `node ${m.node}: ${m.kind}`;
  logEvent('supervision', text, eventTime(m), supervisionTone(m));
}

function plural(n, one, many = one + 's') {
  return `${n} ${n === 1 ? one : many}`;
}

function fileName(path) {
  return path.split(/[\\/]/).filter(Boolean).pop() ?? path;
}

// The bring-up's report as one line: how it went and what became of the
// nodes. The description by its name; the tooltip has its path.
function networkWords(r) {
  const file = cut(typeof r.file === 'string' && r.file ? fileName(r.file) : 'description', 200);
  const took = Number.isFinite(r.tookMs) ? ` in ${Math.round(r.tookMs)} ms` : '';
  if (r.ok !== true) {
    const why = typeof r.error === 'string' && r.error ? r.error : 'no reason given';
    return `network ${file} failed${took}: ${why}`;
  }
  const list = Array.isArray(r.nodes) ? r.nodes : [];
  const tally = (configuration) => list.filter((n) => n?.configuration === configuration).length;
  const parts = [plural(list.length, 'node'), `${tally('configured')} configured`, `${tally('skipped')} skipped`];
  const failed = tally('failed');
  if (failed) parts.push(`${failed} failed`);
  const missing = list.filter((n) => n && n.found === null).length;
  if (missing) parts.push(`${missing} not found`);
  return `network ${file} ${r.dryRun === true ? 'checked (dry run)' : 'up'}${took}: ${parts.join(', ')}`;
}

// The report comes with the stream, with the history and from
// /api/network: each bring-up is logged once.
let networkLogged = null;  // the time of the last report logged

// The tooltip of the bring-up's line: the description and each node's part.
function networkTitle(r) {
  const lines = typeof r.file === 'string' ? [cut(r.file, 500)] : [];
  for (const n of (Array.isArray(r.nodes) ? r.nodes : []).slice(0, MAX_NODE_ID)) {
    if (!n || typeof n !== 'object') continue;
    const parts = [n.found === null ? 'not found' : `found (${n.found})`, `configuration ${n.configuration}`];
    if (typeof n.why === 'string' && n.why) parts[1] += ` (${n.why})`;
    if (typeof n.heartbeat === 'string') parts.push(`heartbeat ${n.heartbeat}`);
    parts.push(n.started === true ? 'started' : 'not started');
    if (typeof n.error === 'string' && n.error) parts.push(n.error);
    lines.push(cut(`node ${n.node}: ${parts.join(', ')}`, 500));
  }
  return lines.join('\n');
}

function onNetwork(r) {
  if (typeof r.time === 'string' && r.time === networkLogged) return;
  networkLogged = r.time;
  const line = logEvent('network', networkWords(r), eventTime(r), r.ok === true ? 'good' : 'alarm');
  line.title = networkTitle(r);
}

// The last bring-up's report, for a page that opened after it or a stream
// that was away. A velkgate without --network answers null, an older one 404.
async function refreshNetwork() {
  try {
    const { network } = await getJson('/api/network');
    if (network && typeof network === 'object') onNetwork(network);
  } catch {
    // Nothing to show.
  }
}

const handlers = { pdo: onPdo, emcy: onEmergency, node: onNode, link: onLink, health: onHealth,
  supervision: onSupervision, network: onNetwork };

// The stream may repeat the last events of the history: a PDO no newer
// than the history's last of its COB-ID, or an event the history had.
const historyPdoUntil = new Map();  // cobId → timeUs
const historyEvents = new Set();

function eventKey(name, data) {
  return `${name} ${data.time} ${data.node ?? ''} ${data.state ?? ''} ${data.errorCode ?? ''} ${data.kind ?? ''}`;
}

function dispatch(name, data, fromHistory) {
  const handler = handlers[name];
  if (!handler || data === null || typeof data !== 'object') return;
  if (name === 'pdo') {
    if (fromHistory) historyPdoUntil.set(data.cobId, Math.max(historyPdoUntil.get(data.cobId) ?? 0, data.timeUs));
    else if (data.timeUs <= historyPdoUntil.get(data.cobId)) return;
  } else {
    const key = eventKey(name, data);
    if (fromHistory) historyEvents.add(key);
    else if (historyEvents.has(key)) return;
  }
  try {
    handler(data, fromHistory);
  } catch (e) {
    console.error(`velkgate sent a ${name} event the page cannot read`, e);
  }
}

// The last minutes, so that plots, the log and the frame table do not
// start empty. A velkgate that keeps no history answers 404.
async function loadHistory() {
  let events;
  try {
    events = (await getJson('/api/history')).events;
  } catch {
    return;
  }
  if (!Array.isArray(events)) return;
  for (const e of events.slice(-MAX_HISTORY)) if (e && typeof e.event === 'string') dispatch(e.event, e.data, true);
  dirty = true;
}

// One stream for every tab of the page (stream-worker.js), each tab's own
// where the browser has no SharedWorker. Its events wait while the history
// loads, so that none falls between the two.
let streamPort = null;
let waiting = [];

function showStream(message) {
  const badge = (state, text) => {
    $('#stream').dataset.state = state;
    $('#stream-text').textContent = text;
  };
  if (message.state === 'live') {
    badge('live', 'stream: live');
    // What came while the stream was away is read afresh.
    refreshLink();
    refreshNodes();
    // At the first connection begin() reads it, after the history.
    if (!waiting) refreshNetwork();
  } else if (message.state === 'lost' && message.status === 401) {
    badge('lost', 'stream: needs the token');
    askForToken();
  } else if (message.state === 'lost') {
    badge('lost', 'stream: reconnecting…');
  } else {
    badge('connecting', 'stream: connecting…');
  }
}

function listen() {
  try {
    if (typeof SharedWorker === 'function')
      streamPort = new SharedWorker('stream-worker.js', { name: 'velkgate-stream' }).port;
  } catch (e) {
    console.warn('no shared stream; this tab reads its own', e);
  }
  if (!streamPort) streamPort = new Worker('stream-worker.js');
  streamPort.onmessage = (m) => {
    const message = m.data || {};
    if (message.type === 'state') {
      showStream(message);
      return;
    }
    if (message.type !== 'event') return;
    let data;
    try {
      data = JSON.parse(message.data);
    } catch (e) {
      console.error(`velkgate sent a ${message.name} event the page cannot read`, e);
      return;
    }
    if (waiting) {
      if (waiting.length < MAX_HISTORY) waiting.push([message.name, data]);
    } else {
      dispatch(message.name, data, false);
    }
  };
  const start = () => streamPort.postMessage({ type: 'start', token });
  start();
  addEventListener('pagehide', () => streamPort.postMessage({ type: 'bye' }));
  addEventListener('pageshow', (e) => {
    if (e.persisted) start();
  });
}

async function begin() {
  refreshLink();
  loadSheets();
  listen();
  await loadHistory();
  await refreshNetwork();
  const early = waiting;
  waiting = null;
  for (const [name, data] of early) dispatch(name, data, false);
  refreshNodes();
}

begin();
