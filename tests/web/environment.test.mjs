// The development environment page: the grouped health list, one-click and single repair with the
// VS Code check, ignore and restore, the user PATH job, and the setup panel following the one job
// (bar, progress text, log, stop, retry, close and the hide after success).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as fixtures from '../fakes/bridge/defaults.mjs';
import { answer } from '../fakes/bridge/fixtures.mjs';
import { fail, hold, sequence } from '../fakes/bridge/server.mjs';
import { launchBrowser, openShell, closeShells, footer, waitForFooter, healthView, screenshot, settle } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

const needsRepair = () => fixtures.quillmereState({}, 'needsRepair');

async function openHome(script) {
  const shell = await openShell(browser, { bridge: { script } });
  await shell.page.click('[data-nav-page="home"]');
  await settle(shell);
  return shell;
}

function panelView(page) {
  return page.evaluate(() => {
    const panel = document.getElementById('setupPanel');
    const button = (id) => {
      const b = document.getElementById(id);
      return { shown: !b.classList.contains('hidden'), disabled: b.disabled };
    };
    return {
      shown: !panel.classList.contains('hidden'),
      floating: panel.classList.contains('floating'),
      failed: panel.classList.contains('failed'),
      title: document.getElementById('setupTitle').textContent,
      width: document.getElementById('setupProgressBar').style.width,
      text: document.getElementById('setupProgressText').textContent,
      log: document.getElementById('setupLog').textContent,
      logShown: getComputedStyle(document.getElementById('setupLog')).display !== 'none',
      stop: button('setupStopButton'),
      retry: button('setupRetryButton'),
      close: button('setupCloseButton'),
    };
  });
}

async function dialog(page) {
  return page.evaluate(() => ({
    open: !document.getElementById('appDialog').classList.contains('hidden'),
    title: document.getElementById('appDialogTitle').textContent,
    confirm: document.getElementById('appDialogConfirm').textContent,
  }));
}

async function answerDialog(page, title, confirm) {
  await page.waitForFunction((t) => !document.getElementById('appDialog').classList.contains('hidden')
    && document.getElementById('appDialogTitle').textContent === t, title);
  await page.click(confirm ? '#appDialogConfirm' : '#appDialogCancel');
}

test('the health list: fixed group order, unknown groups hidden, the user PATH item left out, pills and buttons', async () => {
  const overview = needsRepair();
  overview.health.push(fixtures.healthItem('toolchain-path', { group: '开发环境', status: 'WARNING', fixLabel: '' }));
  overview.health.push(fixtures.healthItem('mystery', { group: '未知分组', status: 'MISSING' }));
  overview.health.push(fixtures.healthItem('ai-key', { group: '', status: 'WARNING', fixLabel: '' }));
  const shell = await openHome({ GetQuillmereState: overview });
  assert.deepEqual(await healthView(shell.page), {
    summary: '发现 7 项待修复',
    groups: [
      { name: '编译与构建', items: ['arm-gcc MISSING 一键修复|忽略', 'make OK '] },
      { name: '调试与烧录', items: ['openocd IGNORED 恢复检查', 'jlink OK ', 'jlink-merovant ERROR 一键修复|忽略'] },
      { name: '开发入口', items: ['vscode OK '] },
      {
        name: 'VS Code 插件',
        items: ['vscode-quillmere-quillmere-vscode OK ', 'vscode-ms-vscode-cpptools MISSING 一键修复|忽略',
          'vscode-marus25-cortex-debug OK ', 'vscode-anthropic-claude-code OK '],
      },
      { name: 'VS Code Profile', items: ['vscode-profile ERROR 一键修复|忽略'] },
      { name: '工程文件关联', items: ['file-association MISSING 一键修复|忽略'] },
      { name: '其他', items: ['ai-key WARNING 修复|忽略'] },
    ],
  });
  const ignored = await shell.page.locator('.health-item[data-health-id="openocd"] .health-line').textContent();
  assert.equal(ignored, '未检测到 OpenOCD。（已忽略）');
  await shell.close();
});

test('one-click repair sends the items still to fix that it covers, plus the file association', async () => {
  const cases = [
    { name: 'mixed items', overview: needsRepair(), ids: ['arm-gcc', 'jlink-merovant', 'vscode-ms-vscode-cpptools', 'vscode-profile', 'file-association'], vscodeCheck: true },
    { name: 'everything OK', overview: fixtures.quillmereState(), ids: ['file-association'], vscodeCheck: false },
    {
      name: 'no VS Code item',
      overview: fixtures.quillmereState({ health: [fixtures.healthItem('arm-gcc', { status: 'MISSING' }), fixtures.healthItem('file-association', { status: 'MISSING' })] }),
      ids: ['arm-gcc', 'file-association'],
      vscodeCheck: false,
    },
  ];
  for (const c of cases) {
    const shell = await openHome({ GetQuillmereState: c.overview });
    const { page, bridge } = shell;
    await page.click('#repairAllButton');
    await answerDialog(page, '安装/修复开发环境？', true);
    await bridge.waitForCall('RepairHealthItems');
    await settle(shell);
    assert.deepEqual(bridge.callsOf('RepairHealthItems').map((call) => call.args), [[c.ids]], c.name);
    assert.deepEqual(bridge.callsOf('IsVSCodeRunningForEnvSetup').map((call) => call.args), c.vscodeCheck ? [[c.ids]] : [], c.name);
    assert.equal((await footer(page)).text, '修复已启动。', c.name);
    assert.equal((await panelView(page)).title, '准备选择性修复', c.name);
    await shell.close();
  }
});

test('refusals: the install question, a VS Code that stays open, and a single repair while it runs', async () => {
  // Refusing the install question sends nothing.
  let shell = await openHome({ GetQuillmereState: needsRepair() });
  await shell.page.click('#repairAllButton');
  await answerDialog(shell.page, '安装/修复开发环境？', false);
  await waitForFooter(shell.page, '已取消安装。');
  assert.equal(shell.bridge.callsOf('IsVSCodeRunningForEnvSetup').length, 0);
  await shell.close();

  // VS Code runs, the user says it is closed, it still runs: the alert, and no repair.
  shell = await openHome({ GetQuillmereState: needsRepair(), IsVSCodeRunningForEnvSetup: true });
  await shell.page.click('#repairAllButton');
  await answerDialog(shell.page, '安装/修复开发环境？', true);
  await answerDialog(shell.page, '请先关闭 VS Code', true);
  await shell.page.waitForFunction(() => document.getElementById('appDialogTitle').textContent === 'VS Code 仍在运行');
  assert.deepEqual(await dialog(shell.page), { open: true, title: 'VS Code 仍在运行', confirm: '知道了' });
  assert.equal(await shell.page.isHidden('#appDialogCancel'), true);
  await shell.page.click('#appDialogConfirm');
  await waitForFooter(shell.page, '请关闭 VS Code 后再安装/修复。');
  assert.equal(shell.bridge.callsOf('IsVSCodeRunningForEnvSetup').length, 2);
  assert.equal(shell.bridge.callsOf('RepairHealthItems').length, 0);
  await shell.close();

  // A single repair of a VS Code item: the check without the install question; cancelled.
  shell = await openHome({ GetQuillmereState: needsRepair(), IsVSCodeRunningForEnvSetup: true });
  await shell.page.click('.health-item[data-health-id="vscode-ms-vscode-cpptools"] [data-health-action="repair"]');
  await answerDialog(shell.page, '请先关闭 VS Code', false);
  await waitForFooter(shell.page, '请关闭 VS Code 后再修复。');
  // A single repair of another item goes straight to the job.
  await shell.page.click('.health-item[data-health-id="arm-gcc"] [data-health-action="repair"]');
  await shell.bridge.waitForCall('RepairHealthItems');
  await settle(shell);
  assert.deepEqual(shell.bridge.callsOf('RepairHealthItems')[0].args, [['arm-gcc']]);
  assert.equal((await footer(shell.page)).text, '修复已启动。');
  // While the job runs every item button is disabled.
  assert.deepEqual(await shell.page.$$eval('[data-health-list] button', (buttons) => [...new Set(buttons.map((b) => b.disabled))]), [true]);
  await shell.close();
});

test('ignore and restore send the item and draw the answer; a rejected call shows its message', async () => {
  const ignoredOverview = needsRepair();
  ignoredOverview.health.find((item) => item.id === 'arm-gcc').ignored = true;
  const shell = await openHome({
    GetQuillmereState: needsRepair(),
    SetHealthItemIgnored: sequence(ignoredOverview, needsRepair(), fail('写入忽略列表失败：拒绝访问。')),
  });
  const { page, bridge } = shell;
  await page.click('.health-item[data-health-id="arm-gcc"] [data-health-action="ignore"]');
  await waitForFooter(page, '已忽略该检测项。');
  assert.equal(await page.locator('.health-item[data-health-id="arm-gcc"] .pill').textContent(), 'IGNORED');
  assert.equal((await healthView(page)).summary, '发现 4 项待修复');
  await page.click('.health-item[data-health-id="arm-gcc"] [data-health-action="restore"]');
  await waitForFooter(page, '已恢复检测。');
  await page.click('.health-item[data-health-id="arm-gcc"] [data-health-action="ignore"]');
  assert.deepEqual(await waitForFooter(page, '写入忽略列表失败：拒绝访问。'), { text: '写入忽略列表失败：拒绝访问。', error: true });
  assert.deepEqual(bridge.callsOf('SetHealthItemIgnored').map((call) => call.args), [['arm-gcc', true], ['arm-gcc', false], ['arm-gcc', true]]);
  await shell.close();
});

// A scripted repair: four steps; the second fails, the retry runs it again and completes.
const STEPS = ['安装 Arm GCC', '安装 C/C++ 插件', '注册工程文件关联', '验证已修复工具'];
const steps = (...statuses) => statuses.map((status, i) => fixtures.setupStep(i + 1, STEPS[i], status));
const FIRST = '2025-03-03T09:00:05+08:00';
const SECOND = '2025-03-03T09:03:00+08:00';
const manyLines = Array.from({ length: 130 }, (_, i) => `09:00:${String(i % 60).padStart(2, '0')} 行 ${i + 1}`);

const job = {
  started: fixtures.setupState({ running: true, currentStep: '准备选择性修复', steps: steps('pending', 'pending', 'pending', 'pending'), logs: ['[启动] 正在按缺失项修复环境。'], startedAt: FIRST }),
  downloading: fixtures.setupState({
    running: true,
    currentStep: '安装 C/C++ 插件',
    progressText: '下载 cpptools 1.5 MB / 3.0 MB',
    progressPct: 50,
    speedBytesPerSecond: 1572864,
    steps: steps('done', 'running', 'pending', 'pending'),
    logs: manyLines,
    startedAt: FIRST,
  }),
  // The same task reports less: the bar stays where it was.
  activity: fixtures.setupState({ running: true, currentStep: '安装 C/C++ 插件', steps: steps('done', 'running', 'pending', 'pending'), logs: manyLines, startedAt: FIRST }),
  failed: fixtures.setupState({
    ...answer('GetEnvSetupState', 'failed'),
    steps: steps('done', 'error', 'pending', 'pending'),
    logs: ['[启动] 正在按缺失项修复环境。', '09:00:06 [步骤] 安装 C/C++ 插件', '09:00:09 [失败] 下载失败：404 Not Found'],
    startedAt: FIRST,
    finishedAt: '2025-03-03T09:00:09+08:00',
  }),
  retried: fixtures.setupState({ running: true, currentStep: '准备选择性修复', steps: steps('pending', 'pending', 'pending'), logs: ['[启动] 正在按缺失项修复环境。'], startedAt: SECOND }),
  retrying: fixtures.setupState({ running: true, currentStep: '注册工程文件关联', progressText: '注册 .zkproj', steps: steps('done', 'done', 'running'), logs: ['[启动] 正在按缺失项修复环境。'], startedAt: SECOND }),
  done: fixtures.setupState({
    ...answer('GetEnvSetupState', 'done'),
    steps: steps('done', 'done', 'done'),
    speedBytesPerSecond: 0,
    logs: ['[启动] 正在按缺失项修复环境。', '09:03:04 [完成] 环境搭建流程已完成。'],
    startedAt: SECOND,
    finishedAt: '2025-03-03T09:03:04+08:00',
  }),
};

async function tick(shell, seconds = 1) {
  await shell.page.clock.runFor(seconds * 1000);
  await settle(shell);
}

test('the panel follows a job through a failed step to a retry and its completion', async () => {
  const shell = await openHome({
    GetQuillmereState: needsRepair(),
    RepairHealthItems: job.started,
    GetEnvSetupState: sequence(fixtures.setupState(), job.downloading, job.activity, job.failed, job.retrying, job.done),
    RetryEnvSetup: job.retried,
  });
  const { page, bridge } = shell;
  await page.click('.health-item[data-health-id="vscode-ms-vscode-cpptools"] [data-health-action="repair"]');
  await bridge.waitForCall('RepairHealthItems');
  await settle(shell);
  let view = await panelView(page);
  assert.deepEqual({ ...view, log: undefined }, {
    shown: true, floating: true, failed: false, title: '准备选择性修复', width: '4%', text: '执行中...', log: undefined, logShown: false,
    stop: { shown: true, disabled: false }, retry: { shown: false, disabled: true }, close: { shown: false, disabled: true },
  });
  assert.equal((await footer(page)).text, '修复已启动。');
  const overviewReads = bridge.callsOf('GetQuillmereState').length;

  // 1.5 of 4 steps: 38 %, the speed after the progress text; the overview is read again.
  await tick(shell);
  view = await panelView(page);
  assert.equal(view.title, '安装 C/C++ 插件');
  assert.equal(view.width, '38%');
  assert.equal(view.text, '下载 cpptools 1.5 MB / 3.0 MB · 1.5 MB/s');
  assert.equal(view.log.split('\n').length, 120, 'the last 120 lines');
  assert.ok(view.log.endsWith('行 130') && view.log.startsWith('09:00:10 行 11'));
  assert.equal(bridge.callsOf('GetQuillmereState').length, overviewReads + 1);
  assert.equal(await page.locator('#setupSteps .step-chip').count(), 4);
  await screenshot(page, 'environment-running-job.png');

  // Less progress within the same task: the bar does not move back; no new overview read.
  await tick(shell);
  view = await panelView(page);
  assert.equal(view.width, '38%');
  assert.equal(view.text, '执行中...');
  assert.equal(bridge.callsOf('GetQuillmereState').length, overviewReads + 1);

  // The failed step: error style with the log, retry offered, the poll ends with the error.
  await tick(shell);
  view = await panelView(page);
  assert.deepEqual({ ...view, log: undefined }, {
    shown: true, floating: true, failed: true, title: '失败', width: '25%', text: '安装流程失败，请处理日志中的问题后点击“重试”。', log: undefined, logShown: true,
    stop: { shown: true, disabled: true }, retry: { shown: true, disabled: false }, close: { shown: true, disabled: false },
  });
  assert.equal(view.log, '[启动] 正在按缺失项修复环境。\n09:00:06 [步骤] 安装 C/C++ 插件\n09:00:09 [失败] 下载失败：404 Not Found');
  assert.deepEqual(await footer(page), { text: '下载失败：404 Not Found', error: true });
  await screenshot(page, 'environment-failed-job.png');
  const polls = bridge.callsOf('GetEnvSetupState').length;
  await tick(shell, 3);
  assert.equal(bridge.callsOf('GetEnvSetupState').length, polls, 'the poll stopped');
  // The panel stays while it shows a failure.
  assert.equal((await panelView(page)).shown, true);

  // Retry: a new task starts from 4 % at most, then moves on and completes.
  await page.click('#setupRetryButton');
  await bridge.waitForCall('RetryEnvSetup');
  await settle(shell);
  assert.equal((await footer(page)).text, '已重试上次修复。');
  view = await panelView(page);
  assert.deepEqual([view.title, view.width, view.failed, view.retry.shown], ['准备选择性修复', '4%', false, false]);
  await tick(shell);
  assert.equal((await panelView(page)).width, '67%');
  await tick(shell);
  view = await panelView(page);
  assert.deepEqual([view.title, view.width, view.failed, view.close.shown, view.retry.shown], ['完成', '100%', false, true, false]);
  assert.equal((await footer(page)).text, '修复完成，已重新检测。');
  // Hidden 1.5 s after a successful end, and kept hidden for that finished job.
  await page.clock.runFor(1400);
  assert.equal((await panelView(page)).shown, true);
  await page.clock.runFor(200);
  assert.equal((await panelView(page)).shown, false);
  await page.evaluate((state) => renderSetupState(state), job.done);
  assert.equal((await panelView(page)).shown, false);
  await shell.close();
});

// A step with nothing new to report for seconds (an installer's wizard, the file association)
// counts its seconds in the panel; the check of the environment after the job's end is said in
// the status line until its answer.
test('a long step shows its seconds; the check after the end of a job shows its wait', async () => {
  const registering = job.retrying;
  const overview = hold();
  const shell = await openHome({
    GetQuillmereState: needsRepair(),
    ConfigureUserToolchainPath: answer('ConfigureUserToolchainPath', 'started'),
    GetEnvSetupState: sequence(fixtures.setupState(), registering, registering, registering, registering, job.done),
  });
  const { page, bridge } = shell;
  await page.click('#configurePathButton');
  await answerDialog(page, '配置环境变量？', true);
  await bridge.waitForCall('ConfigureUserToolchainPath');
  await settle(shell);
  const line = async () => (await panelView(page)).text;
  await tick(shell);
  assert.equal(await line(), '注册 .zkproj');
  await tick(shell);
  assert.equal(await line(), '注册 .zkproj', 'one second is no wait yet');
  await tick(shell);
  assert.equal(await line(), '注册 .zkproj（2 秒）');
  await tick(shell);
  assert.equal(await line(), '注册 .zkproj（3 秒）');
  await screenshot(page, 'environment-long-step.png');

  // The job has ended: the overview is read again, and the status line says so meanwhile.
  bridge.script('GetQuillmereState', overview);
  // Counted before the clock moves: on a busy machine the page's read can arrive before runFor
  // has returned.
  const readsBefore = bridge.callsOf('GetQuillmereState').length;
  await page.clock.runFor(1000);
  await bridge.waitForCall('GetQuillmereState', { count: readsBefore + 1 });
  const status = () => page.evaluate(() => {
    const element = document.getElementById('footerMessage');
    return { text: element.textContent, turning: element.classList.contains('waiting') };
  });
  await page.waitForFunction(() => document.getElementById('footerMessage').textContent === '正在重新检测环境...');
  assert.deepEqual(await status(), { text: '正在重新检测环境...', turning: true });
  await page.clock.runFor(3000);
  assert.deepEqual(await status(), { text: '正在重新检测环境...（3 秒）', turning: true });
  overview.release(needsRepair());
  await waitForFooter(page, '修复完成，已重新检测。');
  assert.deepEqual(await status(), { text: '修复完成，已重新检测。', turning: false });
  await shell.close();
});

test('stop: the job reports the stop, the poll goes on until it ends, and the stopped state stays', async () => {
  const stopping = answer('StopEnvSetup', 'running');
  const stopped = answer('GetEnvSetupState', 'stopped');
  const shell = await openHome({
    GetQuillmereState: needsRepair(),
    RepairHealthItems: answer('RepairHealthItems', 'started'),
    GetEnvSetupState: sequence(fixtures.setupState(), answer('RepairHealthItems', 'started'), stopping, stopped),
    StopEnvSetup: stopping,
  });
  const { page, bridge } = shell;
  await page.click('.health-item[data-health-id="arm-gcc"] [data-health-action="repair"]');
  await bridge.waitForCall('RepairHealthItems');
  await tick(shell);
  await page.click('#setupStopButton');
  await bridge.waitForCall('StopEnvSetup');
  await settle(shell);
  assert.equal((await footer(page)).text, '停止修复...');
  assert.equal((await panelView(page)).title, '正在停止');
  await tick(shell);
  await tick(shell);
  const view = await panelView(page);
  assert.deepEqual([view.shown, view.failed, view.title, view.stop.disabled, view.close.shown, view.retry.shown],
    [true, true, '已停止', true, true, false]);
  assert.deepEqual(await footer(page), { text: '用户已停止当前任务。', error: true });
  // Closing keeps that finished job hidden, also when it is drawn again.
  await page.click('#setupCloseButton');
  assert.equal((await panelView(page)).shown, false);
  await page.evaluate((state) => renderSetupState(state), stopped);
  assert.equal((await panelView(page)).shown, false);
  // A job with another completion key shows again.
  await page.evaluate((state) => renderSetupState(state), { ...stopped, finishedAt: '2025-03-03T09:10:00+08:00' });
  assert.equal((await panelView(page)).shown, true);
  await shell.close();
});

test('the user PATH job asks first; a failing poll stops polling and frees the buttons', async () => {
  const shell = await openHome({
    ConfigureUserToolchainPath: answer('ConfigureUserToolchainPath', 'started'),
    GetEnvSetupState: fail('读取任务状态失败。'),
  });
  const { page, bridge } = shell;
  await page.click('#configurePathButton');
  await answerDialog(page, '配置环境变量？', false);
  await waitForFooter(page, '已取消配置环境变量。');
  await page.click('#configurePathButton');
  await answerDialog(page, '配置环境变量？', true);
  await bridge.waitForCall('ConfigureUserToolchainPath');
  await settle(shell);
  assert.equal((await footer(page)).text, '环境变量配置已启动。');
  assert.equal(await page.locator('#configurePathButton').textContent(), '处理中');
  await tick(shell);
  assert.deepEqual(await footer(page), { text: '读取任务状态失败。', error: true });
  assert.equal(await page.locator('#configurePathButton').isDisabled(), false);
  const polls = bridge.callsOf('GetEnvSetupState').length;
  await tick(shell, 2);
  assert.equal(bridge.callsOf('GetEnvSetupState').length, polls);
  // The panel keeps the last state shown.
  assert.equal((await panelView(page)).title, '准备配置环境变量');
  await shell.close();
});

test('the environment check re-reads the overview; the byte sizes', async () => {
  const shell = await openHome({ GetQuillmereState: sequence(fixtures.quillmereState(), fixtures.quillmereState(), needsRepair()) });
  const { page } = shell;
  assert.equal((await healthView(page)).summary, '开发工具已就绪。');
  await page.click('#checkEnvironmentButton');
  await waitForFooter(page, '检测完成。');
  assert.equal((await healthView(page)).summary, '发现 5 项待修复');
  const sizes = await page.evaluate(() => [0, 1023, 1024, 1536, 1048575, 1048576, 2621440].map(formatByteSize));
  assert.deepEqual(sizes, ['0 B', '1023 B', '1.0 KB', '1.5 KB', '1024.0 KB', '1.0 MB', '2.5 MB']);
  await shell.close();
});
