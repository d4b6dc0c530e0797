// SPDX-License-Identifier: MIT
// What the browser tests share: a simulated bridge and velkgate serving the
// dashboard, Debian's Chromium driven by playwright-core, and screenshots.
// Paths come from ctest's environment: VELKGATE, VELKBRIDGE, VELK_EDS_DIR,
// VELK_NODE_MODULES, VELK_ARTEFACTS (CHROMIUM optional: chromium on PATH).
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';

const require = createRequire(import.meta.url);
const { chromium } = require(resolve(process.env.VELK_NODE_MODULES, 'playwright-core'));

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A loopback address of this process's own: tests in parallel never meet.
export function ownLoopback() {
  return `127.30.${(process.pid % 250) + 1}.${(Math.floor(process.pid / 250) % 250) + 1}`;
}

function started(name, command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  child.output = '';
  const keep = (chunk) => { child.output += chunk; };
  child.stdout.setEncoding('utf8').on('data', keep);
  child.stderr.setEncoding('utf8').on('data', keep);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.label = name;
  return child;
}

async function stopped(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  const { code, signal } = await child.exited;
  return { code, signal, output: child.output };
}

// Polls until `wanted(body)` of a GET holds; throws with the last body.
export async function waitForApi(base, path, wanted, what, timeoutMs = 15000, token = null) {
  const headers = token ? { Authorization: 'Bearer ' + token } : {};
  const until = Date.now() + timeoutMs;
  let last = '';
  while (Date.now() < until) {
    try {
      const body = await (await fetch(base + path, { headers })).json();
      last = JSON.stringify(body);
      if (wanted(body)) return body;
    } catch (e) {
      last = String(e);
    }
    await sleep(100);
  }
  throw new Error(`waited ${timeoutMs} ms for ${what}; ${path} said ${last}`);
}

// The simulator (its console on stdin) and velkgate for nodes 1..3, each
// with the I/O module's data sheet. `readToken`: the token velkgate's
// reads need, if they need one.
export async function startRig({ bridgeAddress, httpAddress, port = 8080, bridgeArgs = [], gateArgs = [],
  commands = 'read-write', readToken = null }) {
  const startBridge = () =>
    started('velkbridge', process.env.VELKBRIDGE, ['--address', bridgeAddress, ...bridgeArgs]);
  let bridge = startBridge();
  const base = `http://${httpAddress}:${port}`;
  const eds = join(process.env.VELK_EDS_DIR, 'velk_io.eds');
  // The bridge listens before velkgate first connects; velkgate retries anyway.
  await sleep(200);
  // The user's other programs (ctest's other tests among them) take the
  // lock for the bridge too: velkgate here takes a lock of its own.
  const runtime = mkdtempSync(join(tmpdir(), 'velk-web-'));
  const gate = started('velkgate', process.env.VELKGATE, [
    '--bridge', bridgeAddress, '--rig', 'browser', '--http', `${httpAddress}:${port}`, '--commands', commands,
    '--eds', `1:${eds}`, '--eds', `2:${eds}`, '--eds', `3:${eds}`, '--poll-ms', '200', ...gateArgs],
    { env: { ...process.env, XDG_RUNTIME_DIR: runtime } });
  try {
    await waitForApi(base, '/api/link', (j) => j.link === 'open', 'the link to open', 15000, readToken);
  } catch (e) {
    const said = [await stopped(gate), await stopped(bridge)].map((s) => s.output).join('\n');
    throw new Error(`${e.message}\n${said}`);
  }
  return {
    base,
    gate,
    console: (line) => bridge.stdin.write(line + '\n'),
    stopBridge: () => stopped(bridge),
    startBridge: () => { bridge = startBridge(); },
    async stop() {
      const g = await stopped(gate);
      await stopped(bridge);
      rmSync(runtime, { recursive: true, force: true });
      return g;
    },
  };
}

export async function launchBrowser() {
  const executablePath = process.env.CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium']).toString().trim();
  // Chromium's sandbox cannot start as root; as any other user it stays on.
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath, args });
}

// A page that fails the test on any script error and records every
// request, so that a test can see that nothing left velkgate's address.
// In a context of its own (a browser), or as another tab of `context`.
export async function openPage(browserOrContext, url, { beforeLoad } = {}) {
  const page = browserOrContext.newContext
    ? await browserOrContext.newPage({ viewport: { width: 1400, height: 1000 } })
    : await browserOrContext.newPage();
  page.errors = [];
  page.requests = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  // Chromium logs every answer that is not 2xx, such as a refused write,
  // which the page shows as it should: those are no fault of the page.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource: the server responded'))
      page.errors.push(m.text());
  });
  page.on('request', (r) => page.requests.push(r.url()));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url);
  return page;
}

// The whole view as the README shows it (web/dashboard.png): node 1's
// values plotted.
export async function overview(page) {
  for (const box of await page.locator('#signals input[data-signal^="0x181 "]').all()) await box.check();
  await sleep(3000);
  await page.screenshot({ path: join(process.env.VELK_ARTEFACTS, 'dashboard-overview.png') });
}

export async function screenshot(page, name) {
  const dir = process.env.VELK_ARTEFACTS;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true });
}

// A suite's hooks for one rig and one page on it: each test leaves a
// screenshot named after it and fails on the page's script errors, and
// velkgate must end cleanly. The returned object holds rig, browser, page.
export function rigWithPage(name, rigOptions, hooks) {
  const held = {};
  hooks.before(async () => {
    const address = ownLoopback();
    held.rig = await startRig({ bridgeAddress: address, httpAddress: address, ...rigOptions });
    held.browser = await launchBrowser();
    held.page = await openPage(held.browser, held.rig.base + '/');
  });
  hooks.afterEach(async (t) => {
    await screenshot(held.page, `${name}-${t.name.replace(/[^a-z0-9]+/gi, '-')}`);
    assert.deepEqual(held.page.errors, [], 'the page reported errors');
  });
  hooks.after(async () => {
    await held.browser?.close();
    if (held.rig) {
      const gate = await held.rig.stop();
      assert.equal(gate.code, 0, `velkgate ended with ${gate.code ?? gate.signal}:\n${gate.output}`);
    }
  });
  return held;
}
