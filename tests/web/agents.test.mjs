// The account menu in the top bar and the agent configuration page: the menu's states, the
// sign-in panel and its poll, the Claude Code switch (also while it waits for a sign-in), the model
// picker, the billing group switch and the safe rendering of platform texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as fixtures from '../fakes/bridge/defaults.mjs';
import { fail, hold, sequence } from '../fakes/bridge/server.mjs';
import { launchBrowser, openShell, closeShells, footer, waitForFooter, activePages, screenshot } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

const signedIn = (overrides = {}) => fixtures.accountState({
  loggedIn: true,
  status: 'ready',
  message: '账户和用量已更新。',
  username: 'lin',
  email: 'lin@example.com',
  balance: 18.5,
  concurrency: 3,
  apiKeyCount: 2,
  apiKeyGroupName: '标准组 A',
  apiKeyBillingType: 'standard',
  usage: [
    { id: 'balance', label: '余额', value: 18.5, valueText: '$18.50', detail: '可用' },
    { id: 'api_keys', label: '密钥', value: 2 },
    { id: 'today_requests', label: '今日请求', value: 1234.56789, detail: '次' },
    { id: 'today_cost', label: '今日费用', value: 0.42, valueText: '$0.42' },
  ],
  claudeMessage: 'Claude Code 当前使用官方登录。',
  ...overrides,
});

const subscribed = (overrides = {}) => signedIn({
  apiKeyBillingType: 'subscription',
  subscriptionLimit: 20,
  subscriptionUsed: 3.25,
  subscriptionRemaining: 16.75,
  subscriptionExpiresAt: '2026-12-31T00:00:00Z',
  subscriptionGroupName: '周订阅',
  canSwitchAPIKeyBillingGroup: true,
  switchApiKeyBillingTarget: 'standard',
  switchApiKeyBillingTargetName: '',
  ...overrides,
});

// The account as the stored record and as every refresh answers it.
const account = (record) => ({ GetAIAccountState: record, RefreshAIAccount: record });
const onPlatform = (overrides = {}) => signedIn({ claudeMode: 'merovant', claudeModel: 'claude-sonnet', claudeMessage: 'Claude Code 正在使用 Merovant AI。', ...overrides });
const models = (...ids) => ({ models: ids.map((id) => ({ id, name: id.toUpperCase() })), message: '' });

function menuView(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    const badge = document.getElementById('aiAccountBadge');
    const card = document.getElementById('aiAccountCard');
    const bar = card.querySelector('.usage-bar');
    return {
      name: text('aiAccountName'),
      summary: text('aiAccountSummaryName'),
      badge: badge.textContent + (badge.classList.contains('badge-ok') ? ' ok' : badge.classList.contains('badge-error') ? ' error' : ''),
      detail: Array.from(document.getElementById('aiAccountSummaryDetail').children).map((d) => d.textContent),
      card: shown('aiAccountCard') ? Array.from(card.children).map((c) => c.textContent.replace(/\s+/g, ' ').trim()).filter((t) => t) : null,
      bar: bar ? bar.getAttribute('aria-label') : null,
      tiles: Array.from(document.querySelectorAll('#aiAccountMetrics .account-tile')).map((t) => Array.from(t.children).map((c) => c.textContent).join('|')),
      loginRow: shown('aiAccountLoginRow'),
      refreshDisabled: document.getElementById('aiAccountRefreshButton').disabled,
      logoutDisabled: document.getElementById('aiAccountLogoutButton').disabled,
      avatar: document.querySelector('#aiAccountAvatar img') ? document.querySelector('#aiAccountAvatar img').getAttribute('src') : 'default',
    };
  });
}

function agentView(page) {
  return page.evaluate(() => {
    const select = document.getElementById('claudeModelSelect');
    const apply = document.getElementById('claudeModelApplyButton');
    return {
      lit: Array.from(document.querySelectorAll('[data-claude-mode].active')).map((b) => b.getAttribute('data-claude-mode')),
      disabled: Array.from(document.querySelectorAll('[data-claude-mode]')).filter((b) => b.disabled).map((b) => b.getAttribute('data-claude-mode')),
      merovantTitle: document.querySelector('[data-claude-mode="merovant"]').title,
      otherTitle: document.querySelector('[data-claude-mode="other"]').title,
      hint: document.getElementById('claudeModeHint').textContent,
      picker: document.getElementById('claudeModelPicker').classList.contains('hidden') ? null : {
        options: Array.from(select.options).map((o) => o.textContent + (o.value && o.value !== o.textContent ? '=' + o.value : '')),
        value: select.value,
        selectDisabled: select.disabled,
        applyDisabled: apply.disabled,
      },
    };
  });
}

function oauthView(page) {
  return page.evaluate(() => {
    const panel = document.getElementById('aiOAuthPanel');
    const stop = document.getElementById('aiOAuthStopButton');
    if (panel.classList.contains('hidden')) return { shown: false, stop: !stop.classList.contains('hidden') };
    return {
      shown: true,
      status: panel.querySelector('.oauth-status').textContent,
      steps: Array.from(panel.querySelectorAll('.oauth-step')).map((s) => s.textContent + (s.classList.length > 1 ? ':' + s.classList[1] : '')),
      lines: Array.from(panel.querySelectorAll('.oauth-line')).map((l) => l.textContent),
      stop: !stop.classList.contains('hidden') && !stop.disabled,
    };
  });
}

async function openMenu(page) {
  await page.click('#aiAccountButton');
  await page.waitForSelector('#aiAccountDropdown:not(.hidden)');
}

test('the account menu follows the account: signed out, standard, subscription with its bar, error', async () => {
  const cases = [
    {
      name: 'signed out',
      account: fixtures.accountState(),
      want: {
        name: '未登录', summary: '未登录', badge: '未登录', detail: ['登录后查看余额和用量。'], card: null, bar: null, tiles: [],
        loginRow: true, refreshDisabled: true, logoutDisabled: true, avatar: 'default',
      },
    },
    {
      name: 'standard billing',
      account: signedIn({ avatarUrl: 'https://img.example/a.png' }),
      want: {
        name: 'lin', summary: 'lin', badge: '已登录 ok', detail: ['lin@example.com · 并发 3 · 密钥 2'],
        card: ['计费组别 · 标准组 A', '$18.50', '标准组账户可用余额'], bar: null,
        tiles: ['余额|$18.50|可用', '今日请求|1,234.5679|次', '今日费用|$0.42'],
        loginRow: false, refreshDisabled: false, logoutDisabled: false, avatar: 'default',
      },
    },
    {
      name: 'subscription with its bar and switch link',
      account: subscribed({ username: '', email: 'sub@example.com', concurrency: 0, apiKeyCount: 0, error: '密钥查询失败', balance: 2 }),
      want: {
        name: 'sub@example.com', summary: 'sub@example.com', badge: '已登录 ok', detail: ['密钥查询失败'],
        card: ['订阅·周订阅 本周剩余', '$16.75', '', '已用 $3.25 / $20.00到期 2026-12-31', '切换到标准组'].filter((t) => t),
        bar: '订阅用量 16.3%', tiles: ['余额|$18.50|可用', '今日请求|1,234.5679|次', '今日费用|$0.42'],
        loginRow: false, refreshDisabled: false, logoutDisabled: false, avatar: 'default',
      },
    },
    {
      name: 'over the limit, no group name, switch to a named subscription',
      account: subscribed({ subscriptionGroupName: '', subscriptionUsed: 25, subscriptionRemaining: -5, subscriptionExpiresAt: '',
        switchApiKeyBillingTarget: 'subscription', switchApiKeyBillingTargetName: '周订阅', balance: 'x', usage: [] }),
      want: {
        name: 'lin', summary: 'lin', badge: '已登录 ok', detail: ['lin@example.com · 并发 3 · 密钥 2'],
        card: ['订阅本周剩余', '$0.00', '已用 $25.00 / $20.00', '切换到周订阅订阅'], bar: '订阅用量 100.0%', tiles: ['余额|$-|可用'],
        loginRow: false, refreshDisabled: false, logoutDisabled: false, avatar: 'default',
      },
    },
    {
      name: 'the error badge',
      account: fixtures.accountState({ status: 'error', message: '账户数据刷新失败。', error: 'timeout', username: 'lin' }),
      want: {
        name: '未登录', summary: '未登录', badge: '异常 error', detail: ['登录后查看余额和用量。'], card: null, bar: null, tiles: [],
        loginRow: true, refreshDisabled: true, logoutDisabled: true, avatar: 'default',
      },
    },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, { bridge: { script: account(c.account) } });
    await shell.bridge.idle();
    await openMenu(shell.page);
    await shell.bridge.idle();
    assert.deepEqual(await menuView(shell.page), c.want, c.name);
    if (c.name.startsWith('subscription')) await screenshot(shell.page, 'account-menu-signed-in.png');
    await shell.close();
  }
});

test('the avatar is taken only from a picture data URL or the platform\'s own secure host', async () => {
  const shell = await openShell(browser);
  const cases = [
    ['https://127.0.0.1/avatar/7.png', 'https://127.0.0.1/avatar/7.png'],
    ['data:image/png;base64,iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
    ['data:image/webp;base64,UklGRg==', 'data:image/webp;base64,UklGRg=='],
    ['https://img.example/a.png', ''],
    ['http://127.0.0.1/avatar/7.png', ''],
    ['data:image/svg+xml;base64,PHN2Zz4=', ''],
    ['data:image/png;base64,iVBOR"><script>', ''],
    ['javascript:alert(1)', ''],
    ['', ''],
  ];
  for (const [url, want] of cases) {
    assert.equal(await shell.page.evaluate((u) => safeMerovantAvatarURL(u), url), want, url);
  }
  // Signed in with an accepted one, the menu button shows it.
  shell.bridge.script('RefreshAIAccount', signedIn({ avatarUrl: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=' }));
  await shell.page.evaluate(() => { aiAccountState = { loggedIn: true }; return refreshAIAccountSilent(true); });
  assert.equal((await menuView(shell.page)).avatar, 'data:image/gif;base64,R0lGODlhAQABAAAAACw=');
  await shell.close();
});

// A disabled "其他" says on hover why it is.
const NO_OTHER = '尚无已保存的其他服务配置：Claude Code 使用其他服务时会自动保存，之后可在此切换回来。';

test('the switch lights and hints by the account, and "其他" needs a saved other service', async () => {
  const cases = [
    { name: 'signed out on the platform', account: fixtures.accountState({ claudeMode: 'merovant' }),
      want: { lit: ['official'], disabled: ['other'], merovantTitle: '登录后可切换', otherTitle: NO_OTHER, hint: 'Claude Code 已指向Merovant AI，登录后可选择模型。', picker: null } },
    { name: 'signed out, official', account: fixtures.accountState({ claudeOtherAvailable: true }),
      want: { lit: ['official'], disabled: [], merovantTitle: '登录后可切换', otherTitle: '', hint: '选择“Merovant”后先登录，再确认是否切换 Claude Code。', picker: null } },
    { name: 'signed in, other service', account: signedIn({ claudeMode: 'other', claudeOtherAvailable: true, claudeMessage: '' }),
      want: { lit: ['other'], disabled: [], merovantTitle: '', otherTitle: '', hint: 'Claude Code 当前使用官方登录或现有配置。', picker: null } },
    { name: 'signed in, nothing saved', account: signedIn({ claudeOtherAvailable: false }),
      want: { lit: ['official'], disabled: ['other'], merovantTitle: '', otherTitle: NO_OTHER, hint: 'Claude Code 当前使用官方登录。', picker: null } },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, { bridge: { script: { GetAIAccountState: c.account } } });
    await shell.page.click('[data-nav-page="ai-provider"]');
    assert.deepEqual(await agentView(shell.page), c.want, c.name);
    await shell.close();
  }
});

test('the model picker: loading, empty, a configured model missing from the list, a single model, apply', async () => {
  const list = hold();
  const shell = await openShell(browser, { bridge: { script: { GetAIAccountState: onPlatform(), GetMerovantModels: list } } });
  const { page, bridge } = shell;
  await page.click('[data-nav-page="ai-provider"]');
  await bridge.waitForCall('GetMerovantModels');
  assert.deepEqual((await agentView(page)).picker, { options: ['正在读取模型列表...'], value: '', selectDisabled: true, applyDisabled: true });

  // The configured model is not offered: it stays selected as "当前配置：", and apply waits for another choice.
  list.releaseOne(models('deepseek-v3', 'qwen-max'));
  await page.waitForFunction(() => document.getElementById('claudeModelSelect').options.length > 1);
  assert.deepEqual((await agentView(page)).picker, {
    options: ['请选择模型', '当前配置：claude-sonnet=claude-sonnet', 'DEEPSEEK-V3=deepseek-v3', 'QWEN-MAX=qwen-max'],
    value: 'claude-sonnet', selectDisabled: false, applyDisabled: true,
  });
  await page.selectOption('#claudeModelSelect', 'qwen-max');
  assert.equal((await agentView(page)).picker.applyDisabled, false);
  // Apply switches with the chosen model; while it runs the picker is disabled.
  const switching = hold();
  bridge.script('SwitchClaudeCodeProviderWithModel', switching);
  await page.click('#claudeModelApplyButton');
  await bridge.waitForCall('SwitchClaudeCodeProviderWithModel');
  assert.deepEqual(bridge.callsOf('SwitchClaudeCodeProviderWithModel')[0].args, ['merovant', 'qwen-max']);
  const busy = await agentView(page);
  assert.deepEqual([busy.disabled, busy.picker.selectDisabled, busy.picker.applyDisabled], [['official', 'merovant', 'other'], true, true]);
  bridge.script('GetMerovantModels', models('qwen-max'));
  switching.release(onPlatform({ claudeModel: 'qwen-max' }));
  await waitForFooter(page, 'Claude Code 已切换到 qwen-max 模型。');
  // The list is read again: a single model has no empty entry, and it is the configured one.
  await page.waitForFunction(() => document.getElementById('claudeModelSelect').options.length === 1 && !document.getElementById('claudeModelSelect').disabled);
  assert.deepEqual((await agentView(page)).picker, { options: ['QWEN-MAX=qwen-max'], value: 'qwen-max', selectDisabled: false, applyDisabled: true });
  await screenshot(page, 'agent-page.png');

  // An empty list, and a rejected list read.
  bridge.script('GetMerovantModels', { models: null, message: '当前分组没有模型。' });
  await page.click('[data-nav-page="projects"]');
  await page.click('[data-nav-page="ai-provider"]');
  await waitForFooter(page, '当前分组没有模型。');
  assert.deepEqual((await agentView(page)).picker.options, ['未找到可用模型']);
  bridge.script('GetMerovantModels', fail('读取模型失败'));
  await page.click('[data-nav-page="projects"]');
  await page.click('[data-nav-page="ai-provider"]');
  await waitForFooter(page, '读取模型失败');
  assert.deepEqual((await agentView(page)).picker.options, ['未找到可用模型']);
  assert.equal(bridge.callsOf('GetMerovantModels').length, 4, 'read afresh on each visit');
  await shell.close();
});

test('a switch to the platform while signed out waits for the sign-in, then asks and switches', async () => {
  const poll = hold();
  const shell = await openShell(browser, { bridge: { script: { GetAIOAuthState: poll } } });
  const { page, bridge } = shell;
  await bridge.idle();
  await page.click('[data-nav-page="ai-provider"]');
  await page.click('[data-claude-mode="merovant"]');
  await bridge.waitForCall('StartCodexOAuth');
  await waitForFooter(page, '已打开授权页面。');
  assert.deepEqual(await activePages(page), ['aiProviderPage']);
  assert.equal(await page.locator('#aiAccountDropdown').isVisible(), true, 'the menu opens and stays open');
  const waiting = await agentView(page);
  assert.deepEqual([waiting.lit, waiting.hint], [['merovant'], '等待登录；成功后写入 Claude Code 配置。']);
  assert.deepEqual(await oauthView(page), {
    shown: true, status: '等待授权',
    steps: ['准备登录:done', '打开浏览器:done', '等待授权:current', '保存登录状态', '同步账户用量'],
    lines: ['已打开浏览器，等待 Calverion AI 授权回调。', '回调地址：http://127.0.0.1:1456/oauth/openai/callback'],
    stop: true,
  });
  assert.equal(bridge.callsOf('SwitchClaudeCodeProviderWithModel').length, 0, 'nothing is written before the sign-in');
  await screenshot(page, 'account-menu-signing-in.png');

  // The poll sees the end: the account is read again, the status line says so while it takes,
  // and the page asks.
  const refresh = hold();
  bridge.script('RefreshAIAccount', refresh);
  bridge.script('SwitchClaudeCodeProviderWithModel', onPlatform({ claudeModel: 'deepseek-v3' }));
  bridge.script('GetMerovantModels', models('deepseek-v3'));
  await page.clock.runFor(1000);
  await bridge.waitForCall('GetAIOAuthState');
  poll.release(fixtures.oauthSession({ status: 'authorized', message: '登录成功，账户和用量已同步。', platform: 'openai', keyName: 'quillmere_managed_key' }));
  await bridge.waitForCall('RefreshAIAccount');
  const status = () => page.evaluate(() => {
    const element = document.getElementById('footerMessage');
    return { text: element.textContent, turning: element.classList.contains('waiting') };
  });
  assert.deepEqual(await status(), { text: '同步账户用量...', turning: true });
  await page.clock.runFor(3000);
  assert.deepEqual(await status(), { text: '同步账户用量...（3 秒）', turning: true });
  refresh.release(signedIn());
  await page.waitForSelector('#appDialog:not(.hidden)');
  assert.deepEqual(await status(), { text: '账户和用量已更新。', turning: false }, 'the question comes with the account\'s message');
  assert.equal(await page.textContent('#appDialogTitle'), '切换 Claude Code？');
  assert.equal(await page.textContent('#appDialogMessage'), '已登录 Calverion AI。是否将 Claude Code 切换到Merovant？');
  assert.deepEqual(await oauthView(page), { shown: false, stop: false });
  assert.equal((await menuView(page)).name, 'lin');
  await page.click('#appDialogConfirm');
  await waitForFooter(page, 'Claude Code 已切换到 deepseek-v3 模型。');
  assert.deepEqual(bridge.callsOf('SwitchClaudeCodeProviderWithModel').map((c) => c.args), [['merovant', '']]);
  // The poll has ended.
  const polls = bridge.callsOf('GetAIOAuthState').length;
  await page.clock.runFor(3000);
  assert.equal(bridge.callsOf('GetAIOAuthState').length, polls);
  await shell.close();
});

test('a sign-in stopped by the user does not ask about Claude Code; a declined question changes nothing', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetAIOAuthState: fixtures.waitingSession() } } });
  const { page, bridge } = shell;
  await bridge.idle();
  await openMenu(page);
  await page.click('#aiAccountLoginButton');
  await waitForFooter(page, '已打开授权页面。');
  bridge.script('StopAIOAuth', fixtures.waitingSession({ running: false, status: 'stopped', message: 'AI 授权已停止。' }));
  bridge.script('GetAIOAuthState', fixtures.waitingSession({ running: false, status: 'stopped', message: 'AI 授权已停止。' }));
  await page.click('#aiOAuthStopButton');
  await waitForFooter(page, 'AI 授权已停止。');
  assert.deepEqual(await oauthView(page), {
    shown: true, status: '已停止', steps: ['准备登录:current', '打开浏览器', '等待授权', '保存登录状态', '同步账户用量'],
    lines: ['AI 授权已停止。', '回调地址：http://127.0.0.1:1456/oauth/openai/callback'], stop: false,
  });
  // The poll's last tick sees the stop and reads the account once more. Its calls reach the bridge
  // some time after the clock moved, so the test waits for that read itself: a read still to come
  // would take the signed-in account scripted below and hide the login button.
  const refreshes = bridge.callsOf('RefreshAIAccount').length;
  await page.clock.runFor(1000);
  await bridge.waitForCall('RefreshAIAccount', { count: refreshes + 1, timeout: 60000 });
  await bridge.idle();
  await waitForFooter(page, 'AI 授权已停止。');
  assert.equal(await page.locator('#appDialog').isVisible(), false);

  // Signed in by a sign-in started from the menu: the question comes, "否" leaves Claude Code.
  bridge.script('GetAIOAuthState', sequence(fixtures.waitingSession(), fixtures.oauthSession({ status: 'authorized', message: '登录成功，账户和用量已同步。' })));
  bridge.script('RefreshAIAccount', signedIn({ message: '' }));
  await page.click('#aiAccountLoginButton');
  await waitForFooter(page, '已打开授权页面。');
  await page.clock.runFor(1000);
  await page.clock.runFor(1000);
  await page.waitForSelector('#appDialog:not(.hidden)');
  await page.click('#appDialogCancel');
  await waitForFooter(page, '已登录，Claude Code 配置未变。');
  assert.equal(bridge.callsOf('SwitchClaudeCodeProviderWithModel').length, 0);
  await shell.close();
});

test('a failed sign-in shows its error in the panel; a switch that finds the sign-in expired signs in again', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const shell = await openShell(browser, {
    bridge: { script: { GetAIAccountState: onPlatform(), GetMerovantModels: models('claude-sonnet', 'deepseek-v3') } },
  });
  const { page, bridge } = shell;
  await bridge.idle();
  await page.click('[data-nav-page="ai-provider"]');
  await page.waitForFunction(() => document.getElementById('claudeModelSelect').options.length === 3);
  await page.selectOption('#claudeModelSelect', 'deepseek-v3');
  bridge.script('SwitchClaudeCodeProviderWithModel', fixtures.accountState({ status: 'login-required', claudeMode: 'merovant', message: 'Calverion AI 登录已失效，请重新登录后再切换服务来源。' }));
  bridge.script('StartCodexOAuth', fixtures.waitingSession());
  await page.click('#claudeModelApplyButton');
  await bridge.waitForCall('StartCodexOAuth');
  await waitForFooter(page, '已打开授权页面。');
  assert.equal(await page.locator('#aiAccountDropdown').isVisible(), true);
  assert.deepEqual((await agentView(page)).lit, ['merovant'], 'the switch waits for the sign-in');

  // The callback brought an error: the panel shows it as text, and the page does not ask.
  bridge.script('GetAIOAuthState', fixtures.waitingSession({ running: false, status: 'error', message: '授权失败：' + hostile, error: hostile }));
  bridge.script('RefreshAIAccount', fixtures.accountState({ claudeMode: 'merovant' }));
  await page.clock.runFor(1000);
  await waitForFooter(page, '授权失败：' + hostile);
  const view = await oauthView(page);
  assert.deepEqual([view.status, view.steps[2], view.lines[2]], ['失败', '等待授权:error', '错误：' + hostile]);
  assert.equal(await page.locator('#aiOAuthPanel img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#appDialog').isVisible(), false);
  assert.deepEqual((await agentView(page)).lit, ['official'], 'the waiting switch is dropped at the end');

  // The next sign-in with the switch waiting again offers the same model.
  await page.evaluate(() => { pendingClaudeMerovantModel = 'deepseek-v3'; });
  bridge.script('GetAIOAuthState', fixtures.oauthSession({ status: 'authorized', message: 'ok' }));
  bridge.script('RefreshAIAccount', onPlatform());
  bridge.script('SwitchClaudeCodeProviderWithModel', onPlatform({ claudeModel: 'deepseek-v3' }));
  await page.click('#aiAccountLoginButton');
  await waitForFooter(page, '已打开授权页面。');
  await page.clock.runFor(1000);
  await page.waitForSelector('#appDialog:not(.hidden)');
  await page.click('#appDialogConfirm');
  await waitForFooter(page, 'Claude Code 已切换到 deepseek-v3 模型。');
  assert.deepEqual(bridge.callsOf('SwitchClaudeCodeProviderWithModel').map((c) => c.args), [['merovant', 'deepseek-v3'], ['merovant', 'deepseek-v3']]);
  await shell.close();
});

test('a rejected switch restores the account it started from', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetAIAccountState: signedIn({ claudeOtherAvailable: true }) } } });
  const { page, bridge } = shell;
  await bridge.idle();
  await page.click('[data-nav-page="ai-provider"]');
  bridge.script('SwitchClaudeCodeProviderWithModel', fail('写入 Claude Code 配置失败'));
  await page.click('[data-claude-mode="other"]');
  await waitForFooter(page, '写入 Claude Code 配置失败');
  assert.deepEqual((await agentView(page)).lit, ['official']);
  // The lit button again does nothing.
  await page.click('[data-claude-mode="official"]');
  assert.equal(bridge.callsOf('SwitchClaudeCodeProviderWithModel').length, 1);
  await shell.close();
});

test('a billing change reads the models again and moves off a model that is gone', async () => {
  const cases = [
    { name: 'the same ids in another order', after: models('qwen-max', 'claude-sonnet'), footer: '计费组已切换。', switched: [] },
    { name: 'the configured model still there', after: models('claude-sonnet', 'glm-4'), footer: '计费组已切换，当前模型仍可用。', switched: [] },
    { name: 'the configured model gone', after: models('glm-4', 'DeepSeek-R1', 'deepseek-v3'), footer: 'Claude Code 已切换到 DeepSeek-R1 模型。',
      switched: [['merovant', 'DeepSeek-R1']] },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, {
      bridge: { script: { ...account(subscribed({ claudeMode: 'merovant', claudeModel: 'claude-sonnet' })), GetMerovantModels: models('claude-sonnet', 'qwen-max') } },
    });
    const { page, bridge } = shell;
    await bridge.idle();
    await page.click('[data-nav-page="ai-provider"]');
    await page.waitForFunction(() => document.getElementById('claudeModelSelect').options.length === 3);
    bridge.script('GetMerovantModels', c.after);
    bridge.script('SwitchMerovantAPIKeyBillingGroup', signedIn({ claudeMode: 'merovant', claudeModel: 'claude-sonnet', message: '计费组已切换。' }));
    bridge.script('SwitchClaudeCodeProviderWithModel', ([, model]) => signedIn({ claudeMode: 'merovant', claudeModel: model }));
    await openMenu(page);
    await bridge.idle();
    const reads = bridge.callsOf('GetMerovantModels').length;
    await page.click('[data-billing-switch="standard"]');
    await bridge.waitForCall('SwitchMerovantAPIKeyBillingGroup');
    assert.deepEqual(bridge.callsOf('SwitchMerovantAPIKeyBillingGroup')[0].args, ['standard']);
    await bridge.waitForCall('GetMerovantModels', { count: reads + 1 });
    await bridge.idle();
    await waitForFooter(page, c.footer);
    assert.deepEqual(bridge.callsOf('SwitchClaudeCodeProviderWithModel').map((x) => x.args), c.switched, c.name);
    await shell.close();
  }
});

test('refresh, sign-out and the platform links write their status lines', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetAIAccountState: signedIn(), RefreshAIAccount: signedIn({ message: '' }) } } });
  const { page, bridge } = shell;
  await bridge.idle();
  await openMenu(page);
  await bridge.idle();
  await page.click('#aiAccountRefreshButton');
  await waitForFooter(page, '账户数据已刷新。');
  bridge.script('RefreshAIAccount', fail('网络不可用'));
  await page.click('#aiAccountRefreshButton');
  await waitForFooter(page, '网络不可用');
  await page.click('#aiAccountDashboardButton');
  await waitForFooter(page, 'AI 控制台已打开。');
  bridge.script('LogoutMerovantAI', fixtures.accountState({ status: 'logged-out', message: '已退出 Calverion AI。' }));
  await page.click('#aiAccountLogoutButton');
  await waitForFooter(page, '已退出 Calverion AI。');
  assert.equal((await menuView(page)).loginRow, true);
  await page.click('#aiAccountRegisterButton');
  await waitForFooter(page, '注册页面已打开。');
  assert.deepEqual(bridge.callsOf('OpenURL').map((c) => c.args), [['http://127.0.0.1:18620/dashboard'], ['http://127.0.0.1:18620/register']]);
  await shell.close();
});

test('hostile account texts render as text in the menu and on the agent page', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const shell = await openShell(browser, {
    bridge: {
      script: account(subscribed({
          username: hostile, email: hostile + '@x', error: hostile, subscriptionGroupName: hostile, switchApiKeyBillingTargetName: hostile,
          switchApiKeyBillingTarget: 'x"><img src=y>', claudeMessage: hostile, avatarUrl: 'https://127.0.0.1/"><img src=z>',
          usage: [{ id: 't', label: hostile, value: 1, valueText: hostile, detail: hostile }],
        })),
    },
  });
  const { page, bridge } = shell;
  await bridge.idle();
  await openMenu(page);
  await page.click('[data-nav-page="ai-provider"]');
  const view = await menuView(page);
  assert.equal(view.name, hostile);
  assert.deepEqual(view.detail, [hostile + '@x · 并发 3 · 密钥 2', hostile]);
  assert.equal(view.card[0], '订阅·' + hostile + ' 本周剩余');
  assert.deepEqual(view.tiles, [`${hostile}|${hostile}|${hostile}`]);
  assert.equal(await page.textContent('#claudeModeHint'), hostile);
  assert.equal(await page.getAttribute('.account-switch-link', 'data-billing-switch'), 'x"><img src=y>');
  assert.equal(await page.locator('#aiAccountMenu img').count(), 1, 'only the avatar');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await shell.close();
});
