// The project list (open with the agent check, open folder, delete, import) and the new-project
// wizard (validation, hints, the series install, the folder button, the review and the creation).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as fixtures from '../fakes/bridge/defaults.mjs';
import { fail, hold } from '../fakes/bridge/server.mjs';
import { launchBrowser, openShell, closeShells, footer, waitForFooter, screenshot, settle, activePages } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

const ROOT = fixtures.DEFAULT_CONFIG.defaultProjectRoot;

// An overview whose wizard record offers one installed and one missing series.
function overview(overrides = {}) {
  return fixtures.quillmereState({ wizard: fixtures.wizardState(), ...overrides });
}

async function openWizard(script = {}) {
  const shell = await openShell(browser, { bridge: { script: { GetQuillmereState: () => overview(), ...script } } });
  await shell.page.click('#newProjectButton');
  return shell;
}

async function fillStep0(page, name, location) {
  await page.fill('#projectName', name);
  if (location !== undefined) await page.fill('#projectLocation', location);
}

function hint(page, id) {
  return page.evaluate((which) => {
    const element = document.getElementById(which);
    return { text: element.textContent, error: element.classList.contains('error') };
  }, id);
}

function footerButtons(page) {
  return page.$$eval('#wizardFooterButtons button:not(.hidden)', (list) => list.map((b) => b.textContent + (b.disabled ? ' (disabled)' : '')));
}

function dialogView(page) {
  return page.evaluate(() => ({
    open: !document.getElementById('appDialog').classList.contains('hidden'),
    title: document.getElementById('appDialogTitle').textContent,
    message: document.getElementById('appDialogMessage').textContent,
    confirm: document.getElementById('appDialogConfirm').textContent,
    cancel: document.getElementById('appDialogCancel').classList.contains('hidden') ? null : document.getElementById('appDialogCancel').textContent,
    danger: document.getElementById('appDialogConfirm').classList.contains('danger'),
  }));
}

function reviewRows(page) {
  return page.$$eval('#wizardReview dt', (terms) => terms.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
}

function currentStep(page) {
  return page.evaluate(() => wizardStep);
}

test('the time text of a row: local time in the zh-CN form, 24-hour, "-" for nothing or a bad date', async () => {
  const shell = await openShell(browser);
  const table = [
    ['2025-03-01T09:30:00+08:00', '最后修改：2025/03/01 09:30'],
    ['2025-03-01T00:05:00+08:00', '最后修改：2025/03/01 00:05'],
    ['2025-03-01T15:45:00Z', '最后修改：2025/03/01 23:45'],
    ['2025-12-31T16:00:00Z', '最后修改：2026/01/01 00:00'],
    ['', '最后修改：-'],
    [null, '最后修改：-'],
    ['昨天', '最后修改：-'],
  ];
  const got = await shell.page.evaluate((inputs) => inputs.map((value) => projectTimeText(value)), table.map(([value]) => value));
  assert.deepEqual(got, table.map(([, text]) => text));
  await shell.close();
});

test('the wizard validation: each rule in the status line and under the location', async () => {
  const shell = await openWizard();
  const { page } = shell;
  const ascii = '工程名请使用不含空格的可见 ASCII 字符；中文可用于存放路径，但不建议用于工程名。';
  const illegal = '工程名不能包含 Windows 文件名非法字符。';
  const special = '工程名不能包含会影响命令行或 Makefile 的特殊字符。';
  const root = '存放路径不能是磁盘根目录，请选择一个文件夹。';
  const cases = [
    ['', ROOT, '请输入工程名。'],
    ['   ', ROOT, '请输入工程名。'],
    ['a b', ROOT, ascii],
    ['名字', ROOT, ascii],
    ['a\tb', ROOT, ascii],
    ['a:b', ROOT, illegal],
    ['a"b', ROOT, illegal],
    ['a|b', ROOT, illegal],
    ['a b:c', ROOT, illegal],  // the illegal characters come first
    ['a(b', ROOT, special],
    ['a;b', ROOT, special],
    ['50%', ROOT, special],
    ['Blink', '', '请选择工程存放路径。'],
    ['Blink', '  ', '请选择工程存放路径。'],
    ['Blink', 'D:', root],
    ['Blink', 'D:\\', root],
    ['Blink', ' d:\\ ', root],
    ['Blink', '\\', root],
    ['Blink', '/', root],
  ];
  let shown = null;
  for (const [name, location, message] of cases) {
    await fillStep0(page, name, location);
    assert.deepEqual(await hint(page, 'projectLocationHint'), { text: message, error: true }, `hint for ${JSON.stringify([name, location])}`);
    // The message of the last press stays while its cause stays, and goes with it.
    if (shown) {
      assert.deepEqual(await footer(page), shown === message ? { text: shown, error: true } : { text: '', error: false },
        `before the press, ${JSON.stringify([name, location])}`);
    }
    shown = message;
    await page.click('#wizardNextButton');
    assert.deepEqual(await footer(page), { text: message, error: true }, JSON.stringify([name, location]));
    assert.equal(await currentStep(page), 0);
  }
  // A folder, not a drive root, with trailing separators removed from the path shown.
  const valid = [
    [' Blink_2 ', 'D:\\Work\\', 'D:\\Work\\Blink_2'],
    ['a-b.c', 'D:\\Work//', 'D:\\Work\\a-b.c'],
    ['Blink', 'DD:', 'DD:\\Blink'],
  ];
  for (const [name, location, path] of valid) {
    await fillStep0(page, name, location);
    assert.deepEqual(await hint(page, 'projectLocationHint'), { text: `将创建“${path}”目录。`, error: false });
    assert.deepEqual(await footer(page), { text: '', error: false }, 'a corrected field takes its message away');
  }
  await screenshot(page, 'wizard-step1.png');
  await page.click('#wizardNextButton');
  assert.equal(await currentStep(page), 1);
  assert.deepEqual(await footer(page), { text: '', error: false });

  // Step 1: the series first, then the environment (two environments: no choice made for the user).
  assert.deepEqual(await hint(page, 'seriesHint'), { text: '请选择 Tarvox 系列。', error: false });
  await page.click('#wizardNextButton');
  assert.deepEqual(await footer(page), { text: '请选择 Tarvox 系列。', error: true });
  await page.selectOption('#seriesSelect', 'R90x');
  assert.deepEqual(await hint(page, 'seriesHint'), { text: 'R90x 已安装。已安装', error: false });
  assert.deepEqual(await footer(page), { text: '', error: false }, 'a series chosen: its message goes');
  await page.evaluate(() => { document.getElementById('developmentEnvironmentSelect').value = ''; });
  await page.click('#wizardNextButton');
  assert.deepEqual(await footer(page), { text: '请选择开发环境。', error: true });
  assert.equal(await currentStep(page), 1);
  // Through the page function too, for the rules of step 2 (none).
  assert.deepEqual(await page.evaluate(() => [validateStep(1), validateStep(2)]), ['请选择开发环境。', '']);
  await shell.close();
});

test('the wizard choices: the record\'s default folder, the series entries, one environment chosen from the start', async () => {
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetQuillmereState: () => overview({ wizard: fixtures.wizardState({ defaultProjectRoot: '' }) }),
      },
    },
  });
  const { page } = shell;
  await page.click('#newProjectButton');
  const choices = () => page.evaluate(() => ({
    location: document.getElementById('projectLocation').value,
    series: Array.from(document.getElementById('seriesSelect').options).map((o) => [o.value, o.text]),
    seriesValue: document.getElementById('seriesSelect').value,
    environments: Array.from(document.getElementById('developmentEnvironmentSelect').options).map((o) => [o.value, o.text]),
    environmentValue: document.getElementById('developmentEnvironmentSelect').value,
  }));
  assert.deepEqual(await choices(), {
    location: 'D:\\MCUProjects',
    series: [['', '请选择 Tarvox 系列'], ['R90x', 'R90x'], ['R70x', 'R70x - 未安装']],
    seriesValue: '',
    environments: [['vscode_gcc', 'VSCode+GCC']],
    environmentValue: 'vscode_gcc',
  });
  assert.deepEqual(await footerButtons(page), ['取消', '上一步 (disabled)', '下一步']);

  // A new record (two environments, another default folder) resets the location and the series.
  await page.fill('#projectLocation', 'E:\\Mine');
  await page.evaluate(() => {
    document.getElementById('seriesSelect').value = 'R90x';
    wizardState = {
      defaultProjectRoot: 'E:\\Work',
      series: null,
      developmentEnvironments: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }],
    };
    renderWizardOptions();
  });
  assert.deepEqual(await choices(), {
    location: 'E:\\Work',
    series: [['', '请选择 Tarvox 系列']],
    seriesValue: '',
    environments: [['', '请选择开发环境'], ['a', 'A'], ['b', 'B']],
    environmentValue: '',
  });
  await shell.close();
});

test('a missing series is installed on entering its step, and "下一步" waits for the answer', async () => {
  const ensure = hold();
  const shell = await openWizard({ EnsureTarvoxSeries: ensure });
  const { page, bridge } = shell;
  await fillStep0(page, 'Blink', 'E:\\Work');
  await page.click('#wizardNextButton');
  await page.selectOption('#seriesSelect', 'R70x');
  await bridge.waitForCall('EnsureTarvoxSeries');
  assert.deepEqual(bridge.callsOf('EnsureTarvoxSeries')[0].args, ['R70x']);
  assert.deepEqual(await footerButtons(page), ['取消', '上一步', '下一步 (disabled)']);
  assert.deepEqual(await hint(page, 'seriesHint'), { text: '下载 R70x...', error: false });
  assert.deepEqual(await footer(page), { text: '下载 R70x...', error: false });
  await screenshot(page, 'wizard-step2-downloading.png');
  // The button stays disabled however long the install takes.
  await page.clock.runFor(60000);
  assert.deepEqual(await footerButtons(page), ['取消', '上一步', '下一步 (disabled)']);

  // The answer's record replaces the wizard's: the choices are rebuilt, the fields put back.
  const installed = fixtures.wizardState({
    defaultProjectRoot: 'F:\\Elsewhere',
    series: [fixtures.seriesOption('R90x'), fixtures.seriesOption('R70x', { message: '已安装' })],
  });
  ensure.release(fixtures.ensureSeriesResult('installed', { message: 'R70x 已安装。', wizard: installed }));
  await waitForFooter(page, 'R70x 已安装。');
  await settle(shell);
  assert.deepEqual(await footerButtons(page), ['取消', '上一步', '下一步']);
  assert.deepEqual(await page.evaluate(() => ['projectName', 'projectLocation', 'seriesSelect', 'developmentEnvironmentSelect']
    .map((id) => document.getElementById(id).value)), ['Blink', 'E:\\Work', 'R70x', 'vscode_gcc']);
  assert.equal(await page.$eval('#seriesSelect option[value="R70x"]', (o) => o.text), 'R70x');
  assert.deepEqual(await hint(page, 'seriesHint'), { text: 'R70x 已安装。已安装', error: false });
  await screenshot(page, 'wizard-step2.png');
  await shell.close();
});

test('a failed series install keeps the fields; showing the step again tries once more', async () => {
  const shell = await openWizard({ EnsureTarvoxSeries: fail('下载 R70x 失败：连接被拒绝') });
  const { page, bridge } = shell;
  await fillStep0(page, 'Blink', 'E:\\Work');
  await page.click('#wizardNextButton');
  await page.selectOption('#seriesSelect', 'R70x');
  await waitForFooter(page, '下载 R70x 失败：连接被拒绝');
  await settle(shell);
  assert.deepEqual(await hint(page, 'seriesHint'), { text: 'R70x 未安装，下一步将自动下载。', error: true });
  assert.deepEqual(await footerButtons(page), ['取消', '上一步', '下一步']);
  assert.equal(await page.inputValue('#seriesSelect'), 'R70x');
  // Back and forth: the step starts the install again at once.
  await page.click('#wizardPrevButton');
  assert.equal(bridge.callsOf('EnsureTarvoxSeries').length, 1);
  await page.click('#wizardNextButton');
  await bridge.waitForCall('EnsureTarvoxSeries', { count: 2 });
  // An installed series needs nothing.
  await settle(shell);
  await page.selectOption('#seriesSelect', 'R90x');
  await settle(shell);
  assert.equal(bridge.callsOf('EnsureTarvoxSeries').length, 2);
  await shell.close();
});

test('creating: the review, exactly the request\'s keys, then the list; a refusal keeps the wizard', async () => {
  const created = fixtures.createResult('created');
  const refused = fixtures.createResult('folderExists');
  const create = hold();
  const shell = await openWizard({ CreateProject: create });
  const { page, bridge } = shell;
  await fillStep0(page, ' Blink ', 'E:\\Work\\');
  await page.click('#wizardNextButton');
  await page.selectOption('#seriesSelect', 'R90x');
  await page.click('#wizardNextButton');
  assert.equal(await currentStep(page), 2);
  assert.deepEqual(await footerButtons(page), ['取消', '上一步', '创建']);
  assert.deepEqual(await reviewRows(page), [
    ['工程名', ' Blink '],
    ['工程目录', 'E:\\Work\\Blink'],
    ['Tarvox 系列', 'R90x'],
    ['安装状态', '已安装'],
    ['开发环境', 'VSCode+GCC'],
  ]);
  assert.deepEqual(await page.$$eval('.wizard-step-mark', (marks) => marks.map((m) => m.className.replace('wizard-step-mark', '').trim())), ['done', 'done', 'active']);
  await screenshot(page, 'wizard-step3.png');

  await page.click('#wizardCreateButton');
  await bridge.waitForCall('CreateProject');
  assert.deepEqual(await footer(page), { text: '创建工程...', error: false });
  assert.deepEqual(await footerButtons(page), ['取消', '上一步', '创建 (disabled)']);
  const [request] = bridge.callsOf('CreateProject')[0].args;
  // No chip: the back end takes it from the series. The provider is the overview's default.
  assert.deepEqual(Object.keys(request), ['name', 'location', 'series', 'developmentEnvironment', 'aiProvider']);
  assert.deepEqual(request, {
    name: 'Blink', location: 'E:\\Work\\', series: 'R90x', developmentEnvironment: 'vscode_gcc',
    aiProvider: fixtures.quillmereState().ai.defaultProvider,
  });

  create.releaseOne(refused);
  await waitForFooter(page, refused.message);
  assert.equal((await footer(page)).error, true);
  assert.deepEqual(await activePages(page), ['wizardPage']);
  assert.deepEqual(await footerButtons(page), ['取消', '上一步', '创建']);
  assert.equal(await page.inputValue('#projectName'), ' Blink ');

  const listed = overview({ projects: [created.project] });
  bridge.script('GetQuillmereState', () => listed);
  const readsBefore = bridge.callsOf('GetQuillmereState').length;
  await page.click('#wizardCreateButton');
  await bridge.waitForCall('CreateProject', { count: 2 });
  create.releaseOne(created);
  await waitForFooter(page, '工程已创建。');
  await settle(shell);
  assert.deepEqual(await activePages(page), ['projectsPage']);
  // One re-read of the overview, and no common refresh that would replace the status line.
  assert.equal(bridge.callsOf('GetQuillmereState').length, readsBefore + 1);
  assert.equal(bridge.callsOf('GetEnvSetupState').length, 0);
  assert.equal(await page.textContent('.project-name'), created.project.name);
  assert.deepEqual(await footerButtons(page), []);
  await shell.close();
});

// The waits after "打开" and "创建": the status line says at once what happens, turns and counts
// the seconds while the call is open, and the answer replaces it with the outcome.
test('opening in VS Code and creating a project show their wait until the answer gives the outcome', async () => {
  const waiting = (page) => page.evaluate(() => {
    const line = document.getElementById('footerMessage');
    return { text: line.textContent, turning: line.classList.contains('waiting') };
  });
  const open = hold();
  const create = hold();
  const created = fixtures.createResult('created');
  const createdForThePlatform = fixtures.createResult('createdForThePlatform');
  assert.match(createdForThePlatform.message, /^工程已创建。Codex 不读取/);
  const shell = await openShell(browser, {
    bridge: {
      script: {
        GetQuillmereState: () => overview({ projects: [fixtures.project('blinky')] }),
        IsAIProviderWarningSuppressed: true,
        OpenProjectInVSCode: open,
        CreateProject: create,
      },
    },
  });
  const { page, bridge } = shell;
  const cases = [
    {
      name: 'open',
      start: () => page.click('[data-project-open]'),
      held: open, method: 'OpenProjectInVSCode', answer: '', progress: '打开 VS Code...', outcome: '已在 VS Code 中打开工程。',
    },
    {
      name: 'open refused',
      start: () => page.click('[data-project-open]'),
      held: open, method: 'OpenProjectInVSCode', answer: '未找到 VS Code，请先完成环境检测或安装。', progress: '打开 VS Code...',
      outcome: '未找到 VS Code，请先完成环境检测或安装。', error: true,
    },
    {
      name: 'create',
      start: async () => {
        await page.click('#newProjectButton');
        await fillStep0(page, 'Blink', 'E:\\Work');
        await page.click('#wizardNextButton');
        await page.selectOption('#seriesSelect', 'R90x');
        await page.click('#wizardNextButton');
        await page.click('#wizardCreateButton');
      },
      held: create, method: 'CreateProject', answer: created, progress: '创建工程...', outcome: '工程已创建。',
    },
    {
      // The answer's own message is the outcome: for the platform as Codex's provider it says what
      // Codex does with that choice.
      name: 'create for the platform',
      start: async () => {
        await page.click('#newProjectButton');
        await fillStep0(page, 'Motor', 'E:\\Work');
        await page.click('#wizardNextButton');
        await page.selectOption('#seriesSelect', 'R90x');
        await page.click('#wizardNextButton');
        await page.click('#wizardCreateButton');
      },
      held: create, method: 'CreateProject', answer: createdForThePlatform, progress: '创建工程...',
      outcome: createdForThePlatform.message,
    },
  ];
  for (const c of cases) {
    await settle(shell, { ignore: [c.method] });
    const calls = bridge.callsOf(c.method).length;
    await c.start();
    await bridge.waitForCall(c.method, { count: calls + 1 });
    assert.deepEqual(await waiting(page), { text: c.progress, turning: true }, c.name);
    await page.clock.runFor(1000);
    assert.deepEqual(await waiting(page), { text: c.progress, turning: true }, `${c.name}: one second`);
    await page.clock.runFor(2000);
    assert.deepEqual(await waiting(page), { text: `${c.progress}（3 秒）`, turning: true }, `${c.name}: three seconds`);
    if (c.name === 'create') await screenshot(page, 'wizard-create-waiting.png');
    c.held.releaseOne(c.answer);
    await waitForFooter(page, c.outcome);
    await settle(shell, { ignore: [c.method] });
    assert.deepEqual(await waiting(page), { text: c.outcome, turning: false }, c.name);
    assert.equal((await footer(page)).error, !!c.error, c.name);
    await page.clock.runFor(5000);
    assert.equal((await footer(page)).text, c.outcome, `${c.name}: the outcome stays`);
  }
  await shell.close();
});

test('creating without an overview provider sends "codex"; validation runs again before the call', async () => {
  const shell = await openWizard({ GetQuillmereState: () => overview({ ai: {} }) });
  const { page, bridge } = shell;
  await fillStep0(page, 'Blink', 'E:\\Work');
  await page.click('#wizardNextButton');
  await page.selectOption('#seriesSelect', 'R90x');
  await page.click('#wizardNextButton');
  // The name spoilt behind the review's back: the creation refuses it without a call.
  await page.evaluate(() => { document.getElementById('projectName').value = 'a b'; });
  await page.click('#wizardCreateButton');
  assert.equal((await footer(page)).text, '工程名请使用不含空格的可见 ASCII 字符；中文可用于存放路径，但不建议用于工程名。');
  assert.equal(bridge.callsOf('CreateProject').length, 0);
  await page.evaluate(() => { document.getElementById('projectName').value = 'Blink'; });
  await page.click('#wizardCreateButton');
  await waitForFooter(page, '工程已创建。');
  assert.equal(bridge.callsOf('CreateProject')[0].args[0].aiProvider, 'codex');
  await shell.close();
});

test('the location folder button saves the default root and re-reads the wizard without rebuilding the choices', async () => {
  const shell = await openWizard({
    ChooseProjectLocation: 'E:\\Chosen',
    GetProjectWizardState: fixtures.wizardState({ defaultProjectRoot: 'E:\\Chosen', series: [fixtures.seriesOption('M71x')] }),
  });
  const { page, bridge } = shell;
  await fillStep0(page, 'Blink', '  E:\\Start  ');
  const seriesBefore = await page.$$eval('#seriesSelect option', (list) => list.map((o) => o.value));
  await page.click('#projectLocationButton');
  await bridge.waitForCall('GetProjectWizardState');
  await settle(shell);
  assert.deepEqual(bridge.callsOf('ChooseProjectLocation')[0].args, ['E:\\Start']);
  assert.deepEqual(bridge.callsOf('SaveQuillmereSettings')[0].args, ['E:\\Chosen']);
  assert.equal(await page.inputValue('#projectLocation'), 'E:\\Chosen');
  assert.deepEqual(await page.$$eval('#seriesSelect option', (list) => list.map((o) => o.value)), seriesBefore);
  assert.equal(await page.evaluate(() => quillmereState.config.defaultProjectRoot), 'E:\\Chosen');
  assert.equal(await page.evaluate(() => wizardState.defaultProjectRoot), 'E:\\Chosen');
  assert.deepEqual(await hint(page, 'projectLocationHint'), { text: '将创建“E:\\Chosen\\Blink”目录。', error: false });

  // Cancelled: nothing saved. Refused: the error, and the wizard is not re-read.
  bridge.script('ChooseProjectLocation', '');
  await page.click('#projectLocationButton');
  await settle(shell);
  assert.equal(bridge.callsOf('SaveQuillmereSettings').length, 1);
  bridge.script('ChooseProjectLocation', 'E:\\Locked');
  bridge.script('SaveQuillmereSettings', fixtures.settingsState({ error: '无法创建默认工程目录：拒绝访问。' }));
  await page.click('#projectLocationButton');
  await waitForFooter(page, '无法创建默认工程目录：拒绝访问。');
  await settle(shell);
  assert.equal((await footer(page)).error, true);
  assert.equal(bridge.callsOf('GetProjectWizardState').length, 1);
  assert.equal(await page.evaluate(() => quillmereState.config.defaultProjectRoot), 'E:\\Chosen');
  await shell.close();
});

test('opening a project: the agent warning\'s two answers, a suppressed warning, a ready agent', async () => {
  const projects = [fixtures.project('blinky')];
  const path = projects[0].path;
  const cases = [
    { name: 'go and configure', account: {}, suppressed: false, answer: 'confirm', calls: [], page: 'aiProviderPage', footer: '请先配置 Claude Code 服务来源。' },
    { name: 'never again', account: {}, suppressed: false, answer: 'cancel', calls: [['SetAIProviderWarningSuppressed', [true]], ['OpenProjectInVSCode', [path]]], page: 'projectsPage', footer: '已在 VS Code 中打开工程。' },
    { name: 'suppressed', account: {}, suppressed: true, calls: [['OpenProjectInVSCode', [path]]], page: 'projectsPage', footer: '已在 VS Code 中打开工程。' },
    { name: 'ready', account: { claudeMode: 'merovant', loggedIn: true }, suppressed: false, calls: [['OpenProjectInVSCode', [path]]], page: 'projectsPage', footer: '已在 VS Code 中打开工程。' },
    { name: 'saving fails', account: {}, suppressed: false, answer: 'cancel', saveAnswer: '无法保存设置。', calls: [['SetAIProviderWarningSuppressed', [true]]], page: 'projectsPage', footer: '无法保存设置。', error: true },
    { name: 'VS Code missing', account: { claudeMode: 'merovant', loggedIn: true }, openAnswer: '未找到 VS Code，请先完成环境检测或安装。', calls: [['OpenProjectInVSCode', [path]]], page: 'projectsPage', footer: '未找到 VS Code，请先完成环境检测或安装。', error: true },
  ];
  for (const c of cases) {
    const shell = await openShell(browser, {
      bridge: {
        script: {
          GetQuillmereState: () => overview({ projects }),
          GetAIAccountState: fixtures.accountState(c.account),
          IsAIProviderWarningSuppressed: c.suppressed,
          SetAIProviderWarningSuppressed: c.saveAnswer || '',
          OpenProjectInVSCode: c.openAnswer || '',
        },
      },
    });
    const { page, bridge } = shell;
    await page.click('[data-project-open]');
    if (c.answer) {
      await page.waitForSelector('#appDialog:not(.hidden)');
      assert.deepEqual(await dialogView(page), {
        open: true,
        title: '未配置 Agent 服务',
        message: 'Claude Code 尚未切换到Merovant AI。仍可打开工程，但无法使用Merovant AI 协作。',
        confirm: '前往配置',
        cancel: '不再提示',
        danger: false,
      }, c.name);
      if (c.name === 'go and configure') await screenshot(page, 'projects-agent-warning.png');
      await page.click(c.answer === 'confirm' ? '#appDialogConfirm' : '#appDialogCancel');
    }
    await waitForFooter(page, c.footer);
    await settle(shell);
    const made = bridge.calls.filter((call) => ['SetAIProviderWarningSuppressed', 'OpenProjectInVSCode'].includes(call.method))
      .map((call) => [call.method, call.args]);
    assert.deepEqual(made, c.calls, c.name);
    assert.deepEqual(await activePages(page), [c.page], c.name);
    assert.equal((await footer(page)).error, !!c.error, c.name);
    await shell.close();
  }
});

test('the row menu: open folder, and delete with its danger confirmation, failure and success', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const projects = [fixtures.project('blinky'), fixtures.project(hostile, { path: 'C:\\Users\\dev\\VeskProjects\\odd' })];
  const shell = await openShell(browser, {
    bridge: { script: { GetQuillmereState: () => overview({ projects }), DeleteProject: 'x' } },
  });
  const { page, bridge } = shell;
  await page.click('[data-project-menu-toggle="project-menu-1"]');
  assert.deepEqual(await page.$$eval('.project-menu:not(.hidden)', (list) => list.map((m) => m.id)), ['project-menu-1']);
  await screenshot(page, 'projects-list-menu.png');
  await page.click('#project-menu-1 [data-project-menu-action="folder"]');
  await waitForFooter(page, '已打开工程目录。');
  assert.deepEqual(bridge.callsOf('OpenProjectFolder')[0].args, [projects[1].path]);
  assert.equal(await page.locator('.project-menu:not(.hidden)').count(), 0);

  // Refused: nothing happens.
  await page.click('[data-project-menu-toggle="project-menu-1"]');
  await page.click('#project-menu-1 [data-project-menu-action="delete"]');
  await page.waitForSelector('#appDialog:not(.hidden)');
  assert.deepEqual(await dialogView(page), {
    open: true, title: '删除工程？', message: `将永久删除“${hostile}”及其全部文件。`, confirm: '删除工程', cancel: '取消', danger: true,
  });
  await page.click('#appDialogCancel');
  await settle(shell);
  assert.equal(bridge.callsOf('DeleteProject').length, 0);
  assert.equal((await footer(page)).text, '已打开工程目录。');

  // The back end's message: an alert, then the status line.
  const failure = '工程目录不在工程列表中：C:\\Users\\dev\\VeskProjects\\odd';
  bridge.script('DeleteProject', failure);
  await page.click('[data-project-menu-toggle="project-menu-1"]');
  await page.click('#project-menu-1 [data-project-menu-action="delete"]');
  await page.click('#appDialogConfirm');
  await bridge.waitForCall('DeleteProject');
  await page.waitForFunction(() => document.getElementById('appDialogTitle').textContent === '删除工程失败');
  assert.deepEqual(await dialogView(page), { open: true, title: '删除工程失败', message: failure, confirm: '确定', cancel: null, danger: false });
  assert.equal((await footer(page)).text, `删除工程 ${hostile}...`);
  await page.click('#appDialogConfirm');
  assert.deepEqual(await waitForFooter(page, failure), { text: failure, error: true });

  // A rejected call.
  bridge.script('DeleteProject', fail('访问被拒绝'));
  await page.click('[data-project-menu-toggle="project-menu-0"]');
  await page.click('#project-menu-0 [data-project-menu-action="delete"]');
  await page.click('#appDialogConfirm');
  await page.waitForFunction(() => document.getElementById('appDialogMessage').textContent === '删除工程失败：访问被拒绝');
  await page.click('#appDialogConfirm');
  assert.deepEqual(await waitForFooter(page, '删除工程失败：访问被拒绝'), { text: '删除工程失败：访问被拒绝', error: true });
  assert.equal(await page.locator('.project-row').count(), 2, 'no failure changes the list');

  // Deleted: the list is read again.
  bridge.script('DeleteProject', '');
  bridge.script('GetQuillmereState', () => overview({ projects: [projects[1]] }));
  await page.click('[data-project-menu-toggle="project-menu-0"]');
  await page.click('#project-menu-0 [data-project-menu-action="delete"]');
  await page.click('#appDialogConfirm');
  await waitForFooter(page, '工程已删除。');
  assert.deepEqual(bridge.callsOf('DeleteProject').at(-1).args, [projects[0].path]);
  assert.deepEqual(await page.$$eval('.project-name', (list) => list.map((n) => n.textContent)), [hostile]);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await shell.close();
});

test('a redraw of the list keeps the focus and an open menu with the same project, wherever its row went', async () => {
  const blinky = fixtures.project('blinky');
  const motor = fixtures.project('motor');
  const read = hold();
  const shell = await openShell(browser, {
    bridge: { script: { GetQuillmereState: () => overview({ projects: [blinky, motor] }), IsAIProviderWarningSuppressed: true, OpenProjectInVSCode: '' } },
  });
  const { page, bridge } = shell;
  const focusedControl = () => page.evaluate(() => {
    const element = document.activeElement;
    const row = element && element.closest('.project-row');
    return row ? [row.querySelector('.project-name').textContent, element.textContent] : null;
  });
  const openMenus = () => page.$$eval('.project-menu:not(.hidden)', (list) => list.map((m) => m.closest('.project-row').querySelector('.project-name').textContent));
  const cases = [
    { name: 'on "..."', focus: '[data-project-menu-toggle="project-menu-1"]', want: ['motor', '...'], menus: [] },
    { name: 'on "打开"', focus: '.project-row:nth-child(2) [data-project-open]', want: ['motor', '打开'], menus: [] },
    { name: 'in an open menu', open: '[data-project-menu-toggle="project-menu-1"]', focus: '#project-menu-1 [data-project-menu-action="delete"]', want: ['motor', '删除工程'], menus: ['motor'] },
  ];
  for (const [index, c] of cases.entries()) {
    // Opening reads the overview again once VS Code has started; that answer comes late, and with a
    // project added before the others.
    bridge.script('GetQuillmereState', read);
    await page.click('[data-project-open]');
    await waitForFooter(page, '已在 VS Code 中打开工程。');
    if (c.open) await page.click(c.open);
    await page.focus(c.focus);
    const fresh = fixtures.project('fresh-' + index);
    read.releaseOne(overview({ projects: [fresh, blinky, motor] }));
    await page.waitForFunction((name) => document.querySelector('.project-name').textContent === name, fresh.name);
    assert.deepEqual(await focusedControl(), c.want, c.name);
    assert.deepEqual(await openMenus(), c.menus, c.name);
    await page.keyboard.press('Escape');
    bridge.script('GetQuillmereState', () => overview({ projects: [blinky, motor] }));
    await page.click('#refreshProjectsButton');
    await settle(shell);
  }
  await shell.close();
});

test('import: cancelled, refused with its alert, rejected, imported', async () => {
  const imported = fixtures.importResult();
  const shell = await openShell(browser, { bridge: { script: { GetQuillmereState: () => overview() } } });
  const { page, bridge } = shell;
  await page.evaluate(() => setFooter('之前的消息'));
  await page.click('#importProjectButton');
  await bridge.waitForCall('ChooseImportProjectFile');
  await settle(shell);
  assert.deepEqual(bridge.callsOf('ChooseImportProjectFile')[0].args, [ROOT]);
  assert.deepEqual(await footer(page), { text: '', error: false });
  assert.equal(bridge.callsOf('ImportProject').length, 0);
  assert.equal(await page.textContent('#importProjectButton'), '导入工程');

  // Refused: the alert first, then the status line in error tone; an empty message has a fallback.
  const file = 'E:\\Old\\Motor\\Motor.drom';
  bridge.script('ChooseImportProjectFile', file);
  const importing = hold();
  bridge.script('ImportProject', importing);
  await page.click('#importProjectButton');
  await bridge.waitForCall('ImportProject');
  assert.deepEqual(bridge.callsOf('ImportProject')[0].args, [file]);
  assert.deepEqual(await footer(page), { text: '导入工程...', error: false });
  assert.equal(await page.textContent('#importProjectButton'), '导入中');
  assert.equal(await page.isDisabled('#importProjectButton'), true);
  importing.releaseOne(fixtures.importResult({ ok: false, message: '' }));
  await page.waitForSelector('#appDialog:not(.hidden)');
  assert.deepEqual(await dialogView(page), { open: true, title: '不能导入工程', message: '导入工程失败。', confirm: '确定', cancel: null, danger: false });
  await page.click('#appDialogConfirm');
  assert.deepEqual(await waitForFooter(page, '导入工程失败。'), { text: '导入工程失败。', error: true });
  assert.equal(await page.isDisabled('#importProjectButton'), false);

  bridge.script('ImportProject', fail('读取工程文件失败'));
  await page.click('#importProjectButton');
  assert.deepEqual(await waitForFooter(page, '读取工程文件失败'), { text: '读取工程文件失败', error: true });

  bridge.script('ImportProject', imported);
  bridge.script('GetQuillmereState', () => overview({ projects: [imported.project] }));
  await page.click('#importProjectButton');
  await waitForFooter(page, imported.message);
  assert.equal(await page.textContent('.project-name'), imported.project.name);
  bridge.script('ImportProject', fixtures.importResult({ message: '' }));
  await page.click('#importProjectButton');
  await waitForFooter(page, '工程已导入。');
  await settle(shell);
  await screenshot(page, 'projects-list.png');
  await shell.close();
});

test('import does nothing while the list refreshes', async () => {
  const state = hold();
  const shell = await openShell(browser, { bridge: { script: { GetQuillmereState: () => overview() } } });
  const { page, bridge } = shell;
  bridge.script('GetQuillmereState', state);
  await page.click('#refreshProjectsButton');
  await bridge.waitForCall('GetQuillmereState', { count: 2 });
  await page.evaluate(() => importProject());
  state.release(overview());
  await waitForFooter(page, '工程列表已刷新。');
  await settle(shell);
  assert.equal(bridge.callsOf('ChooseImportProjectFile').length, 0);
  await shell.close();
});
