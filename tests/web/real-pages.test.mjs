// The pages against the real program under Wine, with the fake update server on the build's
// fixed port: the environment page checks a fresh profile and ignores one item through the real
// overview, the chip tool page lists the fake catalog and installs a series from it, a project is
// made, opened and deleted, and the settings page keeps its folder; the dialogs there give the
// focus back to their buttons at the real program's pace. Runs when QUILLMERE_EXE names the built
// program (make test).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  exited, footer, healthView as harnessHealthView, launchBrowser, litNavigation, lockFixedPorts, screenshot, startThroughCmd, textPlacement,
  waitForFooter as harnessWaitForFooter, winPath,
} from './harness.mjs';

const exe = process.env.QUILLMERE_EXE;
const build = exe ? path.dirname(exe) : '';
let browser;
let unlockFixedPorts = null;
let updateServer = null;
const children = [];
const profiles = [];

before(async () => {
  if (!exe) return;
  unlockFixedPorts = await lockFixedPorts();
  browser = await launchBrowser();
});
after(async () => {
  // The program ends once its window has gone, the fake with its standard input.
  if (browser) await browser.close();
  for (const child of children) {
    child.stdin.end();
    await exited(child, 20000).catch(() => child.kill());
  }
  if (unlockFixedPorts) await unlockFixedPorts();
  for (const dir of profiles) fs.rmSync(dir, { recursive: true, force: true });
});

// Starts a program under Wine and resolves with its first output line that matches.
function start(program, args, env, pattern, ms = 60000) {
  const child = spawn('wine', [program, ...args], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  return outputLine(child, child.stdout, path.basename(program), pattern, ms);
}

// Resolves with the child's first output line (on `stdout`) that matches; fails when it ends first.
function outputLine(child, stdout, name, pattern, ms = 60000) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${name}: nothing within ${ms} ms: ${text}`)), ms);
    stdout.on('data', (chunk) => {
      text += chunk;
      const match = text.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve({ child, match });
      }
    });
    const ended = (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended with ${code}: ${text}`));
    };
    if (child.exitCode !== null) ended(child.exitCode);
    else child.once('exit', ended);
  });
}

// The one fake update server of this file, on the build's fixed port.
function startUpdateServer() {
  if (!updateServer) updateServer = start(path.join(build, 'fake_update_server.exe'), [], {}, /^listening (\S+)/m);
  return updateServer;
}

const WINDOW_ADDRESS = /^(http:\/\/127\.0\.0\.1:\d+\/auth\?t=[0-9a-f]{64})$/m;

// A Linux path as Wine's Z: drive shows it.

// Empty profile folders of a user of their own (local and roaming application data, home).
function freshProfile() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-real-pages-'));
  profiles.push(dir);
  const folder = (name) => {
    fs.mkdirSync(path.join(dir, name));
    return path.join(dir, name);
  };
  return { local: folder('local'), roaming: folder('roaming'), home: folder('home') };
}

// The program in the profile (harness.startThroughCmd: Wine would give it its registry's profile
// folders).
async function startInProfile(profile, env) {
  const { child, stdout } = await startThroughCmd(profile, exe, [], { env, tag: 'real-pages' });
  children.push(child);
  return outputLine(child, stdout, path.basename(exe), WINDOW_ADDRESS);
}

// Opens the window's page and waits until its start-up has ended and the update check that
// follows it has answered; the update reminder and the quick-start guide that a first start
// may show are closed, so that nothing lies over the pages. `overlays` tells what was drawn:
// once the check had answered, and once the reminder was closed.
async function openWindow(url) {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1200, height: 760 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(url);
  await page.waitForFunction(() => typeof startupFinished !== 'undefined' && startupFinished && appUpdateState !== null,
    null, { timeout: 120000 });
  const drawn = () => page.evaluate(() => ['appUpdateDialog', 'onboarding'].filter((id) => document.getElementById(id).checkVisibility()));
  const overlays = [await drawn()];
  const classes = (selector) => page.locator(selector).evaluate((element) => Array.from(element.classList));
  if (!(await classes('#appUpdateDialog')).includes('hidden')) {
    await page.click('#appUpdateLaterButton');
    await page.waitForSelector('#appUpdateDialog.hidden', { state: 'attached' });
    overlays.push(await drawn());
  }
  const guide = await classes('#onboarding');
  if (!guide.includes('hidden')) {
    if (guide.includes('collapsed')) await page.click('#onboardingLauncher');
    await page.click('#onboardingCloseButton');
    await page.waitForSelector('#onboarding.hidden', { state: 'attached' });
  }
  return { context, page, errors, overlays };
}

// The status line once it reads `text`, waiting as long as the real program may need.
function waitForFooter(page, text) {
  return harnessWaitForFooter(page, text, 60000);
}

// The health list as drawn, disabled buttons in parentheses.
function healthView(page) {
  return harnessHealthView(page, { markDisabled: true });
}

// A screenshot of the page at rest: transitions run to their end and the pointer is moved off
// the button it clicked last.
async function restingScreenshot(page, name) {
  await page.mouse.move(0, 0);
  await screenshot(page, name, { animations: 'disabled' });
}

function healthLine(page, id) {
  return page.locator(`.health-item[data-health-id="${id}"] .health-line`).textContent();
}

// The ignore list that the preferences file under the profile's install root holds.
function storedIgnoredIds(profile) {
  const file = path.join(profile.local, 'Quillmere', 'config', 'preferences.json');
  if (!fs.existsSync(file)) return [];
  return JSON.parse(fs.readFileSync(file, 'utf8')).ignoredHealthItemIds || [];
}

async function footerText(page) {
  return (await footer(page)).text;
}

test('the real program: the chip tool page lists the catalog and installs a series', { skip: !exe, timeout: 240000 }, async () => {
  await startUpdateServer();
  const { match } = await start(exe, [], { QUILLMERE_BROWSER: 'none' }, WINDOW_ADDRESS);
  const { context, page, errors } = await openWindow(match[1]);

  // The chip tool page: the fake catalog, then an install of R90x from it.
  await page.click('[data-nav-page="tarvox"]');
  await page.waitForFunction(() => document.getElementById('footerMessage').textContent === 'Tarvox 已刷新。', null, { timeout: 120000 });
  // A prefix kept from an earlier run may hold the series already: then its menu reinstalls it.
  const card = page.locator('[data-tarvox-card="R90x"]');
  if (await card.locator('[data-tarvox-action="install"]').count()) {
    await card.locator('[data-tarvox-action="install"]').click();
  } else {
    await card.locator('[data-tarvox-menu-toggle]').click();
    await page.click('#tarvoxFloatingMenu [data-tarvox-action="install"]');
  }
  // The action ends with the wizard's re-read, which leaves the install's message standing.
  await page.waitForFunction(() => !tarvoxBusy, null, { timeout: 120000 });
  assert.equal(await footerText(page), 'Tarvox R90x 已安装。');
  assert.equal(await card.locator('.tarvox-card-status').textContent(), '已安装');
  assert.equal(await card.locator('.tarvox-card-version').textContent(), '本地版本 1.0.0.10 / 最新版本 1.0.0.10');
  assert.equal(await page.locator('[data-tarvox-card="M71x"] .tarvox-card-status').textContent(), '未安装');
  assert.equal(await page.locator('#tarvoxProgressTitle').textContent(), 'Tarvox R90x 安装完成');
  await restingScreenshot(page, 'real-tarvox-after-install.png');
  assert.deepEqual(errors, []);
  await context.close();
});

// Every item of an empty profile is missing; the project file association is registered only by
// a repair, so it is missing too.
const MISSING = '一键修复|忽略';
const EMPTY_PROFILE_GROUPS = [
  { name: '编译与构建', items: [`arm-gcc MISSING ${MISSING}`, `make MISSING ${MISSING}`] },
  { name: '调试与烧录', items: [`openocd MISSING ${MISSING}`, `jlink MISSING ${MISSING}`, `jlink-merovant MISSING ${MISSING}`] },
  { name: '开发入口', items: [`vscode MISSING ${MISSING}`] },
  {
    name: 'VS Code 插件',
    items: [
      `vscode-quillmere-quillmere-vscode MISSING ${MISSING}`,
      `vscode-ms-vscode-cpptools MISSING ${MISSING}`,
      `vscode-marus25-cortex-debug MISSING ${MISSING}`,
      `vscode-anthropic-claude-code MISSING ${MISSING}`,
    ],
  },
  { name: '工程文件关联', items: [`file-association MISSING ${MISSING}`] },
];

test('the real program: the environment page checks a fresh profile, ignores an item and restores it', { skip: !exe, timeout: 240000 }, async () => {
  await startUpdateServer();
  const profile = freshProfile();
  const { match } = await startInProfile(profile, { QUILLMERE_BROWSER: 'none' });
  const { context, page, errors, overlays } = await openWindow(match[1]);
  // A first start: on the environment page, which needs attention, the fake server's newer
  // version in its dialog alone, the guide after it.
  assert.deepEqual(overlays, [['appUpdateDialog'], ['onboarding']]);
  assert.deepEqual(await litNavigation(page), ['home']);

  await page.click('[data-nav-page="home"]');
  await page.waitForFunction(() => !refreshingHomeState, null, { timeout: 60000 });
  assert.equal(await footerText(page), '状态已刷新。');
  const checkStarted = Date.now();
  await page.click('#checkEnvironmentButton');
  await waitForFooter(page, '检测完成。');
  await page.waitForFunction(() => !checkingEnvironment);
  console.error(`[real-pages] environment check: ${Date.now() - checkStarted} ms`);

  assert.deepEqual(await litNavigation(page), ['home']);
  // The overview is the fresh profile's, not the prefix user's.
  assert.equal(await page.evaluate(() => quillmereState.config.installRoot), winPath(path.join(profile.local, 'Quillmere')));
  assert.deepEqual(await healthView(page), { summary: '发现 11 项待修复', groups: EMPTY_PROFILE_GROUPS });
  assert.deepEqual(await page.evaluate(() => ['checkEnvironmentButton', 'repairAllButton', 'configurePathButton']
    .map((id) => `${document.getElementById(id).textContent}${document.getElementById(id).disabled ? ' (disabled)' : ''}`)),
  ['检测环境', '一键安装/修复', '配置环境变量']);
  assert.equal(await page.locator('#setupPanel').evaluate((panel) => panel.classList.contains('hidden')), true, 'no job has run');
  assert.equal(await healthLine(page, 'arm-gcc'), '未检测到 Arm GCC 编译器。');
  assert.equal(await page.locator('.health-item[data-health-id="make"] .health-name').textContent(), 'Make');
  assert.equal(await healthLine(page, 'jlink-merovant'), '未检测到 J-Link，无法检查芯片支持。');
  // The project file association names the program it would register.
  assert.equal(await healthLine(page, 'file-association'), `未关联 .drom、.zkproj 和 .zkproject。 · ${winPath(exe)}`);
  await restingScreenshot(page, 'real-environment-after-check.png');

  // Ignoring goes through the real ignore list: the item is drawn ignored from the answer, the
  // list is stored under the install root, and a new check keeps it ignored.
  await page.click('.health-item[data-health-id="make"] [data-health-action="ignore"]');
  await waitForFooter(page, '已忽略该检测项。');
  assert.deepEqual(storedIgnoredIds(profile), ['make']);
  await page.click('#checkEnvironmentButton');
  await waitForFooter(page, '检测完成。');
  await page.waitForFunction(() => !checkingEnvironment);
  const ignored = await healthView(page);
  assert.equal(ignored.summary, '发现 10 项待修复');
  assert.deepEqual(ignored.groups[0], { name: '编译与构建', items: [`arm-gcc MISSING ${MISSING}`, 'make IGNORED 恢复检查'] });
  assert.equal(await healthLine(page, 'make'), '未检测到 Make。（已忽略）');
  await restingScreenshot(page, 'real-environment-item-ignored.png');

  await page.click('.health-item[data-health-id="make"] [data-health-action="restore"]');
  await waitForFooter(page, '已恢复检测。');
  assert.deepEqual(storedIgnoredIds(profile), []);
  assert.deepEqual(await healthView(page), { summary: '发现 11 项待修复', groups: EMPTY_PROFILE_GROUPS });
  assert.equal(await healthLine(page, 'make'), '未检测到 Make。');
  assert.deepEqual(errors, []);
  await context.close();
});

// A Claude Code settings file nested far deeper than the program reads (it once crashed the
// account read that the pages make at every start): the pages start, the file stays as it is.
test('the real program: the pages start with a deeply nested Claude Code settings file in place', { skip: !exe, timeout: 240000 }, async () => {
  await startUpdateServer();
  const profile = freshProfile();
  const settingsDir = path.join(profile.home, '.claude');
  fs.mkdirSync(settingsDir);
  const settings = `{"env":{},"deep":${'['.repeat(11000)}${']'.repeat(11000)}}`;
  fs.writeFileSync(path.join(settingsDir, 'settings.json'), settings);
  const { match } = await startInProfile(profile, { QUILLMERE_BROWSER: 'none' });
  const { context, page, errors } = await openWindow(match[1]);

  assert.equal(await page.evaluate(() => aiAccountState && aiAccountState.claudeMode), 'official');
  assert.equal(fs.readFileSync(path.join(settingsDir, 'settings.json'), 'utf8'), settings);
  assert.deepEqual(fs.readdirSync(settingsDir), ['settings.json'], 'nothing moved aside or added');
  assert.deepEqual(errors, []);
  await context.close();
});

// The fake VS Code laid down where its user installer puts it in the profile: Code.exe logs each
// call as one JSON line to fake-vscode-calls.log beside it.
function installFakeVSCode(profile) {
  const dir = path.join(profile.local, 'Programs', 'Microsoft VS Code');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(build, 'fake_vscode.exe'), path.join(dir, 'Code.exe'));
  return path.join(dir, 'fake-vscode-calls.log');
}

// The calls of the fake VS Code that open a window (the environment check asks it other things).
async function vscodeWindowCalls(log) {
  const read = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)) : [])
    .filter((call) => call.args.includes('--new-window'));
  const deadline = Date.now() + 60000;
  while (!read().length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
  return read();
}

test('the real program: a project made in the wizard is listed, opens in VS Code and is deleted', { skip: !exe, timeout: 480000 }, async () => {
  await startUpdateServer();
  const profile = freshProfile();
  const log = installFakeVSCode(profile);
  const { match } = await startInProfile(profile, { QUILLMERE_BROWSER: 'none' });
  const { context, page, errors } = await openWindow(match[1]);
  const folder = path.join(profile.home, 'VeskProjects', 'Blinky');

  // A fresh profile needs repairs, so the window starts on the environment page.
  await page.click('[data-nav-page="projects"]');
  await page.waitForFunction(() => !refreshingHomeState, null, { timeout: 60000 });
  await page.click('#newProjectButton');
  assert.equal(await page.inputValue('#projectLocation'), winPath(path.join(profile.home, 'VeskProjects')));
  // In a window of 800×600, a 300-character name is shown whole in the location hint.
  await page.setViewportSize({ width: 800, height: 600 });
  const longName = 'B'.repeat(300);
  await page.fill('#projectName', longName);
  assert.deepEqual(await textPlacement(page, '#projectLocationHint', '#wizardPage'), {
    text: `将创建“${winPath(path.join(profile.home, 'VeskProjects'))}\\${longName}”目录。`, insideBox: true, insideWindow: true, runsOut: false,
  });
  await page.setViewportSize({ width: 1200, height: 760 });
  await page.fill('#projectName', 'Blinky');
  await restingScreenshot(page, 'real-wizard-step1.png');
  await page.click('#wizardNextButton');
  // The fresh profile has no chip tool: choosing the series downloads it from the fake server.
  await page.selectOption('#seriesSelect', 'R90x');
  await waitForFooter(page, 'R90x 已安装。');
  await page.waitForFunction(() => !downloadingSeries);
  assert.equal(await page.isDisabled('#wizardNextButton'), false);
  await restingScreenshot(page, 'real-wizard-step2.png');
  await page.click('#wizardNextButton');
  await restingScreenshot(page, 'real-wizard-step3.png');
  await page.click('#wizardCreateButton');
  await page.waitForFunction(() => !creatingProject && currentPage === 'projects', null, { timeout: 180000 });
  assert.equal(await footerText(page), '工程已创建。');
  assert.ok(fs.existsSync(path.join(folder, 'Blinky.zkproj')), 'the manifest is written');
  assert.deepEqual(await page.$$eval('.project-name', (names) => names.map((n) => n.textContent)), ['Blinky']);
  assert.equal(await page.getAttribute('[data-project-open]', 'data-project-path'), winPath(folder));
  await restingScreenshot(page, 'real-projects-list.png');

  // Open: Claude Code is not on the AI platform, so the warning comes first; "不再提示" goes on.
  // The read of the overview after the opening redraws the list when it answers, which on a busy
  // machine can be seconds after the outcome is shown: that redraw is watched for, so that the
  // folder is moved aside below only once that read is done and cannot have seen it there.
  await page.evaluate(() => {
    window.listRedrawnAfterOpening = false;
    new MutationObserver(() => {
      if (document.getElementById('footerMessage').textContent === '已在 VS Code 中打开工程。') window.listRedrawnAfterOpening = true;
    }).observe(document.getElementById('projectList'), { childList: true });
  });
  await page.click('[data-project-open]');
  await page.waitForSelector('#appDialog:not(.hidden)');
  assert.equal(await page.textContent('#appDialogTitle'), '未配置 Agent 服务');
  await page.click('#appDialogCancel');
  // The answer replaces the progress line with the outcome.
  await waitForFooter(page, '已在 VS Code 中打开工程。');
  const opened = await vscodeWindowCalls(log);
  assert.equal(opened.length, 1);
  assert.equal(opened[0].program, 'Code.exe');
  assert.equal(opened[0].args.at(-1), winPath(folder));
  await page.waitForFunction(() => window.listRedrawnAfterOpening, null, { timeout: 120000 });

  // Delete, asked from the row's menu: refused, then failed (the folder moved away behind the
  // program's back), each time the focus back on the row's "..." once the program has answered.
  const toggle = '[data-project-menu-toggle="project-menu-0"]';
  const focusIsBack = () => page.locator(toggle).evaluate((button) => button === document.activeElement);
  await page.click(toggle);
  await page.click('#project-menu-0 [data-project-menu-action="delete"]');
  await page.waitForSelector('#appDialog:not(.hidden)');
  await page.keyboard.press('Enter');  // a dangerous question starts on its refusal
  await page.waitForSelector('#appDialog.hidden', { state: 'attached' });
  assert.equal(await focusIsBack(), true, 'refused: the focus is back on "..."');
  const aside = folder + '-aside';
  fs.renameSync(folder, aside);
  await page.click(toggle);
  await page.click('#project-menu-0 [data-project-menu-action="delete"]');
  await page.click('#appDialogConfirm');
  await page.waitForFunction(() => document.getElementById('appDialogTitle').textContent === '删除工程失败', null, { timeout: 60000 });
  const failure = await page.textContent('#appDialogMessage');
  assert.ok(failure.includes(winPath(folder)), failure);
  await page.keyboard.press('Enter');
  await waitForFooter(page, failure);
  assert.equal(await focusIsBack(), true, 'failed: the focus is back on "..."');
  fs.renameSync(aside, folder);
  // A read of the list while the folder stood aside shows it there, and on a busy machine such a
  // read can answer late, redrawing the list (and closing its menu) under the test: the list is
  // read again until it shows the project back in its own place, and the menu is asked again
  // when a late redraw closed it before its "删除工程" could be pressed.
  const listedInPlace = (want) => Array.from(document.querySelectorAll('#projectList [data-project-open]'))
    .map((button) => button.getAttribute('data-project-path')).join('|') === want;
  for (let attempt = 1; ; attempt += 1) {
    await page.waitForFunction(() => !refreshingProjects && !checkingEnvironment, null, { timeout: 120000 });
    if (!(await page.evaluate(listedInPlace, winPath(folder)))) await page.click('#refreshProjectsButton');
    await page.waitForFunction(listedInPlace, winPath(folder), { timeout: 60000 });
    await page.click(toggle);
    try {
      await page.click('#project-menu-0 [data-project-menu-action="delete"]', { timeout: 5000 });
      break;
    } catch (err) {
      if (attempt >= 5) throw err;
      console.log(`[real-pages] the row's menu closed before "删除工程" was pressed (attempt ${attempt}): asked again`);
    }
  }

  // Delete: the danger confirmation, then the folder is gone and so is the row.
  await page.click('#appDialogConfirm');
  await waitForFooter(page, '工程已删除。');
  assert.equal(fs.existsSync(folder), false, 'the project folder is removed');
  assert.equal(await page.textContent('#projectList'), '暂无工程，点击“新建工程”开始。');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the real program: the settings page changes the default project folder and it survives a restart', { skip: !exe, timeout: 480000 }, async () => {
  await startUpdateServer();
  const profile = freshProfile();
  const chosen = winPath(path.join(profile.home, 'Work'));
  let { match, child } = await startInProfile(profile, { QUILLMERE_BROWSER: 'none' });
  let { context, page, errors } = await openWindow(match[1]);
  await page.click('[data-nav-page="settings"]');
  await page.waitForFunction(() => document.getElementById('defaultProjectRootInput').value !== '', null, { timeout: 60000 });
  assert.equal(await page.inputValue('#defaultProjectRootInput'), winPath(path.join(profile.home, 'VeskProjects')));
  assert.equal(await page.textContent('#settingsInstallRoot'), winPath(path.join(profile.local, 'Quillmere')));
  await restingScreenshot(page, 'real-settings.png');

  // The uninstall choices, read from the program while "卸载选项" is disabled: closed with
  // Escape and with "取消", each time the focus back on that button.
  const uninstallButton = page.locator('#showUninstallButton');
  for (const close of [() => page.keyboard.press('Escape'), () => page.click('#uninstallCancelButton')]) {
    await uninstallButton.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#uninstallDialog:not(.hidden)', { timeout: 60000 });
    assert.ok(await page.locator('#uninstallOptions input').count() > 0, 'the program lists what it can remove');
    await close();
    await page.waitForSelector('#uninstallDialog.hidden', { state: 'attached' });
    assert.equal(await uninstallButton.evaluate((button) => button === document.activeElement), true, String(close));
  }

  await page.fill('#defaultProjectRootInput', chosen);
  await page.locator('#defaultProjectRootInput').blur();
  // The settings service's own message.
  await waitForFooter(page, '设置已保存。');
  assert.equal(await page.inputValue('#projectLocation'), chosen, 'the wizard offers the new folder');
  assert.ok(fs.existsSync(path.join(profile.home, 'Work')), 'the folder is made');
  assert.deepEqual(errors, []);
  await context.close();
  // The program ends once its window has gone; the next start finds only what it stored.
  await exited(child, 60000);

  ({ match, child } = await startInProfile(profile, { QUILLMERE_BROWSER: 'none' }));
  ({ context, page, errors } = await openWindow(match[1]));
  await page.click('[data-nav-page="settings"]');
  await page.waitForFunction(() => document.getElementById('defaultProjectRootInput').value !== '', null, { timeout: 60000 });
  assert.equal(await page.inputValue('#defaultProjectRootInput'), chosen);
  assert.equal(await page.evaluate(() => wizardState.defaultProjectRoot), chosen);
  assert.deepEqual(errors, []);
  await context.close();
});
