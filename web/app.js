// SPDX-License-Identifier: MIT
// velkgate's dashboard: the bridge's link, its nodes, PDO values over time,
// events and the object dictionary, all from velkgate's own HTTP API. Every
// text a device or a data sheet supplies goes in as textContent, never as
// markup.
'use strict';

const MAX_WINDOW_S = 300;  // the longest plot window offered
const MAX_EVENTS = 500;    // log lines kept; the oldest go
const REDRAW_MS = 100;     // plots redraw at most this often, however fast PDOs come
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
  const match = location.hash.match(/token=([0-9A-Fa-f]+)/);
  if (match) {
    sessionStorage.setItem('velkgate-token', match[1]);
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem('velkgate-token');
}
let token = takeToken();

async function getJson(path) {
  const res = await fetch(path, { cache: 'no-store' });
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
  return res.json();
}

// A command's reply, with `status`; a failure to reach velkgate is a reply too.
async function post(path, body) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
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

function showNode(node, state, presence) {
  nodes.set(node, { state, presence });
  let row = document.querySelector(`#nodes tr[data-node="${node}"]`);
  if (!row) {
    const buttons = element('td', { className: 'nmt' });
    for (const [command, label] of NMT_BUTTONS)
      buttons.append(element('button', { dataset: { node: String(node), command }, text: label }));
    row = element('tr', { dataset: { node: String(node) } },
      element('td', { text: String(node) }), element('td', { className: 'state' }),
      element('td', { className: 'presence' }), buttons);
    const after = [...document.querySelectorAll('#nodes tbody tr')].find((r) => Number(r.dataset.node) > node);
    $('#nodes tbody').insertBefore(row, after || null);
  }
  const cell = row.querySelector('.state');
  cell.textContent = state;
  cell.dataset.state = state;
  row.querySelector('.presence').textContent = presence;
  row.dataset.state = state;
  $('#nodes-empty').hidden = nodes.size > 0;
}

async function refreshNodes() {
  try {
    for (const n of (await getJson('/api/nodes')).nodes) showNode(n.node, n.state, n.presence);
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

function logEvent(kind, text, when = new Date()) {
  const list = $('#events');
  list.prepend(element('li', { className: kind, dataset: { kind } },
    element('time', { text: clock(when) }), element('span', { text }) ));
  while (list.childElementCount > MAX_EVENTS) list.lastElementChild.remove();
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
let clockSkew = null;  // velkgate's clock minus ours, seconds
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
  s.card = element('figure', { className: 'plot', dataset: { signal: s.key, points: '0' } },
    element('figcaption', {}, element('span', { className: 'name', text: s.label }),
      element('span', { className: 'latest' })));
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

function redraw() {
  if (paused || !dirty || clockSkew === null) return;
  dirty = false;
  const window = Number($('#window').value);
  const now = Date.now() / 1000 + clockSkew;
  for (const s of signals.values()) {
    if (!s.chart) continue;
    const from = firstAtOrAfter(s.times, now - window);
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

function onPdo(p) {
  const time = p.timeUs / 1e6;
  if (clockSkew === null) clockSkew = time - Date.now() / 1000;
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

// ---- object dictionary -----------------------------------------------------

let sheets = {};

function entryKey(e) {
  return `${hex(e.index, 4)}:${e.sub}`;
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
    read.addEventListener('click', () => readEntry(Number(node), e, value, status, read));
    write.addEventListener('click', () => writeEntry(Number(node), e, value, status, write));
    body.append(element('tr', { dataset: { key: entryKey(e), access: e.access } },
      element('td', { className: 'index', text: index }), element('td', { text: name }),
      element('td', { text: e.type }), element('td', { text: e.access }),
      element('td', {}, value), element('td', { className: 'actions' }, read, write, status)));
  }
}

async function readEntry(node, e, input, status, button) {
  button.disabled = true;
  status.className = 'status busy';
  status.textContent = 'reading…';
  const reply = await post('/api/sdo/read', { node, index: e.index, sub: e.sub });
  button.disabled = false;
  if (reply.ok) {
    input.value = typeof reply.value === 'string' ? reply.value : JSON.stringify(reply.value);
    status.className = 'status ok';
    status.textContent = 'read ' + clock();
  } else {
    status.className = 'status failed';
    status.textContent = failureText(reply);
  }
}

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

async function writeEntry(node, e, input, status, button) {
  button.disabled = true;
  status.className = 'status busy';
  status.textContent = 'writing…';
  const reply = await post('/api/sdo/write', { node, index: e.index, sub: e.sub, value: valueOf(input.value, e.type) });
  button.disabled = false;
  status.className = reply.ok ? 'status ok' : 'status failed';
  status.textContent = reply.ok ? 'written ' + clock() : failureText(reply);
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

// ---- the stream ------------------------------------------------------------

function listen() {
  const stream = new EventSource('/api/stream');
  const badge = (state, text) => {
    $('#stream').dataset.state = state;
    $('#stream-text').textContent = text;
  };
  stream.onopen = () => {
    badge('live', 'stream: live');
    // What came while the stream was away is read afresh.
    refreshLink();
    refreshNodes();
  };
  stream.onerror = () => badge('lost', 'stream: reconnecting…');
  const handle = (name, fn) => stream.addEventListener(name, (m) => {
    try {
      fn(JSON.parse(m.data));
    } catch (e) {
      console.error(`velkgate sent a ${name} event the page cannot read`, e);
    }
  });
  handle('pdo', onPdo);
  handle('emcy', (m) => logEvent('emcy',
    `node ${m.node} emergency ${hex(m.errorCode, 4)}: ${m.meaning} (error register ${hex(m.errorRegister, 2)}, ` +
    `data ${m.data})`,
    new Date(m.time)));
  handle('node', (m) => {
    const before = nodes.get(m.node);
    showNode(m.node, m.state, m.presence);
    if (!before || before.state !== m.state || before.presence !== m.presence)
      logEvent('node', `node ${m.node}: ${m.state} (${m.presence})`, new Date(m.time));
  });
  handle('link', (m) => {
    showLink(m);
    logEvent(m.state === 'open' ? 'info' : 'error', `link to ${m.bridge}: ${m.state}`, new Date(m.time));
    if (m.state === 'open') refreshLink();
  });
}

refreshLink();
refreshNodes();
loadSheets();
listen();
