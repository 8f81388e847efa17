// The settings page (default project folder, folder rows) and the uninstall dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as fixtures from '../fakes/bridge/defaults.mjs';
import { fail, hold } from '../fakes/bridge/server.mjs';
import { launchBrowser, openShell, closeShells, footer, waitForFooter, screenshot, settle } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

async function openSettings(script = {}) {
  const shell = await openShell(browser, { bridge: { script } });
  await shell.page.click('[data-nav-page="settings"]');
  await settle(shell);
  return shell;
}

function pathRows(page) {
  return page.$$eval('.path-row', (rows) => rows.map((row) => {
    const value = row.querySelector('.path-value');
    return [row.querySelector('.path-label').textContent, value.textContent, value.title];
  }));
}

test('the settings page: the folder field, the three rows, "-" for an empty folder and the open buttons', async () => {
  const shell = await openSettings({
    GetQuillmereSettings: fixtures.settingsState({ config: fixtures.config({ tarvoxRoot: '' }) }),
  });
  const { page, bridge } = shell;
  const config = fixtures.DEFAULT_CONFIG;
  assert.equal(await page.inputValue('#defaultProjectRootInput'), config.defaultProjectRoot);
  assert.deepEqual(await pathRows(page), [
    ['应用目录', config.installRoot, config.installRoot],
    ['工具链目录', config.toolchainRoot, config.toolchainRoot],
    ['Tarvox 目录', '-', '-'],
  ]);
  await screenshot(page, 'settings.png');

  await page.click('[data-open-settings-path="settingsTarvoxRoot"]');
  assert.deepEqual(await footer(page), { text: '路径为空。', error: false });
  assert.equal(bridge.callsOf('OpenProjectFolder').length, 0);

  const cases = [
    ['', '目录已打开。', false],
    ['工程目录不存在：C:\\x', '工程目录不存在：C:\\x', true],
    [fail('拒绝访问'), '打开失败：拒绝访问', true],
  ];
  for (const [answer, text, error] of cases) {
    bridge.script('OpenProjectFolder', answer);
    await page.click('[data-open-settings-path="settingsToolchainRoot"]');
    assert.deepEqual(await waitForFooter(page, text), { text, error });
    assert.deepEqual(bridge.callsOf('OpenProjectFolder').at(-1).args, [config.toolchainRoot]);
    await page.evaluate(() => setFooter(''));
  }
  await shell.close();
});

test('the default folder: saved on leaving the changed field, the wizard rebuilt; a refused folder changes nothing else', async () => {
  const shell = await openSettings({
    SaveQuillmereSettings: ([root]) => fixtures.settingsState({ config: fixtures.config({ defaultProjectRoot: root }), message: '' }),
    GetProjectWizardState: fixtures.wizardState({ defaultProjectRoot: 'E:\\Work' }),
  });
  const { page, bridge } = shell;
  // Typing alone saves nothing.
  await page.fill('#defaultProjectRootInput', ' E:\\Work ');
  await settle(shell);
  assert.equal(bridge.callsOf('SaveQuillmereSettings').length, 0);
  await page.locator('#defaultProjectRootInput').blur();
  await waitForFooter(page, '默认工程目录已更新。');
  await settle(shell);
  assert.deepEqual(bridge.callsOf('SaveQuillmereSettings')[0].args, [' E:\\Work '], 'the value as typed');
  assert.equal(await page.evaluate(() => quillmereState.config.defaultProjectRoot), ' E:\\Work ');
  assert.equal(bridge.callsOf('GetProjectWizardState').length, 1);
  assert.equal(await page.inputValue('#projectLocation'), 'E:\\Work', 'the wizard choices are rebuilt from the new record');

  // The back end's own message; then a refusal: drawn, in error tone, the overview and the wizard untouched.
  bridge.script('SaveQuillmereSettings', fixtures.settingsState({ message: '已保存。', config: fixtures.config({ defaultProjectRoot: 'F:\\New' }) }));
  await page.fill('#defaultProjectRootInput', 'F:\\New');
  await page.locator('#defaultProjectRootInput').blur();
  await waitForFooter(page, '已保存。');
  const refused = fixtures.settingsState({ error: '默认工程目录必须是绝对路径。', config: fixtures.config({ defaultProjectRoot: 'F:\\New' }) });
  bridge.script('SaveQuillmereSettings', refused);
  await page.fill('#defaultProjectRootInput', 'Work');
  await page.locator('#defaultProjectRootInput').blur();
  assert.deepEqual(await waitForFooter(page, refused.error), { text: refused.error, error: true });
  await settle(shell);
  assert.equal(await page.inputValue('#defaultProjectRootInput'), 'F:\\New', 'the field shows the answer\'s configuration');
  assert.equal(await page.evaluate(() => quillmereState.config.defaultProjectRoot), 'F:\\New');
  assert.equal(bridge.callsOf('GetProjectWizardState').length, 2);

  bridge.script('SaveQuillmereSettings', fail('WebBridge 已断开'));
  await page.fill('#defaultProjectRootInput', 'G:\\X');
  await page.locator('#defaultProjectRootInput').blur();
  assert.deepEqual(await waitForFooter(page, 'WebBridge 已断开'), { text: 'WebBridge 已断开', error: true });
  await shell.close();
});

test('the folder button: cancelled changes nothing, a chosen folder is saved', async () => {
  const shell = await openSettings({ ChooseProjectLocation: '' });
  const { page, bridge } = shell;
  await page.fill('#defaultProjectRootInput', 'E:\\Typed');
  await page.click('#defaultProjectRootButton');
  await settle(shell);
  // Leaving the field for the button saved what was typed; the cancelled dialog adds nothing.
  assert.deepEqual(bridge.callsOf('ChooseProjectLocation')[0].args, ['E:\\Typed']);
  const saves = bridge.callsOf('SaveQuillmereSettings').length;
  bridge.script('ChooseProjectLocation', 'E:\\Chosen');
  await page.click('#defaultProjectRootButton');
  await waitForFooter(page, '默认工程目录已更新。');
  await settle(shell);
  assert.deepEqual(bridge.callsOf('SaveQuillmereSettings').slice(saves).map((c) => c.args), [['E:\\Chosen']]);
  assert.equal(await page.inputValue('#defaultProjectRootInput'), 'E:\\Chosen');
  bridge.script('ChooseProjectLocation', fail('对话框失败'));
  await page.click('#defaultProjectRootButton');
  assert.deepEqual(await waitForFooter(page, '对话框失败'), { text: '对话框失败', error: true });
  await shell.close();
});

function uninstallView(page) {
  return page.evaluate(() => ({
    open: !document.getElementById('uninstallDialog').classList.contains('hidden'),
    message: document.getElementById('uninstallMessage').textContent,
    start: document.getElementById('uninstallStartButton').disabled ? 'disabled' : 'enabled',
    cancel: document.getElementById('uninstallCancelButton').disabled ? 'disabled' : 'enabled',
    items: Array.from(document.querySelectorAll('#uninstallOptions .uninstall-option')).map((row) => {
      const box = row.querySelector('input');
      const warning = row.querySelector('em');
      return [box.value, row.querySelector('strong').textContent, (box.checked ? 'checked' : '-') + (box.disabled ? ' disabled' : ''),
        warning ? warning.textContent : ''];
    }),
  }));
}

test('the uninstall dialog: items by availability and default, the ids sent, none checked, refusals', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const items = [
    fixtures.uninstallItem('application', { selectedByDefault: true, title: hostile }),
    fixtures.uninstallItem('toolchain', { available: false, selectedByDefault: true, warning: '工具链正在使用中。' }),
    fixtures.uninstallItem('credentials', { selectedByDefault: false }),
    fixtures.uninstallItem('vscode-profile', { available: false, selectedByDefault: false }),
    fixtures.uninstallItem('tarvox', { selectedByDefault: true, warning: '将删除全部 Tarvox 系列。' }),
  ];
  const start = hold();
  const shell = await openSettings({ GetUninstallState: fixtures.uninstallState('fresh', { items }), StartUninstall: start });
  const { page, bridge } = shell;
  await page.click('#showUninstallButton');
  await page.waitForSelector('#uninstallDialog:not(.hidden)');
  assert.deepEqual(await uninstallView(page), {
    open: true,
    message: '',
    start: 'enabled',
    cancel: 'enabled',
    items: [
      ['application', hostile, 'checked', ''],
      ['toolchain', 'toolchain', '- disabled', '工具链正在使用中。'],
      ['credentials', 'credentials', '-', ''],
      ['vscode-profile', 'vscode-profile', '- disabled', ''],
      ['tarvox', 'tarvox', 'checked', '将删除全部 Tarvox 系列。'],
    ],
  });
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await screenshot(page, 'uninstall-dialog.png');

  // Checked in list order; a disabled item is never sent even when forced on.
  await page.check('#uninstallOptions input[value="credentials"]');
  await page.evaluate(() => { document.querySelector('#uninstallOptions input[value="toolchain"]').checked = true; });
  await page.click('#uninstallStartButton');
  await bridge.waitForCall('StartUninstall');
  assert.deepEqual(bridge.callsOf('StartUninstall')[0].args, [['application', 'credentials', 'tarvox']]);
  // While the start is on its way the dialog waits for its answer: "取消" is disabled with
  // "确认卸载", and Escape does not take the dialog away either.
  assert.deepEqual({ ...(await uninstallView(page)), items: undefined },
    { open: true, message: '正在启动卸载程序…', start: 'disabled', cancel: 'disabled', items: undefined });
  await screenshot(page, 'uninstall-dialog-starting.png');
  await page.keyboard.press('Escape');
  await page.locator('#uninstallCancelButton').click({ force: true });
  assert.equal((await uninstallView(page)).open, true);

  // The back end refuses: the message line and the native box, the button free again.
  const refused = fixtures.uninstallState('unavailable');
  start.releaseOne(refused);
  await page.waitForFunction((text) => document.getElementById('uninstallMessage').textContent === text, refused.error);
  await bridge.waitForCall('ShowUninstallNotice');
  assert.deepEqual(bridge.callsOf('ShowUninstallNotice')[0].args, [refused.error]);
  assert.equal((await uninstallView(page)).start, 'enabled');
  assert.equal((await uninstallView(page)).cancel, 'enabled');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'uninstallStartButton', 'ready for another try');

  // A rejected call.
  await page.click('#uninstallStartButton');
  await bridge.waitForCall('StartUninstall', { count: 2 });
  start.releaseOne(fail('WebBridge 已断开'));
  await page.waitForFunction(() => document.getElementById('uninstallMessage').textContent === '启动卸载失败：WebBridge 已断开');
  assert.equal((await uninstallView(page)).start, 'enabled');
  assert.equal((await uninstallView(page)).cancel, 'enabled');
  assert.equal(bridge.callsOf('ShowUninstallNotice').length, 1);

  // Nothing checked: the notice, and no start.
  for (const id of ['application', 'credentials', 'tarvox']) await page.uncheck(`#uninstallOptions input[value="${id}"]`);
  await page.click('#uninstallStartButton');
  await bridge.waitForCall('ShowUninstallNotice', { count: 2 });
  assert.deepEqual(bridge.callsOf('ShowUninstallNotice')[1].args, ['请至少选择一项卸载内容。']);
  assert.equal((await uninstallView(page)).message, '请至少选择一项卸载内容。');
  await settle(shell);
  assert.equal(bridge.callsOf('StartUninstall').length, 2);

  // Cancel closes without a call; opening again draws the items afresh and clears the line.
  await page.click('#uninstallCancelButton');
  assert.equal((await uninstallView(page)).open, false);
  await page.click('#showUninstallButton');
  await page.waitForSelector('#uninstallDialog:not(.hidden)');
  assert.equal((await uninstallView(page)).message, '');
  assert.equal((await uninstallView(page)).items[0][2], 'checked');

  // Started: the dialog closes and the status line says so. The program then ends, and the window
  // says that Quillmere is being uninstalled, not that it should be opened again.
  await page.click('#uninstallStartButton');
  await bridge.waitForCall('StartUninstall', { count: 3 });
  start.releaseOne({ ...fixtures.uninstallState('fresh', { items }), started: true });
  await waitForFooter(page, '卸载程序已启动。');
  assert.equal((await uninstallView(page)).open, false);
  bridge.quit();
  await page.waitForSelector('#webbridgeEnded');
  assert.deepEqual(await page.locator('#webbridgeEnded').evaluate((notice) => [...notice.querySelectorAll('h2, p')].map((e) => e.textContent)),
    ['正在卸载 Quillmere', '可以关闭此窗口。']);
  assert.equal(await page.evaluate(() => callBackend('GetBuildVersion').then(() => 'answered', (err) => err)),
    '正在卸载 Quillmere。可以关闭此窗口。', 'a later call fails at once, with the same words');
  await shell.close();
});

// What the helper removes is the choice that was sent: while the start is on its way no tick can
// change (by pointer or by keyboard, the focus staying inside the dialog), and once the helper has
// started the dialog does not open again for the moment before the program ends.
test('the uninstall choices hold still while the start is on its way, and do not open again once it started', async () => {
  const items = [
    fixtures.uninstallItem('application', { selectedByDefault: true }),
    fixtures.uninstallItem('local-data', { selectedByDefault: true }),
    fixtures.uninstallItem('credentials', { selectedByDefault: false }),
  ];
  const start = hold();
  const shell = await openSettings({ GetUninstallState: fixtures.uninstallState('fresh', { items }), StartUninstall: start });
  const { page, bridge } = shell;
  const ticks = () => page.$$eval('#uninstallOptions input', (boxes) => boxes.map((box) => `${box.value} ${box.checked ? 'checked' : '-'}`));
  const focusInDialog = () => page.evaluate(() => document.getElementById('uninstallDialog').contains(document.activeElement));
  const chosen = ['application checked', 'local-data checked', 'credentials -'];
  await page.click('#showUninstallButton');
  await page.waitForSelector('#uninstallDialog:not(.hidden)');
  await page.focus('#uninstallStartButton');
  await page.keyboard.press('Enter');
  await bridge.waitForCall('StartUninstall');
  assert.deepEqual(bridge.callsOf('StartUninstall')[0].args, [['application', 'local-data']]);
  assert.equal(await focusInDialog(), true, 'the focus stays inside the dialog while its buttons are disabled');

  for (const [how, act] of [
    ['Tab and Space', async () => { await page.keyboard.press('Tab'); await page.keyboard.press('Space'); }],
    ['Shift+Tab and Space', async () => { await page.keyboard.press('Shift+Tab'); await page.keyboard.press('Space'); }],
    ['a click on the row', () => page.locator('#uninstallOptions .uninstall-option').nth(1).click({ force: true })],
    ['a click on the box', () => page.locator('#uninstallOptions input[value="credentials"]').click({ force: true })],
  ]) {
    await act();
    assert.deepEqual(await ticks(), chosen, how);
    assert.equal(await focusInDialog(), true, how);
  }
  assert.equal(await page.$$eval('#uninstallOptions input', (boxes) => boxes.every((box) => box.closest('[inert]') !== null)), true,
    'the boxes are inert with the buttons');

  start.release({ ...fixtures.uninstallState('fresh', { items }), started: true });
  await waitForFooter(page, '卸载程序已启动。');
  assert.equal((await uninstallView(page)).open, false);
  // The program ends in a moment: "卸载选项" stays disabled and neither reads the choices again
  // nor starts a second helper, also when asked directly.
  assert.equal(await page.isDisabled('#showUninstallButton'), true);
  await page.evaluate(() => Promise.all([showUninstallOptions(), startUninstall()]));
  await settle(shell);
  assert.equal((await uninstallView(page)).open, false);
  assert.equal(bridge.callsOf('GetUninstallState').length, 1);
  assert.equal(bridge.callsOf('StartUninstall').length, 1);
  await shell.close();
});

test('the uninstall options cannot be read: the status line, the dialog stays closed; items not a list draw none', async () => {
  const shell = await openSettings({ GetUninstallState: fail('读取失败') });
  const { page, bridge } = shell;
  await page.click('#showUninstallButton');
  assert.deepEqual(await waitForFooter(page, '读取卸载选项失败：读取失败'), { text: '读取卸载选项失败：读取失败', error: true });
  assert.equal((await uninstallView(page)).open, false);
  assert.equal(await page.isDisabled('#showUninstallButton'), false);
  bridge.script('GetUninstallState', { items: { application: true } });
  await page.click('#showUninstallButton');
  await page.waitForSelector('#uninstallDialog:not(.hidden)');
  assert.deepEqual((await uninstallView(page)).items, []);
  await shell.close();
});
