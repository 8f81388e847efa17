// The core that the node fakes of the remote services share (the C++ fakes of the same services
// are for the program under Wine; these serve the editor extension's tests, which need answers
// scripted per case, broken bodies and an HTTPS listener): a loopback HTTP or HTTPS server with
// routes, answers a test puts in place, and a log of every request.
//
//   const server = await startFakeServer({ tls });          // tls: { key, cert } for HTTPS
//   server.route('GET', '/api/v1/user/profile', (request) => ({ status: 200, json: {…} }));
//   server.put('/download/x.zip', { body: bytes, length: bytes.length + 1, cut: true });
//   server.requests  // [{ method, path, query, headers, body }]
//   await server.close();
//
// An answer: status (200), headers, and the body as `json` (written compactly), `body` (text or
// bytes) or nothing; `length` declares another Content-Length than the body's; `cut` ends the
// connection right after the body instead of finishing the answer; `delayMs` holds it back.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

/**
 * A certificate for 127.0.0.1 made by openssl for this run, with its key; null without openssl.
 * Clients trust it through `ca` (https.globalAgent.options.ca for code that uses the global agent).
 */
function selfSignedTLS() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-tls-'));
  try {
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    const run = childProcess.spawnSync(
      'openssl',
      ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
      { stdio: 'ignore' },
    );
    if (run.status !== 0) return null;
    return { key: fs.readFileSync(key, 'utf8'), cert: fs.readFileSync(cert, 'utf8') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

/**
 * @param {{ tls?: { key: string, cert: string } }} [options]
 */
async function startFakeServer(options = {}) {
  const routes = new Map();
  const fixed = new Map();
  const requests = [];
  const sockets = new Set();

  const handle = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://fake');
      const request = {
        method: req.method,
        path: url.pathname,
        query: url.search.replace(/^\?/, ''),
        params: url.searchParams,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
        time: Date.now(),
      };
      requests.push(request);
      const own = fixed.get(request.path) ?? routes.get(`${request.method} ${request.path}`);
      let answer = typeof own === 'function' ? await own(request) : own;
      if (!answer) answer = { status: 404, json: { code: 404, message: 'not found' } };
      if (answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs));
      write(res, answer);
    });
  };

  const write = (res, answer) => {
    const body =
      answer.json !== undefined ? Buffer.from(JSON.stringify(answer.json)) : Buffer.isBuffer(answer.body) ? answer.body : Buffer.from(answer.body ?? '');
    const headers = { ...(answer.json !== undefined ? { 'Content-Type': 'application/json' } : {}), ...(answer.headers || {}) };
    if (answer.length !== null) headers['Content-Length'] = String(answer.length ?? body.length);
    res.writeHead(answer.status ?? 200, headers);
    if (answer.cut) {
      res.write(body, () => res.socket?.destroy());
      return;
    }
    res.end(body);
  };

  const server = options.tls ? https.createServer({ key: options.tls.key, cert: options.tls.cert }, handle) : http.createServer(handle);
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const fake = {
    url: `${options.tls ? 'https' : 'http'}://127.0.0.1:${port}`,
    port,
    requests,
    /** Routes a method and exact path to an answer or a function giving one. */
    route(method, path, answer) {
      routes.set(`${method} ${path}`, answer);
    },
    /** An answer for every method of the path, in place of its route. */
    put(path, answer) {
      fixed.set(path, answer);
    },
    unput(path) {
      fixed.delete(path);
    },
    /** The requests of a path. */
    requestsOf(path) {
      return requests.filter((r) => r.path === path);
    },
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
  return fake;
}

module.exports = { startFakeServer, selfSignedTLS };
