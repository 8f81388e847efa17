// The editor extension's test harness: loads the extension's script modules against a fresh fake
// `vscode` module (fake-vscode.cjs), so each test starts from new module state. Loading it gives
// this test process a home folder and a local application data folder of its own, so nothing the
// extension writes or reads by default (its log, Claude Code's settings, the account files)
// reaches the folders of the machine's own user; a test's profile (projects.cjs) sets its own.
//
//   const { loadExtension } = require('./harness/index.cjs');   // or import from an .mjs test
//   const { module, vscode, control, context } = loadExtension('extension', { workspaceFolders: [dir] });
//   module.activate(context);
'use strict';

const fs = require('node:fs');
const Module = require('node:module');
const os = require('node:os');
const path = require('node:path');
const { createFakeVscode, makeExtensionContext } = require('./fake-vscode.cjs');
const { makeFakeBin } = require('./fake-bin.cjs');

const EXTENSION_DIR = path.resolve(__dirname, '..', '..', '..', 'extension');

// os.homedir() follows HOME (USERPROFILE on Windows).
const TEST_HOME = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-ext-home-'));
process.env.HOME = TEST_HOME;
process.env.USERPROFILE = TEST_HOME;
process.env.LOCALAPPDATA = path.join(TEST_HOME, 'AppData', 'Local');
process.on('exit', () => fs.rmSync(TEST_HOME, { recursive: true, force: true }));
// The file name the fake stands under in the module cache; it is never read from disk.
const VSCODE_ID = path.join(__dirname, '__vscode__.cjs');

const resolve = Module._resolveFilename;
Module._resolveFilename = function resolveVscode(request, ...rest) {
  return request === 'vscode' ? VSCODE_ID : resolve.call(this, request, ...rest);
};

/** Puts this fake in place of `vscode` for every later require. */
function installVscode(vscode) {
  const m = new Module(VSCODE_ID);
  m.filename = VSCODE_ID;
  m.exports = vscode;
  m.loaded = true;
  require.cache[VSCODE_ID] = m;
}

/** Forgets the extension's modules of a folder, so the next require runs them anew. @param {string} dir */
function forgetExtensionModules(dir) {
  for (const key of Object.keys(require.cache)) if (key.startsWith(dir + path.sep)) delete require.cache[key];
}

/**
 * A fresh fake `vscode`, the named script module of the extension loaded against it, and an
 * extension context for the extension's folder: the source folder, or `extensionDir` (a package
 * unpacked by a test).
 * @param {string} name module name without ".js" ("extension", "tarvox-mcp-server", …)
 * @param {object} [options] options of createFakeVscode, and `extensionDir`
 */
function loadExtension(name = 'extension', { extensionDir = EXTENSION_DIR, ...options } = {}) {
  const { vscode, control } = createFakeVscode(options);
  installVscode(vscode);
  forgetExtensionModules(extensionDir);
  const module = require(path.join(extensionDir, `${name}.js`));
  const context = makeExtensionContext({ extensionPath: extensionDir });
  return { module, vscode, control, context };
}

module.exports = {
  EXTENSION_DIR,
  TEST_HOME,
  createFakeVscode,
  makeExtensionContext,
  makeFakeBin,
  installVscode,
  loadExtension,
};
