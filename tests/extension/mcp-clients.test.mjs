// Independent clients of the chip tool's MCP endpoint: the MCP SDK's own client, and the real
// Claude Code and Codex programs reading a project whose files point at our running endpoint,
// which relays to the fake chip tool.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { afterEach, beforeEach, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import setup from './harness/mcp-setup.cjs';
import fakeTarvox from './harness/fake-tarvox.cjs';
import fakeDrom from './harness/fake-drom.cjs';

const { mcp, TOKEN, useTestSeams } = setup;
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const bin = path.join(root, 'node_modules', '.bin');

const DESCRIPTION =
  '<!-- tarvox_command.description -->\nTarvox 命令参考 (R90x)\n<!-- /tarvox_command.description -->\n' +
  '<!-- tarvox_command.command.description -->\nOne Tarvox command.\n<!-- /tarvox_command.command.description -->\n';
const DEVICE = 'VeskR90x_LQFP64 rev B, Drom 2.4';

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

/**
 * The fake chip tool running, and our endpoint for a project. The tool description comes from a
 * fake Drom, or, with `carried`, from a reference file (no program run, so the endpoint answers
 * tools/list at once even on a busy machine, before an agent stops waiting for it).
 */
async function endpoint(project, { carried = false } = {}) {
  const fake = await fakeTarvox.startFakeTarvox({ socketPath: env.socketPath, state: { projectName: 'demo', projectIDE: 0 }, answers: { v: DEVICE } });
  cleanups.push(() => fake.close());
  const drom = fakeDrom.makeFakeDrom(path.join(env.dir, 'tarvox'), { description: { stdout: DESCRIPTION } });
  const reference = path.join(env.dir, 'mcp_desc.md');
  fs.writeFileSync(reference, DESCRIPTION);
  const traffic = [];
  const server = new mcp.TarvoxMcpServer({
    port: 0,
    token: TOKEN,
    developmentEnvironment: 'vscode_gcc',
    projectRoot: project,
    projectDromPath: path.join(project, 'demo.drom'),
    findExecutable: () => (carried ? path.join(env.dir, 'not-installed', 'Drom.exe') : drom.path),
    fallbackDescriptionPath: carried ? reference : '',
    onMcpTraffic: (line) => traffic.push(line),
  });
  const url = await server.start();
  cleanups.push(() => server.stop());
  return { fake, url, traffic };
}

test('the MCP SDK client lists and calls over Streamable HTTP with the bearer header', async () => {
  const project = path.join(env.dir, 'project');
  fs.mkdirSync(project);
  const { fake, url } = await endpoint(project);
  const client = new Client({ name: 'conformance', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } } });
  await client.connect(transport);
  cleanups.push(() => client.close());

  assert.deepEqual(client.getServerVersion(), { name: 'quillmere-tarvox', version: '0.1.0' });
  assert.match(client.getInstructions(), new RegExp(`Active project root: ${project.replace(/[/\\]/g, '.')}\\.`));
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => [t.name, t.description, t.inputSchema.properties.command.description]), [
    ['tarvox_command', 'Tarvox 命令参考 (R90x)', 'One Tarvox command.'],
  ]);
  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => r.uri), ['tarvox://instructions', 'tarvox://project']);
  const projectResource = await client.readResource({ uri: 'tarvox://project' });
  assert.deepEqual(JSON.parse(projectResource.contents[0].text), { developmentEnvironment: 'vscode_gcc', projectRoot: project });
  const { prompts } = await client.listPrompts();
  assert.deepEqual(prompts.map((p) => p.name), ['inspect_tarvox', 'configure_peripheral', 'configure_clock']);
  const prompt = await client.getPrompt({ name: 'configure_clock', arguments: { goal: 'UART 115200' } });
  assert.match(prompt.messages[0].content.text, /^Goal: UART 115200\n/);
  await client.ping();

  const result = await client.callTool({ name: 'tarvox_command', arguments: { command: 'v' } });
  assert.deepEqual(result.content, [{ type: 'text', text: DEVICE }]);
  assert.equal(result.isError, undefined);
  assert.deepEqual(fake.commands.map((c) => c.command), ['get-project-cfg', 'set-project-cfg {"projectName":"demo","projectIDE":3}', 'get-project-cfg', 'v']);

  const refused = new Client({ name: 'no-token', version: '1.0.0' });
  await assert.rejects(refused.connect(new StreamableHTTPClientTransport(new URL(url))), /401|Unauthorized/);
});

// ---- the real agents -------------------------------------------------------------------------

function run(cmd, args, { env: childEnv, cwd, ms = 180000 }) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: childEnv, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${cmd} ${args.join(' ')} took longer than ${ms} ms\n${out}\n${err}`));
    }, ms);
    child.on('error', reject);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, out, err });
    });
    // An open standard input keeps the agents waiting for a prompt.
    child.stdin.end();
  });
}

function agentEnv(home, extra = {}) {
  return { HOME: home, PATH: [bin, path.dirname(process.execPath), '/usr/bin', '/bin'].join(':'), TMPDIR: path.join(home, 'tmp'), ...extra };
}

/**
 * A fake Messages endpoint: the first turn that offers our tool asks for it with the command
 * `v`; the turn that carries its result ends the conversation. Every request is logged.
 */
async function fakeMessages() {
  const log = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      let json = {};
      try {
        json = JSON.parse(body);
      } catch {
        // not JSON: answered like any other turn
      }
      log.push({ method: req.method, url: req.url, body: json });
      if (!req.url.startsWith('/v1/messages') || req.url.startsWith('/v1/messages/count_tokens')) {
        res.writeHead(req.url.startsWith('/v1/messages/count_tokens') ? 200 : 404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ input_tokens: 1 }));
        return;
      }
      const messages = Array.isArray(json.messages) ? json.messages : [];
      const toolResult = messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).find((c) => c.type === 'tool_result');
      const offersTool = (json.tools || []).some((t) => t.name === 'mcp__tarvox__tarvox_command');
      const block = toolResult
        ? { type: 'text', text: 'The chip tool answered.' }
        : offersTool
          ? { type: 'tool_use', id: 'toolu_fake_1', name: 'mcp__tarvox__tarvox_command', input: { command: 'v' } }
          : { type: 'text', text: 'ok' };
      answer(res, json, block);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, log, close: () => new Promise((r) => server.close(r)) };
}

function answer(res, request, block) {
  const stop = block.type === 'tool_use' ? 'tool_use' : 'end_turn';
  const message = { id: 'msg_fake', type: 'message', role: 'assistant', model: request.model || 'claude-sonnet-4', stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } };
  if (!request.stream) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ ...message, content: [block], stop_reason: stop }));
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  event('message_start', { message: { ...message, content: [], stop_reason: null } });
  if (block.type === 'tool_use') {
    event('content_block_start', { index: 0, content_block: { ...block, input: {} } });
    event('content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
  } else {
    event('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
    event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: block.text } });
  }
  event('content_block_stop', { index: 0 });
  event('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 1 } });
  event('message_stop', {});
  res.end();
}

/**
 * A project folder as the desktop program leaves it for the agents: .mcp.json, Claude Code's
 * local settings approving the server and its tool, and Codex's configuration.
 */
function writeProject(project, url) {
  fs.mkdirSync(path.join(project, '.claude'), { recursive: true });
  fs.mkdirSync(path.join(project, '.codex'), { recursive: true });
  const mcpJson = { mcpServers: { tarvox: { headers: { Authorization: `Bearer ${TOKEN}` }, type: 'http', url } } };
  fs.writeFileSync(path.join(project, '.mcp.json'), JSON.stringify(mcpJson, null, 2) + '\n');
  const local = { enabledMcpjsonServers: ['tarvox'], permissions: { allow: ['mcp__tarvox__tarvox_command'] } };
  fs.writeFileSync(path.join(project, '.claude', 'settings.local.json'), JSON.stringify(local, null, 2) + '\n');
  fs.writeFileSync(
    path.join(project, '.codex', 'config.toml'),
    `[mcp_servers.tarvox]\nenabled = true\nurl = "${url}"\nhttp_headers = { Authorization = "Bearer ${TOKEN}" }\n`,
  );
}

function agentHome() {
  const home = path.join(env.dir, 'home');
  fs.mkdirSync(path.join(home, 'tmp'), { recursive: true });
  return home;
}

test('claude -p calls the tool through our endpoint and hands the chip tool\'s answer back; codex lists the server', async () => {
  const home = agentHome();
  const project = path.join(home, 'project');
  fs.mkdirSync(project);
  const { fake, url, traffic } = await endpoint(project, { carried: true });
  writeProject(project, url);
  fs.writeFileSync(path.join(home, '.claude.json'), JSON.stringify({ hasCompletedOnboarding: true, projects: { [project]: { hasTrustDialogAccepted: true } } }));
  const messages = await fakeMessages();
  cleanups.push(() => messages.close());

  const r = await run('claude', ['-p', 'What device is configured?'], {
    cwd: project,
    env: agentEnv(home, {
      ANTHROPIC_BASE_URL: messages.url,
      ANTHROPIC_AUTH_TOKEN: 'fake-messages-token',
      ANTHROPIC_MODEL: 'claude-sonnet-4-5',
      CLAUDE_CODE_MAX_RETRIES: '0',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      // Offer the MCP tool itself rather than behind a tool search.
      ENABLE_TOOL_SEARCH: 'false',
    }),
  });
  assert.equal(r.code, 0, r.out + r.err);
  assert.match(r.out, /The chip tool answered\./);
  assert.deepEqual(fake.sent('v').map((c) => c.command), ['v']);
  assert.ok(traffic.includes(`<== [${DEVICE}]`), traffic.join('\n'));
  // The turn after the tool call carries the chip tool's answer as the tool's result.
  const results = messages.log
    .flatMap((x) => (Array.isArray(x.body.messages) ? x.body.messages : []))
    .flatMap((m) => (Array.isArray(m.content) ? m.content : []))
    .filter((c) => c.type === 'tool_result' && c.tool_use_id === 'toolu_fake_1');
  assert.ok(results.length > 0, JSON.stringify(messages.log.map((x) => x.url)));
  const content = typeof results[0].content === 'string' ? results[0].content : results[0].content.map((c) => c.text).join('');
  // (Claude Code may add its own reminder lines after the tool's text.)
  assert.equal(content.split('\n')[0], DEVICE);
  assert.notEqual(results[0].is_error, true);
  // The agent saw the description the chip tool printed.
  const offered = messages.log.flatMap((x) => x.body.tools || []).find((t) => t.name === 'mcp__tarvox__tarvox_command');
  assert.match(offered.description, /Tarvox 命令参考 \(R90x\)/);

  // Codex reads the same project (trusted, as the desktop program's setup leaves it).
  fs.mkdirSync(path.join(home, '.codex'));
  fs.writeFileSync(
    path.join(home, '.codex', 'config.toml'),
    `[projects."${project}"]\ntrust_level = "trusted"\n\n[analytics]\nenabled = false\n\n[features]\nplugins = false\n`,
  );
  const listed = await run('codex', ['mcp', 'list'], { cwd: project, env: agentEnv(home, { CODEX_HOME: path.join(home, '.codex') }) });
  assert.equal(listed.code, 0, listed.out + listed.err);
  assert.match(listed.out, /tarvox/);
  assert.ok(listed.out.includes(url), listed.out);
});
