// scripts/run.sh, which `make run` starts the program with: without a display every start gets the
// virtual one (xvfb-run), with or without arguments, since any start may open the window; with a
// display, or with no browser window asked for, the program starts directly; the program gets what
// the build's fake installers need from it. Wine and xvfb-run are stand-ins here that record how
// they were called.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, '..', '..', 'scripts', 'run.sh');

// A folder of stand-ins for the programs run.sh and the Wine set-up call, each appending its name
// and arguments to the log.
function standIns(dir, log) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  for (const name of ['wine', 'wineserver', 'wineboot', 'xvfb-run']) {
    // The program's start also records the fakes' variables it was given.
    const environment = name === 'wine' ? `case "$*" in *Quillmere.exe*) env | grep '^QUILLMERE_FAKE_' | sort >> '${log}.env';; esac\n` : '';
    fs.writeFileSync(path.join(bin, name), `#!/bin/sh\necho "${name} $*" >> '${log}'\n${environment}exit 0\n`, { mode: 0o755 });
  }
  return bin;
}

function run(args, env, { fakes = [], environment = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-run-'));
  try {
    const log = path.join(dir, 'calls.log');
    const bin = standIns(dir, log);
    const build = path.join(dir, 'build');
    fs.mkdirSync(build);
    for (const fake of fakes) fs.writeFileSync(path.join(build, fake), 'MZ');
    const base = { ...process.env };
    delete base.DISPLAY;
    delete base.QUILLMERE_BROWSER;
    for (const name of Object.keys(base)) if (name.startsWith('QUILLMERE_FAKE_')) delete base[name];
    execFileSync('bash', [script, build, ...args], {
      env: { ...base, PATH: `${bin}:${process.env.PATH}`, QUILLMERE_WINEPREFIX: path.join(dir, 'prefix'), ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    if (environment) {
      const file = log + '.env';
      const winBuild = 'Z:' + build.replace(/\//g, '\\');
      return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => line.replace(winBuild, 'BUILD')) : [];
    }
    // The program's start: the one call that names Quillmere.exe (the set-up's own wine calls aside).
    const lines = fs.readFileSync(log, 'utf8').split('\n').filter((line) => line.includes('Quillmere.exe'));
    return lines.map((line) => line.replace(build, 'BUILD').replace(/-s .*? wine /, '-s SCREEN wine '));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('without a display every start, with or without arguments, gets the virtual display', () => {
  const cases = [
    { name: 'no display, no arguments', args: [], env: {}, want: ['xvfb-run -a -s SCREEN wine BUILD/Quillmere.exe'] },
    { name: 'no display, a project file', args: ['D:\\p\\Blinky.zkproj'], env: {}, want: ['xvfb-run -a -s SCREEN wine BUILD/Quillmere.exe D:\\p\\Blinky.zkproj'] },
    { name: 'a display', args: ['D:\\p\\Blinky.zkproj'], env: { DISPLAY: ':5' }, want: ['wine BUILD/Quillmere.exe D:\\p\\Blinky.zkproj'] },
    { name: 'no window asked for', args: [], env: { QUILLMERE_BROWSER: 'none' }, want: ['wine BUILD/Quillmere.exe'] },
  ];
  for (const c of cases) assert.deepEqual(run(c.args, c.env), c.want, c.name);
});

// The fake update server publishes the build's multi-call fake as the VS Code installer, which lays
// down the fake VS Code it is named; without it the installer gives up, and the environment
// repair of a `make run` could never finish.
test('the program gets the fake installers\' variables when the build has the fake VS Code', () => {
  const cases = [
    { name: 'a build with its fakes', fakes: ['fake_vscode.exe', 'qm_fake_tool.exe'],
      want: ['QUILLMERE_FAKE_REGISTER=1', 'QUILLMERE_FAKE_VSCODE_EXE=BUILD\\fake_vscode.exe'] },
    { name: 'a build without them', fakes: [], want: [] },
  ];
  for (const c of cases) {
    assert.deepEqual(run([], { QUILLMERE_BROWSER: 'none' }, { fakes: c.fakes, environment: true }), c.want, c.name);
  }
});
