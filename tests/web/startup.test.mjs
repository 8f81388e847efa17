// Start-up of the shell: the order of its calls, the start page, the status line it ends with,
// and how a missing bridge, a failed call or a failed partial end it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as fixtures from '../fakes/bridge/defaults.mjs';
import { fail } from '../fakes/bridge/server.mjs';
import { launchBrowser, openShell, closeShells, footer, litNavigation, activePages, TIMEZONE } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

const ORDERED_STEPS = ['GetAIAccountState', 'GetQuillmereState', 'GetVSCodeMaintenanceState', 'GetQuillmereSettings', 'GetOnboardingState'];

test('start-up calls the back end in order and ends on the projects page with "环境检测完成。"', async () => {
  const shell = await openShell(browser);
  const { bridge, page } = shell;
  await bridge.idle();

  const calls = bridge.methodsCalled();
  // The version is asked without waiting, so it may arrive on either side of the time zone.
  assert.deepEqual(calls.slice(0, 2).sort(), ['GetBuildVersion', 'SetClientTimezone']);
  assert.deepEqual(calls.slice(2), ORDERED_STEPS);
  assert.deepEqual(bridge.callsOf('SetClientTimezone')[0].args, [TIMEZONE]);
  await bridge.waitFor(() => bridge.loadedCount === 1, { what: 'the page-loaded notice' });

  assert.deepEqual(await footer(page), { text: '环境检测完成。', error: false });
  assert.deepEqual(await activePages(page), ['projectsPage']);
  assert.deepEqual(await litNavigation(page), ['projects']);
  assert.equal(await page.textContent('#appVersionText'), 'v1.4.2.0');
  assert.equal(await page.evaluate(() => document.getElementById('aiAccountMenu').parentElement.id), 'appAccountSlot');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
  // The wizard's buttons stay hidden outside the wizard.
  assert.equal(await page.locator('#wizardFooterButtons button:not(.hidden)').count(), 0);
  await shell.close();
});

test('the first account refresh and update check wait 1000 ms; the account refresh repeats every 60 s', async () => {
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetAIAccountState: fixtures.accountState({ loggedIn: true, status: 'ok', username: 'lin' }),
        RefreshAIAccount: fixtures.accountState({ loggedIn: true, status: 'ok', username: 'lin' }),
      },
    },
  });
  const { bridge, page } = shell;
  await bridge.idle();
  const before = bridge.calls.length;

  await page.clock.runFor(999);
  assert.equal(bridge.calls.length, before, 'nothing before 1000 ms');
  await page.clock.runFor(1);
  await bridge.waitForCall('CheckAppUpdate');
  await bridge.waitForCall('RefreshAIAccount');
  await bridge.idle();
  const first = bridge.methodsCalled().slice(before);
  assert.deepEqual([...first].sort(), ['CheckAppUpdate', 'RefreshAIAccount', 'SetClientTimezone']);
  assert.ok(first.indexOf('SetClientTimezone') < first.indexOf('RefreshAIAccount'), 'the zone is sent before the refresh');

  await page.clock.runFor(60000);
  await bridge.waitForCall('RefreshAIAccount', { count: 2 });
  await bridge.idle();
  assert.equal(bridge.callsOf('CheckAppUpdate').length, 1, 'the update check runs once');
  // The update check ran without status text.
  assert.deepEqual(await footer(page), { text: '环境检测完成。', error: false });
  await shell.close();
});

test('signed out, the timers make no account call', async () => {
  const shell = await openShell(browser);
  await shell.bridge.idle();
  await shell.page.clock.runFor(121000);
  await shell.bridge.idle();
  assert.equal(shell.bridge.callsOf('RefreshAIAccount').length, 0);
  await shell.close();
});

test('without a bridge the status line shows the bridge error and no further call is made', async () => {
  const shell = await openShell(browser, {
    bridge: { bridge: false },
    // callBackend looks at window.App once a call finds no window.webbridge: count those looks.
    initScript: () => {
      let reads = 0;
      Object.defineProperty(window, 'App', { configurable: true, get() { reads += 1; return undefined; } });
      window.__bridgeLookups = () => reads;
    },
  });
  const { page, bridge } = shell;
  assert.deepEqual(await footer(page), { text: 'WebBridge runtime 尚未加载。', error: false });
  // GetBuildVersion, SetClientTimezone and GetAIAccountState; the failure of the last ends it.
  assert.equal(await page.evaluate(() => window.__bridgeLookups()), 3);
  await page.clock.runFor(125000);
  assert.equal(await page.evaluate(() => window.__bridgeLookups()), 3, 'no timer started a call');
  assert.equal(bridge.calls.length, 0);
  assert.equal(await page.textContent('#appVersionText'), 'v1.0.0.0');
  assert.equal(await page.textContent('#envSummary'), '检查并修复开发工具。');
  assert.equal(await page.locator('#projectList > *').count(), 0, 'the pages keep their initial content');
  await shell.close();
});

test('start-up with maintenance notes opens the environment page and ends on the notes message', async () => {
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetVSCodeMaintenanceState: fixtures.maintenanceState({
          notes: [
            { itemId: 'vscode-profile', message: '已重新注册 Quillmere Profile' },
            { itemId: 'vscode-quillmere-quillmere-vscode', message: '已更新 Quillmere 插件' },
          ],
        }),
        GetQuillmereState: fixtures.quillmereState({
          health: [...fixtures.healthyItems(), fixtures.healthItem('openocd', { status: 'MISSING', name: 'OpenOCD' })],
        }),
      },
    },
  });
  const { page, bridge } = shell;
  assert.deepEqual(await footer(page), { text: '已自动更新 VS Code 集成：已重新注册 Quillmere Profile；已更新 Quillmere 插件', error: false });
  assert.deepEqual(await activePages(page), ['homePage']);
  assert.deepEqual(await litNavigation(page), ['home'], 'the environment button is lit, the projects button is not');
  await page.clock.runFor(50);
  const profile = page.locator('.health-item[data-health-id="vscode-profile"]');
  assert.match(await profile.textContent(), /（已重新注册 Quillmere Profile）/);
  assert.equal(await profile.evaluate((el) => el.classList.contains('auto-fixed')), true);
  assert.equal(await page.locator('.health-item.highlight').count(), 0, 'the scroll to a note has no highlight');
  // The environment page was shown without its refresh.
  assert.equal(bridge.callsOf('GetEnvSetupState').length, 0);
  await shell.close();
});

test('an environment that needs attention opens the environment page at its first issue, highlighted for 2400 ms', async () => {
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetQuillmereState: fixtures.quillmereState({
          health: [
            fixtures.healthItem('jlink', { status: 'MISSING' }),
            fixtures.healthItem('vscode', { status: 'ERROR' }),
            fixtures.healthItem('make', { status: 'MISSING' }),
            fixtures.healthItem('toolchain-path', { status: 'WARNING' }),
          ],
        }),
      },
    },
  });
  const { page } = shell;
  assert.deepEqual(await footer(page), { text: '环境检测完成。', error: false });
  assert.deepEqual(await activePages(page), ['homePage']);
  await page.clock.runFor(20);
  // Group order decides: "编译与构建" comes before "调试与烧录".
  assert.deepEqual(await page.$$eval('.health-item.highlight', (items) => items.map((i) => i.getAttribute('data-health-id'))), ['make']);
  await page.clock.runFor(2400);
  assert.equal(await page.locator('.health-item.highlight').count(), 0);
  await shell.close();
});

test('items that the running maintenance heals do not open the environment page', async () => {
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetVSCodeMaintenanceState: fixtures.maintenanceState({ running: true, message: '同步中' }),
        GetQuillmereState: fixtures.quillmereState({
          health: [
            fixtures.healthItem('arm-gcc'),
            fixtures.healthItem('vscode-profile', { status: 'MISSING' }),
            fixtures.healthItem('vscode-quillmere-quillmere-vscode', { status: 'ERROR' }),
          ],
        }),
      },
    },
  });
  const { page } = shell;
  assert.deepEqual(await footer(page), { text: '环境检测完成。', error: false }, 'the state read at start shows no message');
  assert.deepEqual(await activePages(page), ['projectsPage']);
  assert.deepEqual(await page.$$eval('[data-health-list] .pill', (pills) => pills.map((p) => p.textContent)), ['OK', 'UPDATING', 'UPDATING']);
  assert.equal(await page.textContent('#repairAllButton'), '自动更新中');
  await shell.close();
});

test('a method this build does not bind stops the start-up with a message that names it', async () => {
  const shell = await openShell(browser, {
    // The runtime loads, but its method list lacks one that start-up calls.
    initScript: () => {
      let names;
      Object.defineProperty(window, '__webbridgeMethods', {
        configurable: true,
        get() { return names; },
        set(value) { names = value.filter((name) => name !== 'GetVSCodeMaintenanceState'); },
      });
    },
  });
  const { page, bridge } = shell;
  assert.deepEqual(await footer(page), { text: 'WebBridge 未提供方法 GetVSCodeMaintenanceState。', error: false });
  assert.equal(bridge.callsOf('GetQuillmereSettings').length, 0);
  await shell.close();
});

test('a rejected call ends the start-up with its message', async () => {
  const cases = [
    { method: 'GetQuillmereSettings', text: '读取设置失败', notCalled: 'GetOnboardingState' },
    { method: 'GetVSCodeMaintenanceState', text: 'VS Code 状态不可用', notCalled: 'GetQuillmereSettings' },
    { method: 'GetAIAccountState', text: '账户服务异常', notCalled: 'GetQuillmereState' },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, {
      bridge: {
        script: {
          [c.method]: fail(c.text),
          GetQuillmereSettings: c.method === 'GetQuillmereSettings' ? fail(c.text) : fixtures.settingsState({ uiTheme: 'dark' }),
        },
      },
    });
    const { page, bridge } = shell;
    await bridge.idle();
    assert.deepEqual(await footer(page), { text: c.text, error: false }, c.method);
    assert.equal(bridge.callsOf(c.notCalled).length, 0, `${c.method}: ${c.notCalled} is not called`);
    assert.equal(await page.evaluate(() => startupCheckDone), false, c.method);
    assert.equal(await page.evaluate(() => vscodeMaintenanceRunning), false, c.method);
    await shell.close();
  }
});

test('the wizard record is read only when the overview has none', async () => {
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetQuillmereState: () => ({ ...fixtures.quillmereState(), wizard: undefined }),
        GetProjectWizardState: fixtures.wizardState({ defaultProjectRoot: 'E:\\Work' }),
      },
    },
  });
  const { page, bridge } = shell;
  await bridge.idle();
  assert.deepEqual(bridge.methodsCalled().slice(-3), ['GetQuillmereSettings', 'GetProjectWizardState', 'GetOnboardingState']);
  assert.equal(await page.inputValue('#projectLocation'), 'E:\\Work');
  await shell.close();
});

test('a partial that cannot be fetched shows "页面加载失败" with its path; the rest starts normally', async () => {
  const shell = await openShell(browser, { bridge: { statusFor: { '/pages/tarvox.html': 500 } } });
  const { page } = shell;
  const failed = page.locator('[data-page-include="pages/tarvox.html"] section.page');
  assert.equal(await failed.locator('h1').textContent(), '页面加载失败');
  assert.equal(await failed.locator('p').textContent(), 'pages/tarvox.html');
  assert.equal(await page.locator('#projectsPage').count(), 1, 'the other partials replaced their placeholders');
  assert.equal(await page.locator('[data-page-include]').count(), 1);
  assert.deepEqual(await footer(page), { text: '环境检测完成。', error: false });
  // The failure stands in the page's place: hidden with the other pages, shown when navigated to.
  assert.deepEqual(await activePages(page), ['projectsPage']);
  await page.click('[data-nav-page="tarvox"]');
  assert.deepEqual(await activePages(page), ['tarvoxPage']);
  assert.equal(await page.locator('#tarvoxPage h1').isVisible(), true);
  await shell.close();
});
