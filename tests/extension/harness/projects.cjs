// Project folders as the desktop program writes them (manifest and .mcp.json), and a profile of
// the user's local application data, for the extension's tests.
//
//   const profile = makeProfile({ desktop: true });       // LOCALAPPDATA points at its own folder
//   const root = writeProject(profile.dir('work', 'Demo'), { manifest: { vesk: { tarvoxSeries: 'R90x' } } });
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const TOKEN = 'a'.repeat(32) + '0123456789abcdef0123456789abcdef';

/** A plain object merge: objects merged key by key, anything else replaces. */
function merge(base, change) {
  if (change === undefined) return base;
  if (!change || typeof change !== 'object' || Array.isArray(change) || !base || typeof base !== 'object') return change;
  const out = { ...base };
  for (const [key, value] of Object.entries(change)) {
    if (value === undefined) delete out[key];
    else out[key] = merge(base[key], value);
  }
  return out;
}

function defaultManifest() {
  return {
    schema: 1,
    project: { name: 'Demo', instanceId: 'demo-20260101T000000Z-0123456789abcdef' },
    vesk: { chip: 'VeskR901', series: 'R90x', tarvoxSeries: 'R90x' },
    developmentEnvironment: 'vscode_gcc',
    mcpConfig: '.mcp.json',
    quillmere: { version: '1.4.0' },
  };
}

function defaultMcp(port = 39190, token = TOKEN) {
  return { mcpServers: { tarvox: { type: 'http', url: `http://127.0.0.1:${port}/mcp`, headers: { Authorization: `Bearer ${token}` } } } };
}

/**
 * Writes a project folder. `manifest` and `mcp` are merged into the defaults (undefined members
 * removed), or replace them as text; null leaves the file out.
 * @param {string} root
 * @param {{ manifest?: object|string|null, mcp?: object|string|null, manifestName?: string, mcpName?: string, files?: Record<string, string> }} [options]
 */
function writeProject(root, options = {}) {
  fs.mkdirSync(root, { recursive: true });
  const put = (name, value) => {
    const file = path.join(root, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, typeof value === 'string' ? value : `${JSON.stringify(value, null, 2)}\n`);
  };
  if (options.manifest !== null) {
    put(options.manifestName || 'Demo.zkproj', typeof options.manifest === 'string' ? options.manifest : merge(defaultManifest(), options.manifest));
  }
  if (options.mcp !== null) put(options.mcpName || '.mcp.json', typeof options.mcp === 'string' ? options.mcp : merge(defaultMcp(), options.mcp));
  for (const [name, content] of Object.entries(options.files || {})) put(name, content);
  return root;
}

/**
 * A temporary profile: the home folder, LOCALAPPDATA and the chip tool root variable point into it
 * while it is in use (restore() puts the old values back). With `desktop` the desktop program's
 * default install path holds a Quillmere.exe.
 */
function makeProfile({ desktop = false } = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-ext-profile-'));
  const local = path.join(base, 'local');
  const home = path.join(base, 'home');
  fs.mkdirSync(local, { recursive: true });
  fs.mkdirSync(home, { recursive: true });
  const saved = {
    LOCALAPPDATA: process.env.LOCALAPPDATA,
    HOME: process.env.HOME,
    USERPROFILE: process.env.USERPROFILE,
    QUILLMERE_TARVOX_ROOT: process.env.QUILLMERE_TARVOX_ROOT,
    PATH: process.env.PATH,
  };
  process.env.LOCALAPPDATA = local;
  process.env.HOME = home;
  process.env.USERPROFILE = home;
  delete process.env.QUILLMERE_TARVOX_ROOT;
  const profile = {
    base,
    local,
    home,
    desktopExe: path.join(local, 'Quillmere', 'Quillmere.exe'),
    dir: (...parts) => path.join(base, ...parts),
    setDesktop(present) {
      if (present) {
        fs.mkdirSync(path.dirname(profile.desktopExe), { recursive: true });
        fs.writeFileSync(profile.desktopExe, '');
      } else fs.rmSync(profile.desktopExe, { force: true });
    },
    logFile: () => path.join(local, 'Quillmere', 'logs', 'quillmere-vscode.log'),
    readLog() {
      try {
        return fs.readFileSync(profile.logFile(), 'utf8');
      } catch {
        return '';
      }
    },
    restore() {
      for (const [key, value] of Object.entries(saved)) {
        if (value === undefined) delete process.env[key];
        else process.env[key] = value;
      }
      fs.rmSync(base, { recursive: true, force: true });
    },
  };
  profile.setDesktop(desktop);
  return profile;
}

module.exports = { TOKEN, defaultManifest, defaultMcp, writeProject, makeProfile, merge };
