// SPDX-License-Identifier: MIT
// velkgate's event stream, read once for every tab of the dashboard: a
// browser gives a page six connections to a host, and a stream per tab
// held one of them for as long as the tab was open. As a SharedWorker it
// serves all tabs; as a dedicated Worker (where SharedWorker is missing)
// the one tab that started it.
//
// Read with fetch() rather than EventSource, which cannot send the
// Authorization header that a velkgate with a read token asks for.
'use strict';

const RETRY_MS = 2000;
// An event is a few hundred bytes; a line longer than this is no stream
// of velkgate's, and is not buffered without end.
const MAX_PENDING_CHARS = 1 << 20;

const ports = new Set();
let token = null;
let running = null;  // the AbortController of the stream being read
let retry = null;
let state = { type: 'state', state: 'connecting' };

function send(message) {
  for (const port of ports) port.postMessage(message);
}

function setState(name, status) {
  state = { type: 'state', state: name, status };
  send(state);
}

function restart() {
  if (running) running.abort();
  running = null;
  clearTimeout(retry);
  retry = null;
  connect();
}

// Server-sent events: "event:" and "data:" lines, a blank line ends one.
function eventParser() {
  let pending = '';
  let name = 'message';
  let data = [];
  return (text) => {
    pending += text;
    const lines = pending.split('\n');
    pending = lines.pop();
    if (pending.length > MAX_PENDING_CHARS) throw new Error('the stream sent a line too long');
    for (let line of lines) {
      if (line.endsWith('\r')) line = line.slice(0, -1);
      if (line === '') {
        if (data.length) send({ type: 'event', name, data: data.join('\n') });
        name = 'message';
        data = [];
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }
  };
}

async function connect() {
  const controller = new AbortController();
  running = controller;
  const headers = { Accept: 'text/event-stream' };
  if (token) headers.Authorization = 'Bearer ' + token;
  try {
    const res = await fetch('/api/stream', { headers, cache: 'no-store', signal: controller.signal });
    if (res.status === 401) {
      // Tried again when a tab brings a token, not before.
      if (running === controller) running = null;
      setState('lost', 401);
      return;
    }
    if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
    setState('live', res.status);
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    const parse = eventParser();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parse(value);
    }
  } catch {
    if (controller.signal.aborted) return;
  }
  if (running !== controller) return;
  running = null;
  setState('lost');
  retry = setTimeout(() => {
    retry = null;
    connect();
  }, RETRY_MS);
}

function attach(port) {
  ports.add(port);
  port.onmessage = (m) => {
    const message = m.data || {};
    if (message.type === 'bye') {
      ports.delete(port);
      return;
    }
    if (message.type !== 'start' && message.type !== 'token') return;
    ports.add(port);
    // The last token a tab brought serves them all.
    const brought = typeof message.token === 'string' && message.token !== '';
    if (brought) token = message.token;
    if (message.type === 'start') port.postMessage(state);
    if (state.status === 401) {
      if (brought) restart();
    } else if (!running && !retry) {
      connect();
    }
  };
}

if ('onconnect' in self) self.onconnect = (e) => attach(e.ports[0]);
else attach(self);
