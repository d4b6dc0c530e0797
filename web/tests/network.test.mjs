// SPDX-License-Identifier: MIT
// The dashboard of a velkgate that brings the network up from a
// description and supervises it: the health column and the log lines.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openPage, rigWithPage, overview } from './harness.mjs';

// velkgate bringing nodes 1..3 up from a description and supervising
// them: node 1 configured from a DCF, 1 and 2 by their heartbeats, 3 by
// guarding. Consumer times are wide, so that a busy machine loses no node.
describe('dashboard of a supervised network', () => {
  const held = rigWithPage('network', { port: 8085, gateArgs: ['--network', join(import.meta.dirname, 'network.json')] },
    { before, afterEach, after });
  const health = (node, word) => held.page.locator(`#nodes tr[data-node="${node}"] td.health[data-health="${word}"]`);
  const patiently = { timeout: 60000 };

  it('logs the bring-up and shows every node healthy, with how it is watched', async () => {
    const { page } = held;
    await page.locator('#events li[data-kind="network"][data-tone="good"]', { hasText: 'network.json up in' })
      .waitFor(patiently);
    assert.match(await page.locator('#events li[data-kind="network"]').textContent(),
      /: 3 nodes, 1 configured, 0 skipped$/);
    for (const node of [1, 2, 3]) await health(node, 'ok').waitFor(patiently);
    assert.match(await health(2, 'ok').getAttribute('title'), /heartbeat[^\n]*\nlast heard: [\d.]+ ms ago\n/);
    assert.match(await health(3, 'ok').getAttribute('title'), /guard/);
  });

  it('shows a node whose heartbeat stops as lost, in the table and the log, and ok when it beats again', async () => {
    const { page, rig } = held;
    await health(2, 'ok').waitFor(patiently);
    rig.console('emcy 3 0x8130 0x11 0102030405');
    rig.console('heartbeat 2 off');
    await health(2, 'lost').waitFor(patiently);
    await page.locator('#events li[data-kind="supervision"][data-tone="alarm"]', { hasText: 'node 2 lost' })
      .waitFor(patiently);
    assert.equal(await health(1, 'ok').count(), 1, 'node 1 still beats');
    // The bring-up started the nodes: node 1's TPDOs are plotted.
    await page.locator('#signals input[data-signal^="0x181 "]').first().waitFor(patiently);
    await overview(page);
    rig.console('heartbeat 2 on');
    await health(2, 'ok').waitFor(patiently);
    await page.locator('#events li[data-kind="supervision"][data-tone="good"]', { hasText: 'node 2' })
      .waitFor(patiently);
  });

  it('shows the health and the bring-up again to a page opened later', async () => {
    const { browser, rig } = held;
    const fresh = await openPage(browser, rig.base + '/');
    try {
      for (const node of [1, 2, 3])
        await fresh.locator(`#nodes tr[data-node="${node}"] td.health[data-health="ok"]`).waitFor(patiently);
      await fresh.locator('#events li[data-kind="network"]').waitFor(patiently);
      assert.equal(await fresh.locator('#events li[data-kind="network"]').count(), 1);
      assert.deepEqual(fresh.errors, []);
    } finally {
      await fresh.close();
    }
  });
});
