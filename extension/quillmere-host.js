// @ts-check
// The extension's bridge to the desktop application: finding its executable through the project
// file classes it registers, starting it or bringing its window to the front, pointing the user to
// the download page, and asking it to install a chip tool series through its ensure command line.
// Nothing here runs the desktop program unless the user or the MCP server asks for it.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

/**
 * @typedef {(message: string, options?: { output?: boolean }) => void} LogFunction
 * @typedef {{ ok: boolean, series?: string, error?: string }} EnsureResult
 */

// The build's default addresses of the AI platform's web site and the update server.
const QUILLMERE_DOWNLOAD_URL = 'http://127.0.0.1:18620/';
const QUILLMERE_SOURCE_MANIFEST_URL = 'http://127.0.0.1:18610/download/software/software-sources.manifest.json';
const QUILLMERE_APPLICATION_ID = 'quillmere';

const FILE_CLASSES = ['Quillmere.Project', 'Quillmere.DromProject'];
const SERIES_PATTERN = /^[A-Za-z0-9._-]+$/;
const ENSURE_OUTPUT_LIMIT = 1048576;

/**
 * Seams for the tests: the platform check every Windows-only step goes through, and the timings.
 * Nothing else of the module reads the platform.
 */
const hooks = {
  isWindows: () => process.platform === 'win32',
  timings: {
    /** Limit of each synchronous registry, task list and window script run. */
    quickRunMs: 3000,
    /** Delay before the start of the desktop program is checked. */
    launchConfirmMs: 2500,
    /** Limit of one ensure-series run: a chip tool download can take long, a hang must not last. */
    ensureTimeoutMs: 15 * 60 * 1000,
  },
};

/** Ensure runs in progress; deactivation ends them. @type {Set<import('node:child_process').ChildProcess>} */
const runningCommands = new Set();

/** @param {unknown} err */
function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

/** @param {LogFunction | undefined} onLog @param {string} message @param {{ output?: boolean }} [options] */
function logTo(onLog, message, options) {
  if (typeof onLog === 'function') onLog(message, options);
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
 * A path whose file name is Quillmere.exe (any case) and that names an existing file.
 * @param {string} candidate
 */
function isQuillmereExecutable(candidate) {
  return typeof candidate === 'string' && candidate !== '' && path.basename(candidate).toLowerCase() === 'quillmere.exe' && isFile(candidate);
}

/**
 * Items in their first order, repeats dropped.
 * @template T
 * @param {T[]} values
 * @returns {T[]}
 */
function unique(values) {
  return [...new Set(values)];
}

/**
 * The executable an association's open command names: the first double-quoted text without
 * quotes or line breaks that ends with Quillmere.exe; "" when there is none.
 * @param {string} text
 */
function executableFromAssociationOutput(text) {
  const match = /"([^"\r\n]*quillmere\.exe)"/i.exec(String(text ?? ''));
  return match ? match[1] : '';
}

/**
 * A short hidden child run, waited for; never throws.
 * @param {string} program
 * @param {string[]} args
 */
function runQuick(program, args) {
  const result = childProcess.spawnSync(program, args, {
    encoding: 'utf8',
    windowsHide: true,
    timeout: hooks.timings.quickRunMs,
  });
  return { status: result.status, stdout: result.stdout || '', stderr: result.stderr || '', error: result.error };
}

/**
 * The desktop program's executable: the open commands of its two project file classes, then the
 * default install folder. "" when none of them names the program.
 * @param {LogFunction} [onLog]
 * @returns {string}
 */
function resolveQuillmereExecutable(onLog) {
  /** @type {string[]} */
  const candidates = [];
  if (hooks.isWindows()) {
    for (const fileClass of FILE_CLASSES) {
      const run = runQuick('reg.exe', ['query', `HKCU\\Software\\Classes\\${fileClass}\\shell\\open\\command`, '/ve']);
      candidates.push(executableFromAssociationOutput(run.stdout));
    }
  }
  const local = process.env.LOCALAPPDATA || '';
  if (local.trim() !== '') candidates.push(path.join(local, 'Quillmere', 'Quillmere.exe'));
  const found = unique(candidates.filter((c) => c !== '').map((c) => path.resolve(c))).find(isQuillmereExecutable);
  if (found) return found;
  logTo(onLog, 'Quillmere executable was not found through project file associations or the default install path.');
  return '';
}

/** Whether the desktop program runs, by the task list; no on any failure. */
function isQuillmereRunning() {
  const run = runQuick('tasklist.exe', ['/FI', 'IMAGENAME eq Quillmere.exe', '/FO', 'CSV', '/NH']);
  return run.status === 0 && run.stdout.toLowerCase().includes('"quillmere.exe"');
}

/**
 * The window script: the newest process of the name, its first visible top-level window (else its
 * main window), restored, on top and in the foreground.
 * @param {string} processName letters, digits, "_" and "-" only
 */
function foregroundScript(processName) {
  return [
    "$ErrorActionPreference = 'Stop'",
    'Add-Type -TypeDefinition @"',
    'using System;',
    'using System.Runtime.InteropServices;',
    'public static class QuillmereWindow {',
    '  public delegate bool EnumWindowsProc(IntPtr hWnd, IntPtr lParam);',
    '  [DllImport("user32.dll")] public static extern bool EnumWindows(EnumWindowsProc callback, IntPtr lParam);',
    '  [DllImport("user32.dll")] public static extern uint GetWindowThreadProcessId(IntPtr hWnd, out uint processId);',
    '  [DllImport("user32.dll")] public static extern bool IsWindowVisible(IntPtr hWnd);',
    '  [DllImport("user32.dll")] public static extern bool BringWindowToTop(IntPtr hWnd);',
    '  [DllImport("user32.dll")] public static extern bool SetForegroundWindow(IntPtr hWnd);',
    '  [DllImport("user32.dll")] public static extern bool ShowWindowAsync(IntPtr hWnd, int command);',
    '  public static IntPtr FirstVisibleWindow(uint processId) {',
    '    IntPtr found = IntPtr.Zero;',
    '    EnumWindows(delegate (IntPtr hWnd, IntPtr lParam) {',
    '      uint owner;',
    '      GetWindowThreadProcessId(hWnd, out owner);',
    '      if (owner == processId && IsWindowVisible(hWnd)) { found = hWnd; return false; }',
    '      return true;',
    '    }, IntPtr.Zero);',
    '    return found;',
    '  }',
    '}',
    '"@',
    `$process = Get-Process -Name '${processName}' -ErrorAction SilentlyContinue | Sort-Object { try { $_.StartTime } catch { [DateTime]::MinValue } } -Descending | Select-Object -First 1`,
    "if (-not $process) { 'result=no-process'; exit 0 }",
    '$shell = New-Object -ComObject WScript.Shell',
    '$window = [QuillmereWindow]::FirstVisibleWindow([uint32]$process.Id)',
    'if ($window -eq [IntPtr]::Zero) { $window = $process.MainWindowHandle }',
    "if ($window -eq [IntPtr]::Zero) { 'result=no-window;appactivate=' + $shell.AppActivate($process.Id); exit 0 }",
    '[void][QuillmereWindow]::ShowWindowAsync($window, 9)',
    '[void][QuillmereWindow]::BringWindowToTop($window)',
    '$foreground = [QuillmereWindow]::SetForegroundWindow($window)',
    "'result=window;foreground=' + $foreground + ';appactivate=' + $shell.AppActivate($process.Id)",
  ].join('\n');
}

/**
 * Brings the running desktop program's window to the front; yes when the script ran to its end.
 * @param {string} executable
 * @param {LogFunction} [onLog]
 */
function bringQuillmereToFront(executable, onLog) {
  const processName = path.basename(executable, path.extname(executable)).replace(/[^A-Za-z0-9_-]/g, '');
  if (processName === '') return false;
  const run = runQuick('powershell.exe', ['-NoProfile', '-NonInteractive', '-WindowStyle', 'Hidden', '-Command', foregroundScript(processName)]);
  if (run.error && run.status === null) {
    logTo(onLog, `Could not foreground Quillmere: ${run.error.message}`);
    return false;
  }
  const answer = (run.stdout.trim() || run.stderr.trim() || `exit=${run.status}`).replace(/\s+/g, ' ').trim();
  logTo(onLog, `Quillmere foreground result: ${answer || 'no response'}`);
  return run.status === 0;
}

/**
 * Starts the desktop program as a double click would, through Explorer, and checks a moment later
 * that it runs.
 * @param {string} executable
 * @param {LogFunction} [onLog]
 */
function launchQuillmere(executable, onLog) {
  try {
    const child = childProcess.spawn('explorer.exe', [executable], { detached: true, stdio: 'ignore', windowsHide: true });
    child.on('error', (err) => logTo(onLog, `Could not start Quillmere launcher: ${err.message}`));
    child.unref();
  } catch (err) {
    logTo(onLog, `Could not start Quillmere launcher: ${messageOf(err)}`);
  }
  const timer = setTimeout(() => {
    if (isQuillmereRunning()) logTo(onLog, `Quillmere startup confirmed: ${executable}`);
    else
      logTo(
        onLog,
        `Quillmere did not start after launch: ${executable}. The executable may have been blocked or quarantined by security software.`,
      );
  }, hooks.timings.launchConfirmMs);
  timer.unref?.();
}

/**
 * Brings the desktop program to the front, or starts it.
 * @param {LogFunction} [onLog]
 * @returns {{ executable: string, alreadyRunning: boolean }}
 */
function launchInstalledQuillmere(onLog) {
  const executable = resolveQuillmereExecutable(onLog);
  if (!executable) throw new Error('未检测到 Quillmere，请先安装开发环境工具。');
  if (isQuillmereRunning()) {
    bringQuillmereToFront(executable, onLog);
    return { executable, alreadyRunning: true };
  }
  launchQuillmere(executable, onLog);
  return { executable, alreadyRunning: false };
}

/**
 * Points the user to the download page when the chip tool is needed and neither it nor the desktop
 * program is installed.
 * @param {typeof import('vscode')} vscode
 */
async function promptQuillmereDownload(vscode) {
  const choice = await vscode.window.showWarningMessage(
    '当前工程需要 Tarvox。未检测到 Tarvox 或 Quillmere，请先安装 Quillmere。',
    '打开下载页',
  );
  if (choice === '打开下载页') await vscode.env.openExternal(vscode.Uri.parse(QUILLMERE_DOWNLOAD_URL));
}

/**
 * Installs the desktop program from the software source manifest. Only the first step is here:
 * an installed program is shown instead of downloading anything.
 * @param {typeof import('vscode')} vscode
 * @param {LogFunction} [onLog]
 * @returns {Promise<{ installed: boolean, executable: string }>}
 */
async function installQuillmereFromManifest(vscode, onLog) {
  const found = resolveQuillmereExecutable(onLog);
  if (found) {
    vscode.window.showInformationMessage(`已检测到 Quillmere：${found}`).then(undefined, (err) => logTo(onLog, `Message could not be shown: ${messageOf(err)}`));
    return { installed: false, executable: found };
  }
  throw new Error('从发布清单安装 Quillmere 尚未就绪。');
}

/**
 * The result of an ensure run: its last non-empty output line as a JSON object, else a failure
 * carrying that line.
 * @param {string} stdout
 * @returns {EnsureResult}
 */
function parseEnsureResult(stdout) {
  const lines = String(stdout ?? '')
    .trim()
    .split(/\r?\n/)
    .filter((line) => line.trim() !== '');
  const last = lines.at(-1);
  if (last === undefined) return { ok: false, error: 'Quillmere 没有返回安装结果。' };
  try {
    const value = JSON.parse(last);
    if (value && typeof value === 'object' && !Array.isArray(value)) return value;
  } catch {
    // not JSON: the line itself says what went wrong
  }
  return { ok: false, error: last };
}

/**
 * Runs the desktop program with arguments, hidden and without a shell, under the ensure limit;
 * rejects with the program's own words when it does not end with exit code 0.
 * @param {string} executable
 * @param {string[]} args
 * @returns {Promise<string>} standard output
 */
function runQuillmereCommand(executable, args) {
  return new Promise((resolve, reject) => {
    /** @type {string | undefined} */
    let stopReason;
    /** @type {import('node:child_process').ChildProcess} */
    let child;
    const limit = setTimeout(() => {
      stopReason = `运行超过 ${Math.ceil(hooks.timings.ensureTimeoutMs / 60000)} 分钟仍未结束，已停止。`;
      child.kill();
    }, hooks.timings.ensureTimeoutMs);
    try {
      child = childProcess.execFile(
        executable,
        args,
        { encoding: 'utf8', windowsHide: true, shell: false, maxBuffer: ENSURE_OUTPUT_LIMIT },
        (err, stdout, stderr) => {
          clearTimeout(limit);
          runningCommands.delete(child);
          if (!err && !stopReason) return resolve(String(stdout));
          const detail = stopReason || String(stderr).trim() || String(stdout).trim() || messageOf(err).trim();
          reject(new Error(`Quillmere 安装 Tarvox 失败：${detail}`));
        },
      );
    } catch (err) {
      clearTimeout(limit);
      reject(new Error(`Quillmere 安装 Tarvox 失败：${messageOf(err).trim()}`));
      return;
    }
    // The stop at deactivation gives its own reason.
    Object.assign(child, { quillmereStop: () => ((stopReason = 'VS Code 窗口已关闭，安装已停止。'), child.kill()) });
    runningCommands.add(child);
  });
}

/** Ends the desktop program runs still in progress (the window is closing). */
function stopQuillmereCommands() {
  for (const child of [...runningCommands]) {
    runningCommands.delete(child);
    const stop = /** @type {{ quillmereStop?: () => void }} */ (/** @type {unknown} */ (child)).quillmereStop;
    if (stop) stop();
    else child.kill();
  }
}

/**
 * Asks the desktop program to install a chip tool series, under a progress notification.
 * @param {{ series: string, vscode: typeof import('vscode'), onLog?: LogFunction }} request
 * @returns {Promise<EnsureResult>}
 */
async function ensureTarvoxSeries({ series, vscode, onLog }) {
  const name = typeof series === 'string' ? series.trim() : '';
  if (!SERIES_PATTERN.test(name)) throw new Error('工程未声明有效的 Tarvox 系列，无法自动安装。');
  const executable = resolveQuillmereExecutable(onLog);
  if (!executable) {
    await promptQuillmereDownload(vscode);
    throw new Error('Quillmere 主程序不可用，未执行 Tarvox 自动安装。');
  }
  const stdout = await vscode.window.withProgress(
    { location: vscode.ProgressLocation.Notification, title: `正在安装 Tarvox ${name}`, cancellable: false },
    async () => {
      logTo(onLog, `Requesting Tarvox ${name} installation from Quillmere: ${executable}`, { output: true });
      return runQuillmereCommand(executable, ['--ensure-tarvox', name]);
    },
  );
  const result = parseEnsureResult(stdout);
  if (result.ok !== true) throw new Error(result.error || `Tarvox ${name} 安装失败。`);
  logTo(onLog, `Tarvox ${name} installation completed through Quillmere.`, { output: true });
  return result;
}

module.exports = {
  QUILLMERE_DOWNLOAD_URL,
  QUILLMERE_SOURCE_MANIFEST_URL,
  QUILLMERE_APPLICATION_ID,
  hooks,
  resolveQuillmereExecutable,
  installQuillmereFromManifest,
  launchInstalledQuillmere,
  promptQuillmereDownload,
  ensureTarvoxSeries,
  executableFromAssociationOutput,
  isQuillmereExecutable,
  isQuillmereRunning,
  bringQuillmereToFront,
  launchQuillmere,
  parseEnsureResult,
  runQuillmereCommand,
  stopQuillmereCommands,
  unique,
};
