// The shared frame after start-up: navigation, themes, the shared dialog, the sidebar's bottom
// block, the maintenance events, busy buttons, click delegation, the narrow layout and the safe
// rendering of back-end texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as fixtures from '../fakes/bridge/defaults.mjs';
import { fail, hold, sequence } from '../fakes/bridge/server.mjs';
import {
  launchBrowser, openShell, closeShells, footer, waitForFooter, litNavigation, activePages, screenshot,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

const withProjects = () => fixtures.quillmereState({
  projects: [
    fixtures.project('blinky'),
    fixtures.project('motor-ctrl', { chip: '', lastModifiedAt: 'not a time' }),
  ],
});

test('navigation lights the clicked button alone and shows its page', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetQuillmereState: withProjects } } });
  const { page, bridge } = shell;
  await bridge.idle();

  const cases = [
    { nav: 'home', section: 'homePage' },
    { nav: 'ai-provider', section: 'aiProviderPage' },
    { nav: 'tarvox', section: 'tarvoxPage' },
    { nav: 'settings', section: 'settingsPage' },
    { nav: 'projects', section: 'projectsPage' },
  ];
  for (const c of cases) {
    await page.click(`[data-nav-page="${c.nav}"]`);
    await page.waitForFunction((nav) => document.querySelector(`[data-nav-page="${nav}"]`).classList.contains('active'), c.nav);
    assert.deepEqual(await litNavigation(page), [c.nav], c.nav);
    assert.deepEqual(await activePages(page), [c.section], c.nav);
  }

  // The common refresh of the projects and environment pages, and the settings read.
  await bridge.idle();
  assert.equal(bridge.callsOf('GetEnvSetupState').length, 2);
  assert.equal(bridge.callsOf('GetQuillmereSettings').length, 2, 'one at start, one for the settings page');
  assert.deepEqual(await footer(page), { text: '状态已刷新。', error: false });

  // The wizard has no button: the projects button stays lit while it is shown, from wherever it starts.
  await page.click('[data-nav-page="home"]');
  await page.evaluate(() => startWizard());
  assert.deepEqual(await activePages(page), ['wizardPage']);
  assert.deepEqual(await litNavigation(page), ['projects']);
  assert.deepEqual(await page.$$eval('#wizardFooterButtons button:not(.hidden)', (b) => b.map((x) => x.textContent)), ['取消', '上一步', '下一步']);
  await shell.close();
});

test('the window opts out of the browser\'s offer to translate it', async () => {
  const shell = await openShell(browser);
  const view = await shell.page.evaluate(() => ({
    lang: document.documentElement.lang,
    translate: document.documentElement.translate,
    meta: Array.from(document.querySelectorAll('meta[name="google"]'), (meta) => meta.content),
  }));
  assert.deepEqual(view, { lang: 'zh-CN', translate: false, meta: ['notranslate'] });
  await shell.close();
});

test('a failed settings read shows its message in error tone', async () => {
  const shell = await openShell(browser, {
    bridge: { script: { GetQuillmereSettings: sequence(fixtures.settingsState(), fail('偏好文件损坏')) } },
  });
  await shell.page.click('[data-nav-page="settings"]');
  assert.deepEqual(await waitForFooter(shell.page, '偏好文件损坏'), { text: '偏好文件损坏', error: true });
  assert.deepEqual(await litNavigation(shell.page), ['settings']);
  await shell.close();
});

test('the stored theme is applied at start; an unknown name shows classic with its button marked', async () => {
  const cases = [
    { stored: 'blue', attribute: null, marked: 'classic' },
    { stored: '', attribute: null, marked: 'classic' },
    { stored: 'dark', attribute: 'dark', marked: 'dark' },
    { stored: 'light', attribute: 'light', marked: 'light' },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, { bridge: { script: { GetQuillmereSettings: fixtures.settingsState({ uiTheme: c.stored }) } } });
    const { page } = shell;
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), c.attribute, c.stored);
    assert.deepEqual(await page.$$eval('[data-theme-option]', (buttons) => buttons.filter((b) => b.classList.contains('active')).map((b) => [b.getAttribute('data-theme-option'), b.getAttribute('aria-pressed')])), [[c.marked, 'true']], c.stored);
    assert.equal(shell.bridge.callsOf('SaveUITheme').length, 0, 'the stored theme is not saved again');
    await shell.close();
  }
});

test('a theme button applies and saves its theme; a failed save shows in error tone', async () => {
  const shell = await openShell(browser, {
    bridge: {
      script: {
        SaveUITheme: sequence(
          ({ 0: theme }) => ({ ...fixtures.settingsState({ uiTheme: theme }) }),
          { ...fixtures.settingsState(), error: '无法写入偏好文件' },
          fail('磁盘已满'),
        ),
      },
    },
  });
  const { page, bridge } = shell;
  await page.click('[data-nav-page="settings"]');

  await page.click('[data-theme-option="light"]');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
  assert.deepEqual(await waitForFooter(page, '主题已切换：浅色'), { text: '主题已切换：浅色', error: false });
  await bridge.waitForCall('SaveUITheme');
  assert.deepEqual(bridge.callsOf('SaveUITheme')[0].args, ['light']);

  await page.click('[data-theme-option="dark"]');
  assert.deepEqual(await waitForFooter(page, '无法写入偏好文件'), { text: '无法写入偏好文件', error: true });
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');

  await page.click('[data-theme-option="classic"]');
  assert.deepEqual(await waitForFooter(page, '保存主题失败：磁盘已满'), { text: '保存主题失败：磁盘已满', error: true });
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
  assert.deepEqual(bridge.callsOf('SaveUITheme').map((c) => c.args[0]), ['light', 'dark', 'classic']);
  await shell.close();
});

test('screenshots of the three themes and of the narrow layout', async () => {
  const files = [];
  for (const theme of ['classic', 'dark', 'light']) {
    const shell = await openShell(browser, {
      bridge: {
        script: {
          GetQuillmereSettings: fixtures.settingsState({ uiTheme: theme }),
          GetQuillmereState: withProjects,
          GetAIAccountState: fixtures.accountState({ loggedIn: true, status: 'ok', username: 'lin.dev' }),
        },
      },
    });
    files.push(await screenshot(shell.page, `shell-${theme}.png`));
    await shell.page.click('[data-nav-page="home"]');
    await shell.bridge.idle();
    await waitForFooter(shell.page, '状态已刷新。');
    files.push(await screenshot(shell.page, `home-${theme}.png`));
    await shell.close();
  }
  const narrow = await openShell(browser, { viewport: { width: 800, height: 600 }, bridge: { script: { GetQuillmereState: withProjects } } });
  assert.equal(await narrow.page.evaluate(() => document.querySelector('.sidebar').getBoundingClientRect().width), 64);
  assert.equal(await narrow.page.locator('.nav-label').first().isVisible(), false, 'icons only');
  await narrow.page.click('#newProjectButton');
  assert.equal(await narrow.page.locator('#wizardStepList').isVisible(), false, 'the wizard step list is hidden');
  assert.equal(await narrow.page.evaluate(() => [document.scrollingElement.scrollTop, document.body.scrollHeight <= window.innerHeight]).then(([top, fits]) => top === 0 && fits), true, 'the window itself does not scroll');
  files.push(await screenshot(narrow.page, 'narrow-wizard.png'));
  await narrow.close();
  process.stdout.write(`# screenshots: ${files.join(' ')}\n`);
});

test('the shared dialog answers yes or no, holds one request at a time, ignores the backdrop, and keys but Escape on a dangerous question', async () => {
  const shell = await openShell(browser);
  const { page } = shell;

  await page.evaluate(() => {
    window.__answers = [];
    showAppDialog({ title: '删除工程？', message: '将永久删除', confirmText: '删除工程', cancelText: '取消', showCancel: true, danger: true })
      .then((answer) => window.__answers.push(['first', answer]));
  });
  assert.equal(await page.locator('#appDialog').isVisible(), true);
  assert.equal(await page.textContent('#appDialogTitle'), '删除工程？');
  assert.equal(await page.textContent('#appDialogConfirm'), '删除工程');
  assert.equal(await page.locator('#appDialogCancel').isVisible(), true);
  assert.equal(await page.evaluate(() => document.getElementById('appDialogConfirm').classList.contains('danger')), true);

  await page.mouse.click(5, 5);
  await page.keyboard.press('x');
  assert.equal(await page.locator('#appDialog').isVisible(), true, 'neither the backdrop nor a key closes it');

  // A second request answers the pending one as refused and takes the dialog over.
  await page.evaluate(() => {
    showAppDialog({ title: '提示', message: '<b>不是标记</b>' }).then((answer) => window.__answers.push(['second', answer]));
  });
  assert.equal(await page.textContent('#appDialogMessage'), '<b>不是标记</b>');
  assert.equal(await page.locator('#appDialogCancel').isVisible(), false, 'an alert has no cancel button');
  assert.equal(await page.textContent('#appDialogConfirm'), '确定');
  assert.equal(await page.evaluate(() => document.getElementById('appDialogConfirm').classList.contains('danger')), false);
  await page.click('#appDialogConfirm');
  assert.equal(await page.locator('#appDialog').isVisible(), false);

  await page.evaluate(() => {
    showAppDialog({ title: '继续？', showCancel: true }).then((answer) => window.__answers.push(['third', answer]));
  });
  // A question whose "取消" may itself be a choice waits for it; a dangerous one Escape refuses.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#appDialog').isVisible(), true, 'Escape leaves a question that is not dangerous');
  await page.click('#appDialogCancel');
  await page.evaluate(() => {
    showAppDialog({ title: '删除？', showCancel: true, danger: true }).then((answer) => window.__answers.push(['fourth', answer]));
  });
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#appDialog').isVisible(), false, 'Escape refuses a dangerous question');
  assert.deepEqual(await page.evaluate(() => window.__answers), [['first', false], ['second', true], ['third', false], ['fourth', false]]);
  await shell.close();
});

test('the help and issue report buttons', async () => {
  const shell = await openShell(browser, {
    bridge: { script: { OpenIssueReport: sequence(null, fail('无法打开浏览器'), fail('   ')) } },
  });
  const { page, bridge } = shell;

  await page.click('#helpButton');
  assert.deepEqual(await waitForFooter(page, '文档已打开。'), { text: '文档已打开。', error: false });
  assert.deepEqual(bridge.callsOf('OpenURL')[0].args, ['http://127.0.0.1:18610/']);

  await page.click('#issueReportButton');
  assert.deepEqual(await waitForFooter(page, '问题反馈页面已在浏览器中打开。'), { text: '问题反馈页面已在浏览器中打开。', error: false });
  await page.click('#issueReportButton');
  assert.deepEqual(await waitForFooter(page, '无法打开浏览器'), { text: '无法打开浏览器', error: true });
  await page.click('#issueReportButton');
  assert.deepEqual(await waitForFooter(page, '打开问题反馈失败。'), { text: '打开问题反馈失败。', error: true });
  await shell.close();
});

test('the maintenance events: start marks the items updating, complete re-reads and reports the notes', async () => {
  const overview = fixtures.quillmereState({ health: [fixtures.healthItem('arm-gcc'), fixtures.healthItem('vscode-profile', { name: 'Quillmere Profile' })] });
  const shell = await openShell(browser, { bridge: { script: { GetQuillmereState: overview } } });
  const { page, bridge } = shell;
  await bridge.idle();

  bridge.emitMaintenanceStart({ running: true, message: '', notes: [] });
  assert.deepEqual(await waitForFooter(page, '正在自动更新 VS Code 插件和 Profile。'), { text: '正在自动更新 VS Code 插件和 Profile。', error: false });
  const profile = page.locator('.health-item[data-health-id="vscode-profile"]');
  assert.equal(await profile.locator('.pill').textContent(), 'UPDATING');
  assert.match(await profile.textContent(), /正在同步 Quillmere Profile，完成后自动刷新。/);
  assert.equal(await profile.locator('[data-health-action="repair"]').textContent(), '更新中');
  assert.equal(await profile.locator('[data-health-action="repair"]').isDisabled(), true);
  assert.equal(await page.textContent('#repairAllButton'), '自动更新中');
  assert.deepEqual(await activePages(page), ['projectsPage'], 'the start event changes no page');

  bridge.emitMaintenanceStart({ running: true, message: '正在更新 Quillmere 插件 1.2.0', notes: null });
  await waitForFooter(page, '正在更新 Quillmere 插件 1.2.0');

  bridge.emitMaintenanceComplete({ running: false, message: '', notes: [{ itemId: 'vscode-profile', message: '已重新注册 Profile' }] });
  await waitForFooter(page, '已自动更新 VS Code 集成：已重新注册 Profile');
  assert.equal(bridge.callsOf('GetQuillmereState').length, 2);
  assert.deepEqual(await activePages(page), ['homePage']);
  assert.deepEqual(await litNavigation(page), ['home']);
  assert.equal(await profile.locator('.pill').textContent(), 'OK');
  assert.match(await profile.textContent(), /（已重新注册 Profile）/);
  assert.equal(await page.textContent('#repairAllButton'), '一键安装/修复');
  assert.equal(await page.evaluate(() => checkingEnvironment), false);
  await shell.close();
});

test('a complete event without notes opens the environment page only when it needs attention', async () => {
  const missing = fixtures.quillmereState({ health: [fixtures.healthItem('make', { status: 'MISSING' })] });
  const shell = await openShell(browser, { bridge: { script: { GetQuillmereState: sequence(fixtures.quillmereState(), fixtures.quillmereState(), missing) } } });
  const { page, bridge } = shell;
  await bridge.idle();

  bridge.emitMaintenanceComplete({ running: false, message: '', notes: null });
  await bridge.waitForCall('GetQuillmereState', { count: 2 });
  await page.waitForFunction(() => !checkingEnvironment);
  assert.deepEqual(await activePages(page), ['projectsPage']);

  bridge.emitMaintenanceComplete({ running: false, message: '' });
  await bridge.waitForCall('GetQuillmereState', { count: 3 });
  await page.waitForFunction(() => document.getElementById('homePage').classList.contains('active'));
  await page.clock.runFor(20);
  assert.equal(await page.locator('.health-item.highlight[data-health-id="make"]').count(), 1);
  assert.deepEqual(await footer(page), { text: '环境检测完成。', error: false });
  await shell.close();
});

test('a complete event during a running job only clears the flag and keeps the notes for the poll', async () => {
  const running = fixtures.setupState({ running: true, startedAt: '2025-03-03T09:00:01+08:00', steps: [{ title: 'Arm GCC', status: 'running' }] });
  const finished = fixtures.setupState({ running: false, exitCode: 0, startedAt: running.startedAt, finishedAt: '2025-03-03T09:02:00+08:00' });
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetEnvSetupState: sequence(running, running, finished),
        GetQuillmereState: fixtures.quillmereState({ health: [fixtures.healthItem('vscode-profile'), fixtures.healthItem('make')] }),
      },
    },
  });
  const { page, bridge } = shell;
  await bridge.idle();

  bridge.emitMaintenanceStart({ running: true, message: '', notes: null });
  await page.waitForFunction(() => vscodeMaintenanceRunning);
  await page.click('[data-nav-page="home"]');
  assert.deepEqual(await waitForFooter(page, '修复进行中，完成后自动刷新。'), { text: '修复进行中，完成后自动刷新。', error: false });
  assert.equal(await page.evaluate(() => setupBusy), true);
  assert.equal(await page.textContent('#repairAllButton'), '修复中');
  const overviewReads = bridge.callsOf('GetQuillmereState').length;

  bridge.emitMaintenanceComplete({ running: false, message: '', notes: [{ itemId: 'vscode-profile', message: '已同步 Profile' }] });
  await page.waitForFunction(() => !vscodeMaintenanceRunning);
  await bridge.idle();
  assert.equal(bridge.callsOf('GetQuillmereState').length, overviewReads, 'no re-read of its own');
  assert.equal(await page.evaluate(() => checkingEnvironment), false);
  assert.deepEqual(await page.evaluate(() => vscodeMaintenanceNotes), [{ itemId: 'vscode-profile', message: '已同步 Profile' }]);
  assert.deepEqual(await footer(page), { text: '修复进行中，完成后自动刷新。', error: false });
  assert.equal(await page.locator('.health-item[data-health-id="vscode-profile"] .health-notes').count(), 0, 'not redrawn yet');

  // The job's own poll redraws the health list, with the notes.
  await page.clock.runFor(1000);
  await bridge.waitForCall('GetQuillmereState', { count: overviewReads + 1 });
  await page.waitForFunction(() => document.querySelector('.health-item[data-health-id="vscode-profile"] .health-notes') !== null);
  await page.clock.runFor(1000);
  assert.deepEqual(await waitForFooter(page, '修复完成，已重新检测。'), { text: '修复完成，已重新检测。', error: false });
  assert.equal(await page.evaluate(() => setupBusy), false);
  await page.clock.runFor(5000);
  await bridge.idle();
  assert.equal(bridge.callsOf('GetEnvSetupState').length, 3, 'the poll stopped with the job');
  await shell.close();
});

test('busy flags drive the shared buttons', async () => {
  const shell = await openShell(browser, {
    bridge: { script: { GetQuillmereState: fixtures.quillmereState({ health: [fixtures.healthItem('make', { status: 'MISSING' }), fixtures.healthItem('vscode-profile', { status: 'MISSING' })] }) } },
  });
  const { page } = shell;
  const read = () => page.evaluate(() => {
    const b = (id) => { const el = document.getElementById(id); return [el.textContent, el.disabled]; };
    const refresh = document.getElementById('refreshProjectsButton');
    return {
      check: b('checkEnvironmentButton'),
      repair: b('repairAllButton'),
      path: b('configurePathButton'),
      importButton: b('importProjectButton'),
      newProject: document.getElementById('newProjectButton').disabled,
      refresh: [refresh.title, refresh.disabled, refresh.classList.contains('spinning')],
      health: Array.from(document.querySelectorAll('[data-health-action]')).map((x) => `${x.getAttribute('data-health-id')}:${x.disabled}`),
    };
  });
  const set = (flags) => page.evaluate((f) => {
    setupBusy = !!f.setupBusy;
    checkingEnvironment = !!f.checkingEnvironment;
    vscodeMaintenanceRunning = !!f.vscodeMaintenanceRunning;
    refreshingProjects = !!f.refreshingProjects;
    refreshingHomeState = !!f.refreshingHomeState;
    importingProject = !!f.importingProject;
    updateBusyButtons();
  }, flags);

  const idle = {
    check: ['检测环境', false], repair: ['一键安装/修复', false], path: ['配置环境变量', false], importButton: ['导入工程', false],
    newProject: false, refresh: ['刷新工程', false, false],
    health: ['make:false', 'make:false', 'vscode-profile:false', 'vscode-profile:false'],
  };
  const cases = [
    { flags: {}, want: idle },
    {
      flags: { setupBusy: true },
      want: { ...idle, check: ['检测环境', true], repair: ['修复中', true], path: ['处理中', true], importButton: ['导入工程', true], newProject: true, health: ['make:true', 'make:true', 'vscode-profile:true', 'vscode-profile:true'] },
    },
    {
      flags: { checkingEnvironment: true },
      want: { ...idle, check: ['检测中', true], repair: ['一键安装/修复', true], path: ['配置环境变量', true], importButton: ['导入工程', true], newProject: true, refresh: ['刷新工程', true, false], health: ['make:true', 'make:true', 'vscode-profile:true', 'vscode-profile:true'] },
    },
    {
      flags: { vscodeMaintenanceRunning: true },
      want: { ...idle, repair: ['自动更新中', true], health: ['make:false', 'make:false', 'vscode-profile:true', 'vscode-profile:true'] },
    },
    { flags: { refreshingHomeState: true }, want: { ...idle, importButton: ['导入工程', true], refresh: ['正在刷新工程', true, true] } },
    { flags: { importingProject: true }, want: { ...idle, importButton: ['导入中', true], newProject: true } },
  ];
  for (const c of cases) {
    await set(c.flags);
    assert.deepEqual(await read(), c.want, JSON.stringify(c.flags));
  }
  await shell.close();
});

test('click delegation: project menus open one at a time and close on an outside click; so does the account menu', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetQuillmereState: withProjects } } });
  const { page, bridge } = shell;
  const openMenus = () => page.$$eval('.project-menu', (menus) => menus.filter((m) => !m.classList.contains('hidden')).map((m) => m.id));

  // An open menu covers the next row's toggle, so its clicks are dispatched to the element.
  const toggle = (at) => page.locator(`[data-project-menu-toggle="project-menu-${at}"]`).dispatchEvent('click');
  await toggle(0);
  assert.deepEqual(await openMenus(), ['project-menu-0']);
  await toggle(1);
  assert.deepEqual(await openMenus(), ['project-menu-1']);
  await toggle(1);
  assert.deepEqual(await openMenus(), []);
  await page.click('[data-project-menu-toggle="project-menu-0"]');
  await page.click('#projectsPage h1');
  assert.deepEqual(await openMenus(), []);

  await page.click('#aiAccountButton');
  assert.equal(await page.locator('#aiAccountDropdown').isVisible(), true, 'the button keeps its own click from the body');
  await page.click('#aiAccountDropdown .account-summary');
  assert.equal(await page.locator('#aiAccountDropdown').isVisible(), true, 'a click inside the menu keeps it open');
  await page.click('#projectsPage h1');
  assert.equal(await page.locator('#aiAccountDropdown').isVisible(), false);
  await bridge.idle();
  assert.equal(bridge.callsOf('RefreshAIAccount').length, 0, 'signed out, opening the menu refreshes nothing');
  await shell.close();
});

test('narrow window: every sidebar button keeps its name; the lit button keeps its highlight under the pointer', async () => {
  const shell = await openShell(browser, { viewport: { width: 800, height: 600 } });
  const { page } = shell;
  const labels = ['工程管理', '开发环境', 'Agent 配置', 'Tarvox', '设置中心', '文档与帮助', '问题反馈'];
  for (const label of labels) {
    const button = page.getByRole('button', { name: label, exact: true });
    assert.equal(await button.isVisible(), true, label);
  }
  assert.deepEqual(await page.$$eval('[data-nav-page]', (b) => b.map((x) => x.title)), labels.slice(0, 5));

  const background = () => page.$eval('[data-nav-page="projects"]', (b) => getComputedStyle(b).backgroundColor);
  const lit = await background();
  await page.hover('[data-nav-page="projects"]');
  assert.equal(await background(), lit);
  await page.hover('[data-nav-page="home"]');
  assert.notEqual(await page.$eval('[data-nav-page="home"]', (b) => getComputedStyle(b).backgroundColor), lit, 'an unlit button still shows its hover');
  await shell.close();
});

test('the last project of a scrolled list opens its menu where it can be seen and clicked', async () => {
  const many = () => fixtures.quillmereState({ projects: Array.from({ length: 14 }, (_, i) => fixtures.project('p' + i)) });
  const shell = await openShell(browser, { viewport: { width: 1000, height: 560 }, bridge: { script: { GetQuillmereState: many } } });
  const { page } = shell;
  await page.$eval('#projectList', (list) => { list.scrollTop = list.scrollHeight; });
  await page.click('[data-project-menu-toggle="project-menu-13"]');
  const reach = await page.$eval('#project-menu-13', (menu) => {
    const box = menu.getBoundingClientRect();
    const area = document.getElementById('pageRoot').getBoundingClientRect();
    const last = menu.lastElementChild.getBoundingClientRect();
    const hit = document.elementFromPoint(last.left + last.width / 2, last.top + last.height / 2);
    return { inPageArea: box.top >= area.top && box.bottom <= area.bottom, hit: hit && hit.textContent };
  });
  assert.deepEqual(reach, { inPageArea: true, hit: '删除工程' });
  // Scrolling moves the row away from its menu, so the menu closes.
  await page.$eval('#projectList', (list) => { list.scrollTop = 0; list.dispatchEvent(new Event('scroll')); });
  assert.equal(await page.locator('#project-menu-13').isVisible(), false);
  await shell.close();
});

test('project rows: time text, chip fallback and the empty list', async () => {
  const shell = await openShell(browser, { bridge: { script: { GetQuillmereState: sequence(withProjects, fixtures.quillmereState({ projects: null })) } } });
  const { page } = shell;
  assert.deepEqual(await page.$$eval('.project-row', (rows) => rows.map((r) => [r.querySelector('.project-time').textContent, r.querySelector('.project-meta').textContent])), [
    ['最后修改：2025/03/01 09:30', 'VK3201 · C:\\Users\\dev\\VeskProjects\\blinky'],
    ['最后修改：-', 'Vesk · C:\\Users\\dev\\VeskProjects\\motor-ctrl'],
  ]);
  await page.click('[data-nav-page="projects"]');
  await waitForFooter(page, '状态已刷新。');
  assert.equal(await page.textContent('#projectList'), '暂无工程，点击“新建工程”开始。');
  await shell.close();
});

test('hostile project and account names render as text', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const hostilePath = 'C:\\x"><script>window.__pwned=2</script>';
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetQuillmereState: fixtures.quillmereState({
          projects: [fixtures.project(hostile, { path: hostilePath, chip: '<b>chip</b>' })],
          health: [fixtures.healthItem('make', { status: 'MISSING', name: hostile, message: '<i>x</i>', path: hostilePath })],
        }),
        GetAIAccountState: fixtures.accountState({ loggedIn: true, status: 'ok', username: hostile }),
        GetVSCodeMaintenanceState: fixtures.maintenanceState({ notes: [{ itemId: 'make', message: '<svg onload="window.__pwned=3">' }] }),
      },
    },
  });
  const { page } = shell;
  await page.clock.runFor(100);
  assert.equal(await page.textContent('.project-name'), hostile);
  assert.equal(await page.textContent('.project-meta'), `<b>chip</b> · ${hostilePath}`);
  assert.equal(await page.getAttribute('[data-project-open]', 'data-project-path'), hostilePath);
  assert.equal(await page.textContent('.health-item .health-name'), hostile);
  assert.match(await page.textContent('.health-item .health-notes'), /<svg onload=/);
  assert.equal(await page.textContent('#aiAccountName'), hostile);
  const generated = ['#projectList', '[data-health-list]', '#aiAccountMenu'];
  assert.equal(await page.locator(generated.map((at) => `${at} img, ${at} script, ${at} svg, ${at} b, ${at} i`).join(', ')).count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await shell.close();
});

test('escapeHtml and errorText', async () => {
  const shell = await openShell(browser);
  const results = await shell.page.evaluate(() => ({
    escape: [null, undefined, '', 0, 'a&b', '<a href="x">\'</a>', '&amp;'].map((v) => escapeHtml(v)),
    errors: [
      errorText('  磁盘已满  '),
      errorText('   '),
      errorText('', '自定义'),
      errorText(new Error('连接被拒绝')),
      errorText({ message: '对象消息' }),
      errorText(null),
      errorText(42, '数字'),
    ],
  }));
  assert.deepEqual(results.escape, ['', '', '', '0', 'a&amp;b', '&lt;a href=&quot;x&quot;&gt;&#039;&lt;/a&gt;', '&amp;amp;']);
  assert.deepEqual(results.errors, ['磁盘已满', '操作失败。', '自定义', '连接被拒绝', '对象消息', '操作失败。', '数字']);
  await shell.close();
});

test('calls overlap: a held call does not stop the others', async () => {
  const held = hold();
  const shell = await openShell(browser, { bridge: { script: { OpenURL: held } } });
  const { page, bridge } = shell;
  await page.click('#helpButton');
  await bridge.waitForCall('OpenURL');
  await page.click('#issueReportButton');
  await waitForFooter(page, '问题反馈页面已在浏览器中打开。');
  held.release(null);
  await waitForFooter(page, '文档已打开。');
  await shell.close();
});
