// The window's layout as a user meets it: the folded guide and the floating setup panel keep clear
// of the pages' own controls and of an open account menu, the open guide of the controls its page
// points at, the smallest window keeps its lists inside their pages, long texts are cut with a
// tooltip, a long project name or path is shown whole where a dangerous step names it (the
// uninstall choices' folders too), and floating menus follow the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as fixtures from '../fakes/bridge/defaults.mjs';
import { answer } from '../fakes/bridge/fixtures.mjs';
import { hold } from '../fakes/bridge/server.mjs';
import { launchBrowser, openShell, closeShells, openGuideAtStart, coveredControls, activePages, footer, screenshot, settle, textPlacement } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

const SMALLEST = { width: 760, height: 480 };
const LONG_NAME = 'R90x-Automotive-Extended-Temperature-Series';
const LONG_USER = 'firstname-lastname-of-a-developer-in-research';
const LONG_MAIL = 'firstname.lastname.of.a.developer@research-department.example.com';

const projects = () => Array.from({ length: 6 }, (_, i) => fixtures.project('Motor' + i, {
  path: `C:\\Users\\dev\\VeskProjects\\customers\\north\\drives\\controllers\\Motor${i}`,
}));
const sixSeries = () => fixtures.launcherState('nothingInstalled', {
  catalog: ['R90x', LONG_NAME, 'R70x', 'R50x', 'R30x', 'R20x'].map((name, i) => fixtures.seriesInfo(name, {
    installed: true, installedVersion: 1000203, needsUpdate: i === 1, aiEnabled: i === 1,
  })),
});
const signedIn = () => fixtures.accountState({
  ...answer('GetAIAccountState', 'standard'),
  username: LONG_USER,
  email: LONG_MAIL,
  usage: Array.from({ length: 9 }, (_, i) => ({ id: 'metric' + i, label: '用量 ' + i + (i === 0 ? ' ' + LONG_NAME : ''), value: i * 2.5, valueText: '', detail: '近 7 天' })),
});

function box(page, selector) {
  return page.locator(selector).evaluate((element) => {
    const r = element.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  });
}

test('a folded guide takes no more room than its launcher, which keeps clear of the pages\' buttons', async () => {
  const cases = [
    { name: 'wizard', viewport: { width: 1200, height: 760 }, scope: '#wizardPage, #wizardFooterButtons' },
    { name: 'tarvox-800', viewport: { width: 800, height: 600 }, scope: '#tarvoxPage' },
    { name: 'wizard-smallest', viewport: SMALLEST, scope: '#wizardPage, #wizardFooterButtons' },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, {
      viewport: c.viewport,
      bridge: { script: { GetOnboardingState: fixtures.onboardingState({ show: true }), GetLauncherState: sixSeries() } },
    });
    const { page } = shell;
    await openGuideAtStart(shell);
    await page.click('.topbar', { position: { x: 8, y: 8 } });
    if (c.name.startsWith('wizard')) await page.click('#newProjectButton');
    else await page.click('[data-nav-page="tarvox"]');
    await settle(shell);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('onboardingCard')).opacity === '0');

    assert.equal(await page.locator('#onboardingLauncher').isVisible(), true, c.name);
    const guide = await box(page, '#onboarding');
    const launcher = await box(page, '#onboardingLauncher');
    assert.ok(guide.width <= launcher.width && guide.height <= launcher.height, `${c.name}: the folded guide is ${guide.width}x${guide.height}`);
    assert.ok(launcher.bottom <= c.viewport.height && launcher.right <= c.viewport.width, c.name);
    assert.deepEqual(await coveredControls(page, c.scope), [], c.name);
    await screenshot(page, `guide-folded-${c.name}.png`);
    if (c.name === 'wizard') {
      await page.click('#wizardCancelButton');
      assert.deepEqual(await activePages(page), ['projectsPage']);
    }
    await shell.close();
  }
});

// The open guide tells the user which controls to press next: it never lies over them, nor over
// the status line's text, in a small window and in a common one.
test('the open guide covers none of the controls its page points at, at 800×600 and 1280×800', async () => {
  const statusTextFree = (page) => page.evaluate(() => {
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('footerMessage'));
    const r = range.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + 2, r.top + r.height / 2);
    return !!hit && hit.closest('.footer') !== null;
  });
  for (const viewport of [{ width: 800, height: 600 }, { width: 1280, height: 800 }]) {
    const shell = await openShell(browser, {
      viewport,
      bridge: {
        script: {
          GetOnboardingState: fixtures.onboardingState({ show: true }),
          GetQuillmereState: fixtures.quillmereState({ projects: projects() }, 'needsRepair'),
        },
      },
    });
    const { page } = shell;
    await openGuideAtStart(shell);
    await settle(shell);
    const size = `${viewport.width}x${viewport.height}`;
    const steps = [
      { title: '欢迎使用 Quillmere', scope: '#homePage .button-row, [data-health-list], .topbar' },
      { title: '1. 准备开发环境', scope: '#homePage .button-row, [data-health-list]' },
      { title: '2. 登录并配置 AI 服务', act: true, scope: '#aiProviderPage, .topbar' },
      { title: '3. 新建 Vesk 工程', go: () => page.evaluate(() => showProjects(false)), scope: '#projectsPage .page-head' },
      { title: '3. 新建 Vesk 工程', act: true, scope: '#wizardFooterButtons' },
    ];
    for (const [at, step] of steps.entries()) {
      if (at > 0 && steps[at - 1].title !== step.title) await page.click('#onboardingNextButton');
      if (step.go) await step.go();
      if (step.act) await page.click('#onboardingActionButton');
      await settle(shell);
      const what = `${size} ${step.title}${step.act ? ' after its action' : ''}`;
      assert.equal(await page.locator('#onboardingTitle').textContent(), step.title, what);
      assert.deepEqual(await coveredControls(page, step.scope), [], what);
      assert.equal(await statusTextFree(page), true, `${what}: the status line`);
      await screenshot(page, `guide-open-${size}-${at}.png`);
    }
    await shell.close();
  }
});

test('the setup panel floats over every page while a job runs and leaves the pages\' controls and an open account menu free', async () => {
  let job = answer('GetEnvSetupState', 'running');
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetEnvSetupState: () => job,
        GetQuillmereState: fixtures.quillmereState({ projects: projects() }, 'needsRepair'),
        GetAIAccountState: signedIn(),
        RefreshAIAccount: signedIn(),
        GetLauncherState: sixSeries(),
      },
    },
  });
  const { page } = shell;
  const panelShown = () => page.locator('#setupPanel').evaluate((panel) => {
    const r = panel.getBoundingClientRect();
    return panel.checkVisibility() && r.width > 0 && r.top >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  });

  // Back on the projects page, the refresh finds the job running.
  await page.click('[data-nav-page="projects"]');
  await settle(shell);
  assert.equal(await panelShown(), true, 'the panel shows on the projects page');
  assert.deepEqual(await coveredControls(page, '#projectsPage, .topbar'), []);
  await screenshot(page, 'projects-during-job.png');
  for (const name of ['tarvox', 'ai-provider', 'settings']) {
    await page.click(`[data-nav-page="${name}"]`);
    await settle(shell);
    assert.equal(await panelShown(), true, name);
    assert.deepEqual(await coveredControls(page, '#pageRoot section.page.active, .topbar'), [], name);
  }

  // The job fails: the panel keeps its log, and still covers no control of the environment page,
  // in a large window and in the smallest, nor of the open account menu.
  await page.click('[data-nav-page="home"]');
  await settle(shell);
  job = answer('GetEnvSetupState', 'failed');
  await page.clock.runFor(1000);
  await settle(shell);
  assert.equal(await page.locator('#setupLog').isVisible(), true);
  for (const viewport of [{ width: 1200, height: 760 }, { width: 1920, height: 1080 }, SMALLEST]) {
    await page.setViewportSize(viewport);
    assert.equal(await panelShown(), true, viewport.width);
    assert.deepEqual(await coveredControls(page, '#homePage, .topbar'), [], `${viewport.width}x${viewport.height}`);
    await page.click('#aiAccountButton');
    assert.deepEqual(await coveredControls(page, '#aiAccountDropdown'), [], `menu at ${viewport.width}x${viewport.height}`);
    if (viewport === SMALLEST) await screenshot(page, 'failed-job-smallest.png');
    await page.click('#aiAccountButton');
  }
  await shell.close();
});

test('the smallest window keeps each list inside its page; long texts are cut and keep a tooltip', async () => {
  const deep = fixtures.project('Deep', { path: `C:\\Users\\${LONG_USER}\\VeskProjects\\${LONG_NAME}\\${LONG_NAME}\\Deep` });
  const shell = await openShell(browser, {
    viewport: SMALLEST,
    bridge: {
      script: {
        GetQuillmereState: fixtures.quillmereState({ projects: [deep, ...projects()] }, 'needsRepair'),
        GetLauncherState: sixSeries(),
        GetAIAccountState: signedIn(),
        RefreshAIAccount: signedIn(),
      },
    },
  });
  const { page } = shell;
  const fits = (pageId, list) => page.evaluate(({ pageId, list }) => {
    const section = document.getElementById(pageId);
    const scroller = document.querySelector(list);
    const footer = document.querySelector('.footer').getBoundingClientRect();
    return {
      pageScrolls: section.scrollHeight > section.clientHeight,
      listEndsAboveFooter: scroller.getBoundingClientRect().bottom <= footer.top,
      listScrolls: scroller.scrollHeight > scroller.clientHeight,
    };
  }, { pageId, list });
  const inside = { pageScrolls: false, listEndsAboveFooter: true, listScrolls: true };
  for (const [nav, pageId, list] of [
    ['home', 'homePage', '[data-health-list]'],
    ['projects', 'projectsPage', '#projectList'],
    ['tarvox', 'tarvoxPage', '#tarvoxPage .tarvox-sections'],
  ]) {
    await page.click(`[data-nav-page="${nav}"]`);
    await settle(shell);
    assert.deepEqual(await fits(pageId, list), inside, nav);
    if (nav === 'home') await screenshot(page, 'smallest-window.png');
  }

  // A text too long for its box ends in an ellipsis inside the box; the tooltip holds it whole.
  const cut = (selector, container) => page.evaluate(({ selector, container }) => {
    const element = document.querySelector(selector);
    const outer = element.closest(container).getBoundingClientRect();
    const r = element.getBoundingClientRect();
    return { inside: r.right <= outer.right + 0.5, cut: element.scrollWidth > element.clientWidth, title: element.title };
  }, { selector, container });
  assert.deepEqual(await cut(`[data-tarvox-card="${LONG_NAME}"] .tarvox-card-name`, '.tarvox-card'), { inside: true, cut: true, title: LONG_NAME });
  await page.click('[data-nav-page="projects"]');
  await settle(shell);
  assert.deepEqual(await cut('.project-row .project-meta', '.project-row'), { inside: true, cut: true, title: `VK3201 · ${deep.path}` });
  await page.click('#aiAccountButton');
  await settle(shell);
  assert.deepEqual(await cut('#aiAccountSummaryName', '#aiAccountDropdown'), { inside: true, cut: true, title: LONG_USER });
  assert.deepEqual(await cut('#aiAccountSummaryDetail > div', '#aiAccountDropdown'), { inside: true, cut: true, title: `${LONG_MAIL} · 并发 3 · 密钥 2` });
  assert.deepEqual(await cut('.account-tile .account-tile-label', '.account-tile'), { inside: true, cut: true, title: `用量 0 ${LONG_NAME}` });

  // Eight tiles: the menu ends above the footer and scrolls inside.
  const menu = await page.locator('#aiAccountDropdown').evaluate((element) => ({
    bottom: element.getBoundingClientRect().bottom,
    footer: document.querySelector('.footer').getBoundingClientRect().top,
    scrolls: element.scrollHeight > element.clientHeight,
    tiles: element.querySelectorAll('.account-tile').length,
  }));
  assert.equal(menu.tiles, 8);
  assert.ok(menu.bottom <= menu.footer, `the menu ends at ${menu.bottom}, the footer starts at ${menu.footer}`);
  assert.equal(menu.scrolls, true);
  await page.locator('#aiAccountLogoutButton').scrollIntoViewIfNeeded();
  assert.deepEqual(await coveredControls(page, '#aiAccountDropdown'), []);
  await shell.close();
});

// The controls of the top bar, the page and the footer that lie outside the window where the user
// would have to reach them (a list's rows scrolled out of sight inside it do not count), each with
// its box.
function controlsOutsideWindow(page, scope) {
  return page.evaluate((selector) => {
    const outside = [];
    for (const root of document.querySelectorAll(selector)) {
      for (const control of root.querySelectorAll('button, input, select, a[href]')) {
        if (!control.checkVisibility() || !control.getClientRects().length) continue;
        const r = control.getBoundingClientRect();
        let [top, bottom] = [r.top, r.bottom];
        for (let outer = control.parentElement; outer; outer = outer.parentElement) {
          if (getComputedStyle(outer).overflowY === 'visible') continue;
          const clip = outer.getBoundingClientRect();
          [top, bottom] = [Math.max(top, clip.top), Math.min(bottom, clip.bottom)];
        }
        if (bottom - top < 1) continue;
        if (r.left < 0 || r.right > innerWidth + 0.5 || r.top < 0 || r.bottom > innerHeight + 0.5) {
          const name = (control.textContent.trim() || control.getAttribute('aria-label') || control.id).slice(0, 30);
          outside.push(`${name} at ${Math.round(r.left)}–${Math.round(r.right)}`);
        }
      }
    }
    return outside;
  }, scope);
}

// A message from outside (an installer's outcome, a server's error) stands in the one status line:
// however long, it is cut there with its ellipsis and kept whole in the tooltip, and the top bar,
// the page and the footer stay as wide as the window, so that every control stays in reach.
test('a long error in the status line is cut inside it and moves none of the window\'s controls, at 800×600 and 1280×820', async () => {
  const installer = 'VS Code 安装器已退出（退出码 3），未完成安装。请确认安全软件没有拦截安装器，然后点击“重试”；如仍失败，请手动运行下载目录中的 VSCodeSetup.exe 查看安装器的提示';
  const prefix = '检查更新失败：Get "http://127.0.0.1:18610/api/app-update/latest?channel=stable&arch=x64": ';
  const server = prefix + 'read tcp 127.0.0.1:50123->127.0.0.1:18610: wsarecv: 远程主机强迫关闭了一个现有的连接。'.repeat(8);
  const errors = [['installer', installer], ['server', server.slice(0, 300)]];
  assert.deepEqual(errors.map(([, text]) => text.length), [93, 300]);
  for (const viewport of [{ width: 800, height: 600 }, { width: 1280, height: 820 }]) {
    for (const [kind, message] of errors) {
      const what = `${viewport.width}x${viewport.height} ${kind}`;
      let job = answer('GetEnvSetupState', 'running');
      const shell = await openShell(browser, {
        viewport,
        bridge: {
          script: {
            GetEnvSetupState: () => job,
            GetQuillmereState: fixtures.quillmereState({ projects: projects() }, 'needsRepair'),
          },
        },
      });
      const { page } = shell;
      await page.click('[data-nav-page="home"]');
      await settle(shell);
      const failed = answer('GetEnvSetupState', 'failed');
      job = { ...failed, error: message, logs: [...failed.logs, '01:00:01 [失败] ' + message] };
      await page.clock.runFor(1000);
      await settle(shell);
      assert.deepEqual(await footer(page), { text: message, error: true }, what);
      // Taken before the checks, so that a failure leaves the picture of it.
      if (kind === 'installer') await screenshot(page, `long-status-installer-${viewport.width}x${viewport.height}.png`);

      const placed = await page.evaluate(() => {
        const line = document.getElementById('footerMessage');
        const r = line.getBoundingClientRect();
        const account = document.getElementById('aiAccountButton').getBoundingClientRect();
        return {
          lineInsideWindow: r.left >= 0 && r.right <= innerWidth,
          cut: line.scrollWidth > line.clientWidth,
          tooltip: line.title,
          windowScrolls: document.documentElement.scrollWidth > innerWidth,
          accountInside: account.left >= 0 && account.right <= innerWidth,
        };
      });
      assert.deepEqual(placed, { lineInsideWindow: true, cut: true, tooltip: message, windowScrolls: false, accountInside: true }, what);
      assert.deepEqual(await controlsOutsideWindow(page, '.topbar, #homePage, .footer, #setupPanel'), [], what);
      assert.deepEqual(await coveredControls(page, '.topbar, #homePage'), [], what);
      await shell.close();
    }
  }
});

// Where the user must see which project a step is about, a name or path without a break in it
// wraps anywhere: every line inside its box, inside the window, and the dialog's buttons free.
test('a 300-character project name and a long path are shown whole in the location hint and the delete dialogs', async () => {
  const name = 'B'.repeat(300);
  const location = 'D:\\' + ['VeskProjectsOfTheMotorControlDepartment', 'CustomersInTheNorthernRegion', 'x'.repeat(90)].join('\\');
  const failure = '无法访问工程目录：stat ' + location + '\\' + name + ': File not found.';
  const openDelete = async (page) => {
    await page.click('[data-project-menu-toggle="project-menu-0"]');
    await page.click('#project-menu-0 [data-project-menu-action="delete"]');
    await page.waitForSelector('#appDialog:not(.hidden)');
  };
  const cases = [
    {
      name: 'wizard location hint',
      show: async (page) => {
        await page.click('#newProjectButton');
        await page.fill('#projectLocation', location);
        await page.fill('#projectName', name);
      },
      text: '#projectLocationHint', box: '#wizardPage', whole: `将创建“${location}\\${name}”目录。`,
    },
    { name: 'delete confirmation', show: openDelete, text: '#appDialogMessage', box: '#appDialog .dialog', whole: `将永久删除“${name}”及其全部文件。` },
    {
      name: 'delete failure alert',
      show: async (page) => {
        await openDelete(page);
        await page.click('#appDialogConfirm');
        await page.waitForFunction(() => document.getElementById('appDialogTitle').textContent === '删除工程失败');
      },
      text: '#appDialogMessage', box: '#appDialog .dialog', whole: failure,
    },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, {
      viewport: { width: 800, height: 600 },
      bridge: {
        script: {
          GetQuillmereState: fixtures.quillmereState({ projects: [fixtures.project(name, { path: `${location}\\${name}` })] }),
          DeleteProject: failure,
        },
      },
    });
    const { page } = shell;
    await settle(shell);
    await c.show(page);
    assert.deepEqual(await textPlacement(page, c.text, c.box), { text: c.whole, insideBox: true, insideWindow: true, runsOut: false }, c.name);
    if (c.box.startsWith('#appDialog')) assert.deepEqual(await coveredControls(page, '#appDialog'), [], c.name);
    await screenshot(page, `long-name-${c.name.replace(/ /g, '-')}.png`);
    await shell.close();
  }
});

// A manifest's name has no bound: at 2 000 characters the delete question's text scrolls inside
// the dialog, whose buttons stay in the window and free, and Escape refuses as "取消" does.
test('the delete dialog with a 2 000-character project name keeps its buttons in the window, and Escape refuses', async () => {
  const name = 'C'.repeat(2000);
  for (const viewport of [{ width: 800, height: 600 }, { width: 1280, height: 820 }]) {
    const what = `${viewport.width}x${viewport.height}`;
    const shell = await openShell(browser, {
      viewport,
      bridge: { script: { GetQuillmereState: fixtures.quillmereState({ projects: [fixtures.project(name)] }) } },
    });
    const { page, bridge } = shell;
    await settle(shell);
    await page.click('[data-project-menu-toggle="project-menu-0"]');
    await page.click('#project-menu-0 [data-project-menu-action="delete"]');
    await page.waitForSelector('#appDialog:not(.hidden)');
    await screenshot(page, `long-name-delete-2000-${what}.png`);
    const view = await page.evaluate((whole) => {
      const message = document.getElementById('appDialogMessage');
      const dialog = document.querySelector('#appDialog .dialog').getBoundingClientRect();
      return {
        whole: message.textContent === whole,
        scrolls: message.scrollHeight > message.clientHeight && getComputedStyle(message).overflowY === 'auto',
        dialogInside: dialog.top >= 0 && dialog.bottom <= innerHeight && dialog.left >= 0 && dialog.right <= innerWidth,
      };
    }, `将永久删除“${name}”及其全部文件。`);
    assert.deepEqual(view, { whole: true, scrolls: true, dialogInside: true }, what);
    assert.deepEqual(await controlsOutsideWindow(page, '#appDialog'), [], what);
    assert.deepEqual(await coveredControls(page, '#appDialog'), [], what);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#appDialog').isVisible(), false, `${what}: Escape closes it`);
    await settle(shell);
    assert.equal(bridge.callsOf('DeleteProject').length, 0, `${what}: and refuses`);
    await shell.close();
  }
});

// Every dialog of the pages with texts from outside of 2 000 characters (a name, a version, release
// notes, an error naming an address and a path): at 800×600 the dialog and its row of buttons stay
// in the window and free; its title is cut with the whole text in its tooltip, and every other
// text is there whole, in the part of the dialog that scrolls.
test('every dialog keeps its buttons in the window and free with 2 000-character texts from outside, at 800×600', async () => {
  const long = (seed) => seed.repeat(Math.ceil(2000 / seed.length)).slice(0, 2000);
  const name = long('R90x-Automotive.');
  const error = long('下载更新失败：Get "http://127.0.0.1:18610/api/app-update/package?v=1.5.0.0": 无法写入 C:\\Users\\dev\\AppData\\Local\\Quillmere\\update\\');
  const version = 'v' + long('1.5.0.');
  const notes = long('修复烧录失败；');
  const openProjectDelete = async (page) => {
    await page.click('[data-project-menu-toggle="project-menu-0"]');
    await page.click('#project-menu-0 [data-project-menu-action="delete"]');
    await page.waitForSelector('#appDialog:not(.hidden)');
  };
  const cases = [
    {
      name: 'project-delete', dialog: '#appDialog', open: openProjectDelete,
      texts: { '#appDialogTitle': ['删除工程？', 'shown'], '#appDialogMessage': [`将永久删除“${name}”及其全部文件。`, 'scroll'] },
    },
    {
      name: 'project-delete-failure', dialog: '#appDialog', script: { DeleteProject: error },
      open: async (page) => {
        await openProjectDelete(page);
        await page.click('#appDialogConfirm');
        await page.waitForFunction(() => document.getElementById('appDialogTitle').textContent === '删除工程失败');
      },
      texts: { '#appDialogMessage': [error, 'scroll'] },
    },
    {
      name: 'project-import-refused', dialog: '#appDialog',
      script: { ChooseImportProjectFile: 'D:\\p\\Blinky.zkproj', ImportProject: fixtures.importResult({ ok: false, message: error }) },
      open: async (page) => {
        await page.click('#importProjectButton');
        await page.waitForFunction(() => document.getElementById('appDialogTitle').textContent === '不能导入工程');
      },
      texts: { '#appDialogMessage': [error, 'scroll'] },
    },
    {
      name: 'tarvox-delete', dialog: '#appDialog',
      script: {
        GetLauncherState: fixtures.launcherState('nothingInstalled', {
          catalog: [fixtures.seriesInfo(name, { installed: true, installedVersion: 1000203 })],
        }),
      },
      open: async (page) => {
        await page.click('[data-nav-page="tarvox"]');
        await page.click('.tarvox-menu-toggle');
        await page.click('#tarvoxFloatingMenu [data-tarvox-action="delete"]');
        await page.waitForSelector('#appDialog:not(.hidden)');
      },
      texts: {
        '#appDialogTitle': [`删除 Tarvox ${name}？`, 'tooltip'],
        '#appDialogMessage': [`将删除 Tarvox ${name} 文件夹及本地配置。此操作不可撤销，请先关闭该系列的 Tarvox。`, 'scroll'],
      },
    },
    {
      name: 'update-install-failed', dialog: '#appUpdateDialog',
      script: {
        CheckAppUpdate: fixtures.appUpdateState({ latestVersion: version, available: true, releaseNotes: notes, message: '' }),
        InstallAppUpdate: fixtures.appUpdateState({ latestVersion: version, available: true, message: '', error }),
      },
      open: async (page, bridge) => {
        await bridge.idle();
        await page.clock.runFor(1000);
        await page.waitForSelector('#appUpdateDialog:not(.hidden)');
        await page.click('#appUpdateInstallButton');
        await page.waitForFunction((text) => document.getElementById('appUpdateError').textContent === text, error);
      },
      texts: {
        '#appUpdateTitle': ['发现新版本 ' + version, 'tooltip'],
        '#appUpdateNotes': [notes, 'scroll'],
        '#appUpdateError': [error, 'scroll'],
      },
    },
    {
      name: 'uninstall-refused', dialog: '#uninstallDialog',
      script: {
        GetUninstallState: fixtures.uninstallState('fresh', {
          items: [fixtures.uninstallItem('toolchain', { title: name, description: error, warning: error, selectedByDefault: true })],
        }),
        StartUninstall: fixtures.uninstallState('unavailable', { error }),
      },
      open: async (page) => {
        await page.click('[data-nav-page="settings"]');
        await page.click('#showUninstallButton');
        await page.waitForSelector('#uninstallDialog:not(.hidden)');
        await page.click('#uninstallStartButton');
        await page.waitForFunction((text) => document.getElementById('uninstallMessage').textContent === text, error);
      },
      texts: {
        '#uninstallMessage': [error, 'scroll'],
        '#uninstallOptions strong': [name, 'scroll'],
        '#uninstallOptions small': [error, 'scroll'],
        '#uninstallOptions em': [error, 'scroll'],
      },
    },
  ];
  // How the user reaches a text of the dialog: 'shown' whole where it stands, 'tooltip' (cut, the
  // whole text in the tooltip), 'scroll' (inside a part of the dialog that scrolls, no line
  // running out sideways), else 'lost'; with whether the element holds the whole text.
  const reach = (page, dialog, selector, whole) => page.evaluate(({ dialog, selector, whole }) => {
    const element = document.querySelector(`${dialog} ${selector}`);
    const box = element.getBoundingClientRect();
    const inWindow = (r) => r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5;
    const cut = element.scrollHeight > element.clientHeight + 1 || element.scrollWidth > element.clientWidth + 1;
    let how = 'lost';
    if (!cut && inWindow(box)) how = 'shown';
    else if (cut && element.title === whole && inWindow(box)) how = 'tooltip';
    else if (element.scrollWidth <= element.clientWidth + 1) {
      for (let outer = element; outer && outer !== document.querySelector(dialog); outer = outer.parentElement) {
        const style = getComputedStyle(outer);
        if (['auto', 'scroll'].includes(style.overflowY) && outer.scrollHeight > outer.clientHeight && inWindow(outer.getBoundingClientRect())) {
          how = 'scroll';
          break;
        }
      }
    }
    return [element.textContent === whole ? 'whole' : 'changed', how];
  }, { dialog, selector, whole });
  for (const c of cases) {
    const shell = await openShell(browser, {
      viewport: { width: 800, height: 600 },
      bridge: { script: { GetQuillmereState: fixtures.quillmereState({ projects: [fixtures.project(name)] }), ...c.script } },
    });
    const { page, bridge } = shell;
    await settle(shell);
    await c.open(page, bridge);
    await settle(shell);
    // Taken before the checks, so that a failure leaves the picture of it.
    await screenshot(page, `dialog-2000-${c.name}-800x600.png`);
    // The window clips what lies past its edge, so each button's own box is what counts.
    const buttons = await page.locator(`${c.dialog} .dialog, ${c.dialog} .dialog-actions button`).evaluateAll((elements) => elements
      .filter((element) => element.checkVisibility())
      .map((element) => {
        const r = element.getBoundingClientRect();
        const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
        return `${element.tagName === 'BUTTON' ? element.textContent.trim() : 'the dialog'} ${inside ? 'inside' : `at y ${Math.round(r.top)}–${Math.round(r.bottom)}`}`;
      }));
    assert.ok(buttons.length > 1, c.name);
    assert.deepEqual(buttons, buttons.map((line) => line.replace(/ at y .*$/, ' inside')), c.name);
    assert.deepEqual(await coveredControls(page, c.dialog), [], c.name);
    for (const [selector, [whole, how]] of Object.entries(c.texts)) {
      assert.deepEqual(await reach(page, c.dialog, selector, whole), ['whole', how], `${c.name} ${selector}`);
    }
    await shell.close();
  }
});

// The uninstall choices name the folders that go: a long user name in the path has no break in
// it, and the path still shows whole inside the dialog of a small window.
test('the uninstall choices show a long folder path whole at 800×600', async () => {
  const folder = `C:\\Users\\${LONG_USER.replace(/-/g, '')}${LONG_USER.replace(/-/g, '')}\\AppData\\Local\\Quillmere\\Toolchain`;
  const items = [
    fixtures.uninstallItem('toolchain', { title: '工具链', description: folder, selectedByDefault: true, warning: `将删除 ${folder}` }),
    fixtures.uninstallItem('application', { title: '应用程序', selectedByDefault: true }),
  ];
  const shell = await openShell(browser, {
    viewport: { width: 800, height: 600 },
    bridge: { script: { GetUninstallState: fixtures.uninstallState('fresh', { items }) } },
  });
  const { page } = shell;
  await page.click('[data-nav-page="settings"]');
  await page.click('#showUninstallButton');
  await page.waitForSelector('#uninstallDialog:not(.hidden)');
  for (const part of ['small', 'em']) {
    const placed = await textPlacement(page, `#uninstallOptions .uninstall-option:first-child ${part}`, '.uninstall-dialog');
    assert.deepEqual(placed, { text: part === 'small' ? folder : `将删除 ${folder}`, insideBox: true, insideWindow: true, runsOut: false }, part);
  }
  assert.deepEqual(await coveredControls(page, '#uninstallDialog'), []);
  await screenshot(page, 'uninstall-long-path-800.png');
  await shell.close();
});

test('the chip tool menu closes when the window is resized; a spinning refresh turns only its arrow', async () => {
  const overview = hold();
  const shell = await openShell(browser, { bridge: { script: { GetLauncherState: sixSeries() } } });
  const { page, bridge } = shell;
  await page.click('[data-nav-page="tarvox"]');
  await settle(shell);
  await page.click('[data-tarvox-menu-toggle="R90x"]');
  assert.equal(await page.locator('#tarvoxFloatingMenu').isVisible(), true);
  await page.setViewportSize({ width: 900, height: 700 });
  await page.waitForFunction(() => document.getElementById('tarvoxFloatingMenu').classList.contains('hidden'));

  bridge.script('GetQuillmereState', overview);
  await page.click('[data-nav-page="projects"]');
  await page.waitForFunction(() => document.getElementById('refreshProjectsButton').classList.contains('spinning'));
  const turning = await page.evaluate(() => {
    const button = document.getElementById('refreshProjectsButton');
    return [getComputedStyle(button).animationName, getComputedStyle(button.querySelector('.refresh-glyph')).animationName];
  });
  assert.deepEqual(turning, ['none', 'spin']);
  overview.release(fixtures.quillmereState());
  await settle(shell);
  await shell.close();
});
