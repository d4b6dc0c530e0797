// SPDX-License-Identifier: MIT
// The dashboard served on an address other than loopback, inside a network
// namespace of its own: what changes a device needs the token velkgate
// printed at start, and the page says so.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, launchBrowser, openPage, screenshot, waitForApi, sleep } from './harness.mjs';

const address = process.env.VELK_NETNS_ADDRESS || '192.0.2.1';

describe('dashboard off loopback', () => {
  let rig;
  let browser;
  let page;
  let token;

  before(async () => {
    rig = await startRig({ bridgeAddress: '127.0.0.1', httpAddress: address });
    const printed = rig.gate.output.match(/velkgate: HTTP token ([0-9a-f]{64})/);
    assert.ok(printed, `velkgate printed no token:\n${rig.gate.output}`);
    token = printed[1];
    browser = await launchBrowser();
  });

  afterEach(async (t) => {
    if (page) await screenshot(page, `token-${t.name.replace(/[^a-z0-9]+/gi, '-')}`);
  });

  after(async () => {
    await browser?.close();
    if (rig) await rig.stop();
  });

  it('refuses an NMT command from a page without the token, and asks for it', async () => {
    page = await openPage(browser, rig.base + '/');
    const start = page.locator('#nodes tr[data-node="1"] button[data-command="start"]');
    await start.click();
    await page.locator('#events li[data-kind="error"]', { hasText: 'Authorization: Bearer' }).waitFor();
    assert.equal(await page.locator('#token-form').isVisible(), true);
    // Refused before it reached the bus: the node stays where it was.
    await sleep(500);
    const nodes = await (await fetch(rig.base + '/api/nodes')).json();
    assert.equal(nodes.nodes.find((n) => n.node === 1).state, 'pre-operational');
  });

  it('takes the token typed into the page', async () => {
    await page.fill('#token', token);
    await page.click('#token-form button');
    await page.click('#nodes tr[data-node="1"] button[data-command="start"]');
    await page.locator('#nodes tr[data-node="1"][data-state="operational"]').waitFor();
  });

  it('takes the token from the address printed for it, and keeps it out of the address bar', async () => {
    page = await openPage(browser, `${rig.base}/#token=${token}`);
    assert.equal(new URL(page.url()).hash, '');
    await page.click('#nodes tr[data-node="1"] button[data-command="stop"]');
    await page.locator('#nodes tr[data-node="1"][data-state="stopped"]').waitFor();
  });

  it('refuses a wrong token', async () => {
    const reply = await fetch(rig.base + '/api/nmt', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token.replace(/.$/, (c) => (c === '0' ? '1' : '0')) },
      body: '{"node":1,"command":"start"}',
    });
    assert.equal(reply.status, 401);
    await waitForApi(rig.base, '/api/nodes', (j) => j.nodes.find((n) => n.node === 1).state === 'stopped', 'node 1 still stopped');
  });
});
