// @ts-check
// The extension's bridge to the desktop application. Not built yet: the desktop program counts as
// not found, and the actions that need it say that they are not ready.
'use strict';

/**
 * @typedef {(message: string, options?: { output?: boolean }) => void} LogFunction
 */

/**
 * The desktop program's executable; "" when it is not found.
 * @param {LogFunction} [onLog]
 * @returns {string}
 */
function resolveQuillmereExecutable(onLog) {
  void onLog;
  return '';
}

/**
 * @param {unknown} vscode
 * @param {LogFunction} [onLog]
 * @returns {Promise<{ installed: boolean }>}
 */
async function installQuillmereFromManifest(vscode, onLog) {
  void vscode;
  void onLog;
  throw new Error('安装 Quillmere 尚未就绪。');
}

/**
 * @param {LogFunction} [onLog]
 * @returns {{ alreadyRunning: boolean, executable: string }}
 */
function launchInstalledQuillmere(onLog) {
  void onLog;
  throw new Error('启动 Quillmere 尚未就绪。');
}

/**
 * @param {unknown} vscode
 * @returns {Promise<void>}
 */
async function promptQuillmereDownload(vscode) {
  void vscode;
}

/**
 * @param {{ series: string, vscode?: unknown, onLog?: LogFunction }} request
 * @returns {Promise<{ ok: boolean, series: string, error?: string }>}
 */
async function ensureTarvoxSeries(request) {
  void request;
  throw new Error('安装 Tarvox 系列尚未就绪。');
}

module.exports = {
  resolveQuillmereExecutable,
  installQuillmereFromManifest,
  launchInstalledQuillmere,
  promptQuillmereDownload,
  ensureTarvoxSeries,
};
