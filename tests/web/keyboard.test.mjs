// The window by keyboard: a dialog takes the focus when it opens, keeps it while open and gives it
// back when it closes, to the control that opened it however long the answer took (and to the
// button when the dialog could not open); Escape closes
// the update reminder, the uninstall choices, the account menu and the floating menus (the shared
// dialog waits for its answer, and refuses a dangerous question); the quick-start guide keeps the
// focus it was given.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as fixtures from '../fakes/bridge/defaults.mjs';
import { fail, later } from '../fakes/bridge/server.mjs';
import { launchBrowser, openShell, closeShells, openGuideAtStart, waitForFooter, settle } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

// Where the focus is: the focused element's id (or text), and the overlay or card holding it.
function focusView(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    const holder = element && element.closest('#appDialog, #appUpdateDialog, #aiAccountDropdown, #onboardingCard');
    return { at: element === document.body ? 'body' : element.id || element.textContent.trim(), in: holder ? holder.id : '' };
  });
}

async function pressAll(page, keys) {
  const seen = [];
  for (const key of keys) {
    await page.keyboard.press(key);
    seen.push((await focusView(page)).at);
  }
  return seen;
}

test('the shared dialog takes the focus, keeps Tab and Shift+Tab inside, ignores Escape but for a dangerous question, and gives the focus back', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetQuillmereState: fixtures.quillmereState({}, 'needsRepair') } } });
  const { page, bridge } = shell;
  await page.click('[data-nav-page="home"]');
  await settle(shell);
  const overviewReads = bridge.callsOf('GetQuillmereState').length;

  await page.click('#repairAllButton');
  await page.waitForFunction(() => !document.getElementById('appDialog').classList.contains('hidden'));
  assert.deepEqual(await focusView(page), { at: 'appDialogConfirm', in: 'appDialog' });
  assert.deepEqual(await pressAll(page, ['Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Tab', 'Tab']),
    ['appDialogCancel', 'appDialogConfirm', 'appDialogCancel', 'appDialogConfirm', 'appDialogCancel']);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#appDialog').isVisible(), true, 'no key closes it');
  // Enter answers with the focused button: here the refusal.
  await page.keyboard.press('Enter');
  await waitForFooter(page, '已取消安装。');
  assert.deepEqual(await focusView(page), { at: 'repairAllButton', in: '' });
  await settle(shell);
  assert.equal(bridge.callsOf('GetQuillmereState').length, overviewReads, 'no check ran behind the dialog');
  assert.equal(bridge.callsOf('RepairHealthItems').length, 0);

  // A dangerous question starts on its refusal.
  await page.evaluate(() => { showAppDialog({ title: '删除？', showCancel: true, danger: true }); });
  assert.deepEqual(await focusView(page), { at: 'appDialogCancel', in: 'appDialog' });
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#appDialog').isVisible(), false);
  // Escape refuses it as its "取消" does.
  await page.evaluate(() => { window.dangerAnswer = showAppDialog({ title: '删除？', showCancel: true, danger: true }); });
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#appDialog').isVisible(), false, 'Escape closes a dangerous question');
  assert.equal(await page.evaluate(() => window.dangerAnswer), false);
  await shell.close();
});

test('the update reminder takes the focus on "稍后", keeps it, and closes with Escape', async () => {
  const newer = fixtures.appUpdateState({ latestVersion: 'v1.5.0.0', available: true });
  const shell = await openShell(browser, { bridge: { script: { CheckAppUpdate: newer } } });
  const { page, bridge } = shell;
  await bridge.idle();
  await page.focus('#helpButton');
  await page.clock.runFor(1000);
  await bridge.waitForCall('CheckAppUpdate');
  await page.waitForFunction(() => !document.getElementById('appUpdateDialog').classList.contains('hidden'));
  assert.deepEqual(await focusView(page), { at: 'appUpdateLaterButton', in: 'appUpdateDialog' });
  assert.deepEqual(await pressAll(page, ['Tab', 'Tab', 'Tab', 'Shift+Tab']),
    ['appUpdateInstallButton', 'appUpdateSuppressButton', 'appUpdateLaterButton', 'appUpdateSuppressButton']);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#appUpdateDialog').isVisible(), false);
  assert.deepEqual(await focusView(page), { at: 'helpButton', in: '' }, 'the focus is back where it was');
  await settle(shell);
  assert.equal(bridge.callsOf('SuppressAppUpdateReminder').length + bridge.callsOf('InstallAppUpdate').length, 0);
  await shell.close();
});

test('Escape closes the account menu and the floating menus and puts the focus back on their buttons', async () => {
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetQuillmereState: fixtures.quillmereState({ projects: [fixtures.project('blinky')] }),
        GetLauncherState: fixtures.launcherState('updateAvailable'),
      },
    },
  });
  const { page } = shell;
  const cases = [
    { page: 'projects', button: '#aiAccountButton', menu: '#aiAccountDropdown', keys: [] },
    { page: 'projects', button: '#aiAccountButton', menu: '#aiAccountDropdown', keys: ['Tab'] },
    { page: 'projects', button: '[data-project-menu-toggle="project-menu-0"]', menu: '#project-menu-0', keys: ['Tab'] },
    { page: 'tarvox', button: '[data-tarvox-menu-toggle="R90x"]', menu: '#tarvoxFloatingMenu', keys: [] },
  ];
  for (const c of cases) {
    const what = `${c.menu} ${c.keys.join()}`;
    await page.click(`[data-nav-page="${c.page}"]`);
    await settle(shell);
    await page.click(c.button);
    assert.equal(await page.locator(c.menu).isVisible(), true, what);
    await pressAll(page, c.keys);
    if (c.keys.length) assert.equal(await page.locator(c.menu).evaluate((menu) => menu.contains(document.activeElement)), true, `${what}: Tab goes into the open menu`);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator(c.menu).isVisible(), false, what);
    assert.equal(await page.locator(c.button).evaluate((button) => button === document.activeElement), true, `${what}: the focus is back on its button`);
  }
  await shell.close();
});

// A real program answers after the page has drawn a frame or two: the control that opened a dialog
// (disabled meanwhile, or in a menu that has closed) has lost the focus by the time the dialog
// opens, and still gets it back when the dialog closes (or, on the chip tool page, whose buttons
// wait for the action the dialog belongs to, once that action has ended).
test('a dialog opened from a button or a row or card menu gives the focus back to that button, also after a slow answer', async () => {
  const SLOW_MS = 300;
  const opener = { uninstall: '#showUninstallButton', row: '[data-project-menu-toggle="project-menu-0"]', series: '[data-tarvox-menu-toggle="R90x"]' };
  const openUninstall = async (page) => {
    await page.click('[data-nav-page="settings"]');
    await page.focus(opener.uninstall);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#uninstallDialog:not(.hidden)');
  };
  const openDelete = async (page) => {
    await page.click(opener.row);
    await page.click('#project-menu-0 [data-project-menu-action="delete"]');
    await page.waitForSelector('#appDialog:not(.hidden)');
  };
  // The chip tool page's buttons are disabled while its action runs, the question included.
  const openSeriesDelete = async (page) => {
    await page.click('[data-nav-page="tarvox"]');
    await page.click(opener.series);
    await page.click('#tarvoxFloatingMenu [data-tarvox-action="delete"]');
    await page.waitForSelector('#appDialog:not(.hidden)');
  };
  const seriesKept = '已取消删除 R90x。';
  const cases = [
    { name: 'uninstall choices, 取消', open: openUninstall, close: (page) => page.click('#uninstallCancelButton'), back: opener.uninstall },
    { name: 'uninstall choices, Escape', open: openUninstall, close: (page) => page.keyboard.press('Escape'), back: opener.uninstall },
    { name: 'delete refused', open: openDelete, close: (page) => page.click('#appDialogCancel'), back: opener.row },
    {
      name: 'delete failed, its alert',
      open: openDelete,
      close: async (page) => {
        await page.click('#appDialogConfirm');
        await page.waitForFunction(() => document.getElementById('appDialogTitle').textContent === '删除工程失败');
        await page.keyboard.press('Enter');
      },
      back: opener.row,
      footer: '工程目录不存在。',
    },
    { name: 'series delete, 取消', open: openSeriesDelete, close: (page) => page.click('#appDialogCancel'), back: opener.series, footer: seriesKept },
    { name: 'series delete, Escape', open: openSeriesDelete, close: (page) => page.keyboard.press('Escape'), back: opener.series, footer: seriesKept },
    // The question starts on its refusal.
    { name: 'series delete, Enter', open: openSeriesDelete, close: (page) => page.keyboard.press('Enter'), back: opener.series, footer: seriesKept },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, {
      bridge: {
        script: {
          GetQuillmereState: fixtures.quillmereState({ projects: [fixtures.project('blinky')] }),
          GetUninstallState: later(SLOW_MS, fixtures.uninstallState('fresh')),
          DeleteProject: later(SLOW_MS, '工程目录不存在。'),
          GetLauncherState: fixtures.launcherState('updateAvailable'),
        },
      },
    });
    const { page, bridge } = shell;
    await settle(shell);
    await c.open(page);
    await c.close(page);
    if (c.footer) await waitForFooter(page, c.footer);
    await page.waitForFunction(() => document.querySelectorAll('.overlay:not(.hidden)').length === 0);
    assert.equal(await page.locator(c.back).evaluate((button) => button === document.activeElement), true,
      `${c.name}: the focus is at ${(await focusView(page)).at}`);
    await settle(shell);
    assert.equal(bridge.callsOf('StartUninstall').length + bridge.callsOf('DeleteSeries').length, 0, c.name);
    await shell.close();
  }
});

// Disabled while the choices are read, "卸载选项" loses the focus; when no dialog opens to take it,
// it comes back to the button.
test('"卸载选项" gets the focus back when the choices cannot be read', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetUninstallState: later(300, fail('读取失败')) } } });
  const { page } = shell;
  await page.click('[data-nav-page="settings"]');
  await page.focus('#showUninstallButton');
  await page.keyboard.press('Enter');
  await waitForFooter(page, '读取卸载选项失败：读取失败');
  assert.deepEqual(await focusView(page), { at: 'showUninstallButton', in: '' });
  assert.equal(await page.locator('#uninstallDialog').isVisible(), false);
  await shell.close();
});

test('the guide takes the focus when it opens and when its launcher unfolds it; Tab then stays in the card', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetOnboardingState: fixtures.onboardingState({ show: true }) } } });
  const { page } = shell;
  const folded = () => page.evaluate(() => document.getElementById('onboarding').classList.contains('collapsed'));
  await openGuideAtStart(shell);
  assert.equal((await focusView(page)).in, 'onboardingCard', 'the opened guide has the focus');

  await page.click('.topbar', { position: { x: 8, y: 8 } });
  assert.equal(await folded(), true);
  await page.focus('#onboardingLauncher');
  await page.keyboard.press('Enter');
  assert.equal(await folded(), false);
  assert.deepEqual(await focusView(page), { at: 'onboardingHiddenCheckbox', in: 'onboardingCard' });
  for (const key of ['Tab', 'Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    assert.equal(await folded(), false, key);
    assert.equal((await focusView(page)).in, 'onboardingCard', key);
  }
  await shell.close();
});
