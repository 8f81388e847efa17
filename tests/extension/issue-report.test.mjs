// Issue reports from the editor: the environment facts and their limits, the ticket request
// against the node fake AI platform's issue centre, its failures, and the page opened.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { createRequire } from 'node:module';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';

const require = createRequire(import.meta.url);
const { startFakeAIPlatform } = require('../fakes/node/ai-platform.cjs');
const { loadExtension } = harness;
const { makeProfile, defaultManifest, writeProject, TOKEN: MCP_TOKEN } = projects;

const SIGN_IN = 'sign-in-0123456789abcdef';

function writeAccountFiles(profile, { token = SIGN_IN, account = { loggedIn: true, email: 'user@example.com' } } = {}) {
  const config = path.join(profile.local, 'Quillmere', 'config');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'ai-account.json'), JSON.stringify(account));
  if (token === null) fs.rmSync(path.join(config, 'agent-access.token'), { force: true });
  else fs.writeFileSync(path.join(config, 'agent-access.token'), token);
}

async function setUp(t, options = {}) {
  const profile = makeProfile();
  const platform = await startFakeAIPlatform({ tokens: [SIGN_IN] });
  const loaded = loadExtension('issue-report', {
    extensions: { 'anthropic.claude-code': { packageJSON: { version: '2.1.0' } } },
    ...options,
  });
  const report = loaded.module;
  report.hooks.baseURL = () => platform.url;
  writeAccountFiles(profile);
  const log = [];
  t.after(async () => {
    await platform.close();
    profile.restore();
  });
  const open = (fields = {}) =>
    report.openIssueReport({ manifest: defaultManifest(), quillmereVersion: '1.0.0', dromPath: '', extensionVersion: '0.3.0', log: (m) => log.push(m), ...fields });
  return { ...loaded, report, platform, profile, log, open };
}

test('the environment facts: safe keys, trimmed and cut values, at most 64', () => {
  const { module: report } = loadExtension('issue-report');
  const keys = [
    ['os', true], ['drom_mcu_name_packg', true], ['a-b_C9', true], [' padded ', true], ['k'.repeat(64), true],
    ['k'.repeat(65), false], ['', false], ['  ', false], ['with space', false], ['dot.ted', false], ['ключ', false],
    ['ticket', false], ['Token', false], ['USER_TOKEN', false], ['access_token', false], ['password', false], ['Secret', false],
    ['tokens', true], ['my_token', true],
  ];
  for (const [key, safe] of keys) assert.equal(report.safeEnvironmentKey(key), safe, JSON.stringify(key));

  const long = 'x'.repeat(600);
  const emoji = '😀'.repeat(300);
  assert.deepEqual(
    report.sanitizeEnvironment([
      ['b', '  two  '],
      ['a', 1],
      ['empty', '   '],
      ['none', undefined],
      ['null', null],
      ['token', 'never'],
      [' spaced ', 'kept'],
      ['long', long],
      ['emoji', emoji],
      ['123', 'numeric key keeps its place'],
    ]),
    [['b', 'two'], ['a', '1'], ['spaced', 'kept'], ['long', 'x'.repeat(512)], ['emoji', emoji.slice(0, 512)], ['123', 'numeric key keeps its place']],
  );
  const many = Array.from({ length: 65 }, (_, i) => [`k${i}`, `v${i}`]);
  const taken = report.sanitizeEnvironment(many);
  assert.equal(taken.length, 64);
  assert.deepEqual(taken.at(-1), ['k63', 'v63']);
  // Unsafe and empty ones do not count towards the 64.
  assert.equal(report.sanitizeEnvironment([['token', 'x'], ['e', ''], ...many]).length, 64);
  assert.deepEqual(report.sanitizeEnvironment({ os: 'Windows 10', secret: 's' }), [['os', 'Windows 10']]);
});

test('the maker\'s own accounts', () => {
  const { module: report } = loadExtension('issue-report');
  const cases = [
    [{ email: 'dev@calverion.com' }, true],
    [{ email: ' Dev@QA.Calverion.COM ' }, true],
    [{ username: 'calverion.com' }, true],
    [{ username: 'x', email: 'y@calverion.com' }, true],
    [{ email: 'dev@calverion.com.evil.org' }, false],
    [{ email: 'dev@notcalverion.com' }, false],
    [{ email: 'calverion.com@example.com' }, false],
    [{}, false],
  ];
  for (const [account, internal] of cases) assert.equal(report.isInternalAccount(account), internal, JSON.stringify(account));
});

test('the report address: /bugsvr becomes /issuecenter, the rest stays as written', () => {
  const { module: report } = loadExtension('issue-report');
  const cases = [
    ['https://h.example/bugsvr', 'https://h.example/issuecenter'],
    ['https://h.example/bugsvr/report/7?sig=a%2Bb+c&x=%23#frag', 'https://h.example/issuecenter/report/7?sig=a%2Bb+c&x=%23#frag'],
    ['https://h.example:8443/bugsvr?q=1', 'https://h.example:8443/issuecenter?q=1'],
    ['https://h.example/bugsvr2/x', 'https://h.example/bugsvr2/x'],
    ['https://h.example/a/bugsvr/x', 'https://h.example/a/bugsvr/x'],
    ['https://h.example/BUGSVR/x', 'https://h.example/BUGSVR/x'],
    ['https://h.example/?next=/bugsvr/x', 'https://h.example/?next=/bugsvr/x'],
  ];
  for (const [address, expected] of cases) assert.equal(report.normalizeIssueReportURL(address), expected, address);
});

test('a report: the ticket request, the facts in order and the page opened', async (t) => {
  const { open, platform, control, log, profile } = await setUp(t);
  const manifest = { ...defaultManifest(), quillmere: { version: '1.4.0', tarvoxVersion: '1.0.11' } };
  await open({ manifest });
  const [request] = platform.requestsOf('/issuecenter/api/v1/report-tickets');
  assert.equal(request.method, 'POST');
  assert.equal(request.headers.authorization, `Bearer ${SIGN_IN}`);
  assert.equal(request.headers.accept, 'application/json');
  assert.equal(request.headers['content-type'], 'application/json');
  const body = JSON.parse(request.body);
  assert.deepEqual(Object.keys(body), ['environment']);
  assert.deepEqual(body.environment, {
    quillmere_ver: '1.4.0',
    tarvox_ver: '1.0.11',
    tarvox_chip: 'VeskR901',
    os: `Linux ${os.release()}`,
    arch: os.arch(),
    locale: 'zh-cn',
    timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    quillmere_ext_ver: '0.3.0',
    vscode_ver: '1.85.0',
    claude_code_ver: '2.1.0',
  });
  assert.deepEqual(
    Object.keys(body.environment),
    ['quillmere_ver', 'tarvox_ver', 'tarvox_chip', 'os', 'arch', 'locale', 'timezone', 'quillmere_ext_ver', 'vscode_ver', 'claude_code_ver'],
    'sent in the table order',
  );
  assert.equal(request.body, JSON.stringify(body), 'compact JSON');
  // The page opened exactly as the answer named it, with the issue centre's path.
  assert.deepEqual(control.calls('env.openExternal').map((c) => c.args[0]), [`${platform.url}/issuecenter/report/1`]);
  assert.deepEqual(log, ['Issue report page opened.']);

  // Without a tarvox version in the manifest none is sent; the product version passed in stands in;
  // an application build is sent when given; the maker's own account says so.
  writeAccountFiles(profile, { account: { loggedIn: true, username: 'qa@Calverion.com' } });
  await open({ manifest: { vesk: { chip: ' ' } }, appBuild: ' 2026.1 ' });
  const second = JSON.parse(platform.requests.at(-1).body).environment;
  assert.equal(second.quillmere_ver, '1.0.0');
  assert.ok(!('tarvox_ver' in second) && !('tarvox_chip' in second));
  assert.equal(second.app_build, '2026.1');
  assert.equal(second.reporter_kind, 'internal_tester');
  assert.deepEqual(Object.keys(second).slice(0, 4), ['quillmere_ver', 'app_build', 'os', 'arch']);
});

test('the chip tool project\'s facts', async (t) => {
  const { open, platform } = await setUp(t);
  const dromProject = require(path.join(harness.EXTENSION_DIR, 'drom-project.js'));
  const saved = dromProject.buildLastLoadProjectEnvironment;
  t.after(() => (dromProject.buildLastLoadProjectEnvironment = saved));
  const asked = [];
  dromProject.buildLastLoadProjectEnvironment = (file) => {
    asked.push(file);
    return { drom_stack_size: '0x400', drom_mcu_name_packg: 'VeskR901_LQFP64', other: 'x', drom_project_ide: '', drom_heap_size: '0x200' };
  };
  await open({ dromPath: '/p/Demo.drom' });
  assert.deepEqual(asked, ['/p/Demo.drom']);
  const env = JSON.parse(platform.requests.at(-1).body).environment;
  assert.deepEqual(Object.entries(env).slice(-3), [['drom_mcu_name_packg', 'VeskR901_LQFP64'], ['drom_heap_size', '0x200'], ['drom_stack_size', '0x400']]);
  assert.ok(!('other' in env));
});

test('a blank token file: a warning and no request', async (t) => {
  const { open, platform, control, profile } = await setUp(t);
  for (const token of [' \n', null]) {
    writeAccountFiles(profile, { token });
    await open();
    assert.deepEqual(control.messages().at(-1), ['warning', '请先在 Quillmere 登录 Calverion AI 后再反馈问题。']);
  }
  assert.equal(platform.requests.length, 0);
  assert.equal(control.calls('env.openExternal').length, 0);
});

test('failed ticket requests', async (t) => {
  const { open, platform, report, control } = await setUp(t);
  const PATH = '/issuecenter/api/v1/report-tickets';
  const cases = [
    [{ status: 401, json: { message: 'token expired', request_id: 'req-77' } }, '登录已失效，请回到 Quillmere 重新登录。（请求 ID：req-77）'],
    [{ status: 401, body: '' }, '登录已失效，请回到 Quillmere 重新登录。'],
    [{ status: 500, body: '' }, '申请问题反馈票据失败：HTTP 500'],
    [{ status: 503, body: '<html>busy</html>' }, '申请问题反馈票据失败：HTTP 503'],
    [{ status: 429, json: { request_id: ' r-1 ' } }, '申请问题反馈票据失败：HTTP 429（请求 ID：r-1）'],
    [{ status: 200, json: { code: 'OK', data: { report_url: '  ' } } }, '问题反馈服务未返回上报地址。'],
    [{ status: 200, body: 'not json' }, '问题反馈服务未返回上报地址。'],
    [{ status: 200, json: { data: { report_url: 'not an address' } } }, /Invalid URL/],
    [{ status: 200, json: { data: { report_url: 'file:///C:/Windows/system32/calc.exe' } } }, '问题反馈服务返回无效地址'],
    [{ status: 200, json: { data: { report_url: 'command:workbench.action.quit' } } }, '问题反馈服务返回无效地址'],
  ];
  for (const [answer, expected] of cases) {
    platform.put(PATH, answer);
    await assert.rejects(open(), typeof expected === 'string' ? { message: expected } : { message: expected }, JSON.stringify(answer));
  }
  // A trimmed address is opened; the ticket's code is not looked at.
  platform.put(PATH, { status: 200, json: { code: 'ERROR', data: { report_url: ` ${platform.url}/bugsvr/r?s=%2B ` } } });
  await open();
  assert.equal(control.calls('env.openExternal').at(-1).args[0], `${platform.url}/issuecenter/r?s=%2B`);

  // The whole request has its limit.
  report.hooks.timeoutMs = 300;
  platform.put(PATH, { status: 201, json: {}, delayMs: 5000 });
  await assert.rejects(open(), { message: '申请问题反馈票据超时，请稍后重试。' });
  assert.equal(control.calls('env.openExternal').length, 1, 'only the one good answer opened a page');
});

/**
 * The activated extension in a window on the project, its usage item and reports aimed at the
 * fake platform, with a fake MCP endpoint; refreshed once.
 */
async function projectWindow(t, root, platform, home) {
  const loaded = loadExtension('extension', { workspaceFolders: [root] });
  const usage = createRequire(import.meta.url)(path.join(harness.EXTENSION_DIR, 'agent-usage.js'));
  usage.hooks.baseURL = () => platform.url;
  usage.hooks.homeDir = () => home;
  loaded.module.hooks.delay = async () => {};
  loaded.module.hooks.createMcpServer = (o) => ({ ...o, start: async () => `http://127.0.0.1:${o.port}/mcp`, stop: async () => {}, openTarvoxAndSync: async () => true });
  const console_ = console.log;
  console.log = () => {};
  t.after(() => {
    console.log = console_;
    loaded.context.disposeAll();
  });
  loaded.module.activate(loaded.context);
  await loaded.module.refreshTarvoxIntegration();
  return loaded;
}

test('the log channel and the log file never hold the sign-in token', async (t) => {
  const profile = makeProfile({ desktop: true });
  const platform = await startFakeAIPlatform({ tokens: [] });
  t.after(async () => {
    await platform.close();
    profile.restore();
  });
  const home = profile.dir('home');
  fs.mkdirSync(path.join(home, '.claude'), { recursive: true });
  fs.writeFileSync(
    path.join(home, '.claude', 'settings.json'),
    JSON.stringify({ env: { ANTHROPIC_BASE_URL: platform.url, ANTHROPIC_AUTH_TOKEN: 'claude-secret', ANTHROPIC_MODEL: 'm' } }),
  );
  writeAccountFiles(profile, { account: { loggedIn: true } });
  // The platform refuses the token and names it in every answer.
  const refuse = () => ({ status: 401, json: { message: `bad token ${SIGN_IN}`, request_id: `id-${SIGN_IN}` } });
  for (const p of ['/api/v1/user/profile', '/issuecenter/api/v1/report-tickets']) platform.put(p, refuse);

  const loaded = await projectWindow(t, writeProject(profile.dir('Demo')), platform, home);
  const usageItem = loaded.control.statusBarItems.find((i) => i.command === 'quillmere.refreshAgentUsage');
  assert.ok(usageItem.visible, 'the usage item shows in the project window');
  await loaded.control.runCommand('quillmere.refreshAgentUsage');
  await loaded.control.runCommand('quillmere.reportIssue');
  assert.equal(platform.requestsOf('/api/v1/user/profile').length, 1);
  assert.equal(platform.requestsOf('/issuecenter/api/v1/report-tickets').length, 1);

  const channel = loaded.control.outputChannels[0].lines.join('\n');
  const file = profile.readLog();
  const shown = JSON.stringify(loaded.control.messages()) + usageItem.tooltip.value;
  assert.match(channel, /Issue report failed: 登录已失效，请回到 Quillmere 重新登录。（请求 ID：id-\*\*\*）/);
  for (const [name, text] of [['channel', channel], ['log file', file], ['messages and hover', shown]]) {
    for (const secret of [SIGN_IN, 'claude-secret', MCP_TOKEN]) assert.ok(!text.includes(secret), `${name} holds a secret`);
  }
});

test('a manifest nested too deep for the report: the report goes without its facts and the log says why', async (t) => {
  const profile = makeProfile({ desktop: true });
  const platform = await startFakeAIPlatform({ tokens: [SIGN_IN] });
  t.after(async () => {
    await platform.close();
    profile.restore();
  });
  writeAccountFiles(profile);
  // A valid project whose chip name is an array nested far deeper than any manifest: written as
  // text, such a value exhausts the stack.
  const deep = `${'['.repeat(100000)}"R901"${']'.repeat(100000)}`;
  const manifest = JSON.stringify({ ...defaultManifest(), quillmere: { version: '1.4.0', tarvoxVersion: '1.0.11' } }).replace('"chip":"VeskR901"', `"chip":${deep}`);
  const root = writeProject(profile.dir('Demo'), { manifest });
  const loaded = await projectWindow(t, root, platform, profile.dir('home'));
  await loaded.control.runCommand('quillmere.reportIssue');

  assert.deepEqual(loaded.control.messages().filter(([kind]) => kind === 'error'), [], 'no failure shown');
  const [request] = platform.requestsOf('/issuecenter/api/v1/report-tickets');
  assert.ok(request, 'the ticket was asked for');
  const environment = JSON.parse(request.body).environment;
  assert.ok(!('tarvox_chip' in environment) && !('tarvox_ver' in environment), 'nothing of the manifest is sent');
  assert.equal(environment.quillmere_ext_ver, JSON.parse(fs.readFileSync(path.join(harness.EXTENSION_DIR, 'package.json'), 'utf8')).version);
  assert.equal(loaded.control.calls('env.openExternal').length, 1, 'the report page opened');
  const channel = loaded.control.outputChannels[0].lines.join('\n');
  assert.ok(
    channel.includes(`Issue report: the project manifest's facts are left out, since ${path.join(root, 'Demo.zkproj')} could not be read (nested deeper than 512 levels).`),
    channel,
  );
  assert.doesNotMatch(channel, /Maximum call stack/);
});
