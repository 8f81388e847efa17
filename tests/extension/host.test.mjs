// The bridge to the desktop program, with fake reg.exe, tasklist.exe, powershell.exe, explorer.exe
// and Quillmere.exe first on PATH: finding the program, starting it or bringing it to the front,
// and the ensure-series run with its one JSON line.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';

const { loadExtension, makeFakeBin } = harness;

/** The bridge loaded afresh, a profile, and a fake bin folder first on PATH. */
function setUp(t, programs = {}, { windows = true } = {}) {
  const profile = projects.makeProfile();
  const bin = makeFakeBin(programs);
  process.env.PATH = `${bin.dir}${path.delimiter}${process.env.PATH}`;
  t.after(() => {
    bin.remove();
    profile.restore();
  });
  const loaded = loadExtension('quillmere-host');
  loaded.module.hooks.isWindows = () => windows;
  // The fakes are node programs: on a busy machine one can take longer to start than the real
  // programs' 3 s limit.
  loaded.module.hooks.timings.quickRunMs = 60000;
  const log = [];
  const onLog = (message, options) => log.push(options?.output ? `[out] ${message}` : message);
  return { ...loaded, host: loaded.module, profile, bin, log, onLog };
}

/** A desktop program at the default install path that acts as told. */
function desktopProgram(profile, behaviour) {
  const bin = makeFakeBin({ 'Quillmere.exe': behaviour }, { dir: path.join(profile.local, 'Quillmere') });
  return { bin, exe: bin.path('Quillmere.exe') };
}

const regAnswer = (command) => ({ stdout: `\r\nHKEY_CURRENT_USER\\Software\\Classes\\Quillmere.Project\\shell\\open\\command\r\n    (Default)    REG_SZ    ${command}\r\n\r\n` });

test('the executable named by an association', () => {
  const { module } = loadExtension('quillmere-host');
  const cases = [
    ['    (Default)    REG_SZ    "C:\\Program Files\\Quillmere\\Quillmere.exe" "%1"', 'C:\\Program Files\\Quillmere\\Quillmere.exe'],
    ['REG_SZ "%1" "D:\\q\\QUILLMERE.EXE"', 'D:\\q\\QUILLMERE.EXE'],
    ['REG_SZ "C:\\a\\Other.exe" "%1"', ''],
    ['REG_SZ C:\\q\\Quillmere.exe "%1"', ''],
    ['"C:\\q\\Quillmere.exe\r\n"', ''],
    ['"C:\\q\\Quillmere.exe.bak"', ''],
    ['', ''],
  ];
  for (const [text, expected] of cases) assert.equal(module.executableFromAssociationOutput(text), expected, JSON.stringify(text));
});

test('finding the desktop program: associations in order, then the default install path', (t) => {
  const { host, bin, profile, log, onLog } = setUp(t, { 'reg.exe': { exitCode: 1, stderr: 'ERROR: not found' } });
  assert.equal(host.resolveQuillmereExecutable(onLog), '');
  assert.deepEqual(log, ['Quillmere executable was not found through project file associations or the default install path.']);
  assert.deepEqual(bin.calls('reg.exe').map((c) => c.args), [
    ['query', 'HKCU\\Software\\Classes\\Quillmere.Project\\shell\\open\\command', '/ve'],
    ['query', 'HKCU\\Software\\Classes\\Quillmere.DromProject\\shell\\open\\command', '/ve'],
  ]);

  // The first class names a program that is gone: the second class's program is taken.
  const second = path.join(profile.base, 'second', 'Quillmere.exe');
  fs.mkdirSync(path.dirname(second));
  fs.writeFileSync(second, '');
  bin.set('reg.exe', {
    script: `const cls = args[1].split('\\\\')[3];
      const target = cls === 'Quillmere.Project' ? ${JSON.stringify(path.join(profile.base, 'gone', 'Quillmere.exe'))} : ${JSON.stringify(second)};
      process.stdout.write('    (Default)    REG_SZ    "' + target + '" "%1"\\r\\n');`,
  });
  assert.equal(host.resolveQuillmereExecutable(onLog), second);
  fs.rmSync(second);
  profile.setDesktop(true);
  assert.equal(host.resolveQuillmereExecutable(onLog), profile.desktopExe, 'then the default install path');

  // A file of another name is not the desktop program, whatever the association says.
  const renamed = path.join(profile.base, 'second', 'Quillmere2.exe');
  fs.writeFileSync(renamed, '');
  bin.set('reg.exe', regAnswer(`"${renamed}"`));
  profile.setDesktop(false);
  assert.equal(host.resolveQuillmereExecutable(onLog), '');
});

test('off Windows the registry is not asked', (t) => {
  const { host, bin, profile } = setUp(t, { 'reg.exe': {} }, { windows: false });
  profile.setDesktop(true);
  assert.equal(host.resolveQuillmereExecutable(), profile.desktopExe);
  process.env.LOCALAPPDATA = '  ';
  assert.equal(host.resolveQuillmereExecutable(), '');
  assert.equal(bin.calls('reg.exe').length, 0);
});

test('launch: brought to the front when running, else started through Explorer', async (t) => {
  const running = { stdout: '"Quillmere.exe","4242","Console","1","80,000 K"\r\n' };
  const { host, bin, profile, log, onLog } = setUp(t, {
    'tasklist.exe': running,
    'powershell.exe': { stdout: 'result=window;foreground=True;\n appactivate=True\n' },
    'explorer.exe': {},
  });
  assert.throws(() => host.launchInstalledQuillmere(onLog), { message: '未检测到 Quillmere，请先安装开发环境工具。' });
  profile.setDesktop(true);

  assert.deepEqual(host.launchInstalledQuillmere(onLog), { executable: profile.desktopExe, alreadyRunning: true });
  assert.deepEqual(bin.calls('tasklist.exe')[0].args, ['/FI', 'IMAGENAME eq Quillmere.exe', '/FO', 'CSV', '/NH']);
  const [ps] = bin.calls('powershell.exe');
  assert.deepEqual(ps.args.slice(0, 5), ['-NoProfile', '-NonInteractive', '-WindowStyle', 'Hidden', '-Command']);
  assert.match(ps.args[5], /Get-Process -Name 'Quillmere' /);
  assert.match(ps.args[5], /ShowWindowAsync\(\$window, 9\)/);
  assert.ok(log.includes('Quillmere foreground result: result=window;foreground=True; appactivate=True'), log.join('\n'));
  assert.equal(bin.calls('explorer.exe').length, 0);

  // Not running: Explorer starts it, and the start is checked afterwards.
  host.hooks.timings.launchConfirmMs = 10;
  bin.set('tasklist.exe', { stdout: 'INFO: No tasks are running which match the specified criteria.\r\n' });
  assert.deepEqual(host.launchInstalledQuillmere(onLog), { executable: profile.desktopExe, alreadyRunning: false });
  // Explorer's call is recorded by the started stand-in itself, which a busy machine may start
  // after the check has been logged: the wait is for both.
  const settled = () => log.some((l) => l.startsWith('Quillmere did not start')) && bin.calls('explorer.exe').length > 0;
  for (let i = 0; i < 2400 && !settled(); i++) await new Promise((r) => setTimeout(r, 25));
  assert.deepEqual(bin.calls('explorer.exe').map((c) => c.args), [[profile.desktopExe]]);
  assert.ok(log.includes(`Quillmere did not start after launch: ${profile.desktopExe}. The executable may have been blocked or quarantined by security software.`));

  // The window script's answer, whatever it is, is logged on one line; a failure says no.
  const cases = [
    [{ stderr: 'Add-Type : failed\r\n  at line 1', exitCode: 1 }, 'Quillmere foreground result: Add-Type : failed at line 1', false],
    [{ exitCode: 3 }, 'Quillmere foreground result: exit=3', false],
    [{ stdout: 'result=no-process' }, 'Quillmere foreground result: result=no-process', true],
  ];
  for (const [behaviour, line, ok] of cases) {
    bin.set('powershell.exe', behaviour);
    assert.equal(host.bringQuillmereToFront(profile.desktopExe, onLog), ok, line);
    assert.equal(log.at(-1), line);
  }
  assert.equal(host.bringQuillmereToFront(path.join(profile.base, '..exe'), onLog), false, 'no process name left');
});

test('the download prompt opens the download page on request', async () => {
  const { module, control, vscode } = loadExtension('quillmere-host');
  control.script('window.showWarningMessage', undefined, '打开下载页');
  await module.promptQuillmereDownload(vscode);
  assert.equal(control.calls('env.openExternal').length, 0, 'dismissed');
  await module.promptQuillmereDownload(vscode);
  assert.deepEqual(control.calls('window.showWarningMessage')[0].args, [
    '当前工程需要 Tarvox。未检测到 Tarvox 或 Quillmere，请先安装 Quillmere。',
    undefined,
    '打开下载页',
  ]);
  assert.deepEqual(control.calls('env.openExternal').map((c) => c.args[0].toString()), [module.QUILLMERE_DOWNLOAD_URL]);
});

test('the ensure result is the last non-empty output line', () => {
  const { module } = loadExtension('quillmere-host');
  const cases = [
    ['chip tool: downloading\r\n50%\r\n{"ok":true,"series":"R90x"}\r\n\r\n', { ok: true, series: 'R90x' }],
    ['{"ok":true,"series":"R90x"}\n{"ok":false,"series":"R90x","error":"disk full"}', { ok: false, series: 'R90x', error: 'disk full' }],
    ['{"ok":true}\nall done', { ok: false, error: 'all done' }],
    ['["ok"]', { ok: false, error: '["ok"]' }],
    ['null', { ok: false, error: 'null' }],
    [' \r\n \n', { ok: false, error: 'Quillmere 没有返回安装结果。' }],
  ];
  for (const [stdout, expected] of cases) assert.deepEqual(module.parseEnsureResult(stdout), expected, JSON.stringify(stdout));
});

test('ensure-series through the desktop program', async (t) => {
  const { host, bin, profile, vscode, control, log, onLog } = setUp(t, { 'reg.exe': { exitCode: 1 } });
  const ensure = (series) => host.ensureTarvoxSeries({ series, vscode, onLog });

  // A series that is not a plain name is refused before the program is looked up.
  for (const series of ['R9 0x', 'a/b', '', '  ', 7, '.', '..', ' .. ', 'R90x.', 'AUX']) {
    await assert.rejects(ensure(series), { message: '工程未声明有效的 Tarvox 系列，无法自动安装。' }, JSON.stringify(series));
  }
  assert.equal(bin.calls('reg.exe').length, 0);

  // No desktop program: the download prompt, then the failure.
  await assert.rejects(ensure('R90x'), { message: 'Quillmere 主程序不可用，未执行 Tarvox 自动安装。' });
  assert.equal(control.messages().at(-1)[0], 'warning');

  const program = desktopProgram(profile, { stdout: 'checking\r\nfetching R90x\r\n{"ok":true,"series":"R90x"}\r\n' });
  t.after(() => program.bin.remove());
  assert.deepEqual(await ensure('  R90x '), { ok: true, series: 'R90x' });
  assert.deepEqual(program.bin.calls('Quillmere.exe').map((c) => c.args), [['--ensure-tarvox', 'R90x']]);
  const [progress] = control.calls('window.withProgress');
  assert.deepEqual(progress.args[0], { location: vscode.ProgressLocation.Notification, title: '正在安装 Tarvox R90x', cancellable: false });
  assert.deepEqual(log.slice(-2), [
    `[out] Requesting Tarvox R90x installation from Quillmere: ${program.exe}`,
    '[out] Tarvox R90x installation completed through Quillmere.',
  ]);

  const failures = [
    // [behaviour, message]
    [{ stdout: 'x\n{"ok":false,"series":"R90x","error":"系列 R90x 下载失败"}\n', exitCode: 1 }, 'Quillmere 安装 Tarvox 失败：x\n{"ok":false,"series":"R90x","error":"系列 R90x 下载失败"}'],
    [{ stdout: '{"ok":false}', stderr: ' access denied \r\n', exitCode: 2 }, 'Quillmere 安装 Tarvox 失败：access denied'],
    [{ stdout: '{"ok":false,"series":"R90x","error":"校验失败"}' }, '校验失败'],
    [{ stdout: '{"ok":false,"series":"R90x"}' }, 'Tarvox R90x 安装失败。'],
    [{ stdout: '{"ok":"true"}' }, 'Tarvox R90x 安装失败。'],
    [{ stdout: '' }, 'Quillmere 没有返回安装结果。'],
    [{ script: `process.stdout.write('y'.repeat(1048577));` }, /^Quillmere 安装 Tarvox 失败：y{100}/],
  ];
  for (const [behaviour, message] of failures) {
    program.bin.set('Quillmere.exe', behaviour);
    await assert.rejects(ensure('R90x'), { message }, JSON.stringify(behaviour).slice(0, 80));
  }
});

test('an ensure run ends at its limit and when the window closes', async (t) => {
  const { host, profile, vscode } = setUp(t);
  const program = desktopProgram(profile, { delayMs: 60000, stdout: '{"ok":true}' });
  t.after(() => program.bin.remove());
  host.hooks.timings.ensureTimeoutMs = 300;
  await assert.rejects(host.ensureTarvoxSeries({ series: 'R90x', vscode }), { message: 'Quillmere 安装 Tarvox 失败：运行超过 1 分钟仍未结束，已停止。' });

  host.hooks.timings.ensureTimeoutMs = 60000;
  const run = host.ensureTarvoxSeries({ series: 'R90x', vscode });
  for (let i = 0; i < 800 && program.bin.calls('Quillmere.exe').length < 2; i++) await new Promise((r) => setTimeout(r, 25));
  host.stopQuillmereCommands();
  await assert.rejects(run, { message: 'Quillmere 安装 Tarvox 失败：VS Code 窗口已关闭，安装已停止。' });
  // Both runs are gone, not left behind.
  for (const { pid } of program.bin.calls('Quillmere.exe')) assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
});
