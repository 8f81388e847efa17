// The AI usage item: its formats, when it shows, the stored figures from the desktop program's
// files, and the live refresh against the node fake AI platform.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { createRequire } from 'node:module';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';

const require = createRequire(import.meta.url);
const { startFakeAIPlatform } = require('../fakes/node/ai-platform.cjs');
const { loadExtension } = harness;
const { makeProfile } = projects;

const SIGN_IN = 'sign-in-0123456789abcdef';
const CLAUDE_TOKEN = 'claude-key-fedcba9876543210';

/** Waits for a condition that a file event brings about. */
async function until(condition, what) {
  for (let waited = 0; waited < 60000; waited += 20) {
    if (condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.fail(`gave up waiting for ${what}`);
}

/**
 * The files the desktop program and Claude Code leave: settings switched to the platform, a
 * signed-in account and the token file. Each may be changed or left out.
 */
function writeFiles(profile, base, { settings, account, token = SIGN_IN } = {}) {
  const home = profile.dir('home');
  const config = path.join(profile.local, 'Quillmere', 'config');
  fs.mkdirSync(path.join(home, '.claude'), { recursive: true });
  fs.mkdirSync(config, { recursive: true });
  const env = { ANTHROPIC_BASE_URL: base, ANTHROPIC_AUTH_TOKEN: CLAUDE_TOKEN, ANTHROPIC_MODEL: 'claude-sonnet-4', ...(settings || {}) };
  fs.writeFileSync(path.join(home, '.claude', 'settings.json'), JSON.stringify({ env }));
  const state = { loggedIn: true, status: 'ready', balance: 12.5, apiKeyGroupName: '标准组', apiKeyBillingLabel: '标准组', lastUpdatedAt: '', ...(account || {}) };
  fs.writeFileSync(path.join(config, 'ai-account.json'), JSON.stringify(state, null, 2));
  const tokenFile = path.join(config, 'agent-access.token');
  if (token === null) fs.rmSync(tokenFile, { force: true });
  else fs.writeFileSync(tokenFile, `${token}\n`);
  return { home, config };
}

/** The usage module against the fake platform, with its files in a fresh profile. */
async function setUp(t, { project = true, files = {} } = {}) {
  const profile = makeProfile();
  const platform = await startFakeAIPlatform({ tokens: [SIGN_IN] });
  const loaded = loadExtension('agent-usage');
  const usage = loaded.module;
  const { home, config } = writeFiles(profile, platform.url, files);
  usage.hooks.baseURL = () => platform.url;
  usage.hooks.homeDir = () => home;
  const log = [];
  const status = new usage.AgentUsageStatus(loaded.context, (message) => log.push(message));
  t.after(async () => {
    loaded.context.disposeAll();
    await platform.close();
    profile.restore();
  });
  status.activate();
  status.setProjectActive(project);
  const item = loaded.control.statusBarItems[0];
  const hover = () => (item.visible ? item.tooltip.value.split('\n\n') : null);
  return { ...loaded, usage, status, item, hover, platform, profile, home, config, log, rewrite: (change) => writeFiles(profile, platform.url, change) };
}

test('the formats', () => {
  const { module: usage } = loadExtension('agent-usage');
  const money = [[0.5, '$0.5000'], [3, '$3.00'], [1, '$1.00'], [0.99999, '$1.0000'], [-2, '$-2.00'], [0, '$0.0000'], [1234.567, '$1234.57']];
  for (const [x, text] of money) assert.equal(usage.money(x), text, String(x));
  const tokens = [[1234567, '1.23M Token'], [1500, '1.5K Token'], [999, '999 Token'], [1000000, '1M Token'], [2000, '2K Token'], [0.5, '0.5 Token'], [-1500, '-1.5K Token'], [0, '0 Token']];
  for (const [x, text] of tokens) assert.equal(usage.tokenCount(x), text, String(x));
  assert.equal(usage.bar(50), '████████░░░░░░░░');
  assert.equal(usage.bar(0), '░'.repeat(16));
  assert.equal(usage.bar(100), '█'.repeat(16));
  assert.equal(usage.bar(4), '█' + '░'.repeat(15), '4 % of 16 cells rounds to one');
  assert.equal(usage.bar(3), '░'.repeat(16), '3 % of 16 cells rounds to none');
  assert.deepEqual([[5, 10], [15, 10], [-1, 10], [1, 3]].map(([u, l]) => usage.percentage(u, l)), [50, 100, 0, 33]);
});

test('the hover text of stored and live figures', () => {
  const { module: usage } = loadExtension('agent-usage');
  const stored = {
    balance: 0.5,
    subscriptionGroupName: '周订阅 <b>',
    apiKeyBillingLabel: '订阅组',
    subscriptionLimit: 20,
    subscriptionUsed: 10,
    subscriptionRemaining: 10,
    apiKeyQuota: 0,
    apiKeyQuotaUsed: 1.5,
    lastUpdatedAt: 'yesterday',
    claudeModel: 'stored-model',
  };
  assert.deepEqual(usage.hoverLines(stored, { model: '', live: false, failure: '503 <Service Unavailable>' }), [
    '### Calverion AI',
    '模型：stored-model',
    '分组：周订阅 b · 订阅组',
    '订阅本周剩余：$10.00 / $20.00',
    '订阅用量：████████░░░░░░░░ 50% 已用',
    '余额：$0.5000',
    'API Key 额度：$1.50 / $0.0000',
    '显示缓存：yesterday',
    '实时刷新失败：503 Service Unavailable',
    '点击立即刷新。',
  ]);
  // A limit of 0 hides both subscription lines; token lines only with counts; the live time.
  const live = { balance: 3, subscriptionLimit: 0, todayInputTokens: 1, todayTokens: 1500, totalTokens: 1234567, apiKeyQuota: 10, apiKeyQuotaUsed: 5 };
  const now = new Date(2026, 0, 2, 9, 5, 7);
  assert.deepEqual(usage.hoverLines(live, { model: 'claude-sonnet-4', live: true, now }), [
    '### Calverion AI',
    '模型：claude-sonnet-4',
    '余额：$3.00',
    '今日 Token：1.5K Token',
    '累计 Token：1.23M Token',
    'API Key 额度：$5.00 / $10.00',
    'API Key 用量：████████░░░░░░░░ 50% 已用',
    '更新时间：09:05:07',
    '点击立即刷新。',
  ]);
  assert.deepEqual(usage.hoverLines({}, { model: '', live: false }).slice(1, 4), ['模型：未设置', '余额：$0.0000', '显示缓存：最近一次 Quillmere 刷新']);
  const at = '2026-03-04T05:06:07+08:00';
  assert.equal(usage.hoverLines({ lastUpdatedAt: at }, { model: '', live: false }).at(-2), `显示缓存：${new Date(at).toLocaleString('zh-CN', { hour12: false })}`);
});

test('switched to the platform: the address, token and model of Claude Code', async (t) => {
  const { usage, platform, rewrite } = await setUp(t);
  const cases = [
    [{}, true],
    [{ ANTHROPIC_BASE_URL: `${platform.url.toUpperCase()}///` }, true],
    [{ ANTHROPIC_MODEL: '' }, false],
    [{ ANTHROPIC_MODEL: '   ' }, false],
    [{ ANTHROPIC_AUTH_TOKEN: ' ' }, false],
    [{ ANTHROPIC_BASE_URL: `${platform.url}/v1` }, false],
    [{ ANTHROPIC_BASE_URL: 'https://api.anthropic.com' }, false],
    [{ ANTHROPIC_BASE_URL: undefined }, false],
  ];
  for (const [settings, switched] of cases) {
    rewrite({ settings });
    assert.equal(usage.readClaudeMerovantConfig().switchedToMerovant, switched, JSON.stringify(settings));
  }
  assert.equal(usage.readClaudeMerovantConfig().token, SIGN_IN);
});

test('when the item shows, and what a click says when it does not', async (t) => {
  const { status, item, hover, rewrite, control, log, platform } = await setUp(t);
  assert.ok(item.visible);
  assert.equal(item.text, '$(account) Calverion AI');
  assert.equal(item.command, 'quillmere.refreshAgentUsage');
  assert.equal(item.alignment, 2);
  assert.equal(item.priority, 10000);
  assert.equal(item.tooltip.supportThemeIcons, true);
  assert.equal(item.tooltip.isTrusted, false);
  assert.deepEqual(hover(), ['### Calverion AI', '模型：claude-sonnet-4', '分组：标准组 · 标准组', '余额：$12.50', '显示缓存：最近一次 Quillmere 刷新', '点击立即刷新。']);

  const cases = [
    ['no project', () => status.setProjectActive(false), '当前工作区不是 Quillmere 工程。', null],
    ['not switched', () => rewrite({ settings: { ANTHROPIC_MODEL: '' } }), undefined, 'Calverion AI usage hidden: Claude Code is not using Calverion AI.'],
    ['signed out', () => rewrite({ account: { loggedIn: false } }), '请先在 Quillmere 登录 Calverion AI。', 'Calverion AI usage hidden: account is not logged in.'],
    ['no token file', () => rewrite({ token: null }), 'Calverion AI 授权已失效，请在 Quillmere 中重新登录。', 'Calverion AI usage hidden: agent-access.token is missing.'],
    ['a blank token', () => rewrite({ token: '  \n' }), 'Calverion AI 授权已失效，请在 Quillmere 中重新登录。', 'Calverion AI usage hidden: agent-access.token is missing.'],
    ['a broken account file', () => rewrite({ account: { loggedIn: 'yes' } }), '请先在 Quillmere 登录 Calverion AI。', 'Calverion AI usage hidden: account is not logged in.'],
  ];
  for (const [name, prepare, shown, logged] of cases) {
    status.setProjectActive(true);
    rewrite({});
    status.updateFromLocalState();
    assert.ok(item.visible, `${name}: shown before`);
    prepare();
    status.updateFromLocalState();
    assert.ok(!item.visible, `${name}: hidden from the stored files`);
    const messages = control.messages().length;
    log.length = 0;
    await status.refresh({ interactive: true });
    assert.ok(!item.visible, `${name}: hidden after a click`);
    assert.deepEqual(control.messages().slice(messages), shown ? [['information', shown]] : [], name);
    assert.deepEqual(log, logged ? [logged] : [], name);
    // Without the user asking, nothing is shown.
    await status.refresh({});
    assert.equal(control.messages().length, messages + (shown ? 1 : 0), name);
  }
  assert.equal(platform.requests.length, 0, 'nothing was asked of the platform');
});

/** A platform account with two groups, a subscription, the managed key and token counts. */
function fillAccount(platform) {
  Object.assign(platform.account, {
    profile: { id: 42, username: 'demo', balance: 18.5 },
    dashboard: { today_tokens: 0, today_input_tokens: 1000, today_output_tokens: 500, nested: { stats: [{ total_tokens: 4200000 }] }, api_key: { quota: 99 } },
    subscriptions: { items: [{ status: 'ACTIVE', group_id: 8, weekly_usage_usd: 5, group: { id: 8, name: '周订阅', weekly_limit_usd: 20 } }] },
    groups: { items: [
      { id: 7, name: '标准组', platform: 'anthropic', billing_type: 'standard' },
      { id: 8, display_name: '周订阅', provider: 'Claude', billing_type: 'subscription' },
      { id: 9, name: 'GPT', platform: 'openai' },
    ] },
    keys: [{ id: 1, name: 'quillmere_managed_key', group_id: 8, quota: 20, quota_used: 5, key: 'sk-secret' }],
  });
}

test('a live refresh: the figures from the platform, never stored', async (t) => {
  const { status, item, hover, platform, config } = await setUp(t);
  fillAccount(platform);
  const before = fs.readFileSync(path.join(config, 'ai-account.json'), 'utf8');
  await status.refresh({ interactive: true });
  assert.equal(item.text, '$(account) Calverion AI');
  const lines = hover();
  assert.deepEqual(lines.slice(0, -2), [
    '### Calverion AI',
    '模型：claude-sonnet-4',
    '分组：周订阅 · 订阅组',
    '订阅本周剩余：$15.00 / $20.00',
    '订阅用量：████░░░░░░░░░░░░ 25% 已用',
    '余额：$18.50',
    '今日 Token：1.5K Token',
    '累计 Token：4.2M Token',
    'API Key 额度：$5.00 / $20.00',
    'API Key 用量：████░░░░░░░░░░░░ 25% 已用',
  ]);
  assert.match(lines.at(-2), /^更新时间：\d\d:\d\d:\d\d$/);
  assert.equal(fs.readFileSync(path.join(config, 'ai-account.json'), 'utf8'), before, 'live figures are not stored');

  const zone = encodeURIComponent(Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC');
  const asked = platform.requests.map((r) => `${r.path}${r.query ? `?${r.query}` : ''}`);
  assert.deepEqual(asked.slice(0, 4).sort(), ['/api/v1/groups/available', '/api/v1/subscriptions?timezone=' + zone, '/api/v1/usage/dashboard/stats', '/api/v1/user/profile'].sort());
  // The first anthropic group's listing has no managed key; the second's has it.
  assert.deepEqual(asked.slice(4), [
    '/api/v1/keys?page=1&page_size=100&status=active&search=quillmere_&group_id=7',
    '/api/v1/keys?page=1&page_size=100&status=active&search=quillmere_&group_id=8',
  ]);
  for (const r of platform.requests) {
    assert.equal(r.headers.authorization, `Bearer ${SIGN_IN}`);
    assert.equal(r.headers.accept, 'application/json');
  }
});

test('the key search and the billing summary', async (t) => {
  const { status, hover, platform } = await setUp(t);
  fillAccount(platform);
  // Three of the application's keys, none the managed one: no key unless it is the only key.
  platform.account.keys = [
    { id: 1, name: 'quillmere_a', group_id: 7, quota: 1 },
    { id: 2, name: 'quillmere_b', group_id: 8, quota: 2 },
    { id: 3, name: 'Quillmere_C', quota: 3 },
  ];
  platform.account.dashboard = {};
  platform.account.subscriptions = [{ status: 'active', group_id: 8, weekly_usage_usd: 1, group: { id: 8, weekly_limit_usd: 0 } }];
  await status.refresh({});
  let lines = hover();
  assert.ok(!lines.some((l) => l.startsWith('API Key')), lines.join('\n'));
  assert.ok(!lines.some((l) => l.startsWith('订阅')), 'a limit of 0 hides both subscription lines');
  assert.ok(lines.includes('分组：周订阅'), 'the subscription group from the group list');
  assert.deepEqual(platform.requests.slice(-4).map((r) => r.query), [
    'page=1&page_size=100&status=active&search=quillmere_&group_id=7',
    'page=1&page_size=100&status=active&search=quillmere_&group_id=8',
    'page=1&page_size=100&status=active&search=quillmere_',
    'page=1&page_size=100&status=active',
  ]);

  // The one key of the account is taken whatever its name; its group by its id.
  platform.account.keys = [{ id: 5, name: 'my key', groupId: 7, quota: 4, quota_used: 1 }];
  platform.account.subscriptions = [];
  await status.refresh({});
  lines = hover();
  assert.ok(lines.includes('分组：标准组 · 标准组'), lines.join('\n'));
  assert.ok(lines.includes('API Key 额度：$1.00 / $4.00'), lines.join('\n'));
  // One candidate of the application's keys in a group that is not the platform's purpose.
  platform.account.keys = [{ id: 6, name: 'quillmere_x', group_id: 9, quota: 2 }, { id: 7, name: 'other' }];
  await status.refresh({});
  assert.ok(hover().includes('分组：GPT · 标准组'), hover().join('\n'));
});

test('a failed refresh keeps the stored figures and never shows a secret', async (t) => {
  const { status, item, hover, platform, control, log } = await setUp(t);
  fillAccount(platform);
  // The profile's failure fails the refresh; the platform even repeats the token back.
  platform.route('GET', '/api/v1/user/profile', () => ({ status: 500, json: { message: `token ${SIGN_IN} and ${CLAUDE_TOKEN} refused` } }));
  await status.refresh({ interactive: true });
  assert.ok(item.visible);
  const lines = hover();
  assert.equal(lines.at(-2), '实时刷新失败：token *** and *** refused');
  assert.ok(lines.some((l) => l.startsWith('显示缓存：')));
  assert.deepEqual(control.messages().at(-1), ['warning', 'Calverion AI 用量刷新失败：token *** and *** refused']);
  const messages = control.messages().length;

  // Other failures of the request routine; the other three answers failing only leave figures out.
  const failures = [
    [{ status: 502, body: '<html>' }, '502 Bad Gateway'],
    [{ status: 403, json: { error: 'forbidden' } }, 'forbidden'],
    [{ json: { code: 1001, message: '' } }, '接口返回 code=1001'],
    [{ json: { code: 5, message: '账户已冻结' } }, '账户已冻结'],
    [{ body: 'not json' }, /^响应格式无效：/],
  ];
  for (const [answer, expected] of failures) {
    platform.route('GET', '/api/v1/user/profile', answer);
    await status.refresh({});
    const failure = hover().at(-2).replace('实时刷新失败：', '');
    if (typeof expected === 'string') assert.equal(failure, expected);
    else assert.match(failure, expected);
  }
  assert.equal(control.messages().length, messages, 'a refresh the user did not ask for warns of nothing');
  platform.route('GET', '/api/v1/user/profile', { json: { code: 0, data: { balance: 2 } } });
  platform.route('GET', '/api/v1/usage/dashboard/stats', { status: 500, body: '' });
  platform.route('GET', '/api/v1/groups/available', { json: { code: 1, message: 'no' } });
  await status.refresh({});
  assert.ok(hover().includes('余额：$2.00'), hover().join('\n'));
  assert.ok(!hover().some((l) => l.startsWith('实时刷新失败')));
  assert.ok(!log.join('\n').includes(SIGN_IN) && !log.join('\n').includes(CLAUDE_TOKEN));
});

// The platform's profile answer waits until the returned function is called.
function holdProfile(platform) {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  platform.route('GET', '/api/v1/user/profile', async () => {
    await held;
    return { json: { code: 0, data: { balance: 1 } } };
  });
  return release;
}

test('a click during a refresh joins it', async (t) => {
  const { status, item, platform, control, rewrite, hover } = await setUp(t);
  fillAccount(platform);
  const release = holdProfile(platform);
  const first = status.refresh({});
  await until(() => platform.requestsOf('/api/v1/user/profile').length === 1, 'the profile request');
  assert.equal(item.text, '$(sync~spin) Calverion AI');
  const second = control.runCommand('quillmere.refreshAgentUsage');
  assert.equal(status.refresh({ interactive: true }), first);
  release();
  await Promise.all([first, second]);
  assert.equal(platform.requestsOf('/api/v1/user/profile').length, 1, 'one set of requests');
  assert.equal(item.text, '$(account) Calverion AI');
  // The next click is a refresh of its own.
  await control.runCommand('quillmere.refreshAgentUsage');
  assert.equal(platform.requestsOf('/api/v1/user/profile').length, 2);

  // A window that stops being a project while the platform answers does not show the answer.
  const releaseAgain = holdProfile(platform);
  const third = status.refresh({});
  await until(() => platform.requestsOf('/api/v1/user/profile').length === 3, 'the third profile request');
  status.setProjectActive(false);
  releaseAgain();
  await third;
  assert.ok(!item.visible);

  // A sign-out while the platform answers: the answer is dropped, the item stays hidden.
  status.setProjectActive(true);
  const releaseSignedOut = holdProfile(platform);
  const fourth = status.refresh({ interactive: true });
  await until(() => platform.requestsOf('/api/v1/user/profile').length === 4, 'the fourth profile request');
  rewrite({ account: { loggedIn: false }, token: null });
  await until(() => !item.visible, 'the item hidden by the sign-out');
  releaseSignedOut();
  await fourth;
  assert.ok(!item.visible, 'the live figures of an account signed out meanwhile are not shown');
  // Signed in again: a refresh shows live figures as before.
  rewrite({});
  await until(() => item.visible, 'shown again');
  await status.refresh({});
  assert.equal(item.text, '$(account) Calverion AI');
  assert.ok(hover().some((l) => l.startsWith('更新时间：')));
});

test('a change of the stored files replaces live figures at once', async (t) => {
  const { status, hover, platform, rewrite, item } = await setUp(t);
  fillAccount(platform);
  await status.refresh({});
  assert.ok(hover().some((l) => l.startsWith('更新时间：')));
  rewrite({ account: { balance: 7 } });
  await until(() => hover()?.includes('余额：$7.00'), 'the stored figures after the account file changed');
  assert.ok(hover().some((l) => l.startsWith('显示缓存：')));
  // The token file removed, the item goes.
  rewrite({ token: null });
  await until(() => !item.visible, 'the item hidden after the token file went');
  // Claude Code switched away, then back.
  rewrite({ settings: { ANTHROPIC_BASE_URL: 'https://api.anthropic.com' } });
  await until(() => !item.visible, 'still hidden');
  rewrite({});
  await until(() => item.visible, 'shown again');
});
