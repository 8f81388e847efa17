// The chip tool's MCP endpoint: its HTTP checks and JSON-RPC answers over real loopback HTTP, and
// the pipe client against the fake chip tool on a Unix socket (what the pipe path becomes here).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import fc from 'fast-check';
import setup from './harness/mcp-setup.cjs';
import fakeTarvox from './harness/fake-tarvox.cjs';
import fakeDrom from './harness/fake-drom.cjs';
import harness from './harness/index.cjs';

const { mcp, TOKEN, useTestSeams, request, rpc } = setup;
const { TarvoxMcpServer, seams } = mcp;
const { startFakeTarvox } = fakeTarvox;
const { makeFakeDrom } = fakeDrom;

const INSTALL_NOTICE_START = '【Quillmere MCP 提示】Tarvox 已完成安装';

let env;
let cleanups = [];
beforeEach(() => {
  env = useTestSeams();
  cleanups = [];
});
afterEach(async () => {
  for (const f of cleanups.reverse()) await f();
  env.restore();
});

/** A listening endpoint on a free port; its log lines and traffic lines are collected. */
async function serve(options = {}) {
  const logs = [];
  const traffic = [];
  const errors = [];
  fs.mkdirSync(path.join(env.dir, 'project'), { recursive: true });
  const server = new TarvoxMcpServer({
    findExecutable: () => '/opt/tarvox/R90x/Drom.exe',
    port: 0,
    token: TOKEN,
    developmentEnvironment: 'vscode_gcc',
    projectRoot: path.join(env.dir, 'project'),
    projectDromPath: path.join(env.dir, 'project', 'demo.drom'),
    onLog: (m, o) => logs.push(o && o.output ? `[channel] ${m}` : m),
    onMcpTraffic: (line) => traffic.push(line),
    onError: (e) => errors.push(e),
    ...options,
  });
  const url = await server.start();
  cleanups.push(() => server.stop());
  return { server, url, logs, traffic, errors };
}

async function tarvox(options = {}) {
  const fake = await startFakeTarvox({ socketPath: env.socketPath, state: { projectName: 'demo', projectIDE: 3 }, ...options });
  cleanups.push(() => fake.close());
  return fake;
}

function drom(config = {}, folder = 'tarvox') {
  const d = makeFakeDrom(path.join(env.dir, folder), { socketPath: env.socketPath, ...config });
  cleanups.push(() => d.kill());
  return d;
}

const call = (url, command, id = 1) => rpc(url, { jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'tarvox_command', arguments: { command } } });
const text = (reply) => reply.result.content[0].text;

describe('HTTP checks', () => {
  const auth = { Authorization: `Bearer ${TOKEN}` };
  const json = { ...auth, 'Content-Type': 'application/json' };
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'ping' });

  test('each check in its order gives its answer', async () => {
    const { url } = await serve();
    const rows = [
      ['trailing slash', { path: '/mcp/', headers: json, body: ping }, 404, { error: 'Not found' }],
      ['query', { path: '/mcp?x=1', headers: json, body: ping }, 404, { error: 'Not found' }],
      ['other path, before the token', { path: '/', method: 'GET' }, 404, { error: 'Not found' }],
      ['Origin with the right token', { headers: { ...json, Origin: 'http://127.0.0.1:1' }, body: ping }, 403, { error: 'Browser-originated MCP requests are not allowed' }],
      ['empty Origin', { headers: { ...json, Origin: '' }, body: ping }, 403, { error: 'Browser-originated MCP requests are not allowed' }],
      ['Origin before the token', { headers: { Origin: 'null' } }, 403, { error: 'Browser-originated MCP requests are not allowed' }],
      ['GET without the token', { method: 'GET' }, 401, { error: 'Unauthorized' }],
      ['wrong token', { headers: { ...json, Authorization: `Bearer ${TOKEN.slice(1)}x` }, body: ping }, 401, { error: 'Unauthorized' }],
      ['token without the scheme', { headers: { ...json, Authorization: TOKEN }, body: ping }, 401, { error: 'Unauthorized' }],
      ['scheme in lower case', { headers: { ...json, Authorization: `bearer ${TOKEN}` }, body: ping }, 401, { error: 'Unauthorized' }],
      ['GET with the token', { method: 'GET', headers: auth }, 405, { error: 'Use POST /mcp' }],
      ['DELETE with the token', { method: 'DELETE', headers: auth }, 405, { error: 'Method not allowed' }],
      ['text/plain', { headers: { ...auth, 'Content-Type': 'text/plain' }, body: ping }, 415, { error: 'Content-Type must be application/json' }],
      ['no Content-Type', { headers: auth, body: ping }, 415, { error: 'Content-Type must be application/json' }],
      ['charset parameter', { headers: { ...auth, 'Content-Type': 'Application/JSON; charset=utf-8' }, body: ping }, 200, { jsonrpc: '2.0', id: 7, result: {} }],
    ];
    for (const [name, options, status, body] of rows) {
      const res = await request(url, options);
      assert.equal(res.status, status, name);
      assert.deepEqual(JSON.parse(res.body), body, name);
      assert.equal(res.headers['content-type'], 'application/json', name);
      assert.equal(res.headers['cache-control'], 'no-store', name);
      assert.equal(res.headers['www-authenticate'], status === 401 ? 'Bearer' : undefined, name);
    }
  });

  test('a body that is not JSON, or nested too deep, gets the parse error with id null', async () => {
    const { url } = await serve();
    const nested = (depth) => `{"jsonrpc":"2.0","id":${'['.repeat(depth)}1${']'.repeat(depth)},"method":"ping"}`;
    const rows = [
      ['cut short', '{"jsonrpc":', /^Invalid JSON: ./],
      ['an id nested 6000 deep', nested(6000), /^Invalid JSON: nested deeper than 512 levels$/],
      ['brackets inside a text do not count', `{"jsonrpc":"2.0","id":"${'[{'.repeat(4000)}\\"","method":"ping"}`, undefined],
      ['at the limit', nested(511), undefined],
    ];
    for (const [name, body, error] of rows) {
      const res = await request(url, { headers: json, body, timeoutMs: 20000 });
      const reply = JSON.parse(res.body);
      if (!error) {
        assert.equal(res.status, 200, name);
        assert.deepEqual(reply.result, {}, name);
        continue;
      }
      assert.equal(res.status, 400, name);
      assert.equal(reply.id, null, name);
      assert.equal(reply.error.code, -32700, name);
      assert.match(reply.error.message, error, name);
    }
  });

  test('an endpoint without a token authorises nobody', async () => {
    const { url } = await serve({ token: '' });
    for (const authorization of ['Bearer ', 'Bearer', 'Bearer undefined']) {
      const res = await request(url, { headers: { Authorization: authorization, 'Content-Type': 'application/json' }, body: ping });
      assert.equal(res.status, 401, JSON.stringify(authorization));
    }
    assert.equal((await request(url, { method: 'GET' })).status, 401);
  });

  test('the body limit counts characters: at the limit it is read, one more ends the connection', async () => {
    const { url } = await serve();
    const padded = (length) => {
      const head = '{"jsonrpc":"2.0","id":1,"method":"ping","pad":"';
      return head + '中'.repeat(length - head.length - 2) + '"}';
    };
    const atLimit = await request(url, { headers: json, body: padded(1048576) });
    assert.equal(atLimit.status, 200, 'three megabytes of UTF-8, but 1048576 characters');
    await assert.rejects(request(url, { headers: json, body: padded(1048577) }), /socket hang up|ECONNRESET|EPIPE/);
  });
});

describe('JSON-RPC', () => {
  test('every method and error', async () => {
    const fake = await tarvox();
    const { url } = await serve({ projectRoot: '' , developmentEnvironment: '' });
    const rows = [
      ['initialize, a known version', { method: 'initialize', params: { protocolVersion: '2024-11-05' } }, (r) => {
        assert.equal(r.result.protocolVersion, '2024-11-05');
        assert.deepEqual(r.result.capabilities, { tools: {}, resources: {}, prompts: {} });
        assert.deepEqual(r.result.serverInfo, { name: 'quillmere-tarvox', version: '0.1.0' });
        assert.equal(r.result.instructions.split('\n\n').length, 4);
        assert.match(r.result.instructions, /Active project root: unspecified\. Required code-generation environment: unspecified\./);
      }],
      ['initialize, another version', { method: 'initialize', params: { protocolVersion: '2099-01-01' } }, (r) => assert.equal(r.result.protocolVersion, '2025-03-26')],
      ['ping', { method: 'ping' }, (r) => assert.deepEqual(r.result, {})],
      ['unknown tool', { method: 'tools/call', params: { name: 'other', arguments: { command: 'v' } } }, (r) => assert.deepEqual(r.error, { code: -32602, message: 'Unknown tool. Use tarvox_command.' })],
      ['blank command', { method: 'tools/call', params: { name: 'tarvox_command', arguments: { command: ' \t ' } } }, (r) => assert.deepEqual(r.error, { code: -32602, message: 'command must be a non-empty string' })],
      ['command not text', { method: 'tools/call', params: { name: 'tarvox_command', arguments: { command: 5 } } }, (r) => assert.equal(r.error.message, 'command must be a non-empty string')],
      ['no arguments', { method: 'tools/call', params: { name: 'tarvox_command' } }, (r) => assert.equal(r.error.code, -32602)],
      ['resources/list', { method: 'resources/list' }, (r) => assert.deepEqual(r.result.resources.map((x) => [x.uri, x.mimeType]), [['tarvox://instructions', 'text/markdown'], ['tarvox://project', 'application/json']])],
      ['resources/read project', { method: 'resources/read', params: { uri: 'tarvox://project' } }, (r) => assert.deepEqual(r.result.contents, [{ uri: 'tarvox://project', mimeType: 'application/json', text: '{\n  "developmentEnvironment": "unspecified",\n  "projectRoot": ""\n}' }])],
      ['resources/read instructions', { method: 'resources/read', params: { uri: 'tarvox://instructions' } }, (r) => assert.match(r.result.contents[0].text, /^The active project's Drom/)],
      ['resources/read unknown', { method: 'resources/read', params: { uri: 'tarvox://other' } }, (r) => assert.deepEqual(r.error, { code: -32602, message: 'Unknown Tarvox resource.' })],
      ['prompts/list', { method: 'prompts/list' }, (r) => {
        assert.deepEqual(r.result.prompts.map((p) => [p.name, (p.arguments || []).map((a) => `${a.name}${a.required ? '!' : ''}`)]), [
          ['inspect_tarvox', []], ['configure_peripheral', ['peripheral!', 'goal!']], ['configure_clock', ['goal!']]]);
      }],
      ['prompts/get with trimmed arguments', { method: 'prompts/get', params: { name: 'configure_peripheral', arguments: { peripheral: ' USART1 ', goal: ' 115200 baud ' } } }, (r) => {
        assert.equal(r.result.description, 'Configure USART1');
        const [m] = r.result.messages;
        assert.equal(m.role, 'user');
        assert.equal(m.content.type, 'text');
        assert.match(m.content.text, /^Configure USART1 for this goal: 115200 baud\n/);
        assert.match(m.content.text, /set-p-cfg USART1 <full-json>/);
      }],
      ['prompts/get clock', { method: 'prompts/get', params: { name: 'configure_clock', arguments: { goal: 'HCLK 100 MHz' } } }, (r) => assert.equal(r.result.description, 'Configure Tarvox clock')],
      ['prompts/get missing argument', { method: 'prompts/get', params: { name: 'configure_peripheral', arguments: { peripheral: 'USART1' } } }, (r) => assert.deepEqual(r.error, { code: -32602, message: 'Unknown Tarvox prompt.' })],
      ['prompts/get blank argument', { method: 'prompts/get', params: { name: 'configure_clock', arguments: { goal: '  ' } } }, (r) => assert.equal(r.error.message, 'Unknown Tarvox prompt.')],
      ['prompts/get unknown', { method: 'prompts/get', params: { name: 'nope' } }, (r) => assert.equal(r.error.message, 'Unknown Tarvox prompt.')],
      ['unsupported method', { method: 'sampling/createMessage' }, (r) => assert.deepEqual(r.error, { code: -32601, message: 'Unsupported MCP method: sampling/createMessage' })],
    ];
    for (const [name, message, check] of rows) {
      const res = await rpc(url, { jsonrpc: '2.0', id: name, ...message });
      assert.equal(res.status, 200, name);
      assert.equal(res.reply.id, name, name);
      check(res.reply);
    }
    assert.equal(fake.connections, 0, 'nothing of this touches the chip tool');
  });

  test('malformed messages and messages without an id', async () => {
    const fake = await tarvox();
    const { url } = await serve();
    const rows = [
      ['jsonrpc 1.0', { jsonrpc: '1.0', id: 3, method: 'ping' }, 200, { jsonrpc: '2.0', id: 3, error: { code: -32600, message: 'Invalid JSON-RPC request' } }],
      ['method not text', { jsonrpc: '2.0', id: 4, method: 4 }, 200, { jsonrpc: '2.0', id: 4, error: { code: -32600, message: 'Invalid JSON-RPC request' } }],
      ['id null is a request', { jsonrpc: '2.0', id: null, method: 'ping' }, 200, { jsonrpc: '2.0', id: null, result: {} }],
      ['notification with an id', { jsonrpc: '2.0', id: 5, method: 'notifications/initialized' }, 200, undefined],
      ['notification', { jsonrpc: '2.0', method: 'notifications/initialized' }, 202, undefined],
      ['cancel notification', { jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1 } }, 202, undefined],
      ['a batch is not processed', [{ jsonrpc: '2.0', id: 1, method: 'ping' }], 202, undefined],
      ['a bare value', 5, 202, undefined],
      ['invalid without id', { jsonrpc: '1.0', method: 'ping' }, 202, undefined],
    ];
    for (const [name, message, status, reply] of rows) {
      const res = await rpc(url, message);
      assert.equal(res.status, status, name);
      assert.deepEqual(res.reply, reply, name);
      if (!reply) assert.equal(res.headers['content-type'], undefined, name);
    }
    assert.equal(fake.connections, 0);
  });

  test('any message gets a JSON-RPC answer or none, and the endpoint keeps serving', async () => {
    const fake = await tarvox();
    const { url, errors } = await serve();
    // Messages near the valid ones (methods the endpoint knows, odd ids and params) and any JSON;
    // tool calls stay out, since they would go to the chip tool.
    const method = fc.oneof(fc.constantFrom('initialize', 'ping', 'tools/list', 'resources/list', 'resources/read', 'prompts/list', 'prompts/get', 'notifications/initialized', 'notifications/cancelled', 'x'), fc.anything());
    const id = fc.oneof(fc.integer(), fc.string(), fc.constant(null), fc.anything());
    const message = fc.oneof(
      fc.record({ jsonrpc: fc.constantFrom('2.0', '1.0'), id, method, params: fc.anything() }, { requiredKeys: ['jsonrpc', 'method'] }),
      fc.jsonValue(),
    );
    await fc.assert(
      fc.asyncProperty(message, async (m) => {
        const body = JSON.stringify(m);
        if (body === undefined || (m && typeof m === 'object' && m.method === 'tools/call')) return;
        const res = await rpc(url, body);
        assert.ok(res.status === 200 || res.status === 202, `status ${res.status}`);
        if (res.status === 202) return assert.equal(res.body, '');
        if (res.body === '') return; // a notification that carried an id: accepted, nothing to answer
        assert.equal(res.reply.jsonrpc, '2.0');
        assert.ok(('result' in res.reply) !== ('error' in res.reply), res.body);
        if (res.reply.error) assert.ok(Number.isInteger(res.reply.error.code) && typeof res.reply.error.message === 'string', res.body);
      }),
      { numRuns: 300 },
    );
    assert.equal((await rpc(url, { jsonrpc: '2.0', id: 1, method: 'ping' })).status, 200);
    assert.deepEqual(errors, []);
    assert.equal(fake.connections, 0);
  });

  test('a tool call sent as a notification still runs, and is answered when it has', async () => {
    const fake = await tarvox({ answers: { v: { text: 'R90x', delayMs: 200 } } });
    const { url } = await serve();
    const res = await rpc(url, { jsonrpc: '2.0', method: 'tools/call', params: { name: 'tarvox_command', arguments: { command: 'v' } } });
    assert.equal(res.status, 202);
    assert.equal(res.body, '');
    assert.deepEqual(fake.sent('v').map((c) => c.command), ['v'], 'the command reached the chip tool before the answer');
  });

  test('an exception while answering becomes -32603 and reaches onError', async () => {
    const { url, errors } = await serve({ findExecutable: () => { throw new Error('registry unreadable'); } });
    const res = await rpc(url, { jsonrpc: '2.0', id: 1, method: 'tools/list' });
    assert.deepEqual(res.reply.error, { code: -32603, message: 'registry unreadable' });
    assert.equal(errors[0].message, 'registry unreadable');
  });
});

describe('tool calls over the pipe', () => {
  test('an answer is relayed trimmed; the traffic log shows both ways', async () => {
    await tarvox({ answers: { 'get-p-cfg': (cmd) => `  {"periph":"${cmd.split(' ')[1]}"}\n` , v: '\n', 'code-gen': 'err\nmissing Clock' } });
    const { url, traffic } = await serve();
    assert.equal(text((await call(url, '  get-p-cfg USART1  ')).reply), '{"periph":"USART1"}');
    assert.equal(text((await call(url, 'v')).reply), '(Tarvox returned no output)');
    const failed = (await call(url, 'code-gen')).reply;
    assert.equal(failed.result.isError, undefined, 'an err answer is the chip tool\'s answer, not a failure of the call');
    assert.deepEqual(traffic, [
      '==> [get-p-cfg USART1]',
      '<== [{"periph":"USART1"}]',
      '==> [v]',
      '<== [(Tarvox returned no output)]',
      '==> [code-gen]',
      '<== [\nerr\nmissing Clock\n]',
    ]);
  });

  test('two concurrent calls never overlap on the pipe', async () => {
    const fake = await tarvox({ answers: { 'get-p-cfg': { text: 'cfg', delayMs: 150 }, v: { text: 'R90x', delayMs: 150 } } });
    const { url } = await serve();
    const answers = await Promise.all([call(url, 'get-p-cfg GPIO', 1), call(url, 'v', 2), call(url, 'get-p-cfg Clock', 3)]);
    assert.deepEqual(answers.map((a) => text(a.reply)), ['cfg', 'R90x', 'cfg']);
    assert.equal(fake.maxConcurrent, 1, JSON.stringify(fake.commands));
    assert.equal(fake.sent('get-project-cfg').length, 1, 'synchronised once for all three');
  });

  test('a chip tool that sends nothing after the command fails the call and is not asked again', async () => {
    seams.answerIdleMs = 300;
    seams.connectLimitMs = 300;
    const fake = await tarvox({ answers: { 'code-gen': { stall: true }, 'get-all-p': { text: 'ADC,GPIO', stall: true } } });
    const { url, traffic } = await serve();
    const stalled = (await call(url, 'code-gen')).reply;
    assert.equal(stalled.result.isError, true);
    assert.equal(text(stalled), 'Timed out communicating with Tarvox.');
    assert.equal(fake.sent('code-gen').length, 1, 'never retried once written');
    assert.equal(traffic.at(-1), '<!! [Timed out communicating with Tarvox.]');
    const partial = (await call(url, 'get-all-p')).reply;
    assert.equal(text(partial), 'ADC,GPIO', 'data then quiet is the whole answer');
  });

  test('a large answer in many chunks arrives whole', async () => {
    const chunks = Array.from({ length: 40 }, (_, i) => `${String(i).padStart(2, '0')}:${'中'.repeat(3000)}\n`);
    await tarvox({ answers: { 'get-all-pin': { chunks, chunkDelayMs: 5 } } });
    const { url } = await serve();
    const got = text((await call(url, 'get-all-pin')).reply);
    assert.ok(got === chunks.join('').trim(), `${got.length} characters of ${chunks.join('').trim().length}`);
  });

  test('a long command is logged shortened while it waits for the synchronisation', async () => {
    await tarvox();
    const { url, logs } = await serve();
    const json = JSON.stringify({ a: 'x'.repeat(200) });
    await call(url, `set-p-cfg USART1\t${json}`);
    const line = logs.find((l) => l.startsWith('Tarvox MCP command queued'));
    assert.equal(line, `Tarvox MCP command queued until projectIDE=3 synchronization completes: ${`set-p-cfg USART1 ${json}`.slice(0, 117)}...`);
  });
});

describe('sending with retry', () => {
  // Connections that fail before anything is written, with a given code, then real ones.
  function failFirst(n, code) {
    let count = 0;
    const real = seams.connect;
    seams.connect = (p) => {
      count += 1;
      if (count > n) return real(p);
      const socket = new net.Socket();
      process.nextTick(() => socket.destroy(Object.assign(new Error(`connect ${code} ${p}`), { code })));
      return socket;
    };
    return () => count;
  }

  test('failures before the write: which are retried', async () => {
    const fake = await tarvox({ answers: { v: 'R90x' } });
    const server = new TarvoxMcpServer({});
    const real = seams.connect;
    for (const code of ['ECONNRESET', 'ENOENT', 'EBUSY']) {
      seams.connect = real;
      const count = failFirst(2, code);
      assert.equal(await server.sendWithRetry('v'), 'R90x', code);
      assert.equal(count(), 3, code);
    }
    for (const code of ['ECONNREFUSED', 'EPIPE']) {
      seams.connect = real;
      const count = failFirst(1, code);
      await assert.rejects(server.sendWithRetry('v'), { message: `Unable to connect to Tarvox: connect ${code} ${env.socketPath}` });
      assert.equal(count(), 1, code);
    }
    seams.connect = real;
    failFirst(1, 'EACCES');
    await assert.rejects(server.sendWithRetry('v'), {
      message: `Tarvox command pipe access was denied (Unable to connect to Tarvox: connect EACCES ${env.socketPath}). Drom and VS Code must run under the same Windows user and elevation level. If Drom must be elevated, grant that user's SID ReadWrite access when creating TarvoxPipe.`,
    });
    assert.equal(fake.sent('v').length, 3);
  });

  test('a command reset after it was written is never sent again', async () => {
    await tarvox({ answers: { 'code-gen': 'done' } });
    const server = new TarvoxMcpServer({});
    // The first connection is reset once the command has gone out; later ones are real.
    const real = seams.connect;
    let connections = 0;
    seams.connect = (p) => {
      const socket = real(p);
      if (++connections === 1) {
        const write = socket.write.bind(socket);
        socket.write = (data, encoding, callback) =>
          write(data, encoding, (err) => {
            callback?.(err);
            socket.destroy(Object.assign(new Error('read ECONNRESET'), { code: 'ECONNRESET' }));
          });
      }
      return socket;
    };
    await assert.rejects(server.sendWithRetry('code-gen'), { message: 'Unable to connect to Tarvox: read ECONNRESET' });
    assert.equal(connections, 1, 'not retried: the chip tool may have acted on it');
  });

  test('the retries end at the connect limit with the last failure', async () => {
    seams.connectLimitMs = 300;
    const count = failFirst(Infinity, 'ENOENT');
    const server = new TarvoxMcpServer({});
    await assert.rejects(server.sendWithRetry('v'), /^Error: Unable to connect to Tarvox: connect ENOENT/);
    assert.ok(count() >= 2 && count() < 40, `${count()} attempts`);
  });

  test('a pipe that appears a moment later is reached', async () => {
    const server = new TarvoxMcpServer({});
    const sending = server.sendWithRetry('v');
    await new Promise((r) => setTimeout(r, 150));
    await tarvox({ answers: { v: 'late' } });
    assert.equal(await sending, 'late');
  });
});

describe('projectIDE synchronisation', () => {
  test('the cases', async () => {
    const cases = [
      { name: 'already VS Code', state: { projectName: 'demo', projectIDE: 3 }, sets: [], error: null },
      { name: 'as text', state: { projectName: 'demo', projectIDE: '3' }, sets: [], error: null },
      { name: 'obeyed', state: { projectName: 'demo', projectIDE: 0, heap: '0x200' }, sets: ['set-project-cfg {"projectName":"demo","projectIDE":3,"heap":"0x200"}'], error: null },
      { name: 'missing, obeyed', state: { projectName: 'demo' }, sets: ['set-project-cfg {"projectName":"demo","projectIDE":3}'], error: null },
      { name: 'ignored', state: { projectName: 'demo', projectIDE: 1 }, setMode: 'ignore', sets: 4, error: 'Tarvox projectIDE=3 was not verified after 4 set-project-cfg attempts; current projectIDE=1.' },
      { name: 'ignored, missing', state: { projectName: 'demo', projectIDE: null }, setMode: 'ignore', sets: 4, error: 'Tarvox projectIDE=3 was not verified after 4 set-project-cfg attempts; current projectIDE=<missing>.' },
      { name: 'invalid', projectReply: 'not json', sets: [], error: 'Tarvox returned an invalid project configuration: not json' },
      { name: 'empty', projectReply: '', sets: [], error: 'Tarvox returned an invalid project configuration: empty response' },
      { name: 'array', projectReply: '[{"projectIDE":3}]', sets: [], error: 'Tarvox returned an invalid project configuration.' },
      { name: 'null', projectReply: 'null', sets: [], error: 'Tarvox returned an invalid project configuration.' },
    ];
    for (const c of cases) {
      const fake = await startFakeTarvox({ socketPath: env.socketPath, state: c.state, setMode: c.setMode, projectReply: c.projectReply, answers: { v: 'R90x' } });
      const { url, server } = await serve();
      const reply = (await call(url, 'v')).reply;
      const sets = fake.sent('set-project-cfg').map((x) => x.command);
      if (typeof c.sets === 'number') assert.equal(sets.length, c.sets, c.name);
      else assert.deepEqual(sets, c.sets, c.name);
      if (c.error) {
        assert.equal(reply.result.isError, true, c.name);
        assert.equal(text(reply), c.error, c.name);
        assert.equal(fake.sent('v').length, 0, `${c.name}: the command waits for the synchronisation`);
      } else {
        assert.equal(text(reply), 'R90x', c.name);
        assert.equal(fake.state.projectIDE == 3, true, c.name);
      }
      assert.equal(server.projectConfigurationSent, !c.error, c.name);
      await server.stop();
      await fake.close();
    }
  });

  test('ignored four times: the rounds are logged, and the next call tries again', async () => {
    const fake = await tarvox({ state: { projectIDE: 0 }, setMode: 'ignore' });
    const { url, logs } = await serve();
    await call(url, 'v');
    assert.deepEqual(logs.filter((l) => /^Tarvox (set-project-cfg|projectIDE)/.test(l)), [
      'Tarvox set-project-cfg sent with projectIDE=3 on attempt 1: ok',
      'Tarvox projectIDE verification failed on attempt 1: current projectIDE=0.',
      'Tarvox set-project-cfg sent with projectIDE=3 on attempt 2: ok',
      'Tarvox projectIDE verification failed on attempt 2: current projectIDE=0.',
      'Tarvox set-project-cfg sent with projectIDE=3 on attempt 3: ok',
      'Tarvox projectIDE verification failed on attempt 3: current projectIDE=0.',
      'Tarvox set-project-cfg sent with projectIDE=3 on attempt 4: ok',
      'Tarvox projectIDE verification failed on attempt 4: current projectIDE=0.',
    ]);
    fake.setMode = 'obey';
    assert.equal(text((await call(url, 'v')).reply), 'ok v');
    assert.equal(fake.sent('set-project-cfg').length, 5);
    assert.ok(logs.includes('Tarvox projectIDE=3 verified after set-project-cfg on attempt 1.'));
  });
});

describe('the tool description', () => {
  const md = (tool, command) =>
    `# Drom\n\n<!-- tarvox_command.description -->\n${tool}\n<!-- /tarvox_command.description -->\n\n<!-- tarvox_command.command.description -->\n${command}\n<!-- /tarvox_command.command.description -->\n`;
  const list = async (url) => (await rpc(url, { jsonrpc: '2.0', id: 1, method: 'tools/list' })).reply.result.tools;
  /** How many listings have reached the endpoint so far, counted from now. */
  const listingsArriving = (server) => {
    const dispatch = server.dispatch.bind(server);
    let arrived = 0;
    server.dispatch = (message) => {
      if (message && message.method === 'tools/list') arrived++;
      return dispatch(message);
    };
    return () => arrived;
  };

  test('read from the project\'s Drom, cached, and the cache used when the run yields nothing', async () => {
    const d = drom({ description: { stdout: md('Live 命令参考', 'The command.') } });
    const { url, logs, server } = await serve({ findExecutable: () => d.path });
    const [tool] = await list(url);
    assert.equal(tool.name, 'tarvox_command');
    assert.equal(tool.description, 'Live 命令参考');
    assert.deepEqual(tool.inputSchema, {
      type: 'object',
      properties: { command: { type: 'string', description: 'The command.' } },
      required: ['command'],
      additionalProperties: false,
    });
    const [run] = d.runs();
    assert.deepEqual(run.args, [server.projectDromPath, 'mcp_desc']);
    assert.equal(run.cwd, path.dirname(server.projectDromPath));
    const bytes = Buffer.byteLength(md('Live 命令参考', 'The command.'));
    assert.ok(logs.includes(`[channel] Loaded MCP description from Drom: ${d.path} "${server.projectDromPath}" mcp_desc (${bytes} bytes)`), logs.join('\n'));
    const key = crypto.createHash('sha256').update(`${d.path.toLowerCase()}\n${server.projectDromPath.toLowerCase()}`).digest('hex').slice(0, 16);
    const cache = path.join(process.env.LOCALAPPDATA, 'Quillmere', 'cache', 'mcp-desc', `${key}.md`);
    assert.equal(fs.readFileSync(cache, 'utf8'), md('Live 命令参考', 'The command.'));

    d.set({ description: { stdout: '  \n' } });
    assert.equal((await list(url))[0].description, 'Live 命令参考');
    assert.ok(logs.includes(`[channel] Drom returned an empty MCP description: ${d.path} "${server.projectDromPath}" mcp_desc`));
    assert.ok(logs.includes(`[channel] Loaded MCP description from cache: ${cache}`));
  });

  test('what a run gives', async () => {
    const tool = 'Tool text.';
    const rows = [
      ['no markers: the whole text', { stdout: '  Just a reference.\n' }, 'Just a reference.', /Loaded MCP description from Drom: /],
      ['non-zero exit after valid text', { stdout: md(tool, 'c'), exitCode: 2 }, tool, /before process error: .* bytes; mcp_desc exited with code 2\)$/],
      ['too slow after valid text', 'slow', tool, /before process error: .*did not finish within 2000 ms\)$/],
      ['too much output', { stdout: md(tool, 'c'), bytes: 2 * 1024 * 1024 + 10 }, tool, /\(2097152 bytes; mcp_desc printed more than 2097152 bytes\)$/],
      ['failing with nothing', { exitCode: 1 }, '', /^\[channel\] Could not read MCP description from Drom: mcp_desc exited with code 1$/],
    ];
    // The slow one is a shell script, which starts at once even on a busy machine: it prints and
    // then outlasts the limit.
    const slow = path.join(env.dir, 'slow', 'Drom.exe');
    fs.mkdirSync(path.dirname(slow));
    fs.writeFileSync(slow, `#!/bin/sh\nprintf '%s' '${md(tool, 'c')}'\nexec sleep 60\n`, { mode: 0o755 });
    for (const [name, description, expected, logged] of rows) {
      seams.descriptionLimitMs = description === 'slow' ? 2000 : 60000;
      const exe = description === 'slow' ? slow : drom({ description }, `drom-${rows.findIndex((r) => r[0] === name)}`).path;
      const { url, logs } = await serve({ findExecutable: () => exe });
      const [t] = await list(url);
      if (expected) assert.equal(t.description, expected, name);
      else assert.match(t.description, /^Use Tarvox\/Drom for Vesk MCU configuration in vscode_gcc development environment\./, name);
      assert.ok(logs.some((l) => logged.test(l)), `${name}\n${logs.join('\n')}`);
    }
  });

  test('fallbacks: another series\' Drom, then the carried reference, then the built-in texts', async () => {
    const r90x = drom({ description: { stdout: md('R90x reference', 'R90x command') } }, 'R90x');
    const carried = path.join(harness.EXTENSION_DIR, 'mcu_data', 'R90x', 'mcp_desc.md');
    const note = (series) =>
      `\n\nThis command reference was read from ${series} Drom only because the active project's Drom is not installed yet. Treat it as a helpful starting point, not a cross-series guarantee. After installation, follow the active Drom response and re-check supported commands and parameters.`;

    let s = await serve({ findExecutable: () => '', findFallbackExecutable: () => r90x.path, fallbackSeries: 'R90x', fallbackDescriptionPath: carried });
    let [t] = await list(s.url);
    assert.equal(t.description, `R90x reference${note('R90x')}`);
    assert.equal(t.inputSchema.properties.command.description, 'R90x command');
    assert.ok(s.logs.includes('[channel] Using R90x Drom MCP description until the active project series is installed.'));

    s = await serve({ findExecutable: () => '', fallbackDescriptionPath: carried });
    [t] = await list(s.url);
    assert.match(t.description, /^# Tarvox 命令参考\n/);
    assert.ok(t.description.endsWith(note('another series')));
    assert.match(t.inputSchema.properties.command.description, /命令参考/);
    assert.ok(s.logs.includes(`[channel] Loaded bundled R90x Drom MCP reference: ${carried}`));

    s = await serve({ findExecutable: () => '', fallbackDescriptionPath: path.join(env.dir, 'missing.md') });
    [t] = await list(s.url);
    assert.equal(
      t.description,
      'Use Tarvox/Drom for Vesk MCU configuration in vscode_gcc development environment. Tarvox installs and starts automatically on the first command when needed. Before changing hardware, inspect the active Drom project and do not guess chip, pin, AF, clock, or generated initialization settings.',
    );
    assert.equal(t.inputSchema.properties.command.description, 'Tarvox command. Begin inspection with: v, get-cfg-p, and get-all-p.');
    assert.deepEqual(s.logs, [], 'a missing carried file is silent');
  });

  test('listings at the same time share one chip tool run and its answer', async () => {
    const gate = path.join(env.dir, 'gate');
    const d = drom({ description: { stdout: md('Shared 命令参考', 'c'), gate } });
    const { url, server } = await serve({ findExecutable: () => d.path });
    // The run is held until every listing has reached the endpoint.
    const arrived = listingsArriving(server);
    const listings = Array.from({ length: 50 }, () => list(url));
    while (arrived() < 50) await new Promise((r) => setTimeout(r, 10));
    fs.writeFileSync(gate, '');
    const answers = await Promise.all(listings);
    assert.deepEqual(new Set(answers.map(([tool]) => tool.description)), new Set(['Shared 命令参考']));
    assert.equal(d.runs().filter((r) => r.mode === 'mcp_desc').length, 1, 'one run for all fifty');
    // Once it has answered, the next listing reads afresh.
    d.set({ description: { stdout: md('Later 命令参考', 'c') } });
    assert.equal((await list(url))[0].description, 'Later 命令参考');
    assert.equal(d.runs().filter((r) => r.mode === 'mcp_desc').length, 2);
  });

  test('a listing after the series was installed reads the installed series, not a reading begun before', async () => {
    const gate = path.join(env.dir, 'gate');
    const r90x = drom({ description: { stdout: md('R90x reference', 'R90x command'), gate } }, 'R90x');
    const own = drom({ description: { stdout: md('R93x 命令参考', 'R93x command') } }, 'R93x');
    let installed = false;
    const { url, server } = await serve({ findExecutable: () => (installed ? own.path : ''), findFallbackExecutable: () => r90x.path, fallbackSeries: 'R90x' });
    const arrived = listingsArriving(server);
    // Begun before the install: it reads the fallback series' description, held until released
    // once the listing after the install has reached the endpoint.
    const before = list(url);
    while (!r90x.runs().some((r) => r.mode === 'mcp_desc')) await new Promise((r) => setTimeout(r, 10));
    installed = true;
    const after = list(url);
    while (arrived() < 2) await new Promise((r) => setTimeout(r, 10));
    fs.writeFileSync(gate, '');
    const [[beforeTool], [afterTool]] = await Promise.all([before, after]);
    assert.equal(afterTool.description, 'R93x 命令参考', 'the installed series, without the fallback note');
    assert.equal(afterTool.inputSchema.properties.command.description, 'R93x command');
    // The reading begun before still answers its own listing, as it was when it began.
    assert.match(beforeTool.description, /^R90x reference\n\nThis command reference was read from R90x Drom only because/);
    assert.equal(r90x.runs().filter((r) => r.mode === 'mcp_desc').length, 1);
  });

  test('reading it leaves the extension host free', async () => {
    const d = drom({ description: { stdout: md('slow', 'c'), sleepMs: 700 } });
    const { url } = await serve({ findExecutable: () => d.path });
    const order = [];
    const listing = list(url).then(() => order.push('tools/list'));
    await new Promise((r) => setTimeout(r, 100));
    await rpc(url, { jsonrpc: '2.0', id: 2, method: 'ping' }).then(() => order.push('ping'));
    await listing;
    assert.deepEqual(order, ['ping', 'tools/list']);
  });
});

describe('starting the chip tool', () => {
  test('not running: started with the project, under the lock, and waited for', async () => {
    const d = drom({ startDelayMs: 300, tarvox: { state: { projectName: 'demo', projectIDE: 0 } } });
    const { url, logs, server } = await serve({ findExecutable: () => d.path });
    const reply = (await call(url, 'v')).reply;
    assert.equal(text(reply), 'ok v');
    const starts = d.runs().filter((r) => r.mode === 'start');
    assert.equal(starts.length, 1);
    assert.deepEqual(starts[0].args, [server.projectDromPath]);
    assert.equal(starts[0].cwd, server.projectRoot);
    assert.deepEqual(starts[0].env, { QUILLMERE_DEVELOPMENT_ENVIRONMENT: 'vscode_gcc', QUILLMERE_PROJECT_ROOT: server.projectRoot });
    assert.ok(logs.includes(`Starting Drom: ${d.path} args: ["${server.projectDromPath}"]`));
    assert.deepEqual(d.commands().map((c) => c.command), ['get-project-cfg', `set-project-cfg {"projectName":"demo","projectIDE":3}`, 'get-project-cfg', 'v']);
    assert.equal(fs.existsSync(env.lockPath), false, 'the lock is released');
  });

  test('not installed: one install for concurrent calls, the notice, then the endpoint refresh', async () => {
    await tarvox();
    let installed = false;
    let installs = 0;
    const events = [];
    let refreshed;
    const refresh = new Promise((resolve) => (refreshed = resolve));
    const { url } = await serve({
      findExecutable: () => (installed ? '/opt/tarvox/R90x/Drom.exe' : ''),
      ensureInstalled: async () => {
        installs += 1;
        await new Promise((r) => setTimeout(r, 100));
        installed = true;
        return { ok: true, series: 'R90x' };
      },
      onToolMetadataChanged: () => {
        events.push('refresh');
        refreshed();
      },
    });
    const answers = await Promise.all([call(url, 'v', 1).then((a) => (events.push('answer'), a)), call(url, 'get-cfg-p', 2).then((a) => (events.push('answer'), a))]);
    assert.equal(installs, 1);
    for (const a of answers) {
      assert.match(text(a.reply), new RegExp(`^ok (v|get-cfg-p)\\n\\n${INSTALL_NOTICE_START}`));
    }
    await refresh;
    assert.equal(events[0], 'answer', 'the refresh follows an answer that has been written');
    assert.equal(events.filter((e) => e === 'refresh').length, 1);
    // Installed now: the next call carries no notice.
    assert.equal(text((await call(url, 'v', 3)).reply), 'ok v');
  });

  test('install and start failures', async () => {
    let installs = 0;
    const failing = await serve({
      findExecutable: () => '',
      ensureInstalled: async () => {
        installs += 1;
        throw new Error('Quillmere 安装 Tarvox 失败：{"ok":false}');
      },
    });
    for (let i = 0; i < 2; i++) assert.equal(text((await call(failing.url, 'v')).reply), 'Quillmere 安装 Tarvox 失败：{"ok":false}');
    assert.equal(installs, 2, 'a failed install is tried again by the next call');

    const rows = [
      ['still missing after the install', { findExecutable: () => '', ensureInstalled: async () => ({ ok: true }) }, 'Tarvox Drom executable was not found. Configure quillmere.tarvoxPath or install Tarvox.'],
      ['several .drom files', { findExecutable: () => '/x/Drom.exe', projectDromError: '工程中有多个 .drom 文件：a.drom, b.drom' }, 'Could not start Tarvox: 工程中有多个 .drom 文件：a.drom, b.drom'],
      ['an executable that cannot run', { findExecutable: () => path.join(env.dir, 'nowhere', 'Drom.exe') }, `Could not start Tarvox: spawn ${path.join(env.dir, 'nowhere', 'Drom.exe')} ENOENT`],
    ];
    for (const [name, options, message] of rows) {
      const s = await serve(options);
      const reply = (await call(s.url, 'v')).reply;
      assert.equal(reply.result.isError, true, name);
      assert.equal(text(reply), message, name);
      assert.equal(fs.existsSync(env.lockPath), false, `${name}: the lock is released`);
    }
    seams.isWindows = () => false;
    const elsewhere = await serve({ findExecutable: () => '/x/Drom.exe' });
    assert.equal(text((await call(elsewhere.url, 'v')).reply), 'Tarvox MCP is currently supported on Windows only.');
  });

  test('a chip tool already running is used even when the project cannot start it', async () => {
    const fake = await tarvox();
    const { url } = await serve({ findExecutable: () => '/x/Drom.exe', projectDromError: 'two .drom files' });
    assert.equal(text((await call(url, 'v')).reply), 'ok v');
    assert.equal(fake.sent('v').length, 1);
  });

  test('a chip tool another window started just before the lock was taken is not started again', async () => {
    const d = drom();
    const fake = await tarvox();
    // The first look finds no pipe; once this window holds the lock, the other window's chip tool
    // answers (its start ended and its lock went between the two looks).
    const real = seams.connect;
    let looks = 0;
    seams.connect = (p) => {
      if (++looks > 1) return real(p);
      const socket = new net.Socket();
      process.nextTick(() => socket.destroy(Object.assign(new Error(`connect ENOENT ${p}`), { code: 'ENOENT' })));
      return socket;
    };
    const { url, logs } = await serve({ findExecutable: () => d.path });
    assert.equal(text((await call(url, 'v')).reply), 'ok v');
    assert.deepEqual(logs.filter((l) => l.startsWith('Starting Drom')), [], 'no second chip tool');
    assert.equal(fake.sent('v').length, 1);
    assert.equal(fs.existsSync(env.lockPath), false, 'the lock is released');
  });

  test('a pipe that never comes up', async () => {
    seams.startLimitMs = 300;
    const d = drom({ startDelayMs: 60000 });
    const { url } = await serve({ findExecutable: () => d.path });
    assert.equal(
      text((await call(url, 'v')).reply),
      'Tarvox is running but its command pipe was not ready within 30 seconds. Check Tarvox for a modal dialog or startup error.',
    );
  });

  test('the start lock across windows', async () => {
    const d = drom({ tarvox: { state: { projectIDE: 3 } } });
    fs.mkdirSync(path.dirname(env.lockPath), { recursive: true });

    // Left behind by a window that died: older than the lock limit, taken over.
    fs.writeFileSync(env.lockPath, '');
    const old = new Date(Date.now() - 40000);
    fs.utimesSync(env.lockPath, old, old);
    let s = await serve({ findExecutable: () => d.path });
    assert.equal(text((await call(s.url, 'v')).reply), 'ok v');
    assert.equal(d.runs().filter((r) => r.mode === 'start').length, 1);
    assert.equal(fs.existsSync(env.lockPath), false);
    d.kill();
    await new Promise((r) => setTimeout(r, 100));
    fs.rmSync(env.socketPath, { force: true });

    // Held by a window that is starting the chip tool: its pipe appears, and nothing is started here.
    fs.writeFileSync(env.lockPath, '');
    s = await serve({ findExecutable: () => d.path });
    const calling = call(s.url, 'v');
    await new Promise((r) => setTimeout(r, 200));
    await tarvox();
    assert.equal(text((await calling).reply), 'ok v');
    assert.equal(d.runs().filter((r) => r.mode === 'start').length, 1, 'no second start');
    assert.ok(fs.existsSync(env.lockPath), 'the other window\'s lock is left to it');
  });

  test('a lock that is never released, with no pipe: the wait ends', async () => {
    seams.startLockLimitMs = 300;
    fs.mkdirSync(path.dirname(env.lockPath), { recursive: true });
    fs.writeFileSync(env.lockPath, '');
    // Another window keeps holding it: never old enough to be taken for stale.
    const touching = setInterval(() => fs.writeFileSync(env.lockPath, ''), 30);
    cleanups.push(() => clearInterval(touching));
    const { url } = await serve({ findExecutable: () => '/x/Drom.exe' });
    assert.equal(text((await call(url, 'v')).reply), 'Timed out waiting for another VS Code window to start Tarvox.');
  });

  test('access denied on the pipe', async () => {
    const real = seams.connect;
    seams.connect = () => {
      const socket = new net.Socket();
      process.nextTick(() => socket.destroy(Object.assign(new Error('connect EACCES \\\\.\\pipe\\TarvoxPipe'), { code: 'EACCES' })));
      return socket;
    };
    cleanups.push(() => (seams.connect = real));
    const { url } = await serve({ findExecutable: () => '/x/Drom.exe' });
    assert.match(text((await call(url, 'v')).reply), /^Tarvox command pipe access was denied \(connect EACCES .*\)\. Drom and VS Code must run under the same Windows user/);
  });
});

describe('opening the chip tool for the user', () => {
  test('started, brought to the front and synchronised', async () => {
    // The fake PowerShell is a node program: give it time to start on a busy machine.
    seams.foregroundLimitMs = 60000;
    const bin = harness.makeFakeBin({ 'powershell.exe': { stdout: 'result=window;source=enum;\n handle=42;foreground=True;appactivate=True\r\n' } });
    const savedPath = process.env.PATH;
    process.env.PATH = bin.env().PATH;
    cleanups.push(() => {
      process.env.PATH = savedPath;
      bin.remove();
    });
    const fake = await tarvox({ state: { projectIDE: 1 } });
    const { server, logs } = await serve({ findExecutable: () => '/opt/tarvox/R90x/Drom.exe' });
    assert.equal(await server.openTarvoxAndSync(), true);
    assert.equal(fake.state.projectIDE, 3);
    assert.ok(logs.includes('Tarvox foreground result: result=window;source=enum; handle=42;foreground=True;appactivate=True'), logs.join('\n'));
    const [ps] = bin.calls('powershell.exe');
    assert.deepEqual(ps.args.slice(0, 5), ['-NoProfile', '-NonInteractive', '-WindowStyle', 'Hidden', '-Command']);
    assert.match(ps.args[5], /Get-Process -Name 'Drom'/);

    // Opening again: the project is synchronised for this endpoint already; a failing PowerShell
    // fails nothing.
    bin.set('powershell.exe', { stderr: 'Add-Type failed', exitCode: 1 });
    assert.equal(await server.openTarvoxAndSync(), true);
    assert.ok(logs.includes('Tarvox foreground result: Add-Type failed'));
    assert.equal(fake.sent('get-project-cfg').length, 2, 'read, set, verified once');
  });

  test('a failure to open is the caller\'s error', async () => {
    const { server } = await serve({ findExecutable: () => '' });
    await assert.rejects(server.openTarvoxAndSync(), { message: 'Tarvox Drom executable was not found. Configure quillmere.tarvoxPath or install Tarvox.' });
  });
});

describe('the endpoint', () => {
  test('start is shared, a busy port rejects, stop closes', async () => {
    const server = new TarvoxMcpServer({ port: 0, token: TOKEN });
    const [a, b] = await Promise.all([server.start(), server.start()]);
    assert.equal(a, b);
    assert.match(a, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
    const port = Number(new URL(a).port);
    const second = new TarvoxMcpServer({ port, token: TOKEN });
    await assert.rejects(second.start(), /EADDRINUSE/);
    await second.stop();
    await server.stop();
    await assert.rejects(request(a, { method: 'GET' }), /ECONNREFUSED/);
    assert.equal(new TarvoxMcpServer().port, 39188);
    assert.equal(mcp.DEFAULT_PORT, 39188);
  });
});
