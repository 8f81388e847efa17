// The update reminder (version button, check, reminder dialog, suppress, install) and the
// quick-start guide (first start after the reminder, one overlay at a time, pages, actions,
// collapse, the "不再自动显示" preference).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as fixtures from '../fakes/bridge/defaults.mjs';
import { fail, hold } from '../fakes/bridge/server.mjs';
import { launchBrowser, openShell, openGuideAtStart, closeShells, footer, waitForFooter, activePages, screenshot, settle } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

const RESTART_MESSAGE = '更新已下载，Quillmere 将退出并自动替换为新版本。';

const newer = (overrides = {}) => fixtures.appUpdateState({
  latestVersion: 'v1.5.0.0',
  releaseNotes: '  修复烧录失败\n<img src=x onerror=alert(1)>  ',
  available: true,
  message: '发现新版本 v1.5.0.0。',
  ...overrides,
});

function updateView(page) {
  return page.evaluate(() => {
    const dialog = document.getElementById('appUpdateDialog');
    const button = document.getElementById('appVersionButton');
    const version = document.getElementById('appVersionText');
    const install = document.getElementById('appUpdateInstallButton');
    const error = document.getElementById('appUpdateError');
    return {
      open: !dialog.classList.contains('hidden'),
      title: document.getElementById('appUpdateTitle').textContent,
      notes: document.getElementById('appUpdateNotesSection').classList.contains('hidden') ? null : document.getElementById('appUpdateNotes').textContent,
      error: error.classList.contains('hidden') ? '' : error.textContent,
      install: { text: install.textContent, disabled: install.disabled },
      version: version.textContent,
      dot: version.classList.contains('has-update'),
      bulb: button.classList.contains('update-available'),
      tooltip: button.title,
    };
  });
}

// Opens the shell and runs the start-up timer, so that the silent update check has been answered.
async function openAfterCheck(script) {
  const shell = await openShell(browser, { bridge: { script } });
  await shell.bridge.idle();
  await shell.page.clock.runFor(1000);
  await shell.bridge.waitForCall('CheckAppUpdate');
  await settle(shell);
  return shell;
}

test('a newer version opens the reminder at start with its notes as text, and lights the version button', async () => {
  const shell = await openAfterCheck({ CheckAppUpdate: newer() });
  const { page, bridge } = shell;
  await page.waitForFunction(() => !document.getElementById('appUpdateDialog').classList.contains('hidden'));
  assert.deepEqual(await updateView(page), {
    open: true,
    title: '发现新版本 v1.5.0.0',
    notes: '修复烧录失败\n<img src=x onerror=alert(1)>',
    error: '',
    install: { text: '更新', disabled: false },
    version: 'v1.4.2.0',
    dot: true,
    bulb: true,
    tooltip: '发现 Quillmere v1.5.0.0，点击更新',
  });
  assert.equal(await page.locator('#appUpdateNotes img').count(), 0, 'the notes are text');
  // The start-up check is silent.
  assert.deepEqual(await footer(page), { text: '环境检测完成。', error: false });
  await screenshot(page, 'update-reminder.png');

  // "稍后" only closes; the badge stays and a click on the version button reopens at once.
  await page.click('#appUpdateLaterButton');
  assert.equal((await updateView(page)).open, false);
  assert.equal((await updateView(page)).dot, true);
  await page.click('#appVersionButton');
  assert.equal((await updateView(page)).open, true);
  assert.equal(bridge.callsOf('CheckAppUpdate').length, 1, 'a known update needs no new check');
  assert.equal(bridge.callsOf('SuppressAppUpdateReminder').length + bridge.callsOf('InstallAppUpdate').length, 0);
  await shell.close();
});

test('a suppressed version stays away at start; the badge shows and the version button opens it', async () => {
  const shell = await openAfterCheck({ CheckAppUpdate: newer({ reminderSuppressed: true }) });
  const { page } = shell;
  let view = await updateView(page);
  assert.equal(view.open, false);
  assert.equal(view.dot, true);
  assert.equal(view.bulb, true);
  assert.equal(view.tooltip, 'Quillmere v1.5.0.0 有更新（已不再提醒），点击更新');
  await page.click('#appVersionButton');
  view = await updateView(page);
  assert.equal(view.open, true);
  assert.equal(view.title, '发现新版本 v1.5.0.0');
  await shell.close();
});

test('when the reminder opens: available, not suppressed unless forced, never over itself', async () => {
  const shell = await openShell(browser);
  const { page } = shell;
  const cases = [
    { available: false, suppressed: false, force: true, open: false, opened: false },
    { available: true, suppressed: false, force: false, open: false, opened: true },
    { available: true, suppressed: true, force: false, open: false, opened: false },
    { available: true, suppressed: true, force: true, open: false, opened: true },
    { available: true, suppressed: false, force: true, open: true, opened: true },
  ];
  for (const c of cases) {
    const result = await page.evaluate(({ c, record }) => {
      const dialog = document.getElementById('appUpdateDialog');
      const title = document.getElementById('appUpdateTitle');
      dialog.classList.toggle('hidden', !c.open);
      title.textContent = 'earlier';
      showAppUpdateReminder({ ...record, available: c.available, reminderSuppressed: c.suppressed }, c.force);
      return { opened: !dialog.classList.contains('hidden'), title: title.textContent };
    }, { c, record: newer() });
    assert.equal(result.opened, c.opened, JSON.stringify(c));
    // An open dialog is left as it is; one that opens gets the record's title.
    assert.equal(result.title, c.open || !c.opened ? 'earlier' : '发现新版本 v1.5.0.0', JSON.stringify(c));
  }
  await shell.close();
});

test('the version text, dot and tooltip follow every record', async () => {
  const shell = await openShell(browser);
  const { page } = shell;
  const cases = [
    { record: newer(), version: 'v1.4.2.0', dot: true, tooltip: '发现 Quillmere v1.5.0.0，点击更新' },
    { record: newer({ reminderSuppressed: true }), version: 'v1.4.2.0', dot: true, tooltip: 'Quillmere v1.5.0.0 有更新（已不再提醒），点击更新' },
    { record: newer({ latestVersion: '' }), version: 'v1.4.2.0', dot: true, tooltip: '检查 Quillmere 更新' },
    { record: fixtures.appUpdateState({ currentVersion: 'v2.0.0.0' }), version: 'v2.0.0.0', dot: false, tooltip: '检查 Quillmere 更新' },
    // Without a current version the text shown stays.
    { record: fixtures.appUpdateState({ currentVersion: '' }), version: 'v2.0.0.0', dot: false, tooltip: '检查 Quillmere 更新' },
    // Without a record nothing changes.
    { record: null, version: 'v2.0.0.0', dot: false, tooltip: '检查 Quillmere 更新' },
  ];
  for (const c of cases) {
    await page.evaluate((record) => renderAppUpdateState(record), c.record);
    const view = await updateView(page);
    assert.deepEqual({ version: view.version, dot: view.dot, bulb: view.bulb, tooltip: view.tooltip },
      { version: c.version, dot: c.dot, bulb: c.dot, tooltip: c.tooltip }, JSON.stringify(c.record));
  }
  // An available update without a version: the title has none either.
  await page.evaluate(() => showAppUpdateReminder(appUpdateState, true));
  await page.evaluate(() => showAppUpdateReminder({ available: true, latestVersion: '', releaseNotes: '   ' }, true));
  const view = await updateView(page);
  assert.equal(view.title, '发现新版本');
  assert.equal(view.notes, null, 'blank notes hide their section');
  await shell.close();
});

test('a further check with the dialog open leaves it as it is', async () => {
  const shell = await openAfterCheck({ CheckAppUpdate: newer() });
  const { page, bridge } = shell;
  await page.waitForFunction(() => !document.getElementById('appUpdateDialog').classList.contains('hidden'));
  bridge.script('CheckAppUpdate', newer({ latestVersion: 'v1.6.0.0', releaseNotes: '另一版' }));
  await page.evaluate(() => checkAppUpdate(false, true));
  const view = await updateView(page);
  assert.equal(view.title, '发现新版本 v1.5.0.0');
  assert.equal(view.notes, '修复烧录失败\n<img src=x onerror=alert(1)>');
  assert.equal(view.tooltip, '发现 Quillmere v1.6.0.0，点击更新', 'the badge follows the newer record');
  await shell.close();
});

test('the version button checks with messages when no update is known', async () => {
  const cases = [
    { answer: fixtures.appUpdateState({ message: '当前已是最新版本。' }), text: '当前已是最新版本。', error: false, open: false },
    { answer: fixtures.appUpdateState({ message: '' }), text: '当前已是最新版本。', error: false, open: false },
    // A failed check keeps its error: it is not reported as "up to date".
    { answer: fixtures.appUpdateState({ message: '', error: '检查更新失败：HTTP 404 Not Found' }), text: '检查更新失败：HTTP 404 Not Found', error: true, open: false },
    { answer: fail('网络不可用'), text: '网络不可用', error: true, open: false },
    { answer: newer(), text: '发现新版本 v1.5.0.0。', error: false, open: true },
  ];
  for (const c of cases) {
    const checked = hold();
    const shell = await openAfterCheck({ CheckAppUpdate: fixtures.appUpdateState() });
    const { page, bridge } = shell;
    bridge.script('CheckAppUpdate', checked);
    await page.click('#appVersionButton');
    await waitForFooter(page, '检查更新...');
    // A second press while the check runs makes no second call.
    await page.click('#appVersionButton');
    checked.release(c.answer);
    await bridge.idle();
    await page.waitForFunction(() => document.getElementById('footerMessage').textContent !== '检查更新...');
    assert.deepEqual(await footer(page), { text: c.text, error: c.error }, c.text);
    assert.equal((await updateView(page)).open, c.open, c.text);
    assert.equal(bridge.callsOf('CheckAppUpdate').length, 2, c.text);
    await shell.close();
  }
});

test('"此版本不再提醒" stores the version, keeps the badge and reports; a failure says so', async () => {
  const cases = [
    {
      answer: newer({ available: false, reminderSuppressed: true, message: 'Quillmere v1.5.0.0 将不再自动提醒。' }),
      text: 'Quillmere v1.5.0.0 将不再自动提醒。', error: false, tooltip: 'Quillmere v1.5.0.0 有更新（已不再提醒），点击更新',
    },
    { answer: { reminderSuppressed: true }, text: '已关闭此版本的更新提醒。', error: false, tooltip: 'Quillmere v1.5.0.0 有更新（已不再提醒），点击更新' },
    {
      answer: newer({ message: '', error: '保存更新提醒偏好失败：拒绝访问。' }),
      text: '保存更新提醒偏好失败：拒绝访问。', error: true, tooltip: '发现 Quillmere v1.5.0.0，点击更新',
    },
    { answer: fail('偏好文件被占用'), text: '偏好文件被占用', error: true, tooltip: '发现 Quillmere v1.5.0.0，点击更新' },
  ];
  for (const c of cases) {
    const shell = await openAfterCheck({ CheckAppUpdate: newer(), SuppressAppUpdateReminder: c.answer });
    const { page, bridge } = shell;
    await page.click('#appUpdateSuppressButton');
    await bridge.waitForCall('SuppressAppUpdateReminder');
    await bridge.idle();
    await waitForFooter(page, c.text);
    assert.deepEqual(bridge.callsOf('SuppressAppUpdateReminder').map((call) => call.args), [['v1.5.0.0']]);
    const view = await updateView(page);
    assert.equal(view.open, false, c.text);
    assert.equal(view.dot, true, `${c.text}: the badge stays`);
    assert.equal(view.tooltip, c.tooltip, c.text);
    assert.equal((await footer(page)).error, c.error, c.text);
    await shell.close();
  }
});

test('installing shows the busy button and the download, then the restart message', async () => {
  const installing = hold();
  const shell = await openAfterCheck({ CheckAppUpdate: newer(), InstallAppUpdate: installing });
  const { page, bridge } = shell;
  await page.click('#appUpdateInstallButton');
  await bridge.waitForCall('InstallAppUpdate');
  let view = await updateView(page);
  assert.deepEqual(view.install, { text: '更新中...', disabled: true });
  assert.equal(view.open, true);
  assert.deepEqual(await footer(page), { text: '下载 Quillmere v1.5.0.0...', error: false });
  // While it runs, the other buttons, the version button and the check do nothing.
  await page.click('#appUpdateLaterButton');
  await page.evaluate(() => handleAppVersionClick());
  assert.equal(await page.evaluate(() => checkAppUpdate(true, true).then((r) => r.latestVersion)), 'v1.5.0.0');
  await page.evaluate(() => installAppUpdate());
  assert.equal(bridge.callsOf('InstallAppUpdate').length, 1);
  assert.equal(bridge.callsOf('CheckAppUpdate').length, 1);
  assert.equal((await updateView(page)).open, true);

  installing.release(newer({ restarting: true, message: RESTART_MESSAGE }));
  await waitForFooter(page, RESTART_MESSAGE);
  view = await updateView(page);
  assert.deepEqual(view.install, { text: '更新', disabled: false });
  assert.equal(view.error, '');
  assert.equal(await page.locator('#appUpdateDialog .dialog-note').textContent(), '更新完成后将自动重启。');
  await shell.close();
});

test('a failed install shows its error in the dialog and the status line; the dialog stays for another try', async () => {
  const cases = [
    { answer: newer({ message: '', error: '下载更新失败：HTTP 503' }), text: '下载更新失败：HTTP 503' },
    { answer: fail('连接已重置'), text: '连接已重置' },
    { answer: fail(''), text: '启动更新失败，请重试。' },
    { answer: newer({ message: '' }), text: '更新已启动。', success: true },
  ];
  for (const c of cases) {
    const shell = await openAfterCheck({ CheckAppUpdate: newer(), InstallAppUpdate: c.answer });
    const { page, bridge } = shell;
    await page.click('#appUpdateInstallButton');
    await bridge.waitForCall('InstallAppUpdate');
    await bridge.idle();
    await waitForFooter(page, c.text);
    const view = await updateView(page);
    assert.equal(view.open, true, c.text);
    assert.equal(view.error, c.success ? '' : c.text, c.text);
    assert.deepEqual(view.install, { text: '更新', disabled: false }, c.text);
    assert.equal((await footer(page)).error, !c.success, c.text);
    if (!c.success) {
      // Another try clears the error line while it runs.
      const again = hold();
      bridge.script('InstallAppUpdate', again);
      await page.click('#appUpdateInstallButton');
      await bridge.waitForCall('InstallAppUpdate', { count: 2 });
      assert.equal((await updateView(page)).error, '', c.text);
      again.release(newer({ restarting: true, message: RESTART_MESSAGE }));
      await waitForFooter(page, RESTART_MESSAGE);
    }
    await shell.close();
  }
});

// ---- Quick-start guide -------------------------------------------------------------------------

function guideView(page) {
  return page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    const guide = document.getElementById('onboarding');
    return {
      shown: shown('onboarding'),
      collapsed: guide.classList.contains('collapsed'),
      title: document.getElementById('onboardingTitle').textContent,
      marks: Array.from(document.querySelectorAll('#onboardingMarks .onboarding-mark')).map((m) => m.classList.contains('active')),
      prev: shown('onboardingPrevButton'),
      action: shown('onboardingActionButton') ? document.getElementById('onboardingActionButton').textContent : null,
      next: document.getElementById('onboardingNextButton').textContent,
      hiddenBox: document.getElementById('onboardingHiddenCheckbox').checked,
    };
  });
}

// The guide preference as the back end keeps it: SetOnboardingHidden stores, GetOnboardingState reads.
function storedOnboarding(initial = {}) {
  const stored = { hidden: false, ...initial };
  return {
    stored,
    script: {
      GetOnboardingState: () => fixtures.onboardingState({ show: !stored.hidden, hidden: stored.hidden }),
      SetOnboardingHidden: ([hidden]) => {
        stored.hidden = hidden;
        return fixtures.onboardingState({ show: !hidden, hidden });
      },
    },
  };
}

test('a first start shows the guide; its five pages step forward and back and the last one finishes it', async () => {
  const { script } = storedOnboarding();
  const shell = await openShell(browser, { bridge: { script } });
  const { page, bridge } = shell;
  await openGuideAtStart(shell);
  const pages = [
    { title: '欢迎使用 Quillmere', prev: false, action: null, next: '下一步' },
    { title: '1. 准备开发环境', prev: true, action: '前往开发环境', next: '下一步' },
    { title: '2. 登录并配置 AI 服务', prev: true, action: '前往 Agent 配置', next: '下一步' },
    { title: '3. 新建 Vesk 工程', prev: true, action: '新建工程', next: '下一步' },
    { title: '4. 在 VS Code 中开始开发', prev: true, action: null, next: '完成引导' },
  ];
  for (let i = 0; i < pages.length; i += 1) {
    const view = await guideView(page);
    assert.deepEqual({ title: view.title, prev: view.prev, action: view.action, next: view.next }, pages[i], `page ${i}`);
    assert.deepEqual(view.marks, pages.map((p, at) => at === i), `page ${i} marks`);
    assert.equal(view.shown && !view.collapsed && !view.hiddenBox, true, `page ${i}`);
    if (i === 0) {
      await screenshot(page, 'onboarding.png');
      // Each tip is a small "i" badge with its tooltip.
      const tips = await page.$$eval('#onboardingPoints .onboarding-tip', (t) => t.map((x) => [x.textContent, x.title]));
      assert.deepEqual(tips, [['i', '鼠标悬浮可查看关键说明']]);
      assert.doesNotMatch(await page.locator('#onboardingPoints').textContent(), /ⓘ/);
    }
    if (i < pages.length - 1) await page.click('#onboardingNextButton');
  }
  await page.click('#onboardingPrevButton');
  assert.equal((await guideView(page)).title, '3. 新建 Vesk 工程');
  await page.click('#onboardingNextButton');
  await page.click('#onboardingNextButton');
  assert.equal((await guideView(page)).shown, false, '"完成引导" closes the guide');
  assert.equal(bridge.callsOf('SetOnboardingHidden').length + bridge.callsOf('CompleteOnboarding').length, 0,
    'closing stores nothing');

  // The settings page reopens it at its first page.
  await page.click('[data-nav-page="settings"]');
  await page.click('#openOnboardingButton');
  const view = await guideView(page);
  assert.equal(view.shown && !view.collapsed, true);
  assert.equal(view.title, '欢迎使用 Quillmere');
  await page.click('#onboardingCloseButton');
  assert.equal((await guideView(page)).shown, false, '"×" closes it');
  await shell.close();
});

// One overlay at a time: the guide of a first start waits for the update check that follows the
// start-up; the reminder it opens comes first, the guide after it has closed, and a dialog that
// opens later takes the guide out of sight until it closes.
test('a first start shows the update dialog first and the guide after it closes, never both', async () => {
  const drawn = (page) => page.evaluate(() => ['appUpdateDialog', 'onboarding', 'appDialog']
    .filter((id) => document.getElementById(id).checkVisibility()));
  const cases = [
    { name: 'an update', check: newer(), reminder: true },
    { name: 'no update', check: fixtures.appUpdateState(), reminder: false },
    { name: 'a failed check', check: fail('更新服务器无响应'), reminder: false },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, {
      viewport: { width: 800, height: 600 },
      bridge: { script: { GetOnboardingState: fixtures.onboardingState({ show: true }), CheckAppUpdate: c.check } },
    });
    const { page, bridge } = shell;
    await bridge.idle();
    assert.deepEqual(await drawn(page), [], `${c.name}: the guide waits for the check`);
    await page.clock.runFor(1000);
    await bridge.waitForCall('CheckAppUpdate');
    await settle(shell);
    if (c.reminder) {
      assert.deepEqual(await drawn(page), ['appUpdateDialog'], `${c.name}: the reminder alone`);
      assert.equal((await guideView(page)).shown, false, c.name);
      await screenshot(page, 'first-start-update-dialog.png');
      await page.click('#appUpdateLaterButton');
    }
    assert.deepEqual(await drawn(page), ['onboarding'], `${c.name}: then the guide`);
    const view = await guideView(page);
    assert.deepEqual({ shown: view.shown, collapsed: view.collapsed, title: view.title }, { shown: true, collapsed: false, title: '欢迎使用 Quillmere' }, c.name);
    assert.equal(await page.evaluate(() => document.getElementById('onboardingCard').contains(document.activeElement)), true,
      `${c.name}: the guide has the focus`);
    if (c.reminder) await screenshot(page, 'first-start-guide-after-update-dialog.png');

    // A dialog that opens over the shown guide takes it out of sight; closed, the guide is back.
    await page.evaluate(() => { showAppDialog({ title: '删除？', showCancel: true }); });
    assert.deepEqual(await drawn(page), ['appDialog'], `${c.name}: a later dialog alone`);
    await page.click('#appDialogCancel');
    assert.deepEqual(await drawn(page), ['onboarding'], `${c.name}: the guide back`);
    assert.equal((await guideView(page)).title, '欢迎使用 Quillmere', c.name);
    await shell.close();
  }
});

// On a network where the update server takes the request and never answers, the newcomer's first
// help does not wait for the check: the guide opens a few seconds after the check began. An answer
// that comes later still brings its reminder, over the guide, which is back once it has closed.
test('a first start whose update check never answers opens the guide a few seconds after the check began', async () => {
  const check = hold();
  const drawn = (page) => page.evaluate(() => ['appUpdateDialog', 'onboarding'].filter((id) => document.getElementById(id).checkVisibility()));
  const shell = await openShell(browser, {
    bridge: { script: { GetOnboardingState: fixtures.onboardingState({ show: true }), CheckAppUpdate: check } },
  });
  const { page, bridge } = shell;
  await bridge.idle();
  await page.clock.runFor(1000);
  await bridge.waitForCall('CheckAppUpdate');
  await settle(shell, { ignore: ['CheckAppUpdate'] });
  assert.deepEqual(await drawn(page), [], 'the guide waits for the check at first');
  await page.clock.runFor(5000);
  assert.deepEqual(await drawn(page), ['onboarding'], 'the check still open, the guide is there');
  assert.equal((await guideView(page)).title, '欢迎使用 Quillmere');
  assert.equal(bridge.callsOf('CheckAppUpdate').length, 1);

  await page.click('#onboardingNextButton');
  check.release(newer());
  await page.waitForFunction(() => document.getElementById('appUpdateDialog').checkVisibility());
  assert.deepEqual(await drawn(page), ['appUpdateDialog'], 'the late reminder alone');
  await page.click('#appUpdateLaterButton');
  assert.deepEqual(await drawn(page), ['onboarding'], 'then the guide again');
  assert.equal((await guideView(page)).title, '1. 准备开发环境', 'where the user left it');
  await shell.close();
});

test('"不再自动显示" hides the guide at once and for the next start; unticking from a reopened guide stores it', async () => {
  const { stored, script } = storedOnboarding();
  let shell = await openShell(browser, { bridge: { script } });
  await openGuideAtStart(shell);
  await shell.page.check('#onboardingHiddenCheckbox');
  await shell.page.waitForFunction(() => document.getElementById('onboarding').classList.contains('hidden'));
  assert.deepEqual(shell.bridge.callsOf('SetOnboardingHidden').map((call) => call.args), [[true]]);
  await shell.close();
  assert.equal(stored.hidden, true);

  // The next start: no guide, but the settings page's button opens it with the box ticked.
  shell = await openShell(browser, { bridge: { script } });
  const { page, bridge } = shell;
  await bridge.idle();
  assert.equal((await guideView(page)).shown, false);
  await page.evaluate(() => showOnboarding());
  assert.equal((await guideView(page)).hiddenBox, true);
  await page.uncheck('#onboardingHiddenCheckbox');
  await bridge.waitForCall('SetOnboardingHidden');
  await bridge.idle();
  assert.deepEqual(bridge.callsOf('SetOnboardingHidden').map((call) => call.args), [[false]]);
  const view = await guideView(page);
  assert.equal(view.shown, true, 'unticking keeps the guide');
  assert.equal(view.hiddenBox, false);
  assert.equal(stored.hidden, false);
  await shell.close();
});

test('a failed save of the guide preference puts the box back and shows the message', async () => {
  const cases = [
    { answer: fixtures.onboardingState({ show: false, hidden: true, error: '保存引导状态失败：拒绝访问。' }), text: '保存引导状态失败：拒绝访问。' },
    { answer: fail('偏好文件被占用'), text: '偏好文件被占用' },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, {
      bridge: { script: { GetOnboardingState: fixtures.onboardingState({ show: true }), SetOnboardingHidden: c.answer } },
    });
    const { page, bridge } = shell;
    await openGuideAtStart(shell);
    await page.click('#onboardingHiddenCheckbox');
    await bridge.waitForCall('SetOnboardingHidden');
    await bridge.idle();
    assert.deepEqual(await waitForFooter(page, c.text), { text: c.text, error: true });
    const view = await guideView(page);
    assert.equal(view.hiddenBox, false, c.text);
    assert.equal(view.shown, true, c.text);
    await shell.close();
  }
});

test('a press or focus outside the guide folds it into the launcher, which unfolds it', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetOnboardingState: fixtures.onboardingState({ show: true }) } } });
  const { page } = shell;
  await openGuideAtStart(shell);
  await page.click('#onboardingNextButton');
  assert.equal((await guideView(page)).collapsed, false, 'a press inside the card keeps it');

  await page.click('.topbar');
  assert.equal((await guideView(page)).collapsed, true);
  assert.equal(await page.locator('#onboardingLauncher').isVisible(), true);
  await page.click('#onboardingLauncher');
  let view = await guideView(page);
  assert.equal(view.collapsed, false);
  assert.equal(view.title, '1. 准备开发环境', 'the guide keeps its page');

  await page.focus('#helpButton');
  assert.equal((await guideView(page)).collapsed, true, 'focus outside folds it too');
  await page.click('#onboardingLauncher');

  // A closed guide is not affected.
  await page.click('#onboardingCloseButton');
  await page.click('.topbar');
  view = await guideView(page);
  assert.equal(view.shown, false);
  assert.equal(view.collapsed, false);
  await shell.close();
});

test('the action buttons go to the environment page, the agent page with the account menu, and the wizard', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetOnboardingState: fixtures.onboardingState({ show: true }) } } });
  const { page, bridge } = shell;
  await openGuideAtStart(shell);
  await bridge.idle();

  await page.click('#onboardingNextButton');
  const overviewReads = bridge.callsOf('GetQuillmereState').length;
  await page.click('#onboardingActionButton');
  assert.deepEqual(await activePages(page), ['homePage']);
  await bridge.waitForCall('GetQuillmereState', { count: overviewReads + 1 });

  await page.click('#onboardingNextButton');
  await page.click('#onboardingActionButton');
  assert.deepEqual(await activePages(page), ['aiProviderPage']);
  assert.equal(await page.locator('#aiAccountDropdown').isVisible(), true, 'the account menu is open');

  await page.click('#onboardingNextButton');
  await page.click('#onboardingActionButton');
  assert.deepEqual(await activePages(page), ['wizardPage']);

  const view = await guideView(page);
  assert.equal(view.shown, true, 'the guide stays open');
  assert.equal(view.title, '3. 新建 Vesk 工程');
  await bridge.idle();
  assert.equal(bridge.callsOf('CompleteOnboarding').length, 0);
  await shell.close();
});
