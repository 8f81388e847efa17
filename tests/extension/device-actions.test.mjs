// Build, clean, flash and debug of the activated extension: the make tasks exactly as they are
// handed to VS Code, which probes count as supported and connected (fake pnputil.exe and
// openocd.exe first on PATH), the stored probe choice, the firmware record that decides whether
// debugging flashes first, the launch configuration chosen, and one device chain per project.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';

const { loadExtension, makeFakeBin } = harness;
const { writeProject, makeProfile } = projects;

console.log = () => {};

const JLINK_LISTING = 'Instance ID: USB\\VID_1366&PID_0105\\000123\r\nDevice Description: J-Link driver\r\nManufacturer Name: SEGGER\r\n';
const OTHER_LISTING = 'Instance ID: USB\\VID_046D&PID_C52B\\5&1\r\nDevice Description: USB Receiver\r\n';
const CMSIS_READY = 'Open On-Chip Debugger 0.12.0\nInfo : CMSIS-DAP: SWD supported\nInfo : CMSIS-DAP: Interface Ready\n';
const CMSIS_CFG = '# probe\nadapter  driver\tCMSIS-DAP\ntransport select swd\n';
const MAKEFILES = {
  jlink: 'all:\n\t@echo build\ndownload_jlink:\n\tJLink.exe -CommandFile flash.jlink\ndebug_jlink:\n\tJLinkGDBServerCL.exe\n',
  both: 'all:\n\t@echo build\ndownload_jlink :\n\tJLink.exe\r\ndownload_cmsisdap:\n\topenocd -f cmsis-dap.cfg\ndebug_jlink:\n\t@x\ndebug_cmsisdap:\n\t@x\n',
  cmsisdap: 'all:\n\t@echo build\ndownload_cmsisdap:\n\topenocd -f cmsis-dap.cfg\n',
  none: 'all:\n\t@echo build\n# download_jlink: is mentioned here, not declared\n',
};

/** Lets the chains' awaits (fake tasks end on the next turn) run on. */
async function settle(rounds = 30) {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve));
}

/**
 * A project window with a generated Makefile: a profile, a fake bin folder first on PATH, the
 * project folder (with `makefile` and `files`), and the activated extension on Windows.
 */
async function projectWindow(t, { makefile = MAKEFILES.jlink, makeDir = '', files = {}, pnputil = {}, openocd = {}, settings = {}, windows = true } = {}) {
  const profile = makeProfile({ desktop: true });
  const bin = makeFakeBin({ 'pnputil.exe': pnputil, 'openocd.exe': openocd });
  const saved = process.env.QUILLMERE_OPENOCD_BIN;
  delete process.env.QUILLMERE_OPENOCD_BIN;
  process.env.PATH = `${bin.dir}${path.delimiter}${process.env.PATH}`;
  t.after(() => {
    if (saved !== undefined) process.env.QUILLMERE_OPENOCD_BIN = saved;
    bin.remove();
    profile.restore();
  });
  const root = writeProject(profile.dir('work', 'Demo'), {
    files: { [path.join(makeDir, 'Makefile')]: makefile, [path.join(makeDir, 'build', 'Demo.bin')]: 'firmware-1', ...files },
  });
  const loaded = loadExtension('extension', { workspaceFolders: [root], settings });
  const { module, control, context } = loaded;
  module.hooks.delay = async () => {};
  module.hooks.isWindows = () => windows;
  module.hooks.timings.probeTimeoutMs = 120000;  // a busy machine's program start stays well inside
  module.hooks.createMcpServer = (o) => ({ ...o, async start() { return 'http://127.0.0.1/mcp'; }, async stop() {}, async openTarvoxAndSync() { return true; } });
  module.activate(context);
  await settle();
  const channel = control.outputChannels[0];
  const tasks = taskRunner(control);
  return {
    ...loaded,
    profile,
    bin,
    root,
    makeDir: path.join(root, makeDir),
    tasks,
    lines: () => channel.lines.map((l) => l.replace(/^\S+ \S+ \[Quillmere VS Code\] /, '')),
    /** Runs a command and lets everything it started end. */
    async run(id) {
      const done = control.runCommand(id);
      await done;
      await settle();
    },
  };
}

/**
 * Ends every task the extension starts on the next turn with the exit code `codes[name]` (0 when
 * not named); a task named in `hold` waits until `release(name)`.
 */
function taskRunner(control) {
  const runner = { codes: {}, hold: new Set(), held: [], started: () => control.executions.map((e) => e.task) };
  runner.release = () => {
    for (const { execution, code } of runner.held.splice(0)) control.endTask(execution, code);
  };
  control.script('tasks.executeTask', (task) => {
    setImmediate(() => {
      const execution = control.executions.find((e) => e.task === task);
      const code = task.name in runner.codes ? runner.codes[task.name] : 0;
      if (runner.hold.has(task.name)) runner.held.push({ execution, code });
      else control.endTask(execution, code);
    });
  });
  return runner;
}

/** What a task holds, in plain values. */
function taskShape(task) {
  const e = task.execution;
  return {
    name: task.name,
    source: task.source,
    type: task.definition.type,
    scope: task.scope,
    group: task.group?.id,
    matchers: task.problemMatchers,
    run: e.commandLine !== undefined ? [e.options.executable, ...e.options.shellArgs, e.commandLine] : [e.process, ...e.args],
    cwd: e.options.cwd,
  };
}

test('the make folder is the root, a folder of the Makefile\'s name, or none', (t) => {
  const profile = makeProfile();
  t.after(() => profile.restore());
  const { module } = loadExtension('extension');
  const cases = [
    ['Makefile at the root', { Makefile: 'all:\n' }, ''],
    ['makefile in lower case at the root', { makefile: 'all:\n' }, ''],
    ['Makefile inside a folder named Makefile', { 'Makefile/Makefile': 'all:\n' }, 'Makefile'],
    ['makefile inside a folder named makefile', { 'makefile/makefile': 'all:\n' }, 'makefile'],
    ['a Makefile only deeper down', { 'src/Makefile': 'all:\n' }, null],
    ['no Makefile', { 'main.c': 'int main;\n' }, null],
  ];
  for (const [name, files, expected] of cases) {
    const root = profile.dir(name.replace(/\W+/g, '-'));
    for (const [file, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
      fs.writeFileSync(path.join(root, file), content);
    }
    assert.equal(module.findMakeDirectory(root), expected === null ? '' : path.join(root, expected), name);
  }
});

test('build and clean hand VS Code the exact make tasks, the managed make or make.exe from the PATH', async (t) => {
  const w = await projectWindow(t, { makeDir: 'Makefile' });
  const common = { source: 'quillmere', type: 'shell', scope: w.vscode.TaskScope.Workspace, matchers: ['$gcc'], cwd: w.makeDir };
  await w.run('quillmere.build');
  await w.run('quillmere.clean');
  const managed = path.join(w.profile.local, 'Quillmere', 'Toolchain', 'make', 'make.exe');
  fs.mkdirSync(path.dirname(managed), { recursive: true });
  fs.writeFileSync(managed, '');
  await w.run('quillmere.build');
  assert.deepEqual(w.tasks.started().map(taskShape), [
    { ...common, name: 'Quillmere: 编译', group: 'build', run: ['cmd.exe', '/d', '/s', '/c', 'echo Y| "make.exe"'] },
    { ...common, name: 'Quillmere: 清理', group: 'clean', run: ['cmd.exe', '/d', '/s', '/c', 'echo Y| "make.exe" clean'] },
    { ...common, name: 'Quillmere: 编译', group: 'build', run: ['cmd.exe', '/d', '/s', '/c', `echo Y| "${managed}"`] },
  ]);
  const lines = w.lines();
  assert.ok(lines.includes('编译 task started: Quillmere: 编译'), lines.join('\n'));
  assert.ok(lines.includes('编译 task succeeded: Quillmere: 编译 (exit 0)'));
  assert.ok(lines.includes('清理 task succeeded: Quillmere: 清理 (exit 0)'));
  assert.deepEqual(w.control.calls('window.setStatusBarMessage').map((c) => c.args), [
    ['Quillmere 编译成功', 4000],
    ['Quillmere 清理成功', 4000],
    ['Quillmere 编译成功', 4000],
  ]);
  assert.ok(w.control.outputChannels[0].shown.every((preserveFocus) => preserveFocus === true));

  // A failing make, and one whose exit code VS Code does not know.
  w.tasks.codes['Quillmere: 编译'] = 2;
  await w.run('quillmere.build');
  w.tasks.codes['Quillmere: 编译'] = undefined;
  await w.run('quillmere.build');
  assert.ok(w.lines().includes('编译 task failed: Quillmere: 编译 (exit 2)'));
  assert.ok(w.lines().includes('编译 task failed: Quillmere: 编译'));
  assert.deepEqual(w.control.messages().slice(-2), [
    ['error', 'Quillmere 编译失败。请查看 Quillmere 输出或终端。'],
    ['error', 'Quillmere 编译失败。请查看 Quillmere 输出或终端。'],
  ]);
});

test('the device tasks of flash and debug, and the forms used off Windows', async (t) => {
  const w = await projectWindow(t, { pnputil: { stdout: JLINK_LISTING } });
  await w.run('quillmere.flash');
  w.context.workspaceState.values.clear();
  await w.run('quillmere.debug');
  const shell = (line) => ['cmd.exe', '/d', '/s', '/c', line];
  assert.deepEqual(w.tasks.started().map((task) => [task.name, taskShape(task).run, task.group?.id]), [
    ['Quillmere: 编译烧录固件', shell('echo Y| "make.exe"'), undefined],
    ['Quillmere: 烧录 (J-Link)', shell('echo Y| "make.exe" download_jlink'), undefined],
    ['Quillmere: 编译烧录固件', shell('echo Y| "make.exe"'), undefined],
    ['Quillmere: 烧录 (J-Link)', shell('echo Y| "make.exe" download_jlink'), undefined],
    ['Quillmere: 启动 J-Link 调试服务', shell('echo Y| "make.exe" debug_jlink'), undefined],
  ]);
  assert.deepEqual(w.bin.calls('pnputil.exe').map((c) => c.args), [['/enum-devices', '/connected'], ['/enum-devices', '/connected']]);

  // Off Windows the make tasks go through sh, and no probe is ever detected.
  w.module.hooks.isWindows = () => false;
  await w.run('quillmere.clean');
  assert.deepEqual(taskShape(w.tasks.started().at(-1)).run, ['sh', '-c', 'make clean']);
  await w.run('quillmere.flash');
  assert.equal(w.tasks.started().length, 6, 'no build without a probe');
  assert.deepEqual(w.control.messages().at(-1), ['warning', '未检测到已连接的烧录器，无法烧录。请连接 J-Link 后重试。']);
});

test('which probes are supported and connected', async (t) => {
  const cfg = { 'cmsis-dap.cfg': CMSIS_CFG };
  const cases = [
    {
      name: 'J-Link only, listed by pnputil',
      makefile: MAKEFILES.jlink, pnputil: { stdout: JLINK_LISTING },
      flashed: 'Quillmere: 烧录 (J-Link)', openocdRuns: 0,
    },
    {
      name: 'J-Link named only on the error output',
      makefile: MAKEFILES.jlink, pnputil: { stderr: 'jlink probe' },
      flashed: 'Quillmere: 烧录 (J-Link)', openocdRuns: 0,
    },
    {
      name: 'a device listing that fails counts for nothing',
      makefile: MAKEFILES.jlink, pnputil: { stdout: JLINK_LISTING, exitCode: 1 },
      warning: '未检测到已连接的烧录器，无法烧录。请连接 J-Link 后重试。', openocdRuns: 0,
    },
    {
      name: 'both targets without a .cfg: only J-Link is supported',
      makefile: MAKEFILES.both, pnputil: { stdout: OTHER_LISTING }, openocd: { stdout: CMSIS_READY },
      warning: '未检测到已连接的烧录器，无法烧录。请连接 J-Link 后重试。', openocdRuns: 0,
    },
    {
      name: 'a .cfg for another adapter does not count',
      makefile: MAKEFILES.cmsisdap, files: { 'stlink.CFG': 'adapter driver hla\n' }, openocd: { stdout: CMSIS_READY },
      warning: '未检测到已连接的烧录器，无法烧录。请连接 J-Link、CMSIS-DAP 或 KV-Link 后重试。', openocdRuns: 0,
    },
    {
      name: 'CMSIS-DAP found by the OpenOCD probe, even beside a J-Link Makefile target',
      makefile: MAKEFILES.both, files: cfg, pnputil: { stdout: OTHER_LISTING }, openocd: { stderr: CMSIS_READY },
      flashed: 'Quillmere: 烧录 (CMSIS-DAP / KV-Link)', openocdRuns: 1, log: 'CMSIS-DAP protocol probe succeeded: openocd.exe',
    },
    {
      name: 'the probe timed out',
      makefile: MAKEFILES.both, files: cfg, pnputil: { stdout: OTHER_LISTING }, openocd: { delayMs: 120000, stdout: CMSIS_READY }, probeExpires: true,
      warning: '未检测到已连接的烧录器，无法烧录。请连接 J-Link、CMSIS-DAP / KV-Link 后重试。', openocdRuns: 1,
      log: 'CMSIS-DAP protocol probe found timed out.',
    },
    {
      name: 'the probe found nothing',
      makefile: MAKEFILES.cmsisdap, files: cfg, openocd: { stderr: 'Error: unable to find a matching CMSIS-DAP device\n', exitCode: 1 },
      warning: '未检测到已连接的烧录器，无法烧录。请连接 CMSIS-DAP / KV-Link 后重试。', openocdRuns: 1,
      log: 'CMSIS-DAP protocol probe found no compatible probe.',
    },
    {
      name: 'no download target at all',
      makefile: MAKEFILES.none, pnputil: { stdout: JLINK_LISTING },
      warning: '未检测到已连接的烧录器，无法烧录。请连接 J-Link、CMSIS-DAP 或 KV-Link 后重试。', openocdRuns: 0,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const w = await projectWindow(t, c);
      // The test's clock: the probe's limit passes once OpenOCD has started (its call is
      // recorded), however long the start took on a busy machine.
      if (c.probeExpires) {
        w.module.hooks.probeLimit = (ms, expire, program) => {
          if (path.basename(program) !== 'openocd.exe') return () => {};
          const poll = setInterval(() => {
            if (!w.bin.calls('openocd.exe').length) return;
            clearInterval(poll);
            expire();
          }, 20);
          return () => clearInterval(poll);
        };
      }
      await w.run('quillmere.flash');
      const started = w.tasks.started().map((task) => task.name);
      if (c.flashed) {
        assert.deepEqual(started, ['Quillmere: 编译烧录固件', c.flashed]);
        assert.equal(w.control.calls('window.showQuickPick').length, 0);
      } else {
        assert.deepEqual(started, [], 'nothing is built without a probe');
        assert.deepEqual(w.control.messages(), [['warning', c.warning]]);
        assert.ok(w.lines().includes('烧录 blocked: no supported connected programmer was found.'));
      }
      const openocd = w.bin.calls('openocd.exe');
      assert.equal(openocd.length, c.openocdRuns);
      if (openocd.length) {
        assert.deepEqual(openocd[0].args, [
          '-c', 'adapter driver cmsis-dap', '-c', 'transport select swd', '-c', 'adapter speed 1000', '-c', 'init', '-c', 'shutdown',
        ]);
      }
      if (c.log) assert.ok(w.lines().includes(c.log), w.lines().join('\n'));
    });
  }
});

test('with several probes the choice is asked once, stored for the project and reused', async (t) => {
  const w = await projectWindow(t, {
    makefile: MAKEFILES.both, files: { 'cmsis-dap.cfg': CMSIS_CFG }, pnputil: { stdout: JLINK_LISTING }, openocd: { stdout: CMSIS_READY },
  });
  w.control.script('window.showQuickPick', (items) => items[1]);
  await w.run('quillmere.flash');
  const [pick] = w.control.calls('window.showQuickPick');
  assert.deepEqual(
    pick.args[0].map(({ label, description, detail }) => ({ label, description, detail })),
    [
      { label: 'J-Link', description: 'J-Link 已连接', detail: '将记住此工程的选择' },
      { label: 'CMSIS-DAP / KV-Link', description: 'CMSIS-DAP / KV-Link 已连接', detail: '将记住此工程的选择' },
    ],
  );
  assert.deepEqual(pick.args[1], { title: '烧录：选择已连接的烧录器', ignoreFocusOut: true });
  const key = `quillmere.programmer.v2.${Buffer.from(w.root, 'utf8').toString('base64')}`;
  assert.equal(w.context.workspaceState.get(key), 'cmsisdap');

  await w.run('quillmere.flash');
  assert.equal(w.control.calls('window.showQuickPick').length, 1, 'the stored choice is used');
  assert.deepEqual(w.tasks.started().map((task) => task.name).filter((n) => n.startsWith('Quillmere: 烧录')), [
    'Quillmere: 烧录 (CMSIS-DAP / KV-Link)',
    'Quillmere: 烧录 (CMSIS-DAP / KV-Link)',
  ]);

  // With only the J-Link left the stored choice does not apply; a cancelled pick does nothing.
  w.bin.set('openocd.exe', { stdout: 'no probe' });
  await w.run('quillmere.flash');
  assert.equal(w.tasks.started().at(-1).name, 'Quillmere: 烧录 (J-Link)');
  w.bin.set('openocd.exe', { stdout: CMSIS_READY });
  await w.context.workspaceState.update(key, undefined);
  w.control.script('window.showQuickPick', undefined);
  const before = w.tasks.started().length;
  await w.run('quillmere.debug');
  assert.equal(w.tasks.started().length, before);
  assert.equal(w.control.calls('window.showQuickPick').at(-1).args[1].title, '启动调试：选择已连接的烧录器');
});

test('debug flashes only a changed firmware, and a failing flash stops it', async (t) => {
  const w = await projectWindow(t, {
    pnputil: { stdout: JLINK_LISTING },
    files: { 'build/old.bin': 'old', 'node_modules/x/newer.bin': 'skipped', '.git/newest.bin': 'skipped' },
    settings: {
      'launch.configurations': [
        { name: 'with a pre-launch task', type: 'cortex-debug', servertype: 'jlink', preLaunchTask: 'build' },
        { name: 'OpenOCD', type: 'cortex-debug', servertype: 'openocd' },
        { name: 'J-Link', type: 'cortex-debug', servertype: 'JLink' },
      ],
    },
  });
  const bin = path.join(w.makeDir, 'build', 'Demo.bin');
  const setTime = (file, seconds) => fs.utimesSync(file, seconds, seconds);
  setTime(path.join(w.makeDir, 'build', 'old.bin'), 1000);
  setTime(bin, 2000);
  for (const skipped of ['node_modules/x/newer.bin', '.git/newest.bin']) setTime(path.join(w.makeDir, skipped), 9000);
  const key = `quillmere.lastFlashedFirmware.${Buffer.from(w.root.toLowerCase(), 'utf8').toString('base64')}`;
  const hash = (text) => crypto.createHash('sha256').update(text).digest('hex');
  const names = () => w.tasks.started().map((task) => task.name);

  await w.run('quillmere.flash');
  assert.deepEqual(w.context.workspaceState.get(key)?.hash, hash('firmware-1'));
  assert.equal(w.context.workspaceState.get(key).path, bin, 'the newest .bin outside .git and node_modules');
  assert.ok(w.lines().includes(`Recorded Quillmere flash: ${bin} (${hash('firmware-1').slice(0, 12)}...).`));

  // Unchanged: no flash; the J-Link configuration without a pre-launch task starts.
  await w.run('quillmere.debug');
  assert.deepEqual(names(), ['Quillmere: 编译烧录固件', 'Quillmere: 烧录 (J-Link)', 'Quillmere: 编译烧录固件']);
  assert.ok(w.lines().includes(`Firmware matches the last Quillmere flash: ${bin}`));
  const [started] = w.control.calls('debug.startDebugging');
  assert.equal(started.args[0].uri.fsPath, w.root);
  assert.equal(started.args[1].name, 'J-Link');
  assert.ok(w.lines().includes('Starting J-Link debug configuration: J-Link'));

  // Changed: flash first, then debug.
  fs.writeFileSync(bin, 'firmware-2');
  setTime(bin, 3000);
  await w.run('quillmere.debug');
  assert.deepEqual(names().slice(3), ['Quillmere: 编译烧录固件', 'Quillmere: 烧录 (J-Link)']);
  assert.equal(w.context.workspaceState.get(key).hash, hash('firmware-2'));
  assert.equal(w.control.calls('debug.startDebugging').length, 2);
  assert.ok(w.control.calls('window.setStatusBarMessage').some((c) => c.args[0] === '固件与上次烧录版本不同，正在烧录...' && c.args[1] === 4000));
  assert.ok(w.lines().includes(`Firmware changed since the last Quillmere flash; flashing ${bin} before debugging.`));

  // Changed and the flash fails: no debugging, the record stays.
  fs.writeFileSync(bin, 'firmware-3');
  setTime(bin, 4000);
  w.tasks.codes['Quillmere: 烧录 (J-Link)'] = 1;
  await w.run('quillmere.debug');
  assert.equal(w.control.calls('debug.startDebugging').length, 2);
  assert.equal(w.context.workspaceState.get(key).hash, hash('firmware-2'));
  assert.deepEqual(w.control.messages().at(-1), ['error', 'Quillmere 烧录失败。请查看 Quillmere 输出或终端。']);
});

test('of firmware files with the same time, the first one the walk finds is flashed', async (t) => {
  // The make folder's own files come before those of its subfolders, whatever the listing order.
  const w = await projectWindow(t, { pnputil: { stdout: JLINK_LISTING }, files: { 'Same.bin': 'firmware-top', 'build/deeper/Late.bin': 'firmware-deeper' } });
  for (const file of ['Same.bin', 'build/Demo.bin', 'build/deeper/Late.bin']) fs.utimesSync(path.join(w.makeDir, file), 5000, 5000);
  await w.run('quillmere.flash');
  const key = `quillmere.lastFlashedFirmware.${Buffer.from(w.root.toLowerCase(), 'utf8').toString('base64')}`;
  assert.equal(w.context.workspaceState.get(key)?.path, path.join(w.makeDir, 'Same.bin'));
});

test('debug without a fitting launch configuration runs the GDB server task; no firmware stops the chain', async (t) => {
  const w = await projectWindow(t, {
    pnputil: { stdout: JLINK_LISTING },
    settings: { 'launch.configurations': [{ name: 'OpenOCD', servertype: 'openocd' }, { name: 'pre', servertype: 'jlink', preLaunchTask: 'x' }] },
  });
  await w.run('quillmere.debug');
  assert.equal(w.tasks.started().at(-1).name, 'Quillmere: 启动 J-Link 调试服务');
  assert.equal(w.control.calls('debug.startDebugging').length, 0);
  assert.ok(w.lines().includes('No Cortex-Debug launch configuration found; starting J-Link GDB server task.'));

  fs.rmSync(path.join(w.makeDir, 'build'), { recursive: true });
  const before = w.tasks.started().length;
  await w.run('quillmere.flash');
  assert.equal(w.tasks.started().length, before + 1, 'the build only');
  assert.deepEqual(w.control.messages().at(-1), ['error', '编译完成，但未找到 .bin 固件，未执行烧录或调试。']);
  assert.ok(w.lines().includes(`Device action blocked: no .bin firmware was found below ${w.makeDir}.`));
});

test('a second press of flash or debug while a chain runs for the project is shown as busy', async (t) => {
  const w = await projectWindow(t, { pnputil: { stdout: JLINK_LISTING } });
  w.tasks.hold.add('Quillmere: 编译烧录固件');
  const first = w.control.runCommand('quillmere.flash');
  while (w.tasks.held.length === 0) await settle(1);
  await w.control.runCommand('quillmere.flash');
  await w.control.runCommand('quillmere.debug');
  assert.deepEqual(w.control.messages(), [
    ['information', '当前工程正在烧录，请等待完成后再试。'],
    ['information', '当前工程正在烧录，请等待完成后再试。'],
  ]);
  w.tasks.hold.clear();
  w.tasks.release();
  await first;
  await settle();
  assert.deepEqual(w.tasks.started().map((task) => task.name), ['Quillmere: 编译烧录固件', 'Quillmere: 烧录 (J-Link)']);
  assert.equal(w.bin.calls('pnputil.exe').length, 1);

  // Once it has ended, the next press runs.
  await w.run('quillmere.flash');
  assert.equal(w.tasks.started().length, 4);
});

test('without generated code the actions warn and start nothing', async (t) => {
  const w = await projectWindow(t, { makefile: MAKEFILES.jlink, makeDir: 'src' });
  for (const [id, warning] of [
    ['quillmere.build', '未找到 Makefile。请先在 Tarvox 完成配置并生成工程代码。'],
    ['quillmere.clean', '未找到 Makefile。请先在 Tarvox 完成配置并生成工程代码。'],
    ['quillmere.flash', '请先用 Tarvox 初始化并生成工程代码。'],
    ['quillmere.debug', '请先用 Tarvox 初始化并生成工程代码。'],
  ]) {
    await w.run(id);
    assert.deepEqual(w.control.messages().at(-1), ['warning', warning], id);
  }
  assert.equal(w.tasks.started().length, 0);
  assert.equal(w.bin.calls().length, 0);
});
