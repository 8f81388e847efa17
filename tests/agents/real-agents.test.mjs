// The real agent programs read the files our code writes. Under Wine, qm_agent_files writes them
// with the program's own code (Claude Code switched to the fake AI platform; a project's Codex
// configuration); then Claude Code and Codex from npm run on Linux against those files.
// Runs when QUILLMERE_EXE names the built program (make test).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const exe = process.env.QUILLMERE_EXE;
const buildDir = exe ? path.dirname(exe) : '';
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const bin = path.join(root, 'node_modules', '.bin');
let platform;  // the fake AI platform under Wine
let platformURL = '';
let work = '';

// A Linux path as Wine's Z: drive shows it.
const winPath = (p) => 'Z:' + p.replace(/\//g, '\\');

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
