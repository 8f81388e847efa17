// @ts-check
// The extension's bridge to the desktop application: finding its executable through the project
// file classes it registers, starting it or bringing its window to the front, pointing the user to
// the download page, and asking it to install a chip tool series through its ensure command line.
// Nothing here runs the desktop program unless the user or the MCP server asks for it.
'use strict';

const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');
const { Transform } = require('node:stream');
const { pipeline } = require('node:stream/promises');

/**
 * @typedef {(message: string, options?: { output?: boolean }) => void} LogFunction
 * @typedef {{ ok: boolean, series?: string, error?: string }} EnsureResult
 */

// The build's default addresses of the AI platform's web site and the update server.
const QUILLMERE_DOWNLOAD_URL = 'http://127.0.0.1:18620/';
const QUILLMERE_SOURCE_MANIFEST_URL = 'http://127.0.0.1:18610/download/software/software-sources.manifest.json';
const QUILLMERE_APPLICATION_ID = 'quillmere';

const FILE_CLASSES = ['Quillmere.Project', 'Quillmere.DromProject'];
const ENSURE_OUTPUT_LIMIT = 1048576;
const MAX_REDIRECTS = 5;
const USER_AGENT = 'Quillmere-VSCode';
const INSTALL_BUTTON = '安装';
const LAUNCH_BUTTON = '启动 Quillmere';

/**
 * Seams for the tests: the platform check every Windows-only step goes through, and the timings.
 * Nothing else of the module reads the platform.
 */
const hooks = {
  isWindows: () => process.platform === 'win32',
  /** The software source manifest's address (tests aim it at a fake update server). */
  sourceManifestURL: () => QUILLMERE_SOURCE_MANIFEST_URL,
  timings: {
    /** A download or manifest connection silent this long is dropped. */
    downloadIdleMs: 30000,
    /** Limit of the archive's unpacking. */
    extractMs: 120000,
    /** Limit of the desktop shortcut script. */
    shortcutMs: 5000,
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

/**
 * A chip tool series name that is safe as a folder name, by the desktop program's rule: ASCII
 * letters, digits, ".", "_" and "-", not beginning or ending with "." (so never "." or ".."), and
 * not a Windows device name with or without an extension.
 * @param {unknown} name
 */
function isSafeSeriesName(name) {
  if (typeof name !== 'string' || !/^[A-Za-z0-9._-]+$/.test(name) || name.startsWith('.') || name.endsWith('.')) return false;
  return !/^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])$/i.test(name.split('.')[0]);
}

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
 * @typedef {{ version: string, file: string, sha256: string, size: number, sources?: unknown, fallbackUrl?: unknown }} QuillmereApplication
 * @typedef {{ report: (value: { message?: string, increment?: number }) => void }} Progress
 */

/** @param {unknown} value */
function textOf(value) {
  return typeof value === 'string' ? value : '';
}

/**
 * The desktop application's entry of the source manifest (its id, lower-cased, is "quillmere").
 * @param {unknown} manifest
 * @returns {Record<string, unknown>}
 */
function findQuillmereApplication(manifest) {
  const list = manifest && typeof manifest === 'object' ? /** @type {Record<string, unknown>} */ (manifest).applications : undefined;
  const entry = Array.isArray(list)
    ? list.find((app) => app && typeof app === 'object' && textOf(app.id).toLowerCase() === QUILLMERE_APPLICATION_ID)
    : undefined;
  if (!entry) throw new Error('发布清单中未找到 Quillmere 安装包。');
  return entry;
}

/**
 * Checks the entry's version, archive kind, digest and size, in this order.
 * @param {Record<string, unknown>} app
 * @returns {QuillmereApplication}
 */
function validateQuillmereApplication(app) {
  const version = textOf(app.version);
  if (!/^\d+(\.\d+)+$/.test(version.replace(/^[vV]/, ''))) throw new Error('Quillmere 安装包版本无效。');
  const archive = app.archive === undefined || app.archive === null || app.archive === '' ? 'zip' : textOf(app.archive);
  const file = textOf(app.file);
  if (archive.toLowerCase() !== 'zip' || !file.toLowerCase().endsWith('.zip')) throw new Error('Quillmere 安装包必须为 ZIP 文件。');
  const sha256 = textOf(app.sha256);
  if (!/^[0-9a-fA-F]{64}$/.test(sha256)) throw new Error('Quillmere 安装包缺少有效 SHA256。');
  const size = app.size;
  if (typeof size !== 'number' || !Number.isSafeInteger(size) || size <= 0) throw new Error('Quillmere 安装包大小无效。');
  return { version, file, sha256, size, sources: app.sources, fallbackUrl: app.fallbackUrl };
}

/**
 * The archive's file name in the download folder: the base name of the entry's file.
 * @param {string} file
 */
function safeFileName(file) {
  const name = path.win32.basename(file);
  if (name === '' || name === '.' || name === '..' || /^[\\/]$/.test(name)) throw new Error('发布清单中的文件名无效。');
  return name;
}

/** @param {number} bytes */
function formatBytes(bytes) {
  return bytes < 1048576 ? `${Math.ceil(bytes / 1024)} KB` : `${(bytes / 1048576).toFixed(1)} MB`;
}

/**
 * A GET of the address with redirects followed (at most five), answered with the final response
 * of status other than a redirect. A redirect from HTTPS to HTTP is refused: the manifest names
 * the digest the download is checked against, and the download is a program the user is invited
 * to start, so neither may leave the protected connection. The connection is dropped when silent
 * for the idle limit, also while the caller reads the body.
 * @param {string} address
 * @returns {Promise<import('node:http').IncomingMessage>}
 */
async function requestDownload(address) {
  let url = new URL(address);
  for (let redirects = 0; ; redirects++) {
    const response = await requestOnce(url);
    const location = response.headers.location;
    if (response.statusCode === undefined || response.statusCode < 300 || response.statusCode > 399 || !location) return response;
    response.resume();
    if (redirects >= MAX_REDIRECTS) throw new Error('下载重定向次数过多。');
    const next = new URL(location, url);
    if (url.protocol === 'https:' && next.protocol !== 'https:') throw new Error('下载地址从 HTTPS 重定向到了不安全的地址，已拒绝。');
    url = next;
  }
}

/**
 * One GET without following redirects.
 * @param {URL} url
 * @returns {Promise<import('node:http').IncomingMessage>}
 */
function requestOnce(url) {
  return new Promise((resolve, reject) => {
    const client = url.protocol === 'https:' ? https : url.protocol === 'http:' ? http : undefined;
    if (!client) {
      reject(new Error(`不支持的下载地址：${url.protocol}`));
      return;
    }
    /** @type {import('node:http').IncomingMessage | undefined} */
    let answer;
    const request = client.get(url, { headers: { 'User-Agent': USER_AGENT } }, (response) => {
      answer = response;
      resolve(response);
    });
    // The socket's idle limit holds while the body is read too; the reader then sees this error.
    request.setTimeout(hooks.timings.downloadIdleMs, () => {
      const err = new Error('下载连接超时。');
      answer?.destroy(err);
      request.destroy(err);
    });
    request.on('error', reject);
  });
}

/**
 * The body of a response, whole, as text. The request's own failure (an idle connection) ends it.
 * @param {import('node:http').IncomingMessage} response
 * @returns {Promise<string>}
 */
async function readText(response) {
  let text = '';
  response.setEncoding('utf8');
  for await (const chunk of response) text += chunk;
  return text;
}

/**
 * The software source manifest, decoded.
 * @param {string} address
 * @returns {Promise<unknown>}
 */
async function fetchJSON(address) {
  const response = await requestDownload(address);
  if (response.statusCode !== 200) {
    response.resume();
    throw new Error(`获取发布清单失败：HTTP ${response.statusCode}`);
  }
  const body = await readText(response);
  try {
    return JSON.parse(body);
  } catch {
    throw new Error('发布清单不是有效 JSON。');
  }
}

/**
 * The addresses to download from: the sources' addresses in order, then the fallback; repeats
 * dropped, HTTP and HTTPS only.
 * @param {QuillmereApplication} app
 */
function downloadCandidates(app) {
  /** @type {string[]} */
  const addresses = [];
  if (Array.isArray(app.sources)) {
    for (const source of app.sources) if (source && typeof source === 'object' && textOf(source.url)) addresses.push(source.url);
  }
  if (textOf(app.fallbackUrl)) addresses.push(/** @type {string} */ (app.fallbackUrl));
  return unique(addresses).filter((address) => {
    try {
      const { protocol } = new URL(address);
      return protocol === 'http:' || protocol === 'https:';
    } catch {
      return false;
    }
  });
}

/** @param {string} address */
function hostOf(address) {
  try {
    return new URL(address).host;
  } catch {
    return address;
  }
}

/**
 * An address as the log may show it: without a user name and password and without its query and
 * fragment, which may carry a signature.
 * @param {string} address
 */
function addressForLog(address) {
  try {
    const url = new URL(address);
    return `${url.protocol}//${url.host}${url.pathname}`;
  } catch {
    return hostOf(address);
  }
}

/**
 * Downloads the archive from the first address that gives it whole and with its digest.
 * @param {QuillmereApplication} app
 * @param {string} archivePath
 * @param {Progress} progress
 * @returns {Promise<string>} the address that succeeded
 */
async function downloadApplication(app, archivePath, progress) {
  const candidates = downloadCandidates(app);
  if (candidates.length === 0) throw new Error('发布清单未提供可用下载地址。');
  /** @type {string[]} */
  const failures = [];
  for (const address of candidates) {
    progress.report({ message: `正在下载：${hostOf(address)}` });
    try {
      await downloadAndVerify(address, app, archivePath, progress);
      return address;
    } catch (err) {
      fs.rmSync(archivePath, { force: true });
      failures.push(`${hostOf(address)}: ${messageOf(err)}`);
    }
  }
  throw new Error(`Quillmere 下载失败：${failures.join('；')}`);
}

/**
 * One download into the archive file with the size and digest checks. More bytes than the entry's
 * size end the download at once: the size check would refuse the file anyway, and a source that
 * does not stop must not fill the disk.
 * @param {string} address
 * @param {QuillmereApplication} app
 * @param {string} archivePath
 * @param {Progress} progress
 */
async function downloadAndVerify(address, app, archivePath, progress) {
  const response = await requestDownload(address);
  if (response.statusCode !== 200) {
    response.resume();
    throw new Error(`HTTP ${response.statusCode}`);
  }
  const declared = Number(response.headers['content-length']);
  const total = Number.isSafeInteger(declared) && declared > 0 ? declared : app.size;
  const hash = crypto.createHash('sha256');
  let received = 0;
  let shownPercent = 0;
  const counter = new Transform({
    transform(chunk, _encoding, done) {
      received += chunk.length;
      if (received > app.size) {
        done(new Error(`文件大小不匹配：期望 ${app.size}，实际 ${received}`));
        return;
      }
      hash.update(chunk);
      const percent = Math.min(100, Math.floor((received * 100) / total));
      if (percent > shownPercent) {
        progress.report({ increment: percent - shownPercent, message: `已下载 ${formatBytes(received)} / ${formatBytes(total)}` });
        shownPercent = percent;
      }
      done(null, chunk);
    },
  });
  const file = fs.createWriteStream(archivePath);
  try {
    await pipeline(response, counter, file);
  } finally {
    // A failed pipeline rejects before the file is closed, and the caller then deletes it:
    // Windows does not delete a file that is still open.
    if (!file.closed) await once(file, 'close');
  }
  if (received !== app.size) throw new Error(`文件大小不匹配：期望 ${app.size}，实际 ${received}`);
  if (hash.digest('hex') !== app.sha256.toLowerCase()) throw new Error('SHA256 校验失败。');
}

/**
 * Unpacks the archive with the system's tar.
 * @param {string} archivePath
 * @param {string} folder
 * @returns {Promise<void>}
 */
function extractZip(archivePath, folder) {
  return new Promise((resolve, reject) => {
    childProcess.execFile(
      'tar.exe',
      ['-xf', archivePath, '-C', folder],
      { encoding: 'utf8', windowsHide: true, timeout: hooks.timings.extractMs },
      (err, _stdout, stderr) => {
        if (!err) return resolve();
        reject(new Error(`解压 Quillmere 安装包失败：${(String(stderr).trim() || messageOf(err)).trim()}`));
      },
    );
  });
}

/**
 * Removes a folder this module made, with everything in it, and nothing outside it. Node has no
 * calls relative to an open folder, so a folder is never taken on the word of an earlier look at
 * its path: each one is known by its identity (device and file number, as lstat gives them), and
 * that identity is looked at again after the folder has been read and before anything in it is
 * removed. At any change (the folder renamed, or swapped for a link meanwhile) the walk stops,
 * rather than going on through the names of another folder. A link inside (a symbolic link or a
 * junction, which lstat shows as a link) loses only itself. A missing folder is no error.
 * @param {string} dir
 */
function removeOwnTree(dir) {
  /** @param {unknown} err */
  const code = (err) => /** @type {NodeJS.ErrnoException} */ (err).code;
  /** @param {string} link */
  const unlinkLink = (link) => {
    try {
      fs.unlinkSync(link);
    } catch (err) {
      // A link to a folder goes as an empty folder would on some systems; never with what it holds.
      if (code(err) !== 'EPERM' && code(err) !== 'EISDIR') throw err;
      fs.rmdirSync(link);
    }
  };
  /**
   * Whether `folder` is still the folder `seen` describes, and no link: else the walk ends.
   * @param {string} folder
   * @param {import('node:fs').BigIntStats} seen
   */
  const same = (folder, seen) => {
    /** @type {import('node:fs').BigIntStats | undefined} */
    let now;
    try {
      now = fs.lstatSync(folder, { bigint: true });
    } catch {
      now = undefined;
    }
    if (!now || now.isSymbolicLink() || !now.isDirectory() || now.dev !== seen.dev || now.ino !== seen.ino)
      throw new Error(`${folder} was renamed or replaced by a link while it was being removed; nothing more is removed through it`);
  };
  /**
   * @param {string} folder
   * @param {import('node:fs').BigIntStats} seen
   */
  const empty = (folder, seen) => {
    const names = fs.readdirSync(folder);
    for (const name of names) {
      const entry = path.join(folder, name);
      /** @type {import('node:fs').BigIntStats} */
      let info;
      try {
        info = fs.lstatSync(entry, { bigint: true });
      } catch (err) {
        if (code(err) === 'ENOENT') continue;
        throw err;
      }
      // The names read, and the entry looked at by its name, are the folder's own only while the
      // folder is still the one that was looked at: checked just before the entry is removed.
      same(folder, seen);
      if (info.isSymbolicLink()) {
        unlinkLink(entry);
      } else if (info.isDirectory()) {
        empty(entry, info);
        same(entry, info);
        fs.rmdirSync(entry);
      } else {
        fs.unlinkSync(entry);
      }
    }
    same(folder, seen);
  };
  /** @type {import('node:fs').BigIntStats} */
  let top;
  try {
    top = fs.lstatSync(dir, { bigint: true });
  } catch (err) {
    if (code(err) === 'ENOENT') return;
    throw err;
  }
  if (!top.isDirectory() || top.isSymbolicLink()) return unlinkLink(dir);
  empty(dir, top);
  fs.rmdirSync(dir);
}

// The shortcut script reads its values from the environment, so no path can change what it does.
const SHORTCUT_SCRIPT = [
  "$ErrorActionPreference = 'Stop'",
  "$desktop = [Environment]::GetFolderPath('DesktopDirectory')",
  "if ([string]::IsNullOrWhiteSpace($desktop)) { throw 'Desktop directory is unavailable.' }",
  '$shell = New-Object -ComObject WScript.Shell',
  "$link = $shell.CreateShortcut((Join-Path $desktop 'Quillmere.lnk'))",
  '$link.TargetPath = $env:QUILLMERE_SHORTCUT_TARGET',
  '$link.WorkingDirectory = $env:QUILLMERE_SHORTCUT_FOLDER',
  '$link.IconLocation = $env:QUILLMERE_SHORTCUT_ICON',
  '$link.Save()',
].join('; ');

/**
 * Puts a Quillmere shortcut on the user's desktop; yes when the script succeeded. Never throws.
 * @param {string} executable
 * @param {LogFunction} [onLog]
 * @returns {Promise<boolean>}
 */
function ensureQuillmereDesktopShortcut(executable, onLog) {
  if (!isQuillmereExecutable(executable)) return Promise.resolve(false);
  return new Promise((resolve) => {
    /** @param {string} message */
    const failed = (message) => {
      logTo(onLog, `Could not create Quillmere desktop shortcut: ${message}`);
      resolve(false);
    };
    try {
      childProcess.execFile(
        'powershell.exe',
        ['-NoProfile', '-NonInteractive', '-Command', SHORTCUT_SCRIPT],
        {
          encoding: 'utf8',
          windowsHide: true,
          timeout: hooks.timings.shortcutMs,
          env: {
            ...process.env,
            QUILLMERE_SHORTCUT_TARGET: executable,
            QUILLMERE_SHORTCUT_FOLDER: path.dirname(executable),
            QUILLMERE_SHORTCUT_ICON: `${executable},0`,
          },
        },
        (err, stdout, stderr) => {
          if (err) return failed((String(stderr).trim() || String(stdout).trim() || messageOf(err)).replace(/\s+/g, ' '));
          logTo(onLog, `Created Quillmere desktop shortcut for ${executable}`);
          resolve(true);
        },
      );
    } catch (err) {
      failed(messageOf(err));
    }
  });
}

/** The install in progress: a second request joins it. @type {Promise<{ installed: boolean, executable: string }> | undefined} */
let installRun;

/**
 * Installs the desktop program from the software source manifest, after the user confirmed.
 * While an install runs, a second request shares it.
 * @param {typeof import('vscode')} vscode
 * @param {LogFunction} [onLog]
 * @returns {Promise<{ installed: boolean, executable: string }>}
 */
function installQuillmereFromManifest(vscode, onLog) {
  if (!installRun) {
    installRun = installOnce(vscode, onLog).finally(() => {
      installRun = undefined;
    });
  }
  return installRun;
}

/**
 * @param {typeof import('vscode')} vscode
 * @param {LogFunction} [onLog]
 * @returns {Promise<{ installed: boolean, executable: string }>}
 */
async function installOnce(vscode, onLog) {
  const found = resolveQuillmereExecutable(onLog);
  if (found) {
    vscode.window.showInformationMessage(`已检测到 Quillmere：${found}`).then(undefined, (err) => logTo(onLog, `Message could not be shown: ${messageOf(err)}`));
    return { installed: false, executable: found };
  }
  const choice = await vscode.window.showInformationMessage(
    '将下载并安装 Quillmere 到当前用户的本机目录。',
    { modal: true, detail: '安装位置：%LOCALAPPDATA%\\Quillmere。不会自动启动程序或安装 Tarvox。' },
    INSTALL_BUTTON,
  );
  if (choice !== INSTALL_BUTTON) return { installed: false, executable: '' };
  return vscode.window.withProgress(
    { location: vscode.ProgressLocation.Notification, title: '正在安装 Quillmere', cancellable: false },
    async (progress) => {
      /** @type {string | undefined} */
      let extractDir;
      try {
        progress.report({ message: '正在获取发布清单...' });
        const manifest = await fetchJSON(hooks.sourceManifestURL());
        const app = validateQuillmereApplication(findQuillmereApplication(manifest));
        const local = (process.env.LOCALAPPDATA || '').trim();
        if (local === '') throw new Error('无法确定 Windows 本地应用数据目录。');
        const installRoot = path.join(local, 'Quillmere');
        const downloadDir = path.join(installRoot, 'temp', 'bootstrap');
        const archivePath = path.join(downloadDir, safeFileName(app.file));
        fs.mkdirSync(downloadDir, { recursive: true });

        progress.report({ message: `正在下载 Quillmere ${app.version}...` });
        const address = await downloadApplication(app, archivePath, progress);
        logTo(onLog, `Downloaded Quillmere ${app.version} from ${addressForLog(address)}`, { output: true });

        progress.report({ message: '正在校验并解压 Quillmere...' });
        extractDir = path.join(downloadDir, `extract-${Date.now()}`);
        removeOwnTree(extractDir);
        fs.mkdirSync(extractDir, { recursive: true });
        await extractZip(archivePath, extractDir);
        const unpacked = path.join(extractDir, 'Quillmere.exe');
        if (!isQuillmereExecutable(unpacked)) throw new Error('安装包中未找到有效的 Quillmere.exe。');
        fs.mkdirSync(installRoot, { recursive: true });
        const target = path.join(installRoot, 'Quillmere.exe');
        fs.copyFileSync(unpacked, target);
        if (!isQuillmereExecutable(target)) throw new Error('Quillmere.exe 写入后校验失败。');

        logTo(onLog, `Installed Quillmere ${app.version} to ${target}`, { output: true });
        await ensureQuillmereDesktopShortcut(target, onLog);
        vscode.window.showInformationMessage('Quillmere 已安装到 %LOCALAPPDATA%\\Quillmere。', LAUNCH_BUTTON).then(
          (answer) => {
            if (answer === LAUNCH_BUTTON) launchQuillmere(target, onLog);
          },
          (err) => logTo(onLog, `Message could not be shown: ${messageOf(err)}`),
        );
        return { installed: true, executable: target };
      } finally {
        // The clean-up's own failure is only logged: it neither undoes a finished install nor
        // takes the place of the error that ended a failed one.
        if (extractDir) {
          try {
            removeOwnTree(extractDir);
          } catch (err) {
            logTo(onLog, `Could not remove the Quillmere extraction folder ${extractDir}: ${messageOf(err)}`);
          }
        }
      }
    },
  );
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
  if (!isSafeSeriesName(name)) throw new Error('工程未声明有效的 Tarvox 系列，无法自动安装。');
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
  isSafeSeriesName,
  ensureQuillmereDesktopShortcut,
  executableFromAssociationOutput,
  findQuillmereApplication,
  validateQuillmereApplication,
  downloadApplication,
  downloadAndVerify,
  requestDownload,
  fetchJSON,
  extractZip,
  safeFileName,
  formatBytes,
  isQuillmereExecutable,
  isQuillmereRunning,
  bringQuillmereToFront,
  launchQuillmere,
  parseEnsureResult,
  runQuillmereCommand,
  stopQuillmereCommands,
  unique,
};
