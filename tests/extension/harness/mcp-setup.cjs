// Set-up shared by the MCP endpoint's tests: the server module with its Windows-only parts aimed
// at a temporary folder (the pipe a Unix socket there, the start lock and the description cache
// inside it) and short waits, plus a raw HTTP client that sends exactly the headers it is given.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { EXTENSION_DIR } = require('./index.cjs');

const mcp = require(path.join(EXTENSION_DIR, 'tarvox-mcp-server.js'));

const TOKEN = 'a'.repeat(32) + '0123456789abcdef0123456789abcdef';

/**
 * Aims the module's seams at a fresh temporary folder; `restore()` puts everything back and
 * removes the folder.
 * @param {Partial<typeof mcp.seams>} [overrides]
 */
function useTestSeams(overrides = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-mcp-'));
  const saved = { ...mcp.seams };
  const savedLocal = process.env.LOCALAPPDATA;
  process.env.LOCALAPPDATA = path.join(dir, 'local');
  Object.assign(mcp.seams, {
    pipePath: path.join(dir, 'pipe.sock'),
    isWindows: () => true,
    startLockPath: () => path.join(dir, 'temp', 'Quillmere', 'tarvox-start.lock'),
    pollMs: 20,
    verifyDelayMs: 10,
    connectLimitMs: 1000,
    answerIdleMs: 1000,
    startLimitMs: 60000,
    // The fake chip tool is a node program, slow to start on a busy machine; only the tests of
    // the limit itself shorten this.
    descriptionLimitMs: 60000,
    ...overrides,
  });
  return {
    dir,
    socketPath: mcp.seams.pipePath,
    lockPath: mcp.seams.startLockPath(),
    restore() {
      Object.assign(mcp.seams, saved);
      if (savedLocal === undefined) delete process.env.LOCALAPPDATA;
      else process.env.LOCALAPPDATA = savedLocal;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * One HTTP request with exactly these headers; resolves to the status, headers and body text, or
 * rejects when the connection ends without an answer.
 * @param {string} url
 * @param {{ method?: string, headers?: Record<string, string>, body?: string, path?: string }} [options]
 */
function request(url, options = {}) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: u.hostname, port: u.port, path: options.path ?? u.pathname, method: options.method || 'POST', headers: options.headers || {}, agent: false },
      (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
      },
    );
    req.on('error', reject);
    // An endpoint that never ends its answer fails the test instead of holding it.
    if (options.timeoutMs) req.setTimeout(options.timeoutMs, () => req.destroy(new Error(`no answer within ${options.timeoutMs} ms`)));
    req.end(options.body);
  });
}

/**
 * A JSON-RPC message posted with the bearer token; resolves to the status and parsed reply.
 * @param {string} url
 * @param {unknown} message
 */
async function rpc(url, message, token = TOKEN) {
  const res = await request(url, {
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: typeof message === 'string' ? message : JSON.stringify(message),
  });
  return { ...res, reply: res.body ? JSON.parse(res.body) : undefined };
}

module.exports = { mcp, TOKEN, useTestSeams, request, rpc };
