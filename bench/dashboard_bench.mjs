// SPDX-License-Identifier: MIT
// The dashboard at a full bus rate: velkgate and the simulator with every
// node's TPDO1 on a 1 ms event timer and raw PDOs beside them, the page in
// headless Chromium plotting every value. Prints one JSON object: the bus
// rate, what reached the page, the page's frame rate and main-thread load,
// and velkgate's CPU. Run by scripts/bench.sh with the environment of the
// browser tests (VELKGATE, VELKBRIDGE, VELK_EDS_DIR, VELK_NODE_MODULES).
import { readFileSync } from 'node:fs';
import { startRig, launchBrowser, sleep } from '../web/tests/harness.mjs';

const SECONDS = Number(process.env.VELK_BENCH_SECONDS || 10);
const RAW = ['0x301', '0x302', '0x303', '0x304', '0x305', '0x306'];

function cpuSeconds(pid) {
  // utime and stime, fields 14 and 15 of /proc/PID/stat, in clock ticks
  // (100 a second on Linux).
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

const address = '127.31.0.1';
const rig = await startRig({
  bridgeAddress: address,
  httpAddress: address,
  bridgeArgs: RAW.flatMap((id) => ['--pdo', `${id}:8:1`]),
  gateArgs: RAW.flatMap((id) => ['--pdo', id]),
});
const post = async (path, body) => {
  const r = await (await fetch(rig.base + path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  })).json();
  if (!r.ok) throw new Error(`${path} ${JSON.stringify(body)}: ${r.error}`);
};
let browser;
try {
  for (const node of [1, 2, 3]) await post('/api/sdo/write', { node, index: '0x1800', sub: 5, value: 1 });
  await post('/api/nmt', { node: 0, command: 'start' });

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.addInitScript(() => {
    window.pdoEvents = 0;
    window.busFrames = 0;
    // The page reads the stream in a worker, which hands each event on as
    // a message: counted as the page's handler takes it. Each event stands
    // for its frame and those velkgate skipped before it: their sum is the
    // bus's rate.
    for (const proto of [MessagePort.prototype, Worker.prototype]) {
      const handler = Object.getOwnPropertyDescriptor(proto, 'onmessage');
      Object.defineProperty(proto, 'onmessage', {
        ...handler,
        set(listener) {
          handler.set.call(this, (m) => {
            const d = m.data || {};
            if (d.type === 'event' && d.name === 'pdo') {
              window.pdoEvents += 1;
              window.busFrames += 1 + Number((/"skipped":(\d+)/.exec(d.data) || [0, 0])[1]);
            }
            return listener(m);
          });
        },
      });
    }
    window.frames = 0;
    const frame = () => { window.frames += 1; requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const t of list.getEntries()) window.longTasks.push(t.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(rig.base + '/');
  await page.locator('#signals input').first().waitFor();
  await sleep(1000);
  for (const box of await page.locator('#signals input').all()) await box.check();
  await sleep(2000);

  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskSeconds = async () =>
    (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const before = {
    wall: performance.now() / 1000, task: await taskSeconds(), gate: cpuSeconds(rig.gate.pid),
    page: await page.evaluate(() => ({ pdo: window.pdoEvents, bus: window.busFrames, frames: window.frames,
      long: window.longTasks.length })),
  };
  await sleep(SECONDS * 1000);
  const after = {
    wall: performance.now() / 1000, task: await taskSeconds(), gate: cpuSeconds(rig.gate.pid),
    page: await page.evaluate(() => ({ pdo: window.pdoEvents, bus: window.busFrames, frames: window.frames,
      long: window.longTasks.length, longest: Math.max(0, ...window.longTasks),
      plots: document.querySelectorAll('#plots figure').length })),
  };
  const wall = after.wall - before.wall;
  console.log(JSON.stringify({
    seconds: wall,
    bus_frames_per_s: (after.page.bus - before.page.bus) / wall,
    plots: after.page.plots,
    page_events_per_s: (after.page.pdo - before.page.pdo) / wall,
    page_fps: (after.page.frames - before.page.frames) / wall,
    page_main_thread_percent: (100 * (after.task - before.task)) / wall,
    page_long_tasks: after.page.long - before.page.long,
    page_longest_task_ms: after.page.longest,
    velkgate_cpu_percent: (100 * (after.gate - before.gate)) / wall,
  }));
} finally {
  await browser?.close();
  await rig.stop();
}
