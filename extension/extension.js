// @ts-check
// The extension's main module. It decides from the files the desktop program writes whether the
// window holds a Quillmere project, shows the project's actions in the status bar and the side bar,
// keeps the project's MCP endpoint running for exactly the values in the project's files, and
// writes the extension's log. It never calls the desktop program itself: the desktop bridge
// (quillmere-host) finds and starts it.
'use strict';

const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vscode = require('vscode');
const host = require('./quillmere-host');
const { TarvoxMcpServer, DEFAULT_PORT } = require('./tarvox-mcp-server');
const { DromInfoEditor } = require('./drom-info-editor');
const { parseJSON } = require('./drom-project');
const { ZKProjectInfoEditor } = require('./zkproj-info-editor');

/**
 * @typedef {{ output?: boolean }} LogOptions
 * @typedef {{
 *   port: number, token: string, developmentEnvironment: string, tarvoxSeries: string,
 *   projectRoot: string, projectDromPath: string, projectDromError: string }} ProjectConfiguration
 * @typedef {Record<string, any>} Manifest
 * @typedef {{
 *   port: number, token: string, developmentEnvironment: string, projectRoot: string,
 *   projectDromPath: string, projectDromError: string,
 *   start(): Promise<string>, stop(): Promise<void>, openTarvoxAndSync(): Promise<boolean> }} McpServer
 */

const OUTPUT_CHANNEL = 'Quillmere';
const WALKTHROUGH = 'quillmere.quillmere-vscode#gettingStarted';
const WALKTHROUGH_STEPS = ['statusBarActions', 'openTarvox', 'generateCode', 'build', 'flashAndDebug', 'useClaude'];
const FALLBACK_SERIES = 'R90x';
const NOT_GENERATED_TOOLTIP = '请先在 Tarvox 中初始化并生成工程代码';

/**
 * Seams for the tests: the platform check of the device actions, the timings of the delayed steps
 * and of the probes, the clock of a probe's limit, and how the MCP server is made.
 */
const hooks = {
  isWindows: () => process.platform === 'win32',
  /** @param {number} ms */
  delay: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  timings: { claudeFirstMs: 2000, claudeRetryMs: 1500, claudeRetries: 4, walkthroughSettleMs: 300, restartDelayMs: 100, probeTimeoutMs: 5000 },
  /**
   * Calls `expire` once the probe program (the third argument) has run for `ms`; returns what
   * cancels that.
   * @type {(ms: number, expire: () => void, program: string) => () => void}
   */
  probeLimit: (ms, expire) => {
    const timer = setTimeout(expire, ms);
    return () => clearTimeout(timer);
  },
  /** @param {Record<string, unknown>} options @returns {McpServer} */
  createMcpServer: (options) => /** @type {McpServer} */ (/** @type {unknown} */ (new TarvoxMcpServer(/** @type {any} */ (options)))),
};

/**
 * The project items of the status bar (all left-aligned; a higher priority stands further left).
 * Build, clean, flash and debug change their tooltip while the project has no generated code.
 */
const PROJECT_ITEMS = /** @type {const} */ ([
  { key: 'build', text: '$(tools) 编译', tooltip: '编译当前 Quillmere 工程', command: 'quillmere.build', priority: 99, make: true },
  { key: 'clean', text: '$(clear-all) 清理', tooltip: '清理当前 Quillmere 工程编译产物', command: 'quillmere.clean', priority: 98.5, make: true },
  { key: 'flash', text: '$(zap) 烧录', tooltip: '烧录当前 Quillmere 工程', command: 'quillmere.flash', priority: 98, make: true },
  { key: 'debug', text: '$(debug-alt) 调试', tooltip: '启动当前 Quillmere 工程调试', command: 'quillmere.debug', priority: 97, make: true },
  { key: 'report', text: '$(comment-discussion) 反馈', tooltip: '反馈当前 Quillmere 工程问题', command: 'quillmere.reportIssue', priority: 92, make: false },
]);

/** The side bar's entries of a project window, below the launch entry: [label, tooltip, command, icon]. */
const TREE_ENTRIES = /** @type {const} */ ([
  ['启动 Tarvox', '打开 Tarvox 配置', 'quillmere.openTarvox', 'chip'],
  ['编译', '编译当前工程', 'quillmere.build', 'tools'],
  ['烧录', '烧录当前工程', 'quillmere.flash', 'zap'],
  ['调试', '启动调试', 'quillmere.debug', 'debug-alt'],
  ['问题反馈', '反馈当前工程问题', 'quillmere.reportIssue', 'comment-discussion'],
]);

/**
 * What one extension host keeps while its window is open.
 */
function freshState() {
  return {
    /** @type {vscode.ExtensionContext | undefined} */
    context: undefined,
    /** @type {vscode.OutputChannel | undefined} */
    output: undefined,
    /** @type {Record<string, vscode.StatusBarItem>} */
    items: {},
    /** @type {QuillmereActionsProvider | undefined} */
    tree: undefined,
    /** @type {{ setProjectActive(active: boolean): void } | undefined} */
    usage: undefined,
    /** The current MCP server and whether its start succeeded. @type {{ server: McpServer, listening: boolean } | undefined} */
    mcp: undefined,
    mcpStopRegistered: false,
    /** Every stop and start of the MCP server runs after the one before, so none is left unowned. */
    mcpQueue: /** @type {Promise<unknown>} */ (Promise.resolve()),
    /** @type {Set<string>} */
    walkthroughOpened: new Set(),
    walkthroughOpening: false,
    claudeScheduled: false,
    restartPending: false,
    /** @type {Promise<void> | undefined} */
    openTarvoxRun: undefined,
    /** Counts the refreshes begun; only the latest one's outcome is applied. */
    refreshes: 0,
    /** From activation until deactivation begins: nothing is started outside that time. */
    active: false,
  };
}

let state = freshState();

/** Chip tool executables found, by series name. @type {Map<string, string>} */
const executableCache = new Map();

// ---- small helpers ----

/** @param {unknown} err */
function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

/** @param {unknown} err */
function stackOf(err) {
  return err instanceof Error ? err.stack || err.message : String(err);
}

/** @param {string} file */
function isFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

/**
 * The names of the folder's own files (no subfolders), in listing order; throws when it cannot be
 * listed.
 * @param {string} dir
 */
function listFiles(dir) {
  return fs
    .readdirSync(dir, { withFileTypes: true })
    .filter((entry) => entry.isFile() || (entry.isSymbolicLink() && isFile(path.join(dir, entry.name))))
    .map((entry) => entry.name);
}

/** @param {string} file @returns {unknown} */
function readJSON(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

/** @param {unknown} value */
function text(value) {
  return typeof value === 'string' ? value : '';
}

/** The local application data folder (LOCALAPPDATA, else the profile's AppData\Local). */
function localAppData() {
  return process.env.LOCALAPPDATA || path.join(os.homedir(), 'AppData', 'Local');
}

/** @param {number} n */
function pad(n) {
  return String(n).padStart(2, '0');
}

/** @param {Date} d */
function timestamp(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/**
 * The extension's log: the host's console, with `output` also the output channel, and the log file
 * below the local application data folder (whose failures are ignored).
 * @param {string} message
 * @param {LogOptions} [options]
 */
function extensionLog(message, options = {}) {
  const line = `${timestamp(new Date())} [Quillmere VS Code] ${message}`;
  console.log(line);
  if (options.output) state.output?.appendLine(line);
  try {
    const dir = path.join(localAppData(), 'Quillmere', 'logs');
    fs.mkdirSync(dir, { recursive: true });
    fs.appendFileSync(path.join(dir, 'quillmere-vscode.log'), `${line}\n`, 'utf8');
  } catch {
    // the file log is best effort; the channel stays
  }
}

/**
 * A message shown without waiting for the user; a host that cannot show it is noted in the log.
 * @param {Thenable<unknown>} shown
 */
function notify(shown) {
  Promise.resolve(shown).catch((err) => extensionLog(`Message could not be shown: ${messageOf(err)}`));
}

/** @param {string} message */
function logOutput(message) {
  extensionLog(message, { output: true });
}

/** @param {string} key @param {boolean} value */
function setContext(key, value) {
  return vscode.commands.executeCommand('setContext', key, value);
}

// ---- project detection ----

/** The workspace folders' paths, the folder of the active editor's document first. */
function foldersActiveFirst() {
  const folders = (vscode.workspace.workspaceFolders ?? []).map((f) => f.uri.fsPath);
  const document = vscode.window.activeTextEditor?.document;
  const holder = document ? vscode.workspace.getWorkspaceFolder(document.uri) : undefined;
  if (!holder) return folders;
  const first = holder.uri.fsPath;
  return [first, ...folders.filter((f) => f !== first)];
}

/** The workspace folders' paths in workspace order. */
function foldersInOrder() {
  return (vscode.workspace.workspaceFolders ?? []).map((f) => f.uri.fsPath);
}

/**
 * The project manifest of a folder: the first entry of its listing named *.zkproj or exactly
 * quillmere.zkproject.
 * @param {string} folder
 */
function findProjectManifestPath(folder) {
  try {
    const name = listFiles(folder).find((n) => {
      const lower = n.toLowerCase();
      return lower.endsWith('.zkproj') || lower === 'quillmere.zkproject';
    });
    return name ? path.join(folder, name) : '';
  } catch {
    return '';
  }
}

/**
 * The folder's manifest when it is valid (schema the number 1).
 * @param {string} folder
 * @returns {Manifest | undefined}
 */
function readProjectManifest(folder) {
  const file = findProjectManifestPath(folder);
  if (!file) return undefined;
  try {
    const manifest = readJSON(file);
    if (manifest && typeof manifest === 'object' && !Array.isArray(manifest) && /** @type {Manifest} */ (manifest).schema === 1) {
      return /** @type {Manifest} */ (manifest);
    }
  } catch {
    // unreadable or not JSON: no manifest
  }
  return undefined;
}

/**
 * The project's MCP entry: url and Authorization of mcpServers.tarvox in the file the manifest
 * names (inside the folder only).
 * @param {string} folder
 * @param {Manifest} manifest
 * @returns {{ url: string, authorization: string } | undefined}
 */
function readProjectMcpConfiguration(folder, manifest) {
  const relative = typeof manifest.mcpConfig === 'string' ? manifest.mcpConfig : '.mcp.json';
  if (relative === '' || relative.includes('..') || path.isAbsolute(relative) || path.win32.isAbsolute(relative)) return undefined;
  try {
    const file = /** @type {any} */ (readJSON(path.join(folder, relative)));
    const entry = file?.mcpServers?.tarvox;
    if (!entry || typeof entry !== 'object' || typeof entry.url !== 'string') return undefined;
    return { url: entry.url, authorization: text(entry.headers?.Authorization) };
  } catch {
    return undefined;
  }
}

/**
 * The port of a project's MCP URL, or 0 when the URL is not the project's loopback endpoint.
 * @param {string} url
 */
function projectMcpPort(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return 0;
  }
  if (parsed.protocol !== 'http:' || parsed.hostname !== '127.0.0.1' || parsed.pathname !== '/mcp' || parsed.port === '') return 0;
  const port = Number(parsed.port);
  return Number.isInteger(port) && port >= 1024 && port <= 65535 ? port : 0;
}

/**
 * The chip tool project file of a project: the one named after the project, else the only one,
 * else (none yet) the one the chip tool will create under the project's name.
 * @param {string} root
 * @param {Manifest} manifest
 * @returns {{ path: string, error: string }}
 */
function resolveProjectDromPath(root, manifest) {
  const name = text(manifest?.project?.name).trim();
  if (!name) return { path: '', error: '工程 .zkproj 缺少 project.name，无法确定 Drom 工程文件。' };
  let files;
  try {
    files = listFiles(root).filter((n) => n.toLowerCase().endsWith('.drom'));
  } catch (err) {
    return { path: '', error: `无法读取工程目录中的 .drom 文件：${messageOf(err)}` };
  }
  const wanted = `${name}.drom`.toLowerCase();
  const named = files.find((n) => n.toLowerCase() === wanted);
  if (named) return { path: path.join(root, named), error: '' };
  if (files.length === 1) return { path: path.join(root, files[0]), error: '' };
  if (files.length > 1) return { path: '', error: `工程目录存在多个 .drom 文件，无法确定要打开哪一个：${files.join(', ')}` };
  return { path: path.join(root, `${name}.drom`), error: '' };
}

/** @returns {ProjectConfiguration} */
function emptyConfiguration() {
  return { port: 0, token: '', developmentEnvironment: '', tarvoxSeries: '', projectRoot: '', projectDromPath: '', projectDromError: '' };
}

/**
 * The project of the window, read afresh: the first folder (active editor's first) with a valid
 * manifest and a loopback MCP entry.
 * @returns {ProjectConfiguration}
 */
function currentProjectMcpConfiguration() {
  for (const folder of foldersActiveFirst()) {
    const manifest = readProjectManifest(folder);
    if (!manifest) continue;
    const entry = readProjectMcpConfiguration(folder, manifest);
    if (!entry) continue;
    const port = projectMcpPort(entry.url);
    if (!port) continue;
    const drom = resolveProjectDromPath(folder, manifest);
    return {
      port,
      token: entry.authorization.replace(/^Bearer\s+/i, ''),
      developmentEnvironment: text(manifest.developmentEnvironment),
      tarvoxSeries: text(manifest.vesk?.tarvoxSeries),
      projectRoot: folder,
      projectDromPath: drom.path,
      projectDromError: drom.error,
    };
  }
  return emptyConfiguration();
}

/** The first folder in workspace order with a valid manifest (build actions, walkthrough). */
function currentProjectRoot() {
  return foldersInOrder().find((folder) => readProjectManifest(folder) !== undefined) ?? '';
}

/**
 * The first folder, active editor's first, with a valid manifest, and that manifest.
 * @returns {{ root: string, manifest: Manifest } | undefined}
 */
function currentProjectContext() {
  for (const root of foldersActiveFirst()) {
    const manifest = readProjectManifest(root);
    if (manifest) return { root, manifest };
  }
  return undefined;
}

/**
 * The folder holding the project's Makefile: the root itself, or a folder of the Makefile's name
 * that holds it; "" while the code is not generated.
 * @param {string} root
 */
function findMakeDirectory(root) {
  for (const name of ['Makefile', 'makefile']) {
    if (isFile(path.join(root, name))) return root;
    if (isFile(path.join(root, name, name))) return path.join(root, name);
  }
  return '';
}

// ---- chip tool executable ----

/**
 * The chip tool's executable of a series in the managed folders; "" when it is not installed.
 * @param {string} series
 * @returns {string}
 */
function findTarvoxExecutable(series) {
  if (!host.isSafeSeriesName(series)) return '';
  const cached = executableCache.get(series);
  if (cached && isFile(cached)) return cached;
  const defaultRoot = process.env.LOCALAPPDATA
    ? path.join(process.env.LOCALAPPDATA, 'Quillmere', 'Tarvox')
    : path.join(os.homedir(), '.quillmere', 'Tarvox');
  /** @type {string[]} */
  const roots = [];
  for (const root of [process.env.QUILLMERE_TARVOX_ROOT || '', defaultRoot]) {
    if (root && !roots.some((r) => r.toLowerCase() === root.toLowerCase())) roots.push(root);
  }
  for (const root of roots) {
    const seriesDir = path.join(root, series);
    const found = executableInSeriesFolder(seriesDir);
    if (found) {
      executableCache.set(series, found);
      return found;
    }
  }
  return '';
}

/** @param {string} seriesDir */
function executableInSeriesFolder(seriesDir) {
  try {
    const exePath = text(/** @type {any} */ (readJSON(path.join(seriesDir, 'install.json')))?.exePath);
    if (exePath && isFile(exePath)) return exePath;
  } catch {
    // no install record
  }
  const direct = path.join(seriesDir, 'Drom.exe');
  if (isFile(direct)) return direct;
  let entries;
  try {
    entries = fs.readdirSync(seriesDir, { withFileTypes: true });
  } catch {
    return '';
  }
  for (const entry of entries) {
    const candidate = path.join(seriesDir, entry.name, 'Drom.exe');
    if ((entry.isDirectory() || entry.isSymbolicLink()) && isFile(candidate)) return candidate;
  }
  return '';
}

// ---- compiler path ----

/**
 * Points the C/C++ extension at the managed Arm GCC when the chip tool wrote the bare compiler
 * name: the C/C++ extension does not see the terminal's PATH. Every other byte stays as it was.
 * @param {string} root
 */
function ensureQuillmereCompilerPath(root) {
  const compiler = path.join(localAppData(), 'Quillmere', 'Toolchain', 'gcc-arm-none-eabi', 'bin', 'arm-none-eabi-gcc.exe');
  const file = path.join(root, '.vscode', 'c_cpp_properties.json');
  if (!isFile(compiler) || !isFile(file)) return;
  try {
    // Read and written as latin1, one character per byte, so every byte outside the value stays.
    const content = fs.readFileSync(file, 'latin1');
    const match = /("compilerPath"\s*:\s*")arm-none-eabi-gcc(?:\.exe)?"/i.exec(content);
    if (!match) return;
    const value = Buffer.from(`${match[1]}${JSON.stringify(compiler).slice(1, -1)}"`, 'utf8').toString('latin1');
    const updated = content.slice(0, match.index) + value + content.slice(match.index + match[0].length);
    const temporary = `${file}.${process.pid}.tmp`;
    fs.writeFileSync(temporary, updated, 'latin1');
    try {
      fs.renameSync(temporary, file);
    } catch (err) {
      fs.rmSync(temporary, { force: true });
      throw err;
    }
    extensionLog(`Updated Tarvox C/C++ compilerPath to managed Arm GCC: ${compiler}`);
  } catch (err) {
    extensionLog(`Unable to update Tarvox C/C++ compilerPath: ${messageOf(err)}`);
  }
}

// ---- MCP server lifecycle ----

/**
 * Runs a stop or start of the MCP server after the ones before it.
 * @template T
 * @param {() => Promise<T>} task
 * @returns {Promise<T>}
 */
function inMcpQueue(task) {
  const run = state.mcpQueue.then(task, task);
  state.mcpQueue = run.catch(() => undefined);
  return run;
}

/** @param {McpServer} server @param {ProjectConfiguration} configuration */
function serverServes(server, configuration) {
  return (
    server.port === configuration.port &&
    server.token === configuration.token &&
    server.developmentEnvironment === configuration.developmentEnvironment &&
    server.projectRoot === configuration.projectRoot &&
    server.projectDromPath === configuration.projectDromPath &&
    server.projectDromError === configuration.projectDromError
  );
}

async function stopMcpServerNow() {
  const current = state.mcp;
  state.mcp = undefined;
  if (current) await current.server.stop();
}

/** Stops the MCP server, waits for it and forgets it. */
function stopMcpServer() {
  return inMcpQueue(stopMcpServerNow);
}

/**
 * Starts the MCP server for the project, or keeps the one that serves exactly these values and
 * listens. A server whose start failed is tried again on the next call.
 * @param {ProjectConfiguration} configuration
 * @param {{ forceRestart?: boolean }} [options]
 * @returns {Promise<McpServer | undefined>}
 */
function startMcpServer(configuration, options = {}) {
  return inMcpQueue(() => startMcpServerNow(configuration, options));
}

/**
 * @param {ProjectConfiguration} configuration
 * @param {{ forceRestart?: boolean }} options
 */
async function startMcpServerNow(configuration, options) {
  // Queued before deactivation, run after it: the window is going, so no endpoint.
  if (!state.active) return undefined;
  const settings = vscode.workspace.getConfiguration('quillmere');
  const port = configuration.port || Number(settings.get('tarvoxMcpPort', DEFAULT_PORT));
  const wanted = { ...configuration, port };
  const current = state.mcp;
  if (!options.forceRestart && current && current.listening && serverServes(current.server, wanted)) return current.server;
  await stopMcpServerNow();
  if (!state.active || settings.get('enableTarvoxMcp') === false) return undefined;

  const series = configuration.tarvoxSeries;
  const server = hooks.createMcpServer({
    findExecutable: () => findTarvoxExecutable(series),
    findFallbackExecutable: () => findTarvoxExecutable(FALLBACK_SERIES),
    fallbackDescriptionPath: path.join(state.context?.extensionPath ?? __dirname, 'mcu_data', FALLBACK_SERIES, 'mcp_desc.md'),
    fallbackSeries: FALLBACK_SERIES,
    ensureInstalled: () => host.ensureTarvoxSeries({ series, vscode, onLog: extensionLog }),
    onToolMetadataChanged: scheduleMcpToolMetadataRestart,
    port,
    token: configuration.token,
    developmentEnvironment: configuration.developmentEnvironment,
    projectRoot: configuration.projectRoot,
    projectDromPath: configuration.projectDromPath,
    projectDromError: configuration.projectDromError,
    onLog: extensionLog,
    onMcpTraffic: logOutput,
    /** @param {unknown} err */
    onError: (err) => extensionLog(`Tarvox MCP error: ${messageOf(err)}`),
  });
  const record = { server, listening: false };
  state.mcp = record;
  try {
    const endpoint = await server.start();
    record.listening = true;
    if (!state.mcpStopRegistered && state.context) {
      state.mcpStopRegistered = true;
      state.context.subscriptions.push({ dispose: () => void stopMcpServer() });
    }
    extensionLog(`Tarvox MCP listening at ${endpoint}`);
    const executable = findTarvoxExecutable(series);
    logOutput(
      `Tarvox MCP ready for project: drom=${configuration.projectDromPath || configuration.projectDromError || 'unresolved'}, ` +
        `executable=${executable || 'not installed; will install when requested'}`,
    );
  } catch (err) {
    extensionLog(`Tarvox MCP could not start: ${messageOf(err)}`);
    notify(vscode.window.showWarningMessage(`Tarvox MCP 服务启动失败：${messageOf(err)}`));
  }
  return server;
}

/** After a chip tool install: a new endpoint, so agents read the installed tool's description. */
function scheduleMcpToolMetadataRestart() {
  if (state.restartPending) return;
  state.restartPending = true;
  const own = state;
  void (async () => {
    try {
      await hooks.delay(hooks.timings.restartDelayMs);
      if (!isActive(own)) return;
      const configuration = currentProjectMcpConfiguration();
      if (!configuration.projectRoot) return;
      executableCache.delete(configuration.tarvoxSeries);
      logOutput('Tarvox installation completed; restarting MCP endpoint to refresh Drom tool instructions.');
      await startMcpServer(configuration, { forceRestart: true });
      logOutput('Tarvox MCP tool instructions refreshed from the installed Drom version.');
    } catch (err) {
      logOutput(`Tarvox MCP instruction refresh failed: ${stackOf(err)}`);
    } finally {
      state.restartPending = false;
    }
  })();
}

// ---- walkthrough and Claude Code ----

async function resetQuillmereWalkthroughProgress() {
  const available = await vscode.commands.getCommands(false);
  if (!available.includes('welcome.markStepIncomplete')) {
    extensionLog("VS Code does not expose walkthrough progress reset; keeping the existing Quillmere walkthrough state.");
    return;
  }
  await Promise.all(WALKTHROUGH_STEPS.map((step) => vscode.commands.executeCommand('welcome.markStepIncomplete', `${WALKTHROUGH}#${step}`)));
}

/**
 * Opens the getting-started walkthrough once per project folder while it has no chip tool file;
 * not once `stopped` says the refresh that asked has ended meanwhile.
 * @param {() => boolean} stopped
 */
async function openWalkthroughOnFirstProject(stopped) {
  const root = currentProjectRoot();
  if (!root) return;
  try {
    if (listFiles(root).some((n) => n.toLowerCase().endsWith('.drom'))) return;
  } catch {
    return;
  }
  const key = path.resolve(root).toLowerCase();
  if (state.walkthroughOpened.has(key) || state.walkthroughOpening) return;
  state.walkthroughOpening = true;
  try {
    extensionLog(`Opening getting-started walkthrough for project ${root}.`);
    // VS Code may not know the steps yet this early in a window's start; the walkthrough opens anyway.
    await resetQuillmereWalkthroughProgress().catch((err) => extensionLog(`Could not reset walkthrough progress: ${messageOf(err)}`));
    if (stopped()) return;
    await vscode.commands.executeCommand('workbench.action.openWalkthrough', WALKTHROUGH, false);
    await hooks.delay(hooks.timings.walkthroughSettleMs);
    state.walkthroughOpened.add(key);
    extensionLog(`Opened getting-started walkthrough for project ${root}.`);
  } catch (err) {
    extensionLog(`Could not open getting-started walkthrough: ${messageOf(err)}`);
  } finally {
    state.walkthroughOpening = false;
  }
}

/** Opens Claude Code's side bar once per window, retrying quietly while it is not there yet. */
function scheduleOpenClaudeCode() {
  if (state.claudeScheduled) return;
  if (vscode.workspace.getConfiguration('quillmere').get('openClaudeCodeOnStartup') === false) return;
  state.claudeScheduled = true;
  const own = state;
  const { claudeFirstMs, claudeRetryMs, claudeRetries } = hooks.timings;
  void (async () => {
    await hooks.delay(claudeFirstMs);
    for (let attempt = 0; isActive(own); attempt++) {
      try {
        await vscode.commands.executeCommand('claude-vscode.sidebar.open');
        return;
      } catch {
        if (attempt >= claudeRetries) return;
        await hooks.delay(claudeRetryMs);
      }
    }
  })();
}

// ---- status bar and side bar ----

class QuillmereActionsProvider {
  constructor() {
    /** @type {vscode.EventEmitter<void>} */
    this.changed = new vscode.EventEmitter();
    this.onDidChangeTreeData = this.changed.event;
  }

  /** @param {vscode.TreeItem} item */
  getTreeItem(item) {
    return item;
  }

  /** @returns {vscode.TreeItem[]} */
  getChildren() {
    const desktopFound = host.resolveQuillmereExecutable() !== '';
    /** @type {Array<readonly [string, string, string, string]>} */
    const entries = desktopFound
      ? [['启动 Quillmere', '启动已安装的 Quillmere。', 'quillmere.launchQuillmere', 'play']]
      : [['安装 Quillmere 开发环境工具', '下载并安装 Quillmere。', 'quillmere.installQuillmere', 'cloud-download']];
    if (desktopFound && currentProjectMcpConfiguration().projectRoot) entries.push(...TREE_ENTRIES);
    return entries.map(([label, tooltip, command, icon]) => {
      const item = new vscode.TreeItem(label);
      item.tooltip = tooltip;
      item.iconPath = new vscode.ThemeIcon(icon);
      item.command = { command, title: label };
      return item;
    });
  }

  refresh() {
    this.changed.fire();
  }
}

/**
 * @param {string} text
 * @param {string} tooltip
 * @param {string} command
 * @param {number} priority
 */
function createItem(text, tooltip, command, priority) {
  const item = vscode.window.createStatusBarItem(vscode.StatusBarAlignment.Left, priority);
  item.text = text;
  item.tooltip = tooltip;
  item.command = command;
  item.hide();
  return item;
}

function hideProjectItems() {
  for (const key of ['tarvox', 'launch', ...PROJECT_ITEMS.map((i) => i.key)]) state.items[key]?.hide();
}

// ---- refresh ----

/**
 * Whether the activation that `own` belongs to is still the extension's and not deactivated.
 * @param {ReturnType<typeof freshState>} own
 */
function isActive(own) {
  return own === state && own.active;
}

/**
 * Brings the items, context keys, tree and MCP server in line with the project's files. Refreshes
 * run side by side; once a later one has begun, an earlier one stops at its next step, so what it
 * found (perhaps a project the window no longer holds) is never applied after the later one. Once
 * deactivation has begun, every refresh stops at its next step the same way.
 */
async function refreshTarvoxIntegration() {
  const own = state;
  const refresh = ++own.refreshes;
  const superseded = () => !isActive(own) || refresh !== own.refreshes;
  const folders = foldersInOrder();
  logOutput(`Refreshing Tarvox integration (${folders.length ? folders.join('; ') : 'no workspace folders'}).`);
  const configuration = currentProjectMcpConfiguration();
  const desktopFound = host.resolveQuillmereExecutable(extensionLog) !== '';
  const { items } = state;
  if (desktopFound) items.install?.hide();
  else items.install?.show();
  await setContext('quillmere.needsQuillmere', !desktopFound);
  if (superseded()) return;

  if (!configuration.projectRoot || !desktopFound) {
    if (!configuration.projectRoot) {
      logOutput(
        'Quillmere project not detected; Tarvox MCP is not started. Open a folder containing quillmere.zkproject or *.zkproj with a valid .mcp.json.',
      );
    }
    hideProjectItems();
    state.usage?.setProjectActive(false);
    await setContext('quillmere.isProject', false);
    await setContext('quillmere.hasGeneratedCode', false);
    if (superseded()) return;
    state.tree?.refresh();
    await stopMcpServer();
    if (configuration.projectRoot) {
      logOutput('Quillmere project detected but the desktop environment is not installed; project actions remain hidden.');
    }
    return;
  }

  items.tarvox?.show();
  items.launch?.show();
  logOutput(
    `Quillmere project detected: root=${configuration.projectRoot}, series=${configuration.tarvoxSeries || 'unspecified'}, ` +
      `drom=${configuration.projectDromPath || configuration.projectDromError || 'unresolved'}, mcpPort=${configuration.port || 'unconfigured'}`,
  );
  ensureQuillmereCompilerPath(configuration.projectRoot);
  const generated = findMakeDirectory(configuration.projectRoot) !== '';
  for (const spec of PROJECT_ITEMS) {
    const item = items[spec.key];
    if (!item) continue;
    if (spec.make) item.tooltip = generated ? spec.tooltip : NOT_GENERATED_TOOLTIP;
    item.show();
  }
  if (!generated) extensionLog('Tarvox project is not generated yet; build, clean, flash, and debug actions will prompt for code generation.');
  state.usage?.setProjectActive(true);
  await setContext('quillmere.isProject', true);
  await setContext('quillmere.hasGeneratedCode', generated);
  if (superseded()) return;
  state.tree?.refresh();
  scheduleOpenClaudeCode();
  await openWalkthroughOnFirstProject(superseded);
  if (superseded()) return;
  await startMcpServer(configuration);
}

/**
 * A refresh in the background for an event, logged with its reason.
 * @param {string} reason
 */
function loggedRefresh(reason) {
  logOutput(`Tarvox integration refresh requested: ${reason}.`);
  return refreshTarvoxIntegration().catch((err) => logOutput(`Tarvox integration refresh failed: ${stackOf(err)}`));
}

// ---- commands ----

function openTarvox() {
  if (!state.openTarvoxRun) state.openTarvoxRun = runOpenTarvox().finally(() => (state.openTarvoxRun = undefined));
  return state.openTarvoxRun;
}

async function runOpenTarvox() {
  const configuration = currentProjectMcpConfiguration();
  if (!configuration.projectRoot) {
    notify(vscode.window.showInformationMessage('当前工作区不是 Quillmere 工程，未启动 Tarvox。'));
    return;
  }
  if (!findTarvoxExecutable(configuration.tarvoxSeries) && !host.resolveQuillmereExecutable(extensionLog)) {
    await host.promptQuillmereDownload(vscode);
    return;
  }
  const item = state.items.tarvox;
  if (item) {
    item.text = '$(sync~spin) Tarvox';
    item.tooltip = '正在启动 Tarvox...';
  }
  try {
    if (!state.mcp) {
      extensionLog('Tarvox MCP server is not ready; starting it for the Tarvox command.');
      await startMcpServer(configuration);
    }
    const current = state.mcp;
    if (!current) throw new Error('Tarvox 服务还在初始化，请稍后再试。');
    extensionLog('Opening Drom through the shared MCP lifecycle.');
    await current.server.openTarvoxAndSync();
  } catch (err) {
    notify(vscode.window.showErrorMessage(`打开 Tarvox 失败：${messageOf(err)}`));
  } finally {
    if (item) {
      item.text = '$(chip) Tarvox';
      item.tooltip = '打开 Tarvox';
    }
  }
}

async function installQuillmere() {
  try {
    const result = await host.installQuillmereFromManifest(vscode, extensionLog);
    if (result.installed) await refreshTarvoxIntegration();
  } catch (err) {
    logOutput(`Quillmere installation failed: ${messageOf(err)}`);
    notify(vscode.window.showErrorMessage(`安装 Quillmere 失败：${messageOf(err)}`));
  }
}

function openQuillmereDesktop() {
  try {
    const result = host.launchInstalledQuillmere(extensionLog);
    logOutput(`${result.alreadyRunning ? 'Brought Quillmere to front: ' : 'Started Quillmere from sidebar: '}${result.executable}`);
  } catch (err) {
    notify(vscode.window.showErrorMessage(`启动 Quillmere 失败：${messageOf(err)}`));
  }
}

/**
 * The project's manifest as an issue report takes it: read again with the bound on nesting that
 * the views use, since the report writes its values as text; undefined, and the log says why,
 * when it cannot be read so (the report then goes without its facts).
 * @param {string} root
 * @returns {Manifest | undefined}
 */
function manifestForReport(root) {
  const file = findProjectManifestPath(root);
  try {
    const manifest = parseJSON(fs.readFileSync(file, 'utf8'));
    if (manifest && typeof manifest === 'object' && !Array.isArray(manifest)) return /** @type {Manifest} */ (manifest);
    throw new Error('not a JSON object');
  } catch (err) {
    logOutput(`Issue report: the project manifest's facts are left out, since ${file} could not be read (${messageOf(err)}).`);
    return undefined;
  }
}

async function reportIssue() {
  const project = currentProjectContext();
  if (!project) {
    notify(vscode.window.showInformationMessage('当前工作区不是 Quillmere 工程。'));
    return;
  }
  try {
    const { openIssueReport } = require('./issue-report');
    const manifest = manifestForReport(project.root);
    await openIssueReport({
      manifest,
      quillmereVersion: text(manifest?.quillmere?.version),
      dromPath: resolveProjectDromPath(project.root, project.manifest).path,
      extensionVersion: text(state.context?.extension?.packageJSON?.version),
      log: extensionLog,
    });
  } catch (err) {
    logOutput(`Issue report failed: ${messageOf(err)}`);
    notify(vscode.window.showErrorMessage(messageOf(err) || '打开问题反馈失败。'));
  }
}

// ---- build, clean, flash and debug ----

/**
 * @typedef {{ id: 'jlink' | 'cmsisdap', label: string }} Programmer
 * @typedef {{ path: string, hash: string }} Firmware
 * @typedef {{ code: number | null, stdout: string, stderr: string, timedOut: boolean }} ProgramRun
 */

/** The two probe kinds, always in this order. @type {ReadonlyArray<Programmer>} */
const PROGRAMMERS = [
  { id: 'jlink', label: 'J-Link' },
  { id: 'cmsisdap', label: 'CMSIS-DAP / KV-Link' },
];
const NO_MAKEFILE_WARNING = '未找到 Makefile。请先在 Tarvox 完成配置并生成工程代码。';
const NOT_GENERATED_WARNING = '请先用 Tarvox 初始化并生成工程代码。';
const FIRMWARE_KEY = 'quillmere.lastFlashedFirmware.';
const PROGRAMMER_KEY = 'quillmere.programmer.v2.';
const SKIPPED_FOLDERS = new Set(['.git', 'node_modules']);

/** Device chains (flash, debug) running, by normalised project root: one per project at a time. */
const deviceChains = new Map();

/** @param {string} text */
function base64(text) {
  return Buffer.from(text, 'utf8').toString('base64');
}

/**
 * The form of a project root that names it once: resolved, and in lower case on Windows, where
 * letter case does not tell folders apart. Stored records are keyed by it, so it must not change.
 * @param {string} root
 */
function normalisedRoot(root) {
  const resolved = path.resolve(root);
  return hooks.isWindows() ? resolved.toLowerCase() : resolved;
}

/** The managed make, else make from the PATH. */
function makeExecutable() {
  const managed = path.join(localAppData(), 'Quillmere', 'Toolchain', 'make', 'make.exe');
  if (isFile(managed)) return managed;
  return hooks.isWindows() ? 'make.exe' : 'make';
}

/** The OpenOCD of the project's toolchain variable, else the managed one, else the PATH's. */
function openocdExecutable() {
  const named = path.join(process.env.QUILLMERE_OPENOCD_BIN || '', 'openocd.exe');
  if (isFile(named)) return named;
  const managed = path.join(localAppData(), 'Quillmere', 'Toolchain', 'openocd', 'bin', 'openocd.exe');
  if (isFile(managed)) return managed;
  return 'openocd.exe';
}

/**
 * The make run of a target ('' for the default) in the make folder. On Windows cmd.exe gets the
 * whole line as it stands (a shell execution's command line is not re-quoted, unlike process
 * arguments), with "Y" piped in for the generated Makefiles' confirmation question.
 * @param {string} makeDir
 * @param {string} target
 * @param {boolean} direct off Windows, run make itself rather than through sh
 * @returns {vscode.ShellExecution | vscode.ProcessExecution}
 */
function makeExecution(makeDir, target, direct) {
  const make = makeExecutable();
  const suffix = target ? ` ${target}` : '';
  if (hooks.isWindows()) {
    return new vscode.ShellExecution(`echo Y| "${make}"${suffix}`, { executable: 'cmd.exe', shellArgs: ['/d', '/s', '/c'], cwd: makeDir });
  }
  if (direct) return new vscode.ProcessExecution('make', target ? [target] : [], { cwd: makeDir });
  return new vscode.ShellExecution(`${make}${suffix}`, { executable: 'sh', shellArgs: ['-c'], cwd: makeDir });
}

/**
 * A make task of the project.
 * @param {string} makeDir
 * @param {string} name
 * @param {string} target
 * @param {{ group?: vscode.TaskGroup, direct?: boolean }} [options]
 */
function makeTask(makeDir, name, target, options = {}) {
  const task = new vscode.Task({ type: 'shell' }, vscode.TaskScope.Workspace, name, 'quillmere', makeExecution(makeDir, target, !!options.direct), '$gcc');
  if (options.group) task.group = options.group;
  return task;
}

/**
 * Starts the task and answers the exit code of this very run, undefined when it is unknown (a
 * task that could not start ends without a process end).
 * @param {vscode.Task} task
 * @returns {Promise<number | undefined>}
 */
function executeTaskAndWait(task) {
  return new Promise((resolve) => {
    /** @type {vscode.TaskExecution | undefined} */
    let execution;
    let done = false;
    // Ends that arrive before executeTask has answered, by execution.
    /** @type {Map<vscode.TaskExecution, number | undefined>} */
    const early = new Map();
    /** @type {vscode.Disposable[]} */
    const listeners = [];
    /** @param {number | undefined} code */
    const finish = (code) => {
      if (done) return;
      done = true;
      for (const l of listeners) l.dispose();
      resolve(code);
    };
    listeners.push(
      vscode.tasks.onDidEndTaskProcess((e) => {
        if (execution) {
          if (e.execution === execution) finish(e.exitCode);
        } else early.set(e.execution, e.exitCode);
      }),
      vscode.tasks.onDidEndTask((e) => {
        if (execution) {
          if (e.execution === execution) finish(undefined);
        } else if (!early.has(e.execution)) early.set(e.execution, undefined);
      }),
    );
    vscode.tasks.executeTask(task).then(
      (started) => {
        execution = started;
        if (early.has(started)) finish(early.get(started));
      },
      (err) => {
        logOutput(`Task could not start: ${task.name}: ${messageOf(err)}`);
        finish(undefined);
      },
    );
  });
}

/**
 * Runs a task for an action ("编译", "烧录", …), reports its outcome and answers whether it
 * succeeded.
 * @param {string} action
 * @param {vscode.Task} task
 */
async function runTask(action, task) {
  logOutput(`${action} task started: ${task.name}`);
  state.output?.show(true);
  const code = await executeTaskAndWait(task);
  const ok = code === 0;
  logOutput(`${action} task ${ok ? 'succeeded' : 'failed'}: ${task.name}${code === undefined || code === null ? '' : ` (exit ${code})`}`);
  if (ok) vscode.window.setStatusBarMessage(`Quillmere ${action}成功`, 4000);
  else notify(vscode.window.showErrorMessage(`Quillmere ${action}失败。请查看 Quillmere 输出或终端。`));
  return ok;
}

/** The make folder of the window's project; "" without a project or generated code. */
function projectMakeDirectory() {
  const root = currentProjectRoot();
  return { root, makeDir: root ? findMakeDirectory(root) : '' };
}

async function buildProject() {
  const { makeDir } = projectMakeDirectory();
  if (!makeDir) {
    notify(vscode.window.showWarningMessage(NO_MAKEFILE_WARNING));
    return;
  }
  // Never a task of the project's own list: a generated "build" task can flash the chip.
  await runTask('编译', makeTask(makeDir, 'Quillmere: 编译', '', { group: vscode.TaskGroup.Build }));
}

async function cleanProject() {
  const { makeDir } = projectMakeDirectory();
  if (!makeDir) {
    notify(vscode.window.showWarningMessage(NO_MAKEFILE_WARNING));
    return;
  }
  await runTask('清理', makeTask(makeDir, 'Quillmere: 清理', 'clean', { group: vscode.TaskGroup.Clean }));
}

/**
 * Runs a program hidden with a time limit, never failing: the outcome is in the answer.
 * @param {string} program
 * @param {string[]} args
 * @returns {Promise<ProgramRun>}
 */
function runProgram(program, args) {
  return new Promise((resolve) => {
    let timedOut = false;
    /** @type {() => void} */
    let cancel = () => {};
    const child = execFile(program, args, { windowsHide: true, encoding: 'utf8' }, (err, stdout, stderr) => {
      cancel();
      const failure = /** @type {(NodeJS.ErrnoException & { code?: unknown }) | null} */ (err);
      const code = !failure ? 0 : typeof failure.code === 'number' ? failure.code : null;
      resolve({ code, stdout: String(stdout ?? ''), stderr: String(stderr ?? ''), timedOut });
    });
    cancel = hooks.probeLimit(hooks.timings.probeTimeoutMs, () => {
      timedOut = true;
      child.kill();
    }, program);
  });
}

/**
 * The probes the project's Makefile can flash with: J-Link with a download_jlink target,
 * CMSIS-DAP with a download_cmsisdap target and an OpenOCD configuration for its driver.
 * @param {string} makeDir
 * @returns {Programmer[]}
 */
function supportedProgrammers(makeDir) {
  const makefile = ['Makefile', 'makefile'].map((n) => path.join(makeDir, n)).find(isFile);
  let text = '';
  try {
    if (makefile) text = fs.readFileSync(makefile, 'utf8');
  } catch (err) {
    logOutput(`Unable to read ${makefile}: ${messageOf(err)}`);
  }
  /** @type {Programmer[]} */
  const supported = [];
  if (/^download_jlink\s*:/m.test(text)) supported.push(PROGRAMMERS[0]);
  if (/^download_cmsisdap\s*:/m.test(text) && hasCmsisDapConfiguration(makeDir)) supported.push(PROGRAMMERS[1]);
  return supported;
}

/** @param {string} makeDir */
function hasCmsisDapConfiguration(makeDir) {
  try {
    return listFiles(makeDir).some(
      (name) => name.toLowerCase().endsWith('.cfg') && /adapter\s+driver\s+cmsis-dap/i.test(fs.readFileSync(path.join(makeDir, name), 'utf8')),
    );
  } catch (err) {
    logOutput(`Unable to read CMSIS-DAP configuration: ${messageOf(err)}`);
    return false;
  }
}

/**
 * Which of the supported probes are connected (Windows only): J-Link by the device listing,
 * CMSIS-DAP by letting OpenOCD open the adapter, since those probes carry varying USB ids.
 * @param {Programmer[]} supported
 * @returns {Promise<Programmer[]>}
 */
async function connectedProgrammers(supported) {
  if (!hooks.isWindows()) return [];
  const listing = await runProgram('pnputil.exe', ['/enum-devices', '/connected']);
  const inventory = listing.code === 0 ? `${listing.stdout}\n${listing.stderr}` : '';
  /** @type {Programmer[]} */
  const connected = [];
  if (supported.some((p) => p.id === 'jlink') && /J-?Link|SEGGER|VID_1366\b/i.test(inventory)) connected.push(PROGRAMMERS[0]);
  if (supported.some((p) => p.id === 'cmsisdap')) {
    const openocd = openocdExecutable();
    const probe = await runProgram(openocd, [
      '-c', 'adapter driver cmsis-dap', '-c', 'transport select swd', '-c', 'adapter speed 1000', '-c', 'init', '-c', 'shutdown',
    ]);
    if (/CMSIS-DAP:\s*Interface ready/i.test(`${probe.stdout}\n${probe.stderr}`)) {
      logOutput(`CMSIS-DAP protocol probe succeeded: ${openocd}`);
      connected.push(PROGRAMMERS[1]);
    } else {
      logOutput(`CMSIS-DAP protocol probe found ${probe.timedOut ? 'timed out' : 'no compatible probe'}.`);
    }
  }
  return connected;
}

/**
 * The connected probe to use for an action; undefined when there is none or the user cancelled.
 * @param {string} action
 * @param {string} root
 * @param {string} makeDir
 * @returns {Promise<Programmer | undefined>}
 */
async function chooseProgrammer(action, root, makeDir) {
  const supported = supportedProgrammers(makeDir);
  const connected = await connectedProgrammers(supported);
  if (connected.length === 0) {
    const names = supported.length ? supported.map((p) => p.label).join('、') : 'J-Link、CMSIS-DAP 或 KV-Link';
    notify(vscode.window.showWarningMessage(`未检测到已连接的烧录器，无法${action}。请连接 ${names} 后重试。`));
    logOutput(`${action} blocked: no supported connected programmer was found.`);
    return undefined;
  }
  if (connected.length === 1) return connected[0];
  const storage = state.context?.workspaceState;
  const key = PROGRAMMER_KEY + base64(root);
  const remembered = connected.find((p) => p.id === storage?.get(key));
  if (remembered) return remembered;
  const picked = await vscode.window.showQuickPick(
    connected.map((p) => ({ label: p.label, description: `${p.label} 已连接`, detail: '将记住此工程的选择', id: p.id })),
    { title: `${action}：选择已连接的烧录器`, ignoreFocusOut: true },
  );
  if (!picked) return undefined;
  await storage?.update(key, picked.id);
  return connected.find((p) => p.id === picked.id);
}

/**
 * The newest .bin file below the folder (by modification time; the first found among equals).
 * Links are not followed, so the walk stays inside the folder.
 * @param {string} dir
 * @returns {string}
 */
function newestFirmware(dir) {
  let best = '';
  let bestTime = -Infinity;
  const pending = [dir];
  while (pending.length) {
    const folder = /** @type {string} */ (pending.shift());
    let entries;
    try {
      entries = fs.readdirSync(folder, { withFileTypes: true });
    } catch {
      continue;
    }
    /** @type {string[]} */
    const below = [];
    for (const entry of entries) {
      if (SKIPPED_FOLDERS.has(entry.name)) continue;
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) below.push(full);
      else if (entry.isFile() && entry.name.toLowerCase().endsWith('.bin')) {
        let time;
        try {
          time = fs.statSync(full).mtimeMs;
        } catch {
          continue;
        }
        if (time > bestTime) {
          best = full;
          bestTime = time;
        }
      }
    }
    // Depth first: a folder's subfolders come before the folders after it.
    pending.unshift(...below);
  }
  return best;
}

/**
 * Builds the firmware for a device action and answers the newest .bin with its digest.
 * @param {string} makeDir
 * @returns {Promise<Firmware | undefined>}
 */
async function buildFirmware(makeDir) {
  if (!(await runTask('编译', makeTask(makeDir, 'Quillmere: 编译烧录固件', '')))) return undefined;
  const file = newestFirmware(makeDir);
  if (!file) {
    notify(vscode.window.showErrorMessage('编译完成，但未找到 .bin 固件，未执行烧录或调试。'));
    logOutput(`Device action blocked: no .bin firmware was found below ${makeDir}.`);
    return undefined;
  }
  try {
    const content = new Uint8Array(fs.readFileSync(file));
    return { path: file, hash: crypto.createHash('sha256').update(content).digest('hex') };
  } catch (err) {
    logOutput(`Unable to hash firmware ${file}: ${messageOf(err)}`);
    return undefined;
  }
}

/**
 * @param {string} makeDir
 * @param {Programmer} programmer
 */
function flashTask(makeDir, programmer) {
  return makeTask(makeDir, `Quillmere: 烧录 (${programmer.label})`, `download_${programmer.id}`, { direct: true });
}

/** @param {string} root @param {Firmware} firmware */
async function rememberFlash(root, firmware) {
  await state.context?.workspaceState.update(FIRMWARE_KEY + base64(normalisedRoot(root)), { path: firmware.path, hash: firmware.hash, flashedAt: Date.now() });
  logOutput(`Recorded Quillmere flash: ${firmware.path} (${firmware.hash.slice(0, 12)}...).`);
}

/**
 * Runs a flash or debug chain, one per project at a time: two chains would run two makes in one
 * folder and two flashers on one probe.
 * @param {string} action
 * @param {string} root
 * @param {() => Promise<void>} chain
 */
async function exclusiveDeviceChain(action, root, chain) {
  const key = normalisedRoot(root);
  const running = deviceChains.get(key);
  if (running) {
    logOutput(`${action} ignored: ${running} is still running for ${root}.`);
    notify(vscode.window.showInformationMessage(`当前工程正在${running}，请等待完成后再试。`));
    return;
  }
  deviceChains.set(key, action);
  try {
    await chain();
  } finally {
    deviceChains.delete(key);
  }
}

async function flashProject() {
  const { root, makeDir } = projectMakeDirectory();
  if (!makeDir) {
    notify(vscode.window.showWarningMessage(NOT_GENERATED_WARNING));
    return;
  }
  await exclusiveDeviceChain('烧录', root, async () => {
    const programmer = await chooseProgrammer('烧录', root, makeDir);
    if (!programmer) return;
    const firmware = await buildFirmware(makeDir);
    if (!firmware) return;
    logOutput(`Using connected programmer for flashing: ${programmer.label}`);
    if (await runTask('烧录', flashTask(makeDir, programmer))) await rememberFlash(root, firmware);
  });
}

async function debugProject() {
  const { root, makeDir } = projectMakeDirectory();
  if (!root) return;
  if (!makeDir) {
    notify(vscode.window.showWarningMessage(NOT_GENERATED_WARNING));
    return;
  }
  await exclusiveDeviceChain('启动调试', root, async () => {
    const programmer = await chooseProgrammer('启动调试', root, makeDir);
    if (!programmer) return;
    const firmware = await buildFirmware(makeDir);
    if (!firmware) return;
    const recorded = /** @type {{ hash?: unknown } | undefined} */ (state.context?.workspaceState.get(FIRMWARE_KEY + base64(normalisedRoot(root))));
    if (recorded?.hash !== firmware.hash) {
      vscode.window.setStatusBarMessage('固件与上次烧录版本不同，正在烧录...', 4000);
      logOutput(`Firmware changed since the last Quillmere flash; flashing ${firmware.path} before debugging.`);
      if (!(await runTask('烧录', flashTask(makeDir, programmer)))) return;
      await rememberFlash(root, firmware);
    } else {
      logOutput(`Firmware matches the last Quillmere flash: ${firmware.path}`);
    }
    logOutput(`Using connected programmer for debugging: ${programmer.label}`);
    const wanted = normalisedRoot(root);
    const folder = (vscode.workspace.workspaceFolders ?? []).find((f) => normalisedRoot(f.uri.fsPath) === wanted);
    const servertype = programmer.id === 'jlink' ? 'jlink' : 'openocd';
    const configurations = folder ? vscode.workspace.getConfiguration('launch', folder.uri).get('configurations') : undefined;
    const configuration = Array.isArray(configurations)
      ? configurations.find((c) => c && typeof c === 'object' && String(c.servertype ?? '').toLowerCase() === servertype && !c.preLaunchTask)
      : undefined;
    if (folder && configuration) {
      logOutput(`Starting ${programmer.label} debug configuration: ${configuration.name || 'unnamed'}`);
      await vscode.debug.startDebugging(folder, configuration);
      return;
    }
    logOutput(`No Cortex-Debug launch configuration found; starting ${programmer.label} GDB server task.`);
    await runTask('启动调试', makeTask(makeDir, `Quillmere: 启动 ${programmer.label} 调试服务`, `debug_${programmer.id}`, { direct: true }));
  });
}


/**
 * Runs a command body so that nothing reaches VS Code's own error handler: a failure is written to
 * the log and the output channel instead.
 * @param {string} id
 * @param {() => unknown} body
 */
function guarded(id, body) {
  return async () => {
    try {
      await body();
    } catch (err) {
      logOutput(`${id} failed: ${messageOf(err)}`);
    }
  };
}

/** The command handlers, in the order they are registered. @type {ReadonlyArray<[string, () => unknown]>} */
const COMMANDS = [
  ['quillmere.openTarvox', openTarvox],
  ['quillmere.installQuillmere', installQuillmere],
  ['quillmere.launchQuillmere', openQuillmereDesktop],
  ['quillmere.build', buildProject],
  ['quillmere.clean', cleanProject],
  ['quillmere.flash', flashProject],
  ['quillmere.debug', debugProject],
  ['quillmere.reportIssue', reportIssue],
  ['quillmere.showBuildOutput', () => state.output?.show(true)],
  ['quillmere.openWalkthrough', () => vscode.commands.executeCommand('workbench.action.openWalkthrough', WALKTHROUGH, false)],
  ['quillmere.showStatusBarActions', () => vscode.window.showInformationMessage('底部工具栏已就绪：Tarvox、编译、清理、烧录、调试和反馈。')],
];

// ---- activation ----

/** @param {vscode.ExtensionContext} context */
function activate(context) {
  state = freshState();
  state.active = true;
  state.context = context;
  const output = vscode.window.createOutputChannel(OUTPUT_CHANNEL);
  state.output = output;
  context.subscriptions.push(output);
  logOutput('Quillmere VS Code extension activated.');

  const { items } = state;
  items.tarvox = createItem('$(chip) Tarvox', '打开当前 Quillmere 工程的 Tarvox 配置。', 'quillmere.openTarvox', 100);
  items.install = createItem('$(cloud-download) Quillmere', '安装 Quillmere 开发环境工具。', 'quillmere.installQuillmere', 100);
  items.launch = createItem('$(play-circle) Quillmere', '打开 Quillmere。', 'quillmere.launchQuillmere', 100.5);

  try {
    const { AgentUsageStatus } = require('./agent-usage');
    const usage = new AgentUsageStatus(context, extensionLog);
    usage.activate();
    state.usage = usage;
  } catch (err) {
    logOutput(`Calverion AI usage module disabled: ${stackOf(err)}`);
  }

  for (const spec of PROJECT_ITEMS) items[spec.key] = createItem(spec.text, spec.tooltip, spec.command, spec.priority);

  context.subscriptions.push(...Object.values(items));
  for (const [id, handler] of COMMANDS) context.subscriptions.push(vscode.commands.registerCommand(id, guarded(id, handler)));
  state.tree = new QuillmereActionsProvider();
  context.subscriptions.push(
    vscode.window.registerCustomEditorProvider(DromInfoEditor.viewType, new DromInfoEditor(context)),
    vscode.window.registerCustomEditorProvider(ZKProjectInfoEditor.viewType, new ZKProjectInfoEditor(context)),
    vscode.window.registerTreeDataProvider('quillmere.actions', state.tree),
  );

  const makefiles = vscode.workspace.createFileSystemWatcher('**/{Makefile,makefile}', false, true, false);
  const properties = vscode.workspace.createFileSystemWatcher('**/.vscode/c_cpp_properties.json', false, false, true);
  context.subscriptions.push(
    makefiles,
    properties,
    vscode.workspace.onDidChangeWorkspaceFolders(() => void loggedRefresh('workspace folders changed')),
    makefiles.onDidCreate(() => void loggedRefresh('Makefile created')),
    makefiles.onDidDelete(() => void loggedRefresh('Makefile deleted')),
    properties.onDidCreate(() => void loggedRefresh('C/C++ properties created')),
    properties.onDidChange(() => void loggedRefresh('C/C++ properties changed')),
  );

  void loggedRefresh('activate');
}

/**
 * Ends the refreshes still under way (each stops at its next step, so none starts an endpoint
 * afterwards), and stops the MCP server and the desktop program's runs still going.
 */
async function deactivate() {
  state.active = false;
  host.stopQuillmereCommands();
  await stopMcpServer();
}

module.exports = {
  activate,
  deactivate,
  findTarvoxExecutable,
  hooks,
  currentProjectMcpConfiguration,
  currentProjectRoot,
  currentProjectContext,
  resolveProjectDromPath,
  ensureQuillmereCompilerPath,
  findMakeDirectory,
  extensionLog,
  refreshTarvoxIntegration,
};
