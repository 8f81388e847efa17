// The activated extension against the project's files: the status bar, the side bar and the
// context keys for each state of project and desktop program, the MCP server kept or replaced,
// the walkthrough and Claude Code's side bar, the chip tool command, and the log.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';

const { loadExtension } = harness;
const { TOKEN, writeProject, makeProfile } = projects;

console.log = () => {};  // the host console; the tests read the channel and the log file

/** Lets the background refreshes (file reads are synchronous, the fakes answer at once) finish. */
async function settle(rounds = 30) {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve));
}

/** MCP servers as the extension sees them; `failStart(server)` makes a start fail. */
function fakeServers({ failStart = () => false, stopDelayMs = 0 } = {}) {
  const made = [];
  return {
    made,
    listening: () => made.filter((s) => s.listening),
    create(options) {
      const server = {
        ...options,
        starts: 0,
        stops: 0,
        opened: 0,
        listening: false,
        async start() {
          server.starts++;
          if (failStart(server)) throw new Error(`listen EADDRINUSE: address already in use 127.0.0.1:${server.port}`);
          server.listening = true;
          return `http://127.0.0.1:${server.port}/mcp`;
        },
        async stop() {
          server.stops++;
          if (stopDelayMs) await new Promise((resolve) => setTimeout(resolve, stopDelayMs));
          server.listening = false;
        },
        async openTarvoxAndSync() {
          server.opened++;
          return true;
        },
      };
      made.push(server);
      return server;
    },
  };
}

/**
 * An activated extension over the given folders, with fake MCP servers and delays that only
 * record their length.
 */
async function activated(t, { folders = [], desktop = true, servers = fakeServers(), options = {}, prepare = () => {} } = {}) {
  const profile = t.profile ?? makeProfile({ desktop });
  if (!t.profile) t.after(() => profile.restore());
  const loaded = loadExtension('extension', { workspaceFolders: folders, ...options });
  const delays = [];
  loaded.module.hooks.delay = async (ms) => void delays.push(ms);
  loaded.module.hooks.createMcpServer = (o) => servers.create(o);
  prepare(loaded.control);
  loaded.module.activate(loaded.context);
  await settle();
  const channel = loaded.control.outputChannels[0];
  return { ...loaded, profile, servers, delays, channel, lines: () => channel.lines.map((l) => l.replace(/^\S+ \S+ \[Quillmere VS Code\] /, '')) };
}

function itemsShown(control) {
  return control.statusBarItems.filter((i) => i.visible).map((i) => i.text);
}

function treeLabels(control) {
  return control.treeProviders.get('quillmere.actions').getChildren().map((i) => i.label);
}

const PROJECT_ITEMS = ['$(chip) Tarvox', '$(play-circle) Quillmere', '$(tools) 编译', '$(clear-all) 清理', '$(zap) 烧录', '$(debug-alt) 调试', '$(comment-discussion) 反馈'];

test('refresh: items, side bar and context keys for project and desktop program', async (t) => {
  const cases = [
    // [project, desktop found, items shown, tree labels, context keys]
    [false, false, ['$(cloud-download) Quillmere'], ['安装 Quillmere 开发环境工具'], { isProject: false, hasGeneratedCode: false, needsQuillmere: true }],
    [false, true, [], ['启动 Quillmere'], { isProject: false, hasGeneratedCode: false, needsQuillmere: false }],
    [true, false, ['$(cloud-download) Quillmere'], ['安装 Quillmere 开发环境工具'], { isProject: false, hasGeneratedCode: false, needsQuillmere: true }],
    [true, true, PROJECT_ITEMS, ['启动 Quillmere', '启动 Tarvox', '编译', '烧录', '调试', '问题反馈'], { isProject: true, hasGeneratedCode: false, needsQuillmere: false }],
  ];
  for (const [project, desktop, items, tree, keys] of cases) {
    const name = `project=${project} desktop=${desktop}`;
    const profile = makeProfile({ desktop });
    try {
      const folder = project ? writeProject(profile.dir('Demo')) : fs.mkdtempSync(profile.dir('plain-'));
      const { control, servers, lines } = await activated({ ...t, profile }, { folders: [folder] });
      assert.deepEqual(new Set(itemsShown(control)), new Set(items), name);
      assert.deepEqual(treeLabels(control), tree, name);
      const context = Object.fromEntries(Object.entries(control.context).map(([k, v]) => [k.replace('quillmere.', ''), v]));
      assert.deepEqual(context, keys, name);
      assert.equal(servers.listening().length, project && desktop ? 1 : 0, name);
      const log = lines();
      assert.ok(log.includes('Tarvox integration refresh requested: activate.'), name);
      if (!project) assert.ok(log.some((l) => l.startsWith('Quillmere project not detected; Tarvox MCP is not started.')), name);
      if (project && !desktop) assert.ok(log.includes('Quillmere project detected but the desktop environment is not installed; project actions remain hidden.'), name);
      if (project && desktop) {
        assert.ok(log.includes(`Quillmere project detected: root=${folder}, series=R90x, drom=${path.join(folder, 'Demo.drom')}, mcpPort=39190`), log.join('\n'));
        assert.ok(log.includes('Tarvox MCP ready for project: drom=' + path.join(folder, 'Demo.drom') + ', executable=not installed; will install when requested'), log.join('\n'));
      }
    } finally {
      profile.restore();
    }
  }
});

test('the build items say so until the code is generated, and a Makefile event refreshes', async (t) => {
  const profile = makeProfile({ desktop: true });
  t.after(() => profile.restore());
  const root = writeProject(profile.dir('Demo'));
  const { control, profile: p } = await activated({ ...t, profile }, { folders: [root] });
  void p;
  const tooltip = (text) => control.statusBarItems.find((i) => i.text === text).tooltip;
  for (const text of ['$(tools) 编译', '$(clear-all) 清理', '$(zap) 烧录', '$(debug-alt) 调试']) assert.equal(tooltip(text), '请先在 Tarvox 中初始化并生成工程代码');
  assert.equal(tooltip('$(comment-discussion) 反馈'), '反馈当前 Quillmere 工程问题');
  assert.match(profile.readLog(), /Tarvox project is not generated yet; build, clean, flash, and debug actions will prompt for code generation\./);

  // The chip tool writes its Makefile into a folder of that name.
  fs.mkdirSync(path.join(root, 'Makefile'));
  fs.writeFileSync(path.join(root, 'Makefile', 'Makefile'), 'all:\n');
  const makefiles = control.watchers.find((w) => w.globPattern === '**/{Makefile,makefile}');
  makefiles.fireCreate({ fsPath: path.join(root, 'Makefile', 'Makefile') });
  await settle();
  assert.equal(tooltip('$(tools) 编译'), '编译当前 Quillmere 工程');
  assert.equal(tooltip('$(debug-alt) 调试'), '启动当前 Quillmere 工程调试');
  assert.equal(control.context['quillmere.hasGeneratedCode'], true);
  assert.ok(control.outputChannels[0].lines.some((l) => l.endsWith('Tarvox integration refresh requested: Makefile created.')));
  // The other watched events each refresh with their reason.
  const properties = control.watchers.find((w) => w.globPattern === '**/.vscode/c_cpp_properties.json');
  properties.fireChange({});
  control.fireWorkspaceFoldersChanged();
  await settle();
  for (const reason of ['C/C++ properties changed', 'workspace folders changed']) {
    assert.ok(control.outputChannels[0].lines.some((l) => l.endsWith(`refresh requested: ${reason}.`)), reason);
  }
});

test('the MCP server is kept for the same six values and replaced when one changes', async (t) => {
  const profile = makeProfile({ desktop: true });
  t.after(() => profile.restore());
  const root = writeProject(profile.dir('Demo'), { files: { 'a.drom': '', 'b.drom': '' } });
  const other = writeProject(profile.dir('Other'), { files: { 'a.drom': '', 'b.drom': '' } });
  const { module, control, servers } = await activated({ ...t, profile }, { folders: [root] });
  const mcp = (change) => writeProject(root, { manifest: null, mcp: change });
  const manifest = (change) => writeProject(root, { mcp: null, manifest: change });
  const cases = [
    // [change, replaced?, the value that tells]
    ['nothing changed', () => {}, false],
    ['series (not one of the six)', () => manifest({ vesk: { tarvoxSeries: 'R91x' } }), false],
    ['port', () => mcp({ mcpServers: { tarvox: { url: 'http://127.0.0.1:39200/mcp' } } }), true, (s) => assert.equal(s.port, 39200)],
    ['token', () => mcp({ mcpServers: { tarvox: { url: 'http://127.0.0.1:39200/mcp', headers: { Authorization: 'Bearer other' } } } }), true, (s) => assert.equal(s.token, 'other')],
    ['development environment', () => manifest({ developmentEnvironment: 'keil' }), true, (s) => assert.equal(s.developmentEnvironment, 'keil')],
    ['chip tool file error', () => fs.writeFileSync(path.join(root, 'c.drom'), ''), true, (s) => assert.match(s.projectDromError, /c\.drom/)],
    ['chip tool file', () => fs.writeFileSync(path.join(root, 'Demo.drom'), ''), true, (s) => assert.equal(s.projectDromPath, path.join(root, 'Demo.drom'))],
    ['project root', () => (control.workspaceFolders = [other]), true, (s) => assert.equal(s.projectRoot, other)],
  ];
  for (const [name, change, replaced, check] of cases) {
    const before = servers.made.at(-1);
    change();
    await module.refreshTarvoxIntegration();
    const after = servers.made.at(-1);
    assert.equal(after !== before, replaced, name);
    if (replaced) {
      assert.equal(before.listening, false, `${name}: the old server is stopped`);
      check(after);
    }
    assert.equal(servers.listening().length, 1, name);
  }
  // No project any more: stopped and forgotten; deactivation has nothing left to stop.
  control.workspaceFolders = [];
  await module.refreshTarvoxIntegration();
  assert.equal(servers.listening().length, 0);
  await module.deactivate();
});

test('a server whose start failed is started again by the next refresh', async (t) => {
  let failures = 1;
  const servers = fakeServers({ failStart: () => failures-- > 0 });
  const profile = makeProfile({ desktop: true });
  t.after(() => profile.restore());
  const root = writeProject(profile.dir('Demo'));
  const { module, control } = await activated({ ...t, profile }, { folders: [root], servers });
  assert.deepEqual(control.messages(), [['warning', 'Tarvox MCP 服务启动失败：listen EADDRINUSE: address already in use 127.0.0.1:39190']]);
  assert.match(profile.readLog(), /Tarvox MCP could not start: listen EADDRINUSE/);
  assert.equal(servers.listening().length, 0);
  await module.refreshTarvoxIntegration();
  assert.equal(servers.made.length, 2);
  assert.equal(servers.listening().length, 1, 'the same values, now listening');
  await module.refreshTarvoxIntegration();
  assert.equal(servers.made.length, 2, 'a listening server is kept');
});

test('refreshes side by side leave one server, and deactivation stops it', async (t) => {
  const servers = fakeServers({ stopDelayMs: 20 });
  const profile = makeProfile({ desktop: true });
  t.after(() => profile.restore());
  const root = writeProject(profile.dir('Demo'));
  const { module, context } = await activated({ ...t, profile }, { folders: [root], servers });
  assert.equal(servers.made.length, 1);
  writeProject(root, { manifest: null, mcp: { mcpServers: { tarvox: { url: 'http://127.0.0.1:39201/mcp' } } } });
  await Promise.all([module.refreshTarvoxIntegration(), module.refreshTarvoxIntegration(), module.refreshTarvoxIntegration()]);
  assert.equal(servers.listening().length, 1, servers.made.map((s) => `${s.port}:${s.listening}`).join(' '));
  // The stop registered with the context covers whichever server is current.
  context.disposeAll();
  await settle();
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(servers.listening().length, 0);
});

/**
 * A window whose project folder was just added, and the refresh for it held at the walkthrough:
 * without a .drom file the walkthrough opens, and its wait (like Claude Code's side bar's) holds
 * the refresh there until `release`.
 */
async function heldRefresh(t) {
  const profile = makeProfile({ desktop: true });
  t.after(() => profile.restore());
  const root = writeProject(profile.dir('Demo'));
  const window = await activated({ ...t, profile }, { folders: [] });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  window.module.hooks.delay = () => held;
  window.control.workspaceFolders = [root];
  const refresh = window.module.refreshTarvoxIntegration();
  await settle();
  assert.equal(window.control.context['quillmere.isProject'], true, 'the held refresh found the project');
  return { ...window, root, refresh, release };
}

test('of refreshes side by side, the latest one decides: no endpoint for a project the window no longer holds', async (t) => {
  const { module, control, servers, refresh: first, release } = await heldRefresh(t);
  // The folder is closed meanwhile: the second refresh finds no project and ends first.
  control.workspaceFolders = [];
  await module.refreshTarvoxIntegration();
  release();
  await first;
  await settle();
  assert.equal(servers.listening().length, 0, servers.made.map((s) => `${s.port}:${s.listening}`).join(' '));
  assert.equal(control.context['quillmere.isProject'], false);
  assert.deepEqual(itemsShown(control), []);
});

test('deactivation ends the refreshes still under way: none starts an endpoint or opens anything afterwards', async (t) => {
  const { module, control, servers, profile, refresh, release } = await heldRefresh(t);
  await module.deactivate();
  release();
  await refresh;
  await settle();
  assert.equal(servers.made.length, 0, 'no endpoint made after deactivation');
  assert.equal(control.calls('commands.executeCommand').filter((c) => c.args[0] === 'claude-vscode.sidebar.open').length, 0);

  // A start already waiting for the old endpoint to stop when deactivation begins makes none.
  const slow = fakeServers({ stopDelayMs: 50 });
  const { module: m2, servers: s2 } = await activated({ ...t, profile }, { folders: [writeProject(profile.dir('Other'), { files: { 'Other.drom': '' } })], servers: slow });
  assert.equal(s2.listening().length, 1);
  writeProject(profile.dir('Other'), { manifest: null, mcp: { mcpServers: { tarvox: { url: 'http://127.0.0.1:39202/mcp' } } } });
  const replacing = m2.refreshTarvoxIntegration();
  await settle();
  await m2.deactivate();
  await replacing;
  await settle();
  assert.deepEqual(s2.made.map((s) => [s.port, s.starts, s.listening]), [[39190, 1, false]]);
});

test('the MCP setting off: no endpoint, and the chip tool command says the service is not ready', async (t) => {
  const profile = makeProfile({ desktop: true });
  t.after(() => profile.restore());
  const root = writeProject(profile.dir('Demo'));
  const { control, servers } = await activated({ ...t, profile }, { folders: [root], options: { settings: { 'quillmere.enableTarvoxMcp': false } } });
  assert.equal(servers.made.length, 0);
  await control.runCommand('quillmere.openTarvox');
  assert.deepEqual(control.messages().at(-1), ['error', '打开 Tarvox 失败：Tarvox 服务还在初始化，请稍后再试。']);
  const item = control.statusBarItems.find((i) => i.command === 'quillmere.openTarvox');
  assert.equal(item.text, '$(chip) Tarvox');
  assert.equal(item.tooltip, '打开 Tarvox');
});

test('the chip tool command: no project, nothing installed, and one run at a time', async (t) => {
  const profile = makeProfile({ desktop: false });
  t.after(() => profile.restore());
  const plain = fs.mkdtempSync(profile.dir('plain-'));
  const { control } = await activated({ ...t, profile }, { folders: [plain] });
  await control.runCommand('quillmere.openTarvox');
  assert.deepEqual(control.messages().at(-1), ['information', '当前工作区不是 Quillmere 工程，未启动 Tarvox。']);

  const root = writeProject(profile.dir('Demo'));
  control.workspaceFolders = [root];
  await control.runCommand('quillmere.openTarvox');
  assert.deepEqual(control.messages().at(-1), ['warning', '当前工程需要 Tarvox。未检测到 Tarvox 或 Quillmere，请先安装 Quillmere。']);

  // With the chip tool installed (the desktop program still missing) the command opens it once
  // however often it is asked meanwhile.
  const exe = path.join(profile.local, 'Quillmere', 'Tarvox', 'R90x', 'Drom.exe');
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.writeFileSync(exe, '');
  const servers = fakeServers();
  const { control: c2, module } = await activated({ ...t, profile }, { folders: [root], desktop: false, servers });
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const item = c2.statusBarItems.find((i) => i.command === 'quillmere.openTarvox');
  module.hooks.createMcpServer = (o) => {
    const s = servers.create(o);
    s.openTarvoxAndSync = async () => {
      s.opened++;
      assert.equal(item.text, '$(sync~spin) Tarvox');
      assert.equal(item.tooltip, '正在启动 Tarvox...');
      await gate;
      return true;
    };
    return s;
  };
  const runs = [c2.runCommand('quillmere.openTarvox'), c2.runCommand('quillmere.openTarvox')];
  await settle();
  release();
  await Promise.all(runs);
  assert.equal(servers.made.length, 1);
  assert.equal(servers.made[0].opened, 1);
  assert.equal(servers.made[0].findExecutable(), exe);
  assert.equal(item.text, '$(chip) Tarvox');
  assert.ok(profile.readLog().includes('Tarvox MCP server is not ready; starting it for the Tarvox command.'));
});

test('walkthrough once per new project, and Claude Code retried quietly five times', async (t) => {
  const profile = makeProfile({ desktop: true });
  t.after(() => profile.restore());
  const root = writeProject(profile.dir('Demo'));
  const { module, control, delays } = await activated({ ...t, profile }, {
    folders: [root],
    options: { knownCommands: ['workbench.action.openWalkthrough', 'welcome.markStepIncomplete'] },
  });
  const executed = (id) => control.calls('commands.executeCommand').filter((c) => c.args[0] === id);
  assert.deepEqual(executed('workbench.action.openWalkthrough').map((c) => c.args), [
    ['workbench.action.openWalkthrough', 'quillmere.quillmere-vscode#gettingStarted', false],
  ]);
  assert.deepEqual(
    executed('welcome.markStepIncomplete').map((c) => c.args[1]),
    ['statusBarActions', 'openTarvox', 'generateCode', 'build', 'flashAndDebug', 'useClaude'].map((s) => `quillmere.quillmere-vscode#gettingStarted#${s}`),
  );
  assert.equal(executed('claude-vscode.sidebar.open').length, 5, 'Claude Code is not installed: five attempts');
  assert.deepEqual(delays.filter((ms) => ms !== 300), [2000, 1500, 1500, 1500, 1500]);
  assert.ok(delays.includes(300));
  assert.equal(control.messages().length, 0, 'silently');
  assert.match(profile.readLog(), /Opened getting-started walkthrough for project /);

  await module.refreshTarvoxIntegration();
  assert.equal(executed('workbench.action.openWalkthrough').length, 1, 'once per project folder');
  assert.equal(executed('claude-vscode.sidebar.open').length, 5, 'scheduled once per window');

  // A project that already has its chip tool file is not new.
  const { control: c2 } = await activated({ ...t, profile }, { folders: [writeProject(profile.dir('Old'), { files: { 'Old.drom': '' } })] });
  assert.equal(c2.calls('commands.executeCommand').filter((c) => c.args[0] === 'workbench.action.openWalkthrough').length, 0);

  // Without the reset command the walkthrough still opens; with the setting off no side bar.
  const { control: c3 } = await activated({ ...t, profile }, {
    folders: [writeProject(profile.dir('New'))],
    options: { settings: { 'quillmere.openClaudeCodeOnStartup': false } },
  });
  assert.equal(c3.calls('commands.executeCommand').filter((c) => c.args[0] === 'workbench.action.openWalkthrough').length, 1);
  assert.equal(c3.calls('commands.executeCommand').filter((c) => c.args[0] === 'claude-vscode.sidebar.open').length, 0);
  assert.match(profile.readLog(), /VS Code does not expose walkthrough progress reset; keeping the existing Quillmere walkthrough state\./);

  // Steps VS Code does not know yet (early in a window's start) do not keep the walkthrough shut.
  const { control: c4 } = await activated({ ...t, profile }, {
    folders: [writeProject(profile.dir('Early'))],
    options: { knownCommands: ['workbench.action.openWalkthrough', 'welcome.markStepIncomplete'] },
    prepare: (control) => control.script('command:welcome.markStepIncomplete', new Error('Attempting to access step which does not exist in registry')),
  });
  assert.equal(c4.calls('commands.executeCommand').filter((c) => c.args[0] === 'workbench.action.openWalkthrough').length, 1);
  assert.match(profile.readLog(), /Could not reset walkthrough progress: Attempting to access step/);
});

test('the endpoint restarts with the same values after a chip tool install', async (t) => {
  const profile = makeProfile({ desktop: true });
  t.after(() => profile.restore());
  const root = writeProject(profile.dir('Demo'));
  const { servers, lines } = await activated({ ...t, profile }, { folders: [root] });
  const first = servers.made[0];
  first.onToolMetadataChanged();
  first.onToolMetadataChanged();
  await settle();
  assert.equal(servers.made.length, 2, 'one restart for both notices');
  assert.equal(first.listening, false);
  assert.equal(servers.made[1].port, first.port);
  assert.equal(servers.made[1].token, first.token);
  assert.ok(lines().includes('Tarvox installation completed; restarting MCP endpoint to refresh Drom tool instructions.'));
  assert.ok(lines().includes('Tarvox MCP tool instructions refreshed from the installed Drom version.'));
  first.onToolMetadataChanged();
  await settle();
  assert.equal(servers.made.length, 3, 'a later install restarts again');
});

test('the log: its line format and file, and never the token', async (t) => {
  const profile = makeProfile({ desktop: true });
  t.after(() => profile.restore());
  const root = writeProject(profile.dir('Demo'));
  let failures = 1;
  const { control, channel, module } = await activated({ ...t, profile }, {
    folders: [root],
    servers: fakeServers({ failStart: () => failures-- > 0 }),
  });
  await module.refreshTarvoxIntegration();
  await control.runCommand('quillmere.reportIssue');
  const file = profile.readLog();
  for (const line of file.trimEnd().split('\n')) assert.match(line, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[Quillmere VS Code\] \S/, line);
  assert.ok(channel.lines.length > 5);
  for (const line of channel.lines) assert.ok(file.includes(line + '\n'), `channel line also in the file: ${line}`);
  assert.ok(!channel.lines.join('\n').includes(TOKEN), 'the token is not in the channel');
  assert.ok(!file.includes(TOKEN), 'the token is not in the log file');

  // A log folder that cannot be made leaves the channel working.
  fs.rmSync(path.join(profile.local, 'Quillmere', 'logs'), { recursive: true });
  fs.writeFileSync(path.join(profile.local, 'Quillmere', 'logs'), '');
  module.extensionLog('still here', { output: true });
  assert.match(channel.lines.at(-1), / \[Quillmere VS Code\] still here$/);
});

test('desktop program commands and the issue report', async (t) => {
  const profile = makeProfile({ desktop: false });
  t.after(() => profile.restore());
  const root = writeProject(profile.dir('Demo'));
  const { control, lines } = await activated({ ...t, profile }, { folders: [root] });
  await control.runCommand('quillmere.launchQuillmere');
  assert.deepEqual(control.messages().at(-1), ['error', '启动 Quillmere 失败：未检测到 Quillmere，请先安装开发环境工具。']);
  // Without the program the install asks first; declined, nothing is downloaded.
  await control.runCommand('quillmere.installQuillmere');
  assert.deepEqual(control.messages().at(-1), ['information', '将下载并安装 Quillmere 到当前用户的本机目录。']);
  assert.equal(control.calls('window.withProgress').length, 0);
  // A failing install is shown and logged.
  control.script('window.showInformationMessage', '安装');
  const host = (await import('node:module')).createRequire(import.meta.url)(path.join(harness.EXTENSION_DIR, 'quillmere-host.js'));
  host.hooks.sourceManifestURL = () => 'http://127.0.0.1:1/download/software/software-sources.manifest.json';
  await control.runCommand('quillmere.installQuillmere');
  assert.equal(control.messages().at(-1)[0], 'error');
  assert.match(control.messages().at(-1)[1], /^安装 Quillmere 失败：/);
  assert.ok(lines().some((l) => l.startsWith('Quillmere installation failed: ')));
  control.script('window.showInformationMessage', undefined);

  profile.setDesktop(true);
  await control.runCommand('quillmere.installQuillmere');
  assert.deepEqual(control.messages().at(-1), ['information', `已检测到 Quillmere：${profile.desktopExe}`]);

  // The issue report gets the project's manifest, versions and chip tool file.
  const { control: c2, module } = await activated({ ...t, profile }, { folders: [root] });
  void module;
  const calls = [];
  const issueReport = path.join(harness.EXTENSION_DIR, 'issue-report.js');
  (await import('node:module')).createRequire(import.meta.url)(issueReport).openIssueReport = async (request) => void calls.push(request);
  await c2.runCommand('quillmere.reportIssue');
  assert.equal(calls.length, 1);
  assert.equal(calls[0].quillmereVersion, '1.4.0');
  assert.equal(calls[0].dromPath, path.join(root, 'Demo.drom'));
  assert.equal(calls[0].extensionVersion, JSON.parse(fs.readFileSync(path.join(harness.EXTENSION_DIR, 'package.json'), 'utf8')).version);
  assert.equal(calls[0].manifest.project.name, 'Demo');
  c2.workspaceFolders = [];
  await c2.runCommand('quillmere.reportIssue');
  assert.deepEqual(c2.messages().at(-1), ['information', '当前工作区不是 Quillmere 工程。']);
});
