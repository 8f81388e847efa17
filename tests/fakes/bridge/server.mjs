// Fake WebBridge: serves the real www/ tree (index.html assembled as the build assembles it) and
// the real page runtime, and answers the bound methods of the application object from a per-test
// script. It speaks the same protocol as the window layer (without its session cookie and
// Host/Origin checks):
//   POST /bridge/call {page, id, method, args} -> 202 at once; the outcome follows on that page's
//                                        event stream only
//   GET  /bridge/events?page=ID          numbered server-sent events "result" {id, ok,
//                                        result|error} and "app" {name, data}, heartbeat
//                                        comments; a reconnect with Last-Event-ID gets the rest
//   POST /bridge/loaded {page}           the page has loaded
//
// Script entries (per method name):
//   a plain value            answered as it is (a fresh copy each time)
//   a function (args, call)  its return value (or promise) is the answer; a throw rejects the call
//   fail(text)               rejects the call with that text
//   later(ms, entry)         answers entry after ms of real time
//   sequence(a, b, ...)      the first call gets a, the next b, ...; the last entry repeats
//   hold()                   keeps every call open until the test releases it
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defaultScript } from './defaults.mjs';
import { assembleIndex } from '../../../scripts/assemble-index.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..', '..');

export const WWW_ROOT = path.join(repoRoot, 'www');
export const RUNTIME_PATH = path.join(repoRoot, 'internal', 'window', 'runtime.js');
// The addresses of the development build: the standalone fake servers' fixed ports.
export const DEVELOPMENT_ADDRESSES = Object.freeze({
  updateServerUrl: 'http://127.0.0.1:18610',
  aiPlatformUrl: 'http://127.0.0.1:18620',
});
export const METHODS = Object.freeze(JSON.parse(fs.readFileSync(path.join(here, 'methods.json'), 'utf8')));

export const MAINTENANCE_START = 'quillmere:vscode-maintenance-start';
export const MAINTENANCE_COMPLETE = 'quillmere:vscode-maintenance-complete';

const HEARTBEAT_MS = 5000;
const REPLAY_FRAMES = 512;

function validPageId(id) {
  return typeof id === 'string' && /^[A-Za-z0-9_-]{1,64}$/.test(id);
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

const FAIL = Symbol('fail');
const LATER = Symbol('later');
const SEQUENCE = Symbol('sequence');
const HOLD = Symbol('hold');

export function fail(text) {
  return { [FAIL]: String(text) };
}

export function later(ms, entry) {
  return { [LATER]: { ms, entry } };
}

export function sequence(...entries) {
  if (entries.length === 0) throw new Error('sequence needs at least one entry');
  return { [SEQUENCE]: { entries, next: 0 } };
}

// A held entry keeps its calls open. release(entry) answers every waiting call (and every later
// one) with entry; releaseOne(entry) answers only the oldest waiting call.
export function hold() {
  const waiting = [];
  let released = null;
  const entry = {
    [HOLD]: {
      wait(call) {
        if (released) return Promise.resolve(released);
        return new Promise((resolve) => waiting.push({ call, resolve }));
      },
    },
    get waiting() {
      return waiting.length;
    },
    release(answer) {
      released = { entry: answer };
      while (waiting.length) waiting.shift().resolve(released);
    },
    releaseOne(answer) {
      const first = waiting.shift();
      if (!first) throw new Error('no call is waiting');
      first.resolve({ entry: answer });
    },
  };
  return entry;
}

class CallFailed extends Error {}

// Replaces every empty list by null, as the back end sends a list it never filled.
export function emptyListsToNull(value) {
  if (Array.isArray(value)) {
    if (value.length === 0) return null;
    return value.map(emptyListsToNull);
  }
  if (value && typeof value === 'object') {
    const out = {};
    for (const [key, inner] of Object.entries(value)) out[key] = emptyListsToNull(inner);
    return out;
  }
  return value;
}

async function resolveEntry(entry, call) {
  for (;;) {
    if (typeof entry === 'function') {
      try {
        // A function may also answer with fail(), later(), ... entries.
        entry = await entry(call.args, call);
      } catch (err) {
        throw new CallFailed(err instanceof Error ? err.message : String(err));
      }
      continue;
    }
    if (entry && typeof entry === 'object') {
      if (FAIL in entry) throw new CallFailed(entry[FAIL]);
      if (LATER in entry) {
        await new Promise((resolve) => setTimeout(resolve, entry[LATER].ms));
        entry = entry[LATER].entry;
        continue;
      }
      if (SEQUENCE in entry) {
        const seq = entry[SEQUENCE];
        const at = Math.min(seq.next, seq.entries.length - 1);
        seq.next += 1;
        entry = seq.entries[at];
        continue;
      }
      if (HOLD in entry) {
        entry = (await entry[HOLD].wait(call)).entry;
        continue;
      }
    }
    return entry === undefined ? null : structuredClone(entry);
  }
}

function send(res, status, body, type = 'text/plain; charset=utf-8') {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  res.end(body);
}

function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

/**
 * Starts a fake bridge.
 * options:
 *   port (0 = any free port), host ('127.0.0.1')
 *   script: {Method: entry}, over the default script
 *   defaults: false to answer unscripted methods with null instead of the default records
 *   bridge: false to serve no /webbridge/ scripts (the page then has no bridge)
 *   emptyListsAsNull: false to keep empty lists in the answers as they are (default true)
 *   statusFor: {'/pages/x.html': 500} answers these paths with that status
 *   addresses: {updateServerUrl, aiPlatformUrl} written into the document (the development build's)
 *   onLoaded(bridge): runs on every POST /bridge/loaded
 *   log(line): receives one line per call
 */
export async function startFakeBridge(options = {}) {
  const wwwRoot = options.wwwRoot || WWW_ROOT;
  const script = { ...(options.defaults === false ? {} : defaultScript()), ...(options.script || {}) };
  const nullLists = options.emptyListsAsNull !== false;
  const statusFor = options.statusFor || {};
  const addresses = { ...DEVELOPMENT_ADDRESSES, ...(options.addresses || {}) };
  const calls = [];
  // Per page load: numbered frames kept for a replay, and its stream while one is connected.
  const pages = new Map();
  const queued = [];
  const callWaiters = [];
  const sockets = new Set();
  let loadedCount = 0;
  let seq = 0;

  function pageOf(id) {
    if (!pages.has(id)) pages.set(id, { seq: 0, replay: [], res: null, everConnected: false });
    return pages.get(id);
  }

  function connectedStreams() {
    return [...pages.values()].filter((page) => page.res).length;
  }

  function sendToPage(page, event, data) {
    page.seq += 1;
    const frame = `id: ${page.seq}\nevent: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
    page.replay.push({ seq: page.seq, frame });
    if (page.replay.length > REPLAY_FRAMES) page.replay.shift();
    if (page.res) page.res.write(frame);
  }

  function broadcast(event, data) {
    const connected = connectedStreams();
    for (const page of pages.values()) if (page.everConnected || connected > 0) sendToPage(page, event, data);
    if (connected === 0) queued.push({ event, data });
  }

  function notifyWaiters() {
    for (const waiter of [...callWaiters]) {
      if (waiter.check()) {
        callWaiters.splice(callWaiters.indexOf(waiter), 1);
        waiter.resolve();
      }
    }
  }

  async function runCall(call) {
    const entry = Object.prototype.hasOwnProperty.call(script, call.method) ? script[call.method] : undefined;
    let outcome;
    try {
      let result = await resolveEntry(entry, call);
      if (nullLists) result = emptyListsToNull(result);
      outcome = { id: call.id, ok: true, result: result === undefined ? null : result };
    } catch (err) {
      outcome = { id: call.id, ok: false, error: err instanceof CallFailed ? err.message : String(err) };
    }
    call.outcome = outcome;
    if (options.log) options.log(`${call.method}(${JSON.stringify(call.args).slice(1, -1)}) -> ${JSON.stringify(outcome.ok ? outcome.result : { error: outcome.error })}`);
    sendToPage(pageOf(call.page), 'result', outcome);
  }

  async function handleCall(req, res) {
    const type = String(req.headers['content-type'] || '');
    if (!type.toLowerCase().startsWith('application/json')) return send(res, 415, 'Content-Type must be application/json');
    let message;
    try {
      message = JSON.parse(await readBody(req));
    } catch {
      return send(res, 400, 'bad request');
    }
    if (!message || typeof message.id !== 'string' || typeof message.method !== 'string' || !validPageId(message.page)) {
      return send(res, 400, 'bad request');
    }
    const args = Array.isArray(message.args) ? message.args : [];
    send(res, 202, '');
    const call = { seq: ++seq, page: message.page, id: message.id, method: message.method, args, at: Date.now() };
    pageOf(call.page);
    calls.push(call);
    notifyWaiters();
    if (!METHODS.includes(call.method)) {
      call.outcome = { id: call.id, ok: false, error: `unknown method: ${call.method}` };
      sendToPage(pageOf(call.page), 'result', call.outcome);
      return undefined;
    }
    runCall(call);
    return undefined;
  }

  function handleEvents(req, res, url) {
    const id = url.searchParams.get('page');
    if (!validPageId(id)) return send(res, 400, 'missing page');
    const page = pageOf(id);
    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-store',
      Connection: 'keep-alive',
    });
    res.write(': connected\nretry: 1000\n\n');
    if (page.res) page.res.end();
    const last = Number(req.headers['last-event-id']);
    if (Number.isInteger(last)) page.replay = page.replay.filter((entry) => entry.seq > last);
    for (const entry of page.replay) res.write(entry.frame);
    page.res = res;
    if (!page.everConnected) {
      page.everConnected = true;
      for (const { event, data } of queued.splice(0)) sendToPage(page, event, data);
    }
    req.on('close', () => {
      if (page.res === res) page.res = null;
    });
    return undefined;
  }

  function serveFile(res, filePath) {
    fs.readFile(filePath, (err, bytes) => {
      if (err) return send(res, 404, 'not found');
      const type = MIME[path.extname(filePath).toLowerCase()] || 'application/octet-stream';
      return send(res, 200, bytes, type);
    });
  }

  function handleStatic(urlPath, res) {
    let decoded;
    try {
      decoded = decodeURIComponent(urlPath);
    } catch {
      return send(res, 400, 'bad path');
    }
    if (decoded === '/') decoded = '/index.html';
    // The document is assembled as the build assembles it (read anew, so edits show at once); the
    // page script sources are not part of what the program carries.
    if (decoded === '/index.html') {
      let html;
      try {
        html = assembleIndex({ wwwRoot, ...addresses });
      } catch (err) {
        return send(res, 500, err.message);
      }
      return send(res, 200, html, MIME['.html']);
    }
    if (decoded.startsWith('/scripts/')) return send(res, 404, 'not found');
    const filePath = path.resolve(wwwRoot, '.' + path.posix.normalize(decoded));
    if (filePath !== wwwRoot && !filePath.startsWith(wwwRoot + path.sep)) return send(res, 404, 'not found');
    return serveFile(res, filePath);
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://fake-bridge.invalid');
    const urlPath = url.pathname;
    if (Object.prototype.hasOwnProperty.call(statusFor, urlPath)) return send(res, statusFor[urlPath], 'scripted failure');
    if (req.method === 'POST' && urlPath === '/bridge/call') return handleCall(req, res);
    if (req.method === 'POST' && urlPath === '/bridge/loaded') {
      loadedCount += 1;
      send(res, 204, '');
      if (options.onLoaded) options.onLoaded(bridge);
      return undefined;
    }
    if (req.method === 'GET' && urlPath === '/bridge/events') return handleEvents(req, res, url);
    if (req.method !== 'GET' && req.method !== 'HEAD') return send(res, 405, 'method not allowed');
    if (urlPath.startsWith('/webbridge/')) {
      if (options.bridge === false) return send(res, 404, 'not found');
      if (urlPath === '/webbridge/methods.js') {
        return send(res, 200, `window.__webbridgeMethods = ${JSON.stringify(METHODS)};\n`, MIME['.js']);
      }
      if (urlPath === '/webbridge/runtime.js') return serveFile(res, RUNTIME_PATH);
      return send(res, 404, 'not found');
    }
    return handleStatic(urlPath, res);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });

  const heartbeat = setInterval(() => {
    for (const page of pages.values()) if (page.res) page.res.write(': heartbeat\n\n');
  }, HEARTBEAT_MS);
  heartbeat.unref();

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port || 0, options.host || '127.0.0.1', resolve);
  });
  const address = server.address();

  const bridge = {
    url: `http://${address.address}:${address.port}/`,
    port: address.port,
    calls,
    get loadedCount() {
      return loadedCount;
    },
    get streamCount() {
      return connectedStreams();
    },
    /** Sets (or with undefined, removes) the script entry of one method. */
    script(method, entry) {
      if (entry === undefined) delete script[method];
      else script[method] = entry;
    },
    /** The method names called so far, in order. */
    methodsCalled() {
      return calls.map((call) => call.method);
    },
    callsOf(method) {
      return calls.filter((call) => call.method === method);
    },
    /** Resolves once `method` has been called `count` times in all. */
    waitForCall(method, { count = 1, timeout = 10000 } = {}) {
      return this.waitFor(() => this.callsOf(method).length >= count, { timeout, what: `${count} call(s) of ${method}` });
    },
    /** Resolves once check() holds after some call arrived (or already holds). */
    waitFor(check, { timeout = 10000, what = 'condition' } = {}) {
      if (check()) return Promise.resolve();
      return new Promise((resolve, reject) => {
        const waiter = { check, resolve };
        const timer = setTimeout(() => {
          callWaiters.splice(callWaiters.indexOf(waiter), 1);
          reject(new Error(`fake bridge: timed out waiting for ${what}; calls: ${this.methodsCalled().join(', ')}`));
        }, timeout);
        waiter.resolve = () => {
          clearTimeout(timer);
          resolve();
        };
        callWaiters.push(waiter);
      });
    },
    /**
     * Resolves once every call so far has been answered (except calls of the methods in `ignore`).
     * A call the page is still to send, such as the next one of a chain of awaited calls, is not
     * seen: a test that needs it over waits for that call itself.
     */
    async idle({ timeout = 10000, ignore = [] } = {}) {
      const deadline = Date.now() + timeout;
      const open = () => calls.filter((call) => !call.outcome && !ignore.includes(call.method));
      while (open().length) {
        if (Date.now() > deadline) throw new Error('fake bridge: calls still open: ' + open().map((c) => c.method).join(', '));
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    },
    /** Pushes a named back-end event to the page. */
    emit(name, data) {
      broadcast('app', { name, data: nullLists ? emptyListsToNull(data) : data });
    },
    emitMaintenanceStart(state) {
      this.emit(MAINTENANCE_START, state);
    },
    emitMaintenanceComplete(state) {
      this.emit(MAINTENANCE_COMPLETE, state);
    },
    /** Sends the program's quit event, as the program does just before it ends. */
    quit() {
      broadcast('quit', {});
    },
    /** Ends every open event stream, as a cut connection would; the pages reconnect by themselves. */
    dropStreams() {
      for (const page of pages.values()) {
        if (!page.res) continue;
        page.res.end();
        page.res = null;
      }
    },
    async close() {
      clearInterval(heartbeat);
      for (const page of pages.values()) if (page.res) page.res.end();
      pages.clear();
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
  return bridge;
}
