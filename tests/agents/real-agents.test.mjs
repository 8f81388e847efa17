// The real agent programs read the files our code writes. Under Wine, qm_agent_files writes them
// with the program's own code (Claude Code switched to the fake AI platform and back, or signed
// out; a project's Codex configuration), and the program itself creates a project; then Claude
// Code and Codex from npm run on Linux against those files, and what they send to the fake
// platform and to a recording stand-in for the official services is checked.
// Runs when QUILLMERE_EXE names the built program (make test).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { exited, firstLine, lockFixedPorts, openBridge, startThroughCmd, winPath } from '../web/harness.mjs';

const exe = process.env.QUILLMERE_EXE;
const buildDir = exe ? path.dirname(exe) : '';
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const bin = path.join(root, 'node_modules', '.bin');
let platform;  // the fake AI platform under Wine
let platformURL = '';
let work = '';

// A Linux path as Wine's Z: drive shows it.

function run(cmd, args, { env = process.env, cwd = root, ms = 120000, input } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '', err = '';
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
    child.stdin.end(input || '');
  });
}

// Only what the agents need: a home of their own and the node that runs Codex's launcher.
function agentEnv(home, extra = {}) {
  return {
    HOME: home,
    PATH: [bin, path.dirname(process.execPath), '/usr/bin', '/bin'].join(':'),
    TMPDIR: path.join(home, 'tmp'),
    ...extra,
  };
}

before(async () => {
  if (!exe) return;
  // Below the build folder: Codex refuses a home inside the system temporary folder.
  work = fs.mkdtempSync(path.join(buildDir, 'agent-tests-'));
  platform = spawn('wine', [path.join(buildDir, 'fake_ai_platform.exe'), '--port', '0'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  platformURL = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('the fake AI platform did not start')), 60000);
    platform.stdout.on('data', (d) => {
      text += d;
      const m = /^listening (\S+)/m.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
});

after(() => {
  if (platform) platform.stdin.end();  // the fake ends with its standard input
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// A header of a logged request, whatever the letter case it came in.
function header(request, name) {
  const key = Object.keys(request.headers).find((k) => k.toLowerCase() === name.toLowerCase());
  return key ? request.headers[key] : undefined;
}

async function requests() {
  const res = await fetch(platformURL + '/fake/requests');
  return res.json();
}

test('claude -p talks to the platform with the settings our switch wrote', { skip: !exe }, async () => {
  const home = path.join(work, 'claude-home');
  const local = path.join(work, 'claude-local');
  for (const d of [home, local, path.join(home, 'tmp')]) fs.mkdirSync(d, { recursive: true });
  const model = 'claude-sonnet-4';
  const wrote = await run('wine', [path.join(buildDir, 'qm_agent_files.exe'), 'claude', winPath(home), winPath(local),
    platformURL, 'agent-test-token', model]);
  assert.equal(wrote.code, 0, wrote.out + wrote.err);

  const settings = JSON.parse(fs.readFileSync(path.join(home, '.claude', 'settings.json'), 'utf8'));
  assert.equal(settings.env.ANTHROPIC_BASE_URL, platformURL);
  assert.equal(settings.env.ANTHROPIC_MODEL, model);
  // First-run questions answered, as after a first interactive start.
  fs.writeFileSync(path.join(home, '.claude.json'), JSON.stringify({ hasCompletedOnboarding: true }));

  const seen = (await requests()).length;
  const r = await run('claude', ['-p', 'say hi'], {
    env: agentEnv(home, { CLAUDE_CODE_MAX_RETRIES: '0' }),
    cwd: home,
  });
  assert.equal(r.code, 0, r.out + r.err);
  assert.match(r.out, /hi from the fake platform/);

  const log = (await requests()).slice(seen);
  const messages = log.filter((x) => x.method === 'POST' && x.path === '/v1/messages');
  assert.ok(messages.length > 0, JSON.stringify(log.map((x) => x.method + ' ' + x.path)));
  // The bearer token is the managed key that our code listed the models with.
  const all = await requests();
  const models = all.filter((x) => x.path === '/v1/models');
  assert.ok(models.length > 0);
  const managedKey = header(models[models.length - 1], 'Authorization');
  assert.equal(managedKey, 'Bearer ' + settings.env.ANTHROPIC_AUTH_TOKEN);
  for (const m of messages) {
    assert.equal(header(m, 'Authorization'), managedKey);
  }
  assert.ok(messages.some((m) => JSON.parse(m.body).model === model), messages.map((m) => m.body).join('\n'));
});

// Back from the platform to the official source, what the user set while on the platform stays:
// Claude Code still loads the file and runs the hook added then.
test('claude -p runs a hook added on the platform after the switch back to official', { skip: !exe }, async () => {
  const home = path.join(work, 'claude-back-home');
  const local = path.join(work, 'claude-back-local');
  for (const d of [home, local, path.join(home, 'tmp'), path.join(home, '.claude')]) fs.mkdirSync(d, { recursive: true });
  const settingsPath = path.join(home, '.claude', 'settings.json');
  fs.writeFileSync(settingsPath, JSON.stringify({ theme: 'dark', env: { MY_VAR: '1' } }, null, 2));
  const toPlatform = await run('wine', [path.join(buildDir, 'qm_agent_files.exe'), 'claude', winPath(home), winPath(local),
    platformURL, 'agent-back-token', 'claude-sonnet-4']);
  assert.equal(toPlatform.code, 0, toPlatform.out + toPlatform.err);

  const onPlatform = JSON.parse(fs.readFileSync(settingsPath, 'utf8'));
  const managedKey = onPlatform.env.ANTHROPIC_AUTH_TOKEN;
  assert.ok(managedKey);
  const marker = path.join(home, 'hook-ran');
  onPlatform.hooks = { UserPromptSubmit: [{ hooks: [{ type: 'command', command: `touch '${marker}'` }] }] };
  fs.writeFileSync(settingsPath, JSON.stringify(onPlatform, null, 2));

  const back = await run('wine', [path.join(buildDir, 'qm_agent_files.exe'), 'claude-official', winPath(home),
    winPath(local), platformURL]);
  assert.equal(back.code, 0, back.out + back.err);
  const official = JSON.parse(fs.readFileSync(settingsPath, 'utf8'));
  assert.deepEqual(official.hooks, onPlatform.hooks);
  assert.equal(official.theme, 'dark');
  assert.deepEqual(official.env, { MY_VAR: '1' });
  fs.writeFileSync(path.join(home, '.claude.json'), JSON.stringify({ hasCompletedOnboarding: true }));

  // The official service is out of reach here: the process's own variables lead to the fake.
  const r = await run('claude', ['-p', 'say hi'], {
    env: agentEnv(home, { CLAUDE_CODE_MAX_RETRIES: '0', ANTHROPIC_BASE_URL: platformURL, ANTHROPIC_AUTH_TOKEN: managedKey,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' }),
    cwd: home,
  });
  assert.equal(r.code, 0, r.out + r.err);
  assert.match(r.out, /hi from the fake platform/);
  assert.ok(fs.existsSync(marker), 'the hook did not run:\n' + r.out + r.err);
});

// ---- Which service gets which credentials, after each account operation ------------------------
// The user's own keys, as each kind of user of the official services has them.
const USER = {
  variableKey: 'sk-ant-api03-user-variable-key',
  consoleKey: 'sk-ant-api03-users-own-console-key',
  settingsKey: 'sk-ant-api03-user-settings-key',
  gatewayToken: 'user-own-gateway-token',
  gatewayHeader: 'user-gateway-header-secret',
  helperHeader: 'user-helper-header-secret',
  foundryKey: 'user-foundry-api-key',
  bedrockToken: 'user-bedrock-bearer-token',
  awsKeyID: 'AKIAUSERSOWNACCESSKEY',
  awsSecret: 'user-aws-secret-access-key',
  openAIKey: 'sk-proj-users-own-openai-sign-in',
  openAIVariable: 'sk-proj-user-openai-variable',
  codexProviderHeader: 'user-other-service-secret',
  codexProviderEnvHeader: 'user-gateway-key-from-env',
  codexProviderQuery: 'user-secret-in-query',
};
const userSecrets = Object.values(USER);

// The credentials each request of a log carried, one text per distinct set: its Authorization (an
// AWS signature by its key id alone: the rest changes with every request), its x-api-key, and each
// other header and the query when they hold a secret of the user's.
function credentialsOf(log) {
  const secret = (v) => userSecrets.some((s) => String(v).includes(s));
  return [...new Set(log.map((x) => {
    const auth = (x.authorization ?? '-').replace(/^(AWS4-HMAC-SHA256 Credential=[^/]+)\/.*$/, '$1');
    const others = Object.entries(x.headers || {})
      .filter(([k, v]) => !['authorization', 'x-api-key'].includes(k.toLowerCase()) && secret(v))
      .map(([k, v]) => ` ${k.toLowerCase()}=${v}`).sort().join('');
    const query = secret(x.query || '') ? ` ?${x.query}` : '';
    return `Authorization=${auth} x-api-key=${x.apiKey ?? '-'}${others}${query}`;
  }))].sort();
}

// The agents' requests the fake platform logged since `seen`, as startFakeModel logs them.
async function platformAgentRequests(seen) {
  return (await requests()).slice(seen).filter((x) => /^\/v1\/(messages|responses)/.test(x.path))
    .map((x) => ({ method: x.method, path: x.path, query: x.query, authorization: header(x, 'Authorization'),
      apiKey: header(x, 'x-api-key'), headers: x.headers }));
}

// Runs an account operation of the program in a home of the user's (qm_agent_files under Wine).
async function accountOperation(operation, home, local) {
  const args = operation === 'switch'
    ? ['claude', winPath(home), winPath(local), platformURL, 'agent-table-token', 'claude-sonnet-4']
    : [operation === 'official' ? 'claude-official' : 'sign-out', winPath(home), winPath(local), platformURL];
  const r = await run('wine', [path.join(buildDir, 'qm_agent_files.exe'), ...args]);
  assert.equal(r.code, 0, `${operation}: ${r.out}${r.err}`);
}

// Interactive Claude Code in a terminal of its own (script(1), of Debian's essential bsdutils),
// until it answers, asks a question or `ms` pass. Returns what it showed, its screen codes taken out.
function runInteractive(command, { env, cwd, ms = 30000 }) {
  return new Promise((resolve, reject) => {
    const child = spawn('script', ['-qfec', command, '/dev/null'], { env, cwd, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    let shown = '';
    const done = () => {
      clearTimeout(timer);
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
      resolve(shown);
    };
    const timer = setTimeout(done, ms);
    child.on('error', reject);
    child.stdout.on('data', (d) => {
      shown = (shown + d).replace(/\x1b\[[0-9;?]*[A-Za-z]/g, ' ').replace(/[ \r]+/g, ' ');
      if (/hi from the fake platform|Do you want to use this API key/.test(shown)) done();
    });
    child.on('exit', done);
  });
}

// Each row: where the user's own key is (the process's variables, Claude Code's console sign-in in
// ~/.claude.json, the settings' env), what else of the user's Claude Code takes a credential or a
// header from (a gateway's headers, a helper, a cloud provider's service), and how the platform is
// left. Before the switch Claude Code goes to the official service (a stand-in, by the user's
// ANTHROPIC_BASE_URL; also the user's gateway or cloud provider) with the user's key; on the
// platform, the platform alone gets requests, with the managed key only; after the sign-out or
// "official", the settings and the key approvals are as they were (`stateAfter` where Claude Code
// itself would not keep them) and Claude Code does what it did before. OFFICIAL stands for the
// stand-in's address.
const OFFICIAL = '<the official stand-in>';
const GATEWAY_HEADERS = `x-gateway-api-key: ${USER.gatewayHeader}`;
const HEADERS_HELPER = `echo '{"x-helper-key": "${USER.helperHeader}"}'`;
const VERTEX = { CLAUDE_CODE_USE_VERTEX: '1', ANTHROPIC_VERTEX_BASE_URL: `${OFFICIAL}/v1`, CLAUDE_CODE_SKIP_VERTEX_AUTH: '1',
  ANTHROPIC_VERTEX_PROJECT_ID: 'users-project', CLOUD_ML_REGION: 'us-east5' };
const FOUNDRY = { CLAUDE_CODE_USE_FOUNDRY: '1', ANTHROPIC_FOUNDRY_BASE_URL: OFFICIAL, ANTHROPIC_FOUNDRY_API_KEY: USER.foundryKey };
const ANTHROPIC_AWS = { CLAUDE_CODE_USE_ANTHROPIC_AWS: '1', ANTHROPIC_AWS_BASE_URL: OFFICIAL, ANTHROPIC_AWS_WORKSPACE_ID: 'users-ws',
  AWS_ACCESS_KEY_ID: USER.awsKeyID, AWS_SECRET_ACCESS_KEY: USER.awsSecret, AWS_REGION: 'us-east-1' };
// Bedrock's streamed answers are of an AWS framing the stand-in does not speak: Claude Code asks
// again unstreamed once it is let past its check of the answer's kind.
const BEDROCK = { CLAUDE_CODE_USE_BEDROCK: '1', ANTHROPIC_BEDROCK_BASE_URL: OFFICIAL, AWS_BEARER_TOKEN_BEDROCK: USER.bedrockToken,
  AWS_REGION: 'us-east-1', CLAUDE_CODE_DISABLE_BEDROCK_CONTENT_TYPE_GUARD: '1' };
const CLAUDE_ROWS = [
  { name: 'no key of the user\'s', end: 'sign-out' },
  { name: 'ANTHROPIC_API_KEY in the variables', variables: { ANTHROPIC_API_KEY: USER.variableKey }, end: 'sign-out', interactive: true },
  { name: 'ANTHROPIC_API_KEY in the variables', variables: { ANTHROPIC_API_KEY: USER.variableKey }, end: 'official' },
  { name: 'a console key in ~/.claude.json', state: { primaryApiKey: USER.consoleKey }, end: 'sign-out', interactive: true },
  { name: 'a console key in ~/.claude.json', state: { primaryApiKey: USER.consoleKey }, end: 'official' },
  { name: 'ANTHROPIC_API_KEY in the settings', env: { ANTHROPIC_API_KEY: USER.settingsKey }, end: 'sign-out' },
  { name: 'ANTHROPIC_API_KEY in the settings', env: { ANTHROPIC_API_KEY: USER.settingsKey }, end: 'official' },
  { name: 'a gateway token in the variables', variables: { ANTHROPIC_AUTH_TOKEN: USER.gatewayToken }, end: 'official' },
  {
    name: 'every kind at once', variables: { ANTHROPIC_API_KEY: USER.variableKey, ANTHROPIC_AUTH_TOKEN: USER.gatewayToken },
    state: { primaryApiKey: USER.consoleKey }, env: { ANTHROPIC_API_KEY: USER.settingsKey }, end: 'sign-out',
  },
  // A gateway's key in a header of its own, the way Claude Code takes extra headers, beside its token.
  ...[
    { where: 'the settings', env: { ANTHROPIC_CUSTOM_HEADERS: GATEWAY_HEADERS } },
    { where: 'the variables', variables: { ANTHROPIC_CUSTOM_HEADERS: GATEWAY_HEADERS }, interactive: true },
    { where: 'the env of ~/.claude.json', state: { env: { ANTHROPIC_CUSTOM_HEADERS: GATEWAY_HEADERS } } },
  ].flatMap(({ where, variables, ...way }) => ['sign-out', 'official'].map((end) => ({
    ...way, name: `ANTHROPIC_CUSTOM_HEADERS in ${where}`, variables: { ANTHROPIC_AUTH_TOKEN: USER.gatewayToken, ...variables },
    end, interactive: way.interactive && end === 'sign-out',
  }))),
  {
    name: 'another service in the settings, its key in a header', end: 'sign-out',
    env: { ANTHROPIC_BASE_URL: OFFICIAL, ANTHROPIC_AUTH_TOKEN: USER.gatewayToken, ANTHROPIC_CUSTOM_HEADERS: GATEWAY_HEADERS },
  },
  ...['sign-out', 'official'].map((end) => ({
    name: 'a customHeadersHelper in the settings', settings: { customHeadersHelper: HEADERS_HELPER },
    variables: { ANTHROPIC_AUTH_TOKEN: USER.gatewayToken }, end,
  })),
  // A cloud provider's service in place of Claude Code's own: its switch and keys.
  { name: 'Vertex in the variables, its sign-in left to a gateway', variables: VERTEX, end: 'sign-out' },
  { name: 'Vertex in the variables, its sign-in left to a gateway', variables: VERTEX, end: 'official' },
  { name: 'Foundry in the settings', env: FOUNDRY, end: 'sign-out' },
  { name: 'Foundry in the settings', env: FOUNDRY, end: 'official' },
  { name: 'Foundry in the variables', variables: FOUNDRY, end: 'sign-out' },
  { name: 'Anthropic on AWS in the variables', variables: ANTHROPIC_AWS, end: 'official' },
  { name: 'Bedrock in the variables', variables: BEDROCK, end: 'sign-out' },
  // A customApiKeyResponses in ~/.claude.json that Claude Code takes no approval from: the switch
  // approves the managed key as Claude Code would (it replaces such a member), so that Claude Code
  // started by hand does not ask; taken back, nothing of it is left.
  ...[null, 3, 'approved', ['x'], true, { approved: null }, { approved: 'x' }].map((odd) => ({
    name: `customApiKeyResponses ${JSON.stringify(odd)} in ~/.claude.json`, interactive: true, end: 'sign-out',
    state: { primaryApiKey: USER.consoleKey, customApiKeyResponses: odd },
    stateAfter: { primaryApiKey: USER.consoleKey, customApiKeyResponses: undefined },
  })),
];

// A row's values with OFFICIAL as the stand-in's address.
function withOfficial(value, url) {
  return JSON.parse(JSON.stringify(value ?? {}).replaceAll(OFFICIAL, url));
}

test('claude -p sends each service only its own credentials, after each account operation', { skip: !exe, timeout: 1800000 }, async () => {
  const official = await startFakeModel();
  try {
    for (const [index, plain] of CLAUDE_ROWS.entries()) {
      const row = { ...plain, env: withOfficial(plain.env, official.url), variables: withOfficial(plain.variables, official.url),
        state: withOfficial(plain.state, official.url) };
      const label = `${row.name}, then ${row.end}`;
      const home = path.join(work, `keys-home-${index}`);
      const local = path.join(work, `keys-local-${index}`);
      const cwd = path.join(home, 'work');
      for (const d of [local, cwd, path.join(home, 'tmp'), path.join(home, '.claude')]) fs.mkdirSync(d, { recursive: true });
      const settingsPath = path.join(home, '.claude', 'settings.json');
      const statePath = path.join(home, '.claude.json');
      const settings = { theme: 'dark', permissions: { allow: ['Bash(ls:*)'] }, ...row.settings, env: { MY_VAR: '1', ...row.env } };
      fs.writeFileSync(settingsPath, JSON.stringify(settings, null, 2));
      fs.writeFileSync(statePath, JSON.stringify({
        hasCompletedOnboarding: true, projects: { [cwd]: { hasTrustDialogAccepted: true } }, ...row.state,
      }));
      const keyState = () => {
        const state = JSON.parse(fs.readFileSync(statePath, 'utf8'));
        return { primaryApiKey: state.primaryApiKey, customApiKeyResponses: state.customApiKeyResponses };
      };
      const stateBefore = keyState();
      const stateAfter = plain.stateAfter || stateBefore;
      const env = agentEnv(home, { CLAUDE_CODE_MAX_RETRIES: '0', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
        ANTHROPIC_BASE_URL: official.url, ...row.variables });
      // One run of claude -p: what it answered and what each service received.
      const claude = async () => {
        official.log.length = 0;
        const seen = (await requests()).length;
        const r = await run('claude', ['-p', 'say hi'], { env, cwd });
        return { code: r.code, text: r.out + r.err, official: credentialsOf(official.log), platform: await platformAgentRequests(seen) };
      };

      const before = await claude();
      assert.deepEqual(before.platform, [], label);
      // With a key of the user's, the official service answers with it: the row's set-up is one in use.
      if (plain.variables || plain.state || plain.env || plain.settings) {
        assert.equal(before.code, 0, `${label}, before: ${JSON.stringify(before)}`);
        assert.ok(before.official.length > 0, `${label}, before: ${JSON.stringify(before)}`);
      }

      await accountOperation('switch', home, local);
      const managedKey = JSON.parse(fs.readFileSync(settingsPath, 'utf8')).env.ANTHROPIC_AUTH_TOKEN;
      assert.match(managedKey, /^sk-qm-/, label);
      const onPlatform = await claude();
      const seenOnPlatform = `${label}, on the platform: ${JSON.stringify(onPlatform)}`;
      assert.equal(onPlatform.code, 0, seenOnPlatform);
      assert.match(onPlatform.text, /hi from the fake platform/, seenOnPlatform);
      assert.deepEqual(onPlatform.official, [], seenOnPlatform);
      assert.ok(onPlatform.platform.length > 0, seenOnPlatform);
      for (const x of onPlatform.platform) {
        assert.equal(x.authorization, `Bearer ${managedKey}`, seenOnPlatform);
        assert.ok(x.apiKey === undefined || x.apiKey === managedKey, seenOnPlatform);
      }
      for (const secret of userSecrets) assert.ok(!JSON.stringify(onPlatform.platform).includes(secret), seenOnPlatform);

      // Interactive Claude Code uses the managed key without asking the user to approve it.
      if (row.interactive) {
        const seen = (await requests()).length;
        const shown = await runInteractive("claude 'say hi'", { env: { ...env, TERM: 'xterm-256color' }, cwd });
        const seenInteractive = `${label}, interactive: ${shown.slice(-2000)}`;
        assert.doesNotMatch(shown, /Do you want to use this API key/, seenInteractive);
        assert.match(shown, /hi from the fake platform/, seenInteractive);
        for (const x of await platformAgentRequests(seen)) {
          assert.equal(x.authorization, `Bearer ${managedKey}`, seenInteractive);
          assert.ok(x.apiKey === undefined || x.apiKey === managedKey, seenInteractive);
        }
      }

      await accountOperation(row.end, home, local);
      assert.deepEqual(JSON.parse(fs.readFileSync(settingsPath, 'utf8')), settings, label);
      assert.deepEqual(keyState(), stateAfter, label);
      const after = await claude();
      const seenAfter = `${label}, after: ${JSON.stringify({ before, after })}`;
      assert.deepEqual(after.platform, [], seenAfter);
      assert.equal(after.code, before.code, seenAfter);
      assert.deepEqual(after.official, before.official, seenAfter);
    }
  } finally {
    await official.close();
  }
});

test('codex reads the project configuration our code renders and lists its MCP server', { skip: !exe }, async () => {
  const home = path.join(work, 'codex-home');
  const project = path.join(work, 'codex-project');
  for (const d of [path.join(home, '.codex'), path.join(home, 'tmp'), project]) fs.mkdirSync(d, { recursive: true });
  const mcp = 'http://127.0.0.1:39188/mcp';
  const wrote = await run('wine', [path.join(buildDir, 'qm_agent_files.exe'), 'codex', winPath(project), mcp,
    'mcp-token', 'Use the chip tool.\nSay "done" when finished.\u001b']);
  assert.equal(wrote.code, 0, wrote.out + wrote.err);
  // Codex loads a project's configuration only for a trusted project.
  fs.writeFileSync(path.join(home, '.codex', 'config.toml'),
    `[projects."${project}"]\ntrust_level = "trusted"\n\n[analytics]\nenabled = false\n\n[features]\nplugins = false\n`);

  const r = await run('codex', ['mcp', 'list'], {
    env: agentEnv(home, { CODEX_HOME: path.join(home, '.codex') }),
    cwd: project,
  });
  assert.equal(r.code, 0, r.out + r.err);
  assert.doesNotMatch(r.err, /error loading|invalid|failed to parse/i, r.err);
  assert.match(r.out, /tarvox/);
  assert.ok(r.out.includes(mcp), r.out);
});

// ---- A project the program itself creates ----------------------------------------------------------
// The real program under Wine, in a profile of its own with the fake chip tool installed, is asked
// through its bridge for a project, as the wizard page asks; then the agents run in that folder.

// A small stand-in for the editor extension's MCP endpoint: initialize, tools/list and tools/call
// over streamable HTTP, with the project's bearer token required. Every request is logged.
const TOOL_ANSWER = 'the chip tool ran the command';

function startFakeMCP(port, token) {
  const log = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const auth = req.headers.authorization;
      let message = null;
      try { message = body ? JSON.parse(body) : null; } catch { /* logged as it came */ }
      log.push({ method: req.method, path: req.url, auth, rpc: message && message.method, params: message && message.params });
      if (auth !== `Bearer ${token}`) {
        res.writeHead(401, { 'Content-Type': 'application/json' });
        return res.end('{"error":"unauthorized"}');
      }
      if (req.method !== 'POST' || !message) {
        res.writeHead(405);
        return res.end();
      }
      if (message.id === undefined) {  // a notification
        res.writeHead(202);
        return res.end();
      }
      const answer = (result) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', id: message.id, result }));
      };
      if (message.method === 'initialize') {
        return answer({ protocolVersion: message.params.protocolVersion, capabilities: { tools: {} },
          serverInfo: { name: 'fake-tarvox', version: '1.0.0' } });
      }
      if (message.method === 'tools/list') {
        return answer({ tools: [{ name: 'tarvox_command', description: 'Runs one chip tool command.',
          inputSchema: { type: 'object', properties: { command: { type: 'string' } }, required: ['command'] } }] });
      }
      if (message.method === 'tools/call') return answer({ content: [{ type: 'text', text: TOOL_ANSWER }] });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'not here' } }));
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve({ log, close: () => new Promise((r) => server.close(r)) }));
  });
}

// The model service the agents talk to: Claude Code's Messages, streamed or whole, and Codex's
// Responses. A Claude turn that offers tools is answered with one use of the project's chip tool;
// once its result has come back, and every other turn, with a short text. The tool results it was
// sent are kept in `results`, and every request's credentials in `log`. The tests also let it stand
// in for the official services (Anthropic's and OpenAI's), whose addresses the user may set.
const PROJECT_TOOL = 'mcp__tarvox__tarvox_command';

function startFakeModel() {
  const results = [];
  const log = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const [pathname, query = ''] = req.url.split('?');
      log.push({ method: req.method, path: pathname, query, authorization: req.headers.authorization,
        apiKey: req.headers['x-api-key'], headers: req.headers });
      let request = {};
      try { request = JSON.parse(body); } catch { /* an answer all the same */ }
      if (req.url.startsWith('/v1/responses')) {
        // Codex first asks for a websocket; "426" sends it to plain HTTP at once.
        if (req.method !== 'POST') {
          res.writeHead(426);
          return res.end();
        }
        const event = (data) => `event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`;
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        return res.end(event({ type: 'response.created', response: { id: 'resp_fake' } }) +
          event({ type: 'response.output_item.done', item: { type: 'message', role: 'assistant', id: 'msg_fake',
            content: [{ type: 'output_text', text: 'hi from the fake model' }] } }) +
          event({ type: 'response.completed', response: { id: 'resp_fake', usage: { input_tokens: 1, output_tokens: 1, total_tokens: 2 } } }));
      }
      // Claude's Messages as Claude Code sends them to its own service and to the cloud providers'
      // (Vertex's rawPredict, Bedrock's invoke, Foundry's and Anthropic on AWS's own Messages).
      if (!/^\/v1\/messages|:(stream)?rawPredict$|^\/model\/.*\/invoke/i.test(pathname)) {
        res.writeHead(404);
        return res.end();
      }
      if (req.url.startsWith('/v1/messages/count_tokens')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end('{"input_tokens":1}');
      }
      const sent = (request.messages || []).flatMap((m) => (Array.isArray(m.content) ? m.content : []))
        .filter((block) => block.type === 'tool_result');
      results.push(...sent);
      const useTool = sent.length === 0 && Array.isArray(request.tools) && request.tools.length > 0;
      const block = useTool
        ? { type: 'tool_use', id: 'toolu_fake', name: PROJECT_TOOL, input: { command: 'status' } }
        : { type: 'text', text: 'hi from the fake model' };
      const stop = useTool ? 'tool_use' : 'end_turn';
      const message = { id: 'msg_fake', type: 'message', role: 'assistant', model: request.model || 'fake',
        stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } };
      if (!request.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ ...message, content: [block], stop_reason: stop }));
      }
      const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
      const opened = useTool ? { ...block, input: {} } : { type: 'text', text: '' };
      const delta = useTool ? { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } : { type: 'text_delta', text: block.text };
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.end(event('message_start', { message: { ...message, content: [] } }) +
        event('content_block_start', { index: 0, content_block: opened }) +
        event('content_block_delta', { index: 0, delta }) +
        event('content_block_stop', { index: 0 }) +
        event('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 1 } }) +
        event('message_stop', {}));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}`, results, log, close: () => new Promise((r) => server.close(r)),
  })));
}

// The project's Claude settings broken as a user or another program might leave them: the table
// of the test below runs Claude Code on each.
function namingOtherServers(text) {
  const settings = JSON.parse(text);
  return JSON.stringify({ ...settings, enabledMcpjsonServers: ['other'],
    permissions: { ...settings.permissions, allow: ['mcp__other__other_command'] } }, null, 2) + '\n';
}

// Creates the project with the real program: its window's bridge, called as the wizard page calls
// it, with the provider choice given. Returns the project folder as Linux sees it and the
// program's answer.
async function createProjectWithTheProgram(profile, location, name, { aiProvider = 'codex', env = {} } = {}) {
  const unlock = await lockFixedPorts();  // the program prefers the build's fixed window port
  let child = null;
  let result;
  try {
    // Wine gives a program the profile folders of its registry; harness.startThroughCmd hands ours on.
    const started = await startThroughCmd(profile, exe, [], { env: { QUILLMERE_BROWSER: 'none', ...env }, tag: 'real-agents' });
    child = started.child;
    const address = await firstLine(started.stdout, 60000);
    const bridge = await openBridge(address, `agents${process.pid}`);
    result = await bridge.call('CreateProject', [{
      name, location: winPath(location), series: 'R90x', developmentEnvironment: 'vscode_gcc', aiProvider,
    }]);
    assert.equal(result.ok, true, result.message);
    assert.equal(result.project.path, winPath(path.join(location, name)));
    await bridge.call('Quit', []);
    bridge.close();
    assert.equal(await exited(child, 30000), 0);
  } finally {
    if (child) child.kill();
    await unlock();
  }
  return { project: path.join(location, name), message: result.message };
}

// A profile of the program's own with the fake chip tool installed.
function programProfile(name) {
  const profile = {};
  for (const folder of ['local', 'roaming', 'home']) {
    profile[folder] = path.join(work, name, folder);
    fs.mkdirSync(profile[folder], { recursive: true });
  }
  const tool = path.join(profile.local, 'Quillmere', 'Tarvox', 'R90x');
  fs.mkdirSync(tool, { recursive: true });
  fs.copyFileSync(path.join(buildDir, 'fake_drom.exe'), path.join(tool, 'Drom.exe'));
  return profile;
}

test('the agents connect to the MCP endpoint of a project the program created', { skip: !exe, timeout: 240000 }, async () => {
  const profile = programProfile('created-profile');
  const location = path.join(work, 'created-projects');
  const { project } = await createProjectWithTheProgram(profile, location, 'Blinky');

  const mcpFile = JSON.parse(fs.readFileSync(path.join(project, '.mcp.json'), 'utf8'));
  const server = mcpFile.mcpServers.tarvox;
  const token = server.headers.Authorization.replace(/^Bearer /, '');
  assert.match(token, /^[0-9a-f]{64}$/);
  const port = Number(new URL(server.url).port);
  const toml = fs.readFileSync(path.join(project, '.codex', 'config.toml'), 'utf8');
  const tomlURL = /^url = "([^"]+)"$/m.exec(toml)[1];
  assert.equal(tomlURL, server.url);

  // Claude Code: the project's .mcp.json server, approved by its local settings, with the token.
  // The model asks for the chip tool once; in -p mode nobody can allow it, so the call reaches the
  // endpoint only through the settings file's own permission. The same run on a broken settings
  // file must show the breakage: no tool call, or Claude Code's word that the file did not load.
  const settingsFile = path.join(project, '.claude', 'settings.local.json');
  const written = fs.readFileSync(settingsFile, 'utf8');
  const cases = [
    { name: 'as the program wrote it', text: written, works: true },
    { name: 'missing', text: null, works: false },
    { name: 'naming other servers', text: namingOtherServers(written), works: false },
    { name: 'invalid JSON', text: written.replace(/\}\s*$/, ''), works: false },
  ];
  const mcp = await startFakeMCP(port, token);
  const model = await startFakeModel();
  try {
    for (const [index, c] of cases.entries()) {
      if (c.text === null) fs.rmSync(settingsFile);
      else fs.writeFileSync(settingsFile, c.text);
      mcp.log.length = 0;
      model.results.length = 0;
      const home = path.join(work, `created-claude-home-${index}`);
      fs.mkdirSync(path.join(home, 'tmp'), { recursive: true });
      fs.writeFileSync(path.join(home, '.claude.json'), JSON.stringify({
        hasCompletedOnboarding: true, projects: { [project]: { hasTrustDialogAccepted: true } },
      }));
      const r = await run('claude', ['-p', 'show the chip configuration'], {
        env: agentEnv(home, {
          ANTHROPIC_BASE_URL: model.url, ANTHROPIC_AUTH_TOKEN: 'model-token', CLAUDE_CODE_MAX_RETRIES: '0',
          CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
        }),
        cwd: project,
      });
      const seen = `${c.name}: exit ${r.code}\n${r.out}\n${r.err}\nMCP: ${JSON.stringify(mcp.log.map((x) => x.rpc))}`;
      assert.equal(r.code, 0, seen);
      const toolCalls = mcp.log.filter((x) => x.rpc === 'tools/call');
      const works = toolCalls.length > 0 && !/did not load/.test(r.out + r.err);
      assert.equal(works, c.works, seen);
      if (!c.works) continue;
      assert.deepEqual(toolCalls.map((x) => x.params.name), ['tarvox_command'], seen);
      assert.match(r.out, /hi from the fake model/);
      // The endpoint's answer went back to the model as the tool's result.
      assert.ok(JSON.stringify(model.results).includes(TOOL_ANSWER), JSON.stringify(model.results));
      for (const x of mcp.log) assert.equal(x.auth, `Bearer ${token}`, JSON.stringify(x));
    }
  } finally {
    fs.writeFileSync(settingsFile, written);
    await mcp.close();
    await model.close();
  }

  // Codex: the project's own configuration, read for a trusted project.
  const codexHome = path.join(work, 'created-codex-home');
  fs.mkdirSync(path.join(codexHome, 'tmp'), { recursive: true });
  fs.mkdirSync(path.join(codexHome, '.codex'), { recursive: true });
  fs.writeFileSync(path.join(codexHome, '.codex', 'config.toml'),
    `[projects."${project}"]\ntrust_level = "trusted"\n\n[analytics]\nenabled = false\n\n[features]\nplugins = false\n`);
  const listed = await run('codex', ['mcp', 'list'], {
    env: agentEnv(codexHome, { CODEX_HOME: path.join(codexHome, '.codex') }),
    cwd: project,
  });
  assert.equal(listed.code, 0, listed.out + listed.err);
  assert.doesNotMatch(listed.err, /error loading|invalid|failed to parse/i, listed.err);
  assert.match(listed.out, /tarvox/);
  assert.ok(listed.out.includes(server.url), listed.out);
});

// A project created for the platform ("merovant-openai"), with the user's own Codex set up in one
// of two ways: signed in to OpenAI, or with a provider of the user's own named "custom" (a common
// name) that carries headers and query parameters of another service, its Codex folder named by
// CODEX_HOME. This Codex takes no provider from a project's file: in the project and outside it,
// Codex keeps going to the user's own service with the user's credentials, and the program's answer
// and the file say so. Following the steps the file gives (a profile of the user's made of its
// provider lines, a key of the platform's in CALVERION_API_KEY), Codex goes to the platform with
// that key alone: no request to the platform carries anything of the user's own provider, and the
// user's Codex files stay as they were.
test('codex exec sends each service only its own credentials in a project created for the platform', { skip: !exe, timeout: 300000 }, async () => {
  const official = await startFakeModel();
  try {
    const profile = programProfile('platform-profile');
    const location = path.join(work, 'platform-projects');
    const project = path.join(location, 'Blinky');
    fs.mkdirSync(path.join(profile.home, 'tmp'), { recursive: true });
    const quiet = `[projects."${project}"]\ntrust_level = "trusted"\n\n[analytics]\nenabled = false\n\n[features]\nplugins = false\n`;
    const setups = [
      {
        name: 'signed in to OpenAI',
        codexHome: path.join(profile.home, '.codex'),
        config: `openai_base_url = "${official.url}/v1"\n\n${quiet}`,
        signIn: JSON.stringify({ OPENAI_API_KEY: USER.openAIKey, auth_mode: 'apikey' }),
        official: [`Authorization=Bearer ${USER.openAIKey} x-api-key=-`],
      },
      {
        name: 'a provider of the user\'s own named custom',
        codexHome: path.join(profile.home, 'codex-home'),
        config: 'model_provider = "custom"\n\n[model_providers.custom]\nname = "my gateway"\n' +
          `base_url = "${official.url}/v1"\nwire_api = "responses"\nenv_key = "USER_GATEWAY_KEY"\n` +
          `http_headers = { "api-key" = "${USER.codexProviderHeader}" }\n` +
          'env_http_headers = { "x-gateway-key" = "USER_GATEWAY_ENV_HEADER" }\n' +
          `query_params = { "api-version" = "${USER.codexProviderQuery}" }\n\n${quiet}`,
        env: { USER_GATEWAY_KEY: USER.gatewayToken, USER_GATEWAY_ENV_HEADER: USER.codexProviderEnvHeader },
        official: [`Authorization=Bearer ${USER.gatewayToken} x-api-key=- api-key=${USER.codexProviderHeader} ` +
          `x-gateway-key=${USER.codexProviderEnvHeader} ?api-version=${USER.codexProviderQuery}`],
      },
    ];
    for (const setup of setups) {
      fs.mkdirSync(setup.codexHome, { recursive: true });
      fs.writeFileSync(path.join(setup.codexHome, 'config.toml'), setup.config);
      if (setup.signIn) fs.writeFileSync(path.join(setup.codexHome, 'auth.json'), setup.signIn);
    }
    // The user's own files, as they are (Codex adds folders of its own while it runs).
    const userFiles = (setup) => Object.fromEntries(['auth.json', 'config.toml']
      .filter((name) => fs.existsSync(path.join(setup.codexHome, name)))
      .map((name) => [name, fs.readFileSync(path.join(setup.codexHome, name), 'utf8')]));
    const filesBefore = setups.map(userFiles);

    const created = await createProjectWithTheProgram(profile, location, 'Blinky', {
      aiProvider: 'merovant-openai', env: { QUILLMERE_MEROVANT_TEST_BASE_URL: platformURL },
    });
    assert.equal(created.project, project);
    assert.match(created.message, /Codex 不读取工程内的模型服务设置/);
    assert.match(created.message, /不经过 Calverion AI/);
    assert.deepEqual(setups.map(userFiles), filesBefore);
    // The program wrote nothing into the Codex folders.
    for (const [i, setup] of setups.entries()) assert.deepEqual(fs.readdirSync(setup.codexHome).sort(), Object.keys(filesBefore[i]));
    const toml = fs.readFileSync(path.join(project, '.codex', 'config.toml'), 'utf8');
    assert.match(toml, /ignores model_provider and \[model_providers\]/);

    // What the file tells the user to do: its provider lines into a profile in their Codex folder
    // (CODEX_HOME's when that is set), under the name the file gives, and a key of their platform
    // account in the variable it names.
    const lines = toml.split('\n');
    const table = lines.findIndex((l) => l.startsWith('[model_providers.'));
    assert.ok(table > 0, toml);
    const profileText = [lines.find((l) => l.startsWith('model_provider = ')), '', ...lines.slice(table)].join('\n');
    const profileName = /codex --profile (\S+)/.exec(toml)[1];
    assert.match(toml, /CODEX_HOME/);
    const keyRes = await fetch(platformURL + '/api/v1/keys', {
      method: 'POST', headers: { Authorization: 'Bearer agent-codex-token', 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'my codex key', group_id: 7 }),
    });
    const platformKey = (await keyRes.json()).data.key;
    assert.match(platformKey, /^sk-qm-/);

    const rows = [
      { name: 'in the project', cwd: project, args: [], goesTo: 'official' },
      { name: 'outside the project', cwd: profile.home, args: [], goesTo: 'official' },
      { name: 'in the project, with the profile the file describes', cwd: project, args: ['--profile', profileName], profile: true, goesTo: 'platform' },
    ];
    for (const setup of setups) {
      for (const row of rows) {
        const profilePath = path.join(setup.codexHome, `${profileName}.config.toml`);
        if (row.profile) fs.writeFileSync(profilePath, profileText);
        else fs.rmSync(profilePath, { force: true });
        official.log.length = 0;
        const seen = (await requests()).length;
        const r = await run('codex', ['exec', ...row.args, 'say hi', '--skip-git-repo-check'], {
          env: agentEnv(profile.home, { CODEX_HOME: setup.codexHome, OPENAI_API_KEY: USER.openAIVariable,
            CALVERION_API_KEY: platformKey, ...setup.env }),
          cwd: row.cwd,
        });
        const platform = await platformAgentRequests(seen);
        const seenRow = `${setup.name}, ${row.name}: exit ${r.code}\n${r.out}\n${r.err}\n` +
          JSON.stringify({ official: credentialsOf(official.log), platform: credentialsOf(platform) });
        assert.equal(r.code, 0, seenRow);
        if (row.cwd === project) assert.doesNotMatch(r.err, /error loading|failed to parse/i, seenRow);
        // What the file and the program's answer say of this Codex.
        if (row.cwd === project) assert.match(r.err, /Ignored unsupported project-local config keys.*model_provider, model_providers/, seenRow);
        for (const secret of userSecrets) assert.ok(!JSON.stringify(platform).includes(secret), seenRow);
        assert.ok(!JSON.stringify(official.log).includes(platformKey), seenRow);
        if (row.goesTo === 'official') {
          assert.match(r.out, /hi from the fake model/, seenRow);
          assert.deepEqual(platform, [], seenRow);
          assert.deepEqual(credentialsOf(official.log), setup.official, seenRow);
        } else {
          assert.match(r.out, /hi from the fake platform/, seenRow);
          assert.deepEqual(official.log, [], seenRow);
          assert.deepEqual(credentialsOf(platform), [`Authorization=Bearer ${platformKey} x-api-key=-`], seenRow);
        }
      }
      fs.rmSync(path.join(setup.codexHome, `${profileName}.config.toml`));
    }
    assert.deepEqual(setups.map(userFiles), filesBefore);
  } finally {
    await official.close();
  }
});
