// SPDX-License-Identifier: MIT
// The dashboard in Chromium against velkgate and the simulated bridge: what
// an engineer bringing up a network looks at and clicks.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startRig, launchBrowser, openPage, screenshot, ownLoopback, waitForApi, sleep } from './harness.mjs';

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

    // The whole view as the README shows it: node 1's values plotted.
    for (const box of await page.locator('#signals input[data-signal^="0x181 "]').all()) await box.check();
    await sleep(3000);
    await page.screenshot({ path: join(process.env.VELK_ARTEFACTS, 'dashboard-overview.png') });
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
    await page.setViewportSize({ width: 400, height: 800 });
    await sleep(300);
    const spill = await page.evaluate(() => {
      const out = [];
      if (document.documentElement.scrollWidth > window.innerWidth)
        out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
      // Whatever a panel holds stays inside it, scrolled if need be.
      for (const b of document.querySelectorAll('.panel button')) {
        const panel = b.closest('.panel');
        const right = b.offsetLeft + b.offsetWidth;
        if (b.offsetParent && right > panel.scrollWidth + panel.offsetLeft) out.push(b.textContent);
      }
      return out;
    });
    assert.deepEqual(spill, []);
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
