// SPDX-License-Identifier: MIT
// The dashboard in Chromium against velkgate and the simulated bridge: what
// an engineer bringing up a network looks at and clicks.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startRig, launchBrowser, openPage, screenshot, ownLoopback, waitForApi, sleep, rigWithPage } from './harness.mjs';

// What leaves the page or its panel at a width (a phone's unless told):
// the page wider than the window, or a button outside its panel's box
// (where only scrolling sideways would show it).
async function spillAt400px(page, width = 400) {
  await page.setViewportSize({ width, height: 800 });
  await sleep(300);
  return page.evaluate(() => {
    const out = [];
    if (document.documentElement.scrollWidth > window.innerWidth)
      out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    for (const b of document.querySelectorAll('.panel button')) {
      if (!b.offsetParent) continue;
      const panel = b.closest('.panel').getBoundingClientRect();
      const r = b.getBoundingClientRect();
      if (r.right > panel.right + 0.5 || r.left < panel.left - 0.5) out.push(`${b.textContent} at ${r.left}..${r.right}`);
    }
    return out;
  });
}

describe('dashboard', () => {
  let rig;
  let browser;
  let page;

  before(async () => {
    const address = ownLoopback();
    rig = await startRig({ bridgeAddress: address, httpAddress: address });
    browser = await launchBrowser();
    page = await openPage(browser, rig.base + '/');
  });

  afterEach(async (t) => {
    await screenshot(page, `dashboard-${t.name.replace(/[^a-z0-9]+/gi, '-')}`);
    assert.deepEqual(page.errors, [], 'the page reported errors');
  });

  after(async () => {
    await browser?.close();
    if (rig) {
      const gate = await rig.stop();
      assert.equal(gate.code, 0, `velkgate ended with ${gate.code ?? gate.signal}:\n${gate.output}`);
    }
  });

  it('shows the link and every simulated node with its state', async () => {
    await page.locator('#link[data-state="open"]').waitFor();
    assert.match(await page.locator('#link-text').textContent(), /open/);
    assert.match(await page.locator('#bridge-info').textContent(), /firmware 1\.0/);
    for (const node of [1, 2, 3])
      await page.locator(`#nodes tr[data-node="${node}"] td.state`, { hasText: 'pre-operational' }).waitFor();
    // Without --network no node is supervised.
    assert.deepEqual(await page.locator('#nodes td.health').allTextContents(), ['—', '—', '—']);
  });

  it("changes a node's state with its NMT button and logs it", async () => {
    await page.click('#nodes tr[data-node="2"] button[data-command="start"]');
    await page.locator('#nodes tr[data-node="2"][data-state="operational"]').waitFor();
    await page.locator('#events li[data-kind="node"]', { hasText: 'node 2: operational' }).waitFor();
    // The other nodes were not addressed.
    assert.equal(await page.locator('#nodes tr[data-node="3"]').getAttribute('data-state'), 'pre-operational');
    await page.click('#nodes tr[data-node="2"] button[data-command="stop"]');
    await page.locator('#nodes tr[data-node="2"][data-state="stopped"]').waitFor();
  });

  it('plots a TPDO value by its data-sheet name, gaining points as PDOs arrive', async () => {
    await page.click('#nodes tr[data-node="1"] button[data-command="start"]');
    // Before anything is chosen, the first values come plotted.
    await page.locator('#plots figure canvas').first().waitFor();
    const signal = '0x181 Read analogue input 16-bit.Sine';
    const box = page.locator(`#signals input[data-signal="${signal}"]`);
    await box.waitFor();
    await box.check();
    const plot = page.locator(`#plots figure[data-signal="${signal}"]`);
    await plot.locator('canvas').waitFor();
    assert.match(await plot.locator('figcaption .name').textContent(), /node 1 Read analogue input 16-bit\.Sine/);
    const points = async () => Number(await plot.getAttribute('data-points'));
    await page.waitForFunction((s) => Number(document.querySelector(`figure[data-signal="${s}"]`).dataset.points) > 0,
      signal);
    const first = await points();
    await page.waitForFunction(([s, n]) =>
      Number(document.querySelector(`figure[data-signal="${s}"]`).dataset.points) >= n + 5, [signal, first]);
    assert.ok((await points()) > first);
  });

  it('logs an emergency raised on the bus with its meaning', async () => {
    rig.console('emcy 3 0x8130 0x11 0102030405');
    const line = page.locator('#events li[data-kind="emcy"]', { hasText: 'node 3' });
    await line.waitFor();
    const text = await line.textContent();
    assert.match(text, /0x8130/);
    assert.match(text, /Life guard error or heartbeat error/);
    assert.match(text, /01 02 03 04 05/);
  });

  it('reads and writes entries of the object dictionary, with the abort meaning of a refusal', async () => {
    await page.selectOption('#od-node', '1');
    const row = (key) => page.locator(`#od tr[data-key="${key}"]`);
    const read = async (key) => {
      await row(key).locator('button.read').click();
      await row(key).locator('.status.ok, .status.failed').waitFor();
      return row(key).locator('input.value').inputValue();
    };

    assert.equal(await read('0x1008:0'), 'VelkSim I/O');

    await row('0x1017:0').locator('input.value').fill('250');
    await row('0x1017:0').locator('button.write').click();
    await row('0x1017:0').locator('.status.ok', { hasText: 'written' }).waitFor();
    await row('0x1017:0').locator('input.value').fill('');
    assert.equal(await read('0x1017:0'), '250');
    const sdo = await (await fetch(rig.base + '/api/sdo/read', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"node":1,"index":"0x1017"}',
    })).json();
    assert.equal(sdo.value, 250, 'the write reached the node');

    // An entry the node does not let anyone write is not offered for it.
    for (const key of ['0x1018:1', '0x1008:0']) assert.equal(await row(key).locator('button.write').isDisabled(), true);

    // A transfer that fails says why, with the code in hex.
    rig.console('silence 1');
    await row('0x1017:0').locator('input.value').fill('300');
    await row('0x1017:0').locator('button.write').click();
    const refusal = row('0x1017:0').locator('.status.failed');
    await refusal.waitFor();
    assert.match(await refusal.textContent(), /SDO protocol timed out \(abort 0x05040000\)/);
    rig.console('revive 1');

    // A value the entry's type cannot take is refused in words, not sent.
    await row('0x1017:0').locator('input.value').fill('fast');
    await row('0x1017:0').locator('button.write').click();
    assert.match(await row('0x1017:0').locator('.status.failed').textContent(), /not a number/);
  });

  it('fits a phone-wide window without spilling sideways', async () => {
    assert.deepEqual(await spillAt400px(page), []);
    await page.screenshot({ path: join(process.env.VELK_ARTEFACTS, 'dashboard-400px.png') });
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  it('finds entries by name or index', async () => {
    await page.fill('#od-filter', 'heartbeat');
    assert.deepEqual(await page.locator('#od tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.key)),
      ['0x1017:0']);
    await page.fill('#od-filter', '1018');
    assert.equal(await page.locator('#od tbody tr').count(), 5);
    await page.fill('#od-filter', '');
  });

  it('shows a node leaving the bus and coming back', async () => {
    rig.console('silence 3');
    const presence = page.locator('#nodes tr[data-node="3"] td.presence');
    await page.waitForFunction(() =>
      document.querySelector('#nodes tr[data-node="3"] td.presence').textContent !== 'present');
    rig.console('revive 3');
    await presence.filter({ hasText: 'present' }).waitFor();
  });

  it('keeps the link in view: lost when the bridge goes, open when it is back', async () => {
    await rig.stopBridge();
    await page.locator('#link[data-state="lost"]').waitFor({ timeout: 20000 });
    await page.locator('#events li[data-kind="error"]', { hasText: 'lost' }).waitFor();
    await screenshot(page, 'dashboard-link-lost');
    rig.startBridge();
    await page.locator('#link[data-state="open"]').waitFor({ timeout: 30000 });
  });

  it('loads nothing from anywhere but velkgate', async () => {
    const foreign = page.requests.filter((url) => !url.startsWith(rig.base + '/'));
    assert.deepEqual(foreign, []);
    await waitForApi(rig.base, '/api/link', (j) => j.link === 'open', 'the link still open');
  });
});

describe('dashboard of a read-only velkgate', () => {
  let rig;
  let browser;
  let page;

  before(async () => {
    const address = ownLoopback();
    rig = await startRig({ bridgeAddress: address, httpAddress: address, port: 8081, commands: 'read-only' });
    browser = await launchBrowser();
    page = await openPage(browser, rig.base + '/');
  });

  after(async () => {
    await browser?.close();
    if (rig) await rig.stop();
  });

  it('offers reads but neither NMT commands nor writes', async () => {
    await page.locator('#nodes tr[data-node="1"]').waitFor();
    await page.locator('body[data-commands="read-only"]').waitFor({ state: 'attached' });
    assert.equal(await page.locator('#nodes button[data-command]').first().isVisible(), false);
    await page.selectOption('#od-node', '1');
    const row = page.locator('#od tr[data-key="0x1017:0"]');
    assert.equal(await row.locator('button.write').isVisible(), false);
    await row.locator('button.read').click();
    await row.locator('.status.ok').waitFor();
    assert.deepEqual(page.errors, [], 'the page reported errors');
  });
});

// A rig beyond what the data sheets name: raw --pdo COB-IDs, node 4 with a
// small sheet of defaults and limits (its node serves the built-in one) and
// node 5 without a sheet.
describe('dashboard of frames, history and a whole dictionary', () => {
  const held = rigWithPage('frames', {
    port: 8082,
    bridgeArgs: ['--nodes', '1,2,3,4,5', '--pdo', '0x1A0:3:20:0A0B0C', '--pdo', '0x1A1:8:20'],
    gateArgs: ['--pdo', '0x1A0', '--pdo', '0x1A1', '--eds', `4:${join(import.meta.dirname, 'limits.eds')}`],
  }, { before, afterEach, after });
  let rig;
  let browser;
  let page;
  before(() => ({ rig, browser, page } = held));

  const count = (p, cobId) => p.evaluate((c) =>
    Number(document.querySelector(`#frames tr[data-cob-id="${c}"] td.count`)?.textContent ?? -1), cobId);

  it('lists a raw --pdo COB-ID with its bytes, count, rate and time, and the bus load', async () => {
    const row = page.locator('#frames tr[data-cob-id="0x1A0"]');
    await row.waitFor();
    assert.equal(await row.locator('td.bytes').textContent(), '0A 0B 0C');
    const first = await count(page, '0x1A0');
    await page.waitForFunction((n) =>
      Number(document.querySelector('#frames tr[data-cob-id="0x1A0"] td.count').textContent) >= n + 20, first);
    // 50 frames a second each: the rate is near that once a second has passed.
    await page.waitForFunction(() => /\/s$/.test(document.querySelector('#frames tr[data-cob-id="0x1A0"] td.rate').textContent));
    const rate = parseFloat(await row.locator('td.rate').textContent());
    assert.ok(rate > 5 && rate < 500, `rate ${rate}`);
    assert.match(await row.locator('td.last').textContent(), /^\d\d:\d\d:\d\d\.\d{3}$/);
    // Two COB-IDs of 3 and 8 bytes at 50/s: 50·(78+135) bits/s at most,
    // about 1 % of 1 Mbit/s; ten times that at 100 kbit/s and below.
    const load = async () => parseFloat(await page.locator('#bus-load').textContent());
    await page.waitForFunction(() => parseFloat(document.querySelector('#bus-load').textContent) > 0);
    const atFull = await load();
    assert.ok(atFull > 0.1 && atFull < 10, `load ${atFull} %`);
    assert.match(await page.locator('#bus-load').locator('..').getAttribute('title'), /bit stuffing: a worst case/);
    await page.selectOption('#bitrate', '125000');
    assert.ok((await load()) > atFull * 4, 'the load is of the bit rate chosen');
    assert.equal(await page.evaluate(() => localStorage.getItem('velkgate-bitrate')), '125000');
    await page.selectOption('#bitrate', '1000000');
  });

  it('lists a node without a data sheet with its state and NMT buttons', async () => {
    const row = page.locator('#nodes tr[data-node="5"]');
    await row.locator('td.state', { hasText: 'pre-operational' }).waitFor();
    await row.locator('button[data-command="start"]').click();
    await page.locator('#nodes tr[data-node="5"][data-state="operational"]').waitFor();
    assert.deepEqual(await page.locator('#od-node option').evaluateAll((o) => o.map((e) => e.value)), ['1', '2', '3', '4']);
  });

  it("shows the data sheet's default values and limits", async () => {
    await page.selectOption('#od-node', '4');
    const row = (key) => page.locator(`#od tr[data-key="${key}"]`);
    assert.equal(await row('0x1017:0').locator('td.default .sheet-value').textContent(), '1000');
    assert.equal(await row('0x1017:0').locator('td.default .limits').textContent(), '100 … 60000');
    assert.equal(await row('0x1000:0').locator('td.default').textContent(), '401');
    assert.equal(await row('0x1008:0').locator('td.default').textContent(), 'VelkSim I/O');
    assert.equal(await row('0x2000:0').locator('td.default').textContent(), '');
    const sheet = (await (await fetch(rig.base + '/api/sheets')).json()).sheets['4'];
    assert.deepEqual(sheet.find((e) => e.index === 0x1017), {
      index: 0x1017, sub: 0, name: 'Producer heartbeat time', type: 'u16', access: 'rw', value: 1000, low: 100, high: 60000,
    });
  });

  it('reads every readable entry, one at a time, with progress and the errors of each', async () => {
    await page.selectOption('#od-node', '4');
    let inFlight = 0;
    const seen = [];
    await page.route('**/api/sdo/read', async (route) => {
      ++inFlight;
      seen.push({ inFlight, progress: await page.locator('#od-progress').textContent(),
        body: route.request().postDataJSON() });
      const response = await route.fetch();
      --inFlight;
      await route.fulfill({ response });
    });
    await page.click('#od-read-all');
    await page.locator('#od-progress', { hasText: /^read / }).waitFor();
    await page.unroute('**/api/sdo/read');
    // 0x2000 may only be written; the node has neither 0x1014 nor 0x5FF0.
    assert.equal(await page.locator('#od-progress').textContent(), 'read 6 of 6, 2 failed');
    assert.deepEqual(seen.map((s) => s.body.index), [0x1000, 0x1001, 0x1008, 0x1014, 0x1017, 0x5FF0]);
    assert.deepEqual(seen.map((s) => s.inFlight), [1, 1, 1, 1, 1, 1]);
    assert.deepEqual(seen.map((s) => s.progress), [1, 2, 3, 4, 5, 6].map((n) => `reading ${n} of 6…`));
    const row = (key) => page.locator(`#od tr[data-key="${key}"]`);
    assert.equal(await row('0x1008:0').locator('input.value').inputValue(), 'VelkSim I/O');
    assert.equal(await row('0x1017:0').locator('.status').getAttribute('class'), 'status ok');
    for (const key of ['0x1014:0', '0x5FF0:0'])
      assert.match(await row(key).locator('.status.failed').textContent(), /abort 0x06020000/);
    assert.equal(await row('0x2000:0').locator('.status').textContent(), '');
    // A new filter shows what was read.
    await page.fill('#od-filter', 'device');
    assert.equal(await row('0x1008:0').locator('input.value').inputValue(), 'VelkSim I/O');
    await page.fill('#od-filter', '');
  });

  it('stops a read-all when asked', async () => {
    await page.selectOption('#od-node', '1');
    let requests = 0;
    await page.route('**/api/sdo/read', async (route) => {
      if (++requests === 3) await page.click('#od-stop');
      await route.continue();
    });
    await page.click('#od-read-all');
    await page.locator('#od-progress', { hasText: /^read / }).waitFor();
    await page.unroute('**/api/sdo/read');
    assert.match(await page.locator('#od-progress').textContent(), /^read 3 of \d+: stopped$/);
    assert.equal(requests, 3);
    assert.equal(await page.locator('#od-stop').isVisible(), false);
  });

  it('gives one stream to every tab: a second and a seventh tab get events', async () => {
    const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
    try {
      const tabs = [];
      for (let i = 0; i < 7; ++i) tabs.push(await openPage(context, rig.base + '/'));
      for (const tab of [tabs[1], tabs[6]]) {
        const start = Math.max(0, await count(tab, '0x1A1'));
        await tab.waitForFunction((n) =>
          Number(document.querySelector('#frames tr[data-cob-id="0x1A1"] td.count')?.textContent) > n + 5, start);
        assert.equal(await tab.locator('#stream').getAttribute('data-state'), 'live');
      }
      for (const tab of tabs) assert.deepEqual(tab.errors, []);
    } finally {
      await context.close();
    }
  });

  it('reads a stream of its own where the browser has no SharedWorker', async () => {
    const alone = await openPage(browser, rig.base + '/', {
      beforeLoad: (p) => p.addInitScript(() => { delete window.SharedWorker; }),
    });
    try {
      await alone.waitForFunction(() =>
        Number(document.querySelector('#frames tr[data-cob-id="0x1A1"] td.count')?.textContent) > 5);
      assert.equal(await alone.evaluate(() => typeof SharedWorker), 'undefined');
      assert.deepEqual(alone.errors, []);
    } finally {
      await alone.close();
    }
  });

  it('fills the log, plots and frames from the history when it opens, and exports a plot as CSV', async () => {
    const now = Date.now();
    const at = (s) => ({ timeUs: (now + s * 1000) * 1000, time: new Date(now + s * 1000).toISOString() });
    const history = { events: [
      { event: 'pdo', data: { cobId: 0x2A5, data: '2A 00', ...at(-20), skipped: 3, dropped: 0, node: 9, pdo: 'TPDO 1',
        values: { 'History, "value"': 42 } } },
      { event: 'emcy', data: { node: 3, errorCode: 0x8130, errorRegister: 0x11, meaning: 'from the history',
        data: '00 00 00 00 00', ...at(-15) } },
      { event: 'pdo', data: { cobId: 0x2A5, data: '2B 00', ...at(-10), skipped: 0, dropped: 0, node: 9, pdo: 'TPDO 1',
        values: { 'History, "value"': 43.5 } } },
      // Newer than anything the stream sends for a minute: the stream's
      // frames of 0x1A0 are the history's again, and not counted twice.
      { event: 'pdo', data: { cobId: 0x1A0, data: '0A 0B 0C', ...at(60), skipped: 4, dropped: 0 } },
      { event: 'whatever', data: { cobId: 1 } },
      { event: 'pdo', data: null },
    ] };
    const fresh = await openPage(browser, rig.base + '/', {
      beforeLoad: (p) => p.route('**/api/history', (route) => route.fulfill({ json: history })),
    });
    try {
      await fresh.locator('#events li[data-kind="emcy"]', { hasText: 'from the history' }).waitFor();
      const raw = fresh.locator('#frames tr[data-cob-id="0x2A5"]');
      await raw.waitFor();
      assert.equal(await raw.locator('td.count').textContent(), '5');
      assert.equal(await raw.locator('td.bytes').textContent(), '2B 00');
      // The stream is live (0x1A1 counts up) while 0x1A0 stays as the history left it.
      await fresh.waitForFunction(() =>
        Number(document.querySelector('#frames tr[data-cob-id="0x1A1"] td.count')?.textContent) > 10);
      assert.equal(await count(fresh, '0x1A0'), 5);

      const plot = fresh.locator('#plots figure[data-signal=\'0x2A5 History, "value"\']');
      await fresh.waitForFunction(() => document.querySelector('#plots figure')?.dataset.points === '2');
      const [download] = await Promise.all([fresh.waitForEvent('download'), plot.locator('button.csv').click()]);
      assert.match(download.suggestedFilename(), /^browser-node_9_History_value_0x2A5_\.csv$/);
      const csv = readFileSync(await download.path(), 'utf8');
      assert.equal(csv, [
        'time,"node 9 History, ""value"" (0x2A5)"',
        `${new Date(now - 20000).toISOString()},42`,
        `${new Date(now - 10000).toISOString()},43.5`,
        '',
      ].join('\r\n'));
      assert.deepEqual(fresh.errors, []);
    } finally {
      await fresh.close();
    }
  });

  it("logs supervision and bring-up reports in velkgate's words, and shows each node's health", async () => {
    const now = Date.now();
    const at = (s) => new Date(now + s * 1000).toISOString();
    // A word wider than any panel, and markup that must stay text.
    const hostile = 'node 4 said ' + 'W'.repeat(5000) + ' <img src=x onerror="window.injected=1">';
    const up = { ok: true, file: '/srv/rigs/rig.json', dryRun: false, tookMs: 300.4, time: at(-30), nodes: [
      { node: 1, mandatory: true, found: 'boot-up', configuration: 'configured', why: 'no 0x1020 to compare',
        heartbeat: 'set to 250 ms', started: true, tookMs: 120 },
      { node: 2, mandatory: true, found: 'heartbeat', configuration: 'skipped', started: true, tookMs: 80 },
      { node: 3, mandatory: false, found: 'boot-up', configuration: 'none', started: true, tookMs: 10 }] };
    const failed = { ok: false, file: 'rig.json', dryRun: false, tookMs: 2000, time: at(-2),
      error: 'node 2 (mandatory): not found within 2 s', nodes: [
        { node: 2, mandatory: true, found: null, configuration: 'none', started: false, tookMs: 2000,
          error: 'not found within 2 s' }] };
    const supervision = (s, kind, node, words, more = {}) =>
      ({ event: 'supervision', data: { kind, node, words, time: at(s), ...more } });
    const history = { events: [
      { event: 'network', data: up },
      supervision(-20, 'lost', 2, 'node 2 lost: no heartbeat for 760 ms (consumer time 750 ms)', { silentMs: 760 }),
      supervision(-15, 'boot-up', 3, 'node 3 booted unexpectedly', { boot: 'unexpected' }),
      supervision(-12, 'boot-up', 1, 'node 1 booted after our reset', { boot: 'after our reset' }),
      supervision(-10, 'back', 2, 'node 2 back after 1200 ms'),
      supervision(-5, 'state', 4, hostile, { from: 'operational', to: 'stopped' }),
      { event: 'network', data: failed },
    ] };
    const figures = { health: 'ok', state: 'pre-operational', source: 'heartbeat',
      sourceWords: 'heartbeat every 500 ms, consumer time 750 ms', lastHeardMs: 12, heartbeats: 42,
      periodMeanMs: 500.14, periodWorstMs: 503.2, consumerMs: 750, bootUps: 1, emergencies: 0, sdoLastMs: 1.2,
      sdoWorstMs: 3.4, time: at(0) };
    const healths = { 1: figures, 2: { ...figures, health: 'lost', lastHeardMs: null, periodMeanMs: null },
      3: { ...figures, health: 'unexpected boot', bootUps: 2 }, 4: { ...figures, health: 'x'.repeat(3000) } };
    // The stream, as a tab without SharedWorker reads it: a health for a
    // node the bus does not have, then a PDO that shows it was read.
    const stream = [['health', { node: 99, ...figures, health: 'lost' }],
      ['pdo', { cobId: 0x2B0, data: '01', timeUs: now * 1000, time: at(0), skipped: 0, dropped: 0 }]]
      .map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join('');
    const fresh = await openPage(browser, rig.base + '/', {
      beforeLoad: async (p) => {
        await p.addInitScript(() => { delete window.SharedWorker; });
        await p.route('**/api/history', (route) => route.fulfill({ json: history }));
        await p.route('**/api/network', (route) => route.fulfill({ json: { network: failed } }));
        await p.route('**/api/nodes', async (route) => {
          const json = await (await route.fetch()).json();
          for (const n of json.nodes) if (healths[n.node]) n.health = { node: n.node, ...healths[n.node] };
          await route.fulfill({ json });
        });
        await p.route('**/api/stream', (route) =>
          route.fulfill({ status: 200, contentType: 'text/event-stream', body: stream }));
      },
    });
    try {
      const lines = fresh.locator('#events li[data-kind="supervision"], #events li[data-kind="network"]');
      await lines.filter({ hasText: 'failed' }).waitFor();
      const logged = await lines.evaluateAll((li) => li.map((l) => [l.dataset.kind, l.dataset.tone ?? '',
        l.querySelector('span').textContent.slice(0, 100)]).reverse());
      assert.deepEqual(logged, [
        ['network', 'good', 'network rig.json up in 300 ms: 3 nodes, 1 configured, 1 skipped'],
        ['supervision', 'alarm', 'node 2 lost: no heartbeat for 760 ms (consumer time 750 ms)'],
        ['supervision', 'alarm', 'node 3 booted unexpectedly'],
        ['supervision', '', 'node 1 booted after our reset'],
        ['supervision', 'good', 'node 2 back after 1200 ms'],
        ['supervision', '', hostile.slice(0, 100)],
        // Once, though /api/network gave it again.
        ['network', 'alarm', 'network rig.json failed in 2000 ms: node 2 (mandatory): not found within 2 s'],
      ]);
      // The description by its name, its path and each node's part on hover.
      assert.equal(await lines.last().getAttribute('title'), ['/srv/rigs/rig.json',
        'node 1: found (boot-up), configuration configured (no 0x1020 to compare), heartbeat set to 250 ms, started',
        'node 2: found (heartbeat), configuration skipped, started',
        'node 3: found (boot-up), configuration none, started'].join('\n'));
      const time = await lines.first().locator('time').textContent();
      assert.equal(time, await fresh.evaluate((t) => clock(new Date(t)), failed.time));

      // The hostile line is text, cut, and kept inside the log's width.
      assert.equal(await fresh.locator('#events img').count(), 0);
      assert.equal(await fresh.evaluate(() => window.injected), undefined);
      const fit = await fresh.evaluate(() => {
        const log = document.querySelector('#events');
        return { log: log.scrollWidth - log.clientWidth, page: document.documentElement.scrollWidth - innerWidth };
      });
      assert.deepEqual(fit, { log: 0, page: 0 });

      const cell = (node) => fresh.locator(`#nodes tr[data-node="${node}"] td.health`);
      await cell(1).filter({ hasText: 'ok' }).waitFor();
      assert.equal(await cell(1).getAttribute('class'), 'health ok');
      assert.equal(await cell(1).getAttribute('title'), [
        'heartbeat every 500 ms, consumer time 750 ms', 'last heard: 12.0 ms ago',
        'period: mean 500.1 ms, worst 503.2 ms (42 heartbeats)', 'boot-ups: 1, emergencies: 0',
        'SDO round trip: last 1.2 ms, worst 3.4 ms', `as of ${await fresh.evaluate((t) => clock(new Date(t)), figures.time)}`,
      ].join('\n'));
      assert.equal(await cell(2).getAttribute('class'), 'health lost');
      assert.match(await cell(2).getAttribute('title'), /last heard: not yet\nperiod: mean –, worst 503\.2 ms/);
      assert.equal(await cell(3).getAttribute('class'), 'health unexpected-boot');
      assert.equal(await cell(4).getAttribute('class'), 'health other');
      assert.ok((await cell(4).textContent()).length <= 40);
      assert.equal(await cell(5).textContent(), '—');
      assert.equal(await cell(5).getAttribute('class'), 'health none');
      await fresh.locator('#frames tr[data-cob-id="0x2B0"]').waitFor();
      assert.equal(await fresh.locator('#nodes tr[data-node="99"]').count(), 0);
      assert.deepEqual(await fresh.evaluate(() => document.documentElement.scrollWidth - innerWidth), 0);
      await screenshot(fresh, 'frames-health-from-history');
      // At a phone's width the rows become cards that say "health".
      assert.deepEqual(await spillAt400px(fresh), []);
      await screenshot(fresh, 'frames-health-400px');
      assert.deepEqual(fresh.errors, []);
    } finally {
      await fresh.close();
    }
  });

  it("fills the log from velkgate's own history when it opens", async () => {
    rig.console('emcy 2 0x5000 0x01 0A0B0C0D0E');
    await page.locator('#events li[data-kind="emcy"]', { hasText: 'node 2' }).waitFor();
    // velkgate makes the history's body anew at most once a second.
    await sleep(2000);
    const fresh = await openPage(browser, rig.base + '/');
    try {
      await fresh.locator('#events li[data-kind="emcy"]', { hasText: 'node 2' }).waitFor();
      await fresh.locator('#frames tr[data-cob-id="0x1A0"]').waitFor();
      assert.equal(await fresh.locator('#events li[data-kind="emcy"]', { hasText: 'node 2' }).count(), 1);
    } finally {
      await fresh.close();
    }
  });

  it('fits 400 px: nothing spills and every button stays in its panel', async () => {
    await page.selectOption('#od-node', '4');
    assert.deepEqual(await spillAt400px(page), []);
    // Five nodes' NMT buttons where the node table shares the width.
    assert.deepEqual(await spillAt400px(page, 1280), []);
    await page.setViewportSize({ width: 1280, height: 900 });
  });
});

// Every GET of /api/, the stream among them, needs a token here.
describe('dashboard of a velkgate whose reads need a token', () => {
  const dir = mkdtempSync(join(tmpdir(), 'velk-read-token-'));
  const readToken = 'read-' + 'a1'.repeat(20);
  const file = join(dir, 'read-token');
  writeFileSync(file, readToken + '\n', { mode: 0o600 });
  const held = rigWithPage('read-token', { port: 8083, gateArgs: ['--http-read-token-file', file], readToken },
    { before, afterEach, after });
  after(() => rmSync(dir, { recursive: true, force: true }));

  it('asks for the token, then reads the nodes and the stream with it', async () => {
    const { page, rig } = held;
    await page.locator('#token-form').waitFor();
    await page.locator('#stream[data-state="lost"]').waitFor();
    assert.equal(await page.locator('#nodes tbody tr').count(), 0);
    assert.equal((await fetch(rig.base + '/api/nodes')).status, 401);
    await page.fill('#token', readToken);
    await page.click('#token-form button');
    await page.locator('#stream[data-state="live"]').waitFor();
    await page.locator('#nodes tr[data-node="1"] td.state', { hasText: 'pre-operational' }).waitFor();
    await page.locator('#od tr[data-key="0x1017:0"]').waitFor();
  });

  it('takes the token from the address and sends it on every read', async () => {
    const { browser, rig } = held;
    const tab = await openPage(browser, `${rig.base}/#token=${encodeURIComponent(readToken)}`);
    try {
      await tab.locator('#stream[data-state="live"]').waitFor();
      await tab.locator('#nodes tr[data-node="2"]').waitFor();
      assert.equal(await tab.locator('#token-form').isVisible(), false);
      assert.deepEqual(tab.errors, []);
    } finally {
      await tab.close();
    }
  });
});
