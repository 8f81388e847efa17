// The Wine prefixes the tests run in (scripts/wine-env.sh, tests/test-prefix.sh): no link below
// drive_c/users leads out of the prefix, whatever its name, so nothing a program writes to its
// Documents, Templates or any other folder there lands in the machine user's home; a test program
// CTest starts with no prefix given runs in one of the project's own, never in Wine's default
// ~/.wine. The machine user's home is a folder of the test's own here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..', '..');
const hasWine = (() => {
  try {
    execFileSync('sh', ['-c', 'command -v wine && command -v wineserver'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

// The environment of a run with no prefix of the project's and no Wine prefix given.
function plainEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, TMPDIR: path.join(home, 'tmp') };
  delete env.WINEPREFIX;
  delete env.QUILLMERE_WINEPREFIX;
  delete env.QUILLMERE_WINE_FRESH;
  return { ...env, ...extra };
}

// Every link below drive_c/users whose target, resolved, is not inside the prefix.
function linksOut(prefix) {
  const real = fs.realpathSync(prefix);
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, entry.name);
      if (entry.isSymbolicLink()) {
        const target = path.resolve(fs.realpathSync(dir), fs.readlinkSync(p));
        if (target !== real && !target.startsWith(real + path.sep)) out.push(`${path.relative(prefix, p)} -> ${target}`);
      } else if (entry.isDirectory()) {
        walk(p);
      }
    }
  };
  walk(path.join(prefix, 'drive_c', 'users'));
  return out;
}

test('every link below the users\' folders that leads out of the prefix becomes a folder of its own; the rest stay', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-prefix-links-'));
  try {
    const home = path.join(dir, 'home');
    const real = path.join(dir, 'real-prefix');
    const prefix = path.join(dir, 'prefix'); // the prefix is named through a link to it
    const user = path.join(real, 'drive_c', 'users', 'tester');
    const pub = path.join(real, 'drive_c', 'users', 'Public');
    for (const d of [path.join(home, 'games'), path.join(home, 'shared'), path.join(user, 'AppData', 'Roaming', 'Microsoft', 'Windows'),
      path.join(pub, 'Music'), path.join(dir, 'bin')]) fs.mkdirSync(d, { recursive: true });
    fs.writeFileSync(path.join(home, 'notes.txt'), 'kept');
    fs.writeFileSync(path.join(home, 'games', 'save.dat'), 'kept');
    fs.writeFileSync(path.join(real, 'system.reg'), ''); // a prefix made before: no wineboot
    fs.symlinkSync(real, prefix);
    // Stand-ins for Wine's programs: the set-up must not need them for a prefix that is there.
    for (const name of ['wine', 'wineserver', 'wineboot']) fs.writeFileSync(path.join(dir, 'bin', name), '#!/bin/sh\nexit 0\n', { mode: 0o755 });

    const cases = [
      { name: 'Documents, to the home', link: path.join(user, 'Documents'), target: home, folder: true },
      { name: 'Templates below AppData, to the home', link: path.join(user, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Templates'), target: home, folder: true },
      { name: 'a name of no fixed list, to a folder in the home', link: path.join(user, 'Saved Games'), target: path.join(home, 'games'), folder: true },
      { name: 'a link out that leads nowhere', link: path.join(user, 'Contacts'), target: path.join(dir, 'gone', 'x'), folder: true },
      { name: 'the public user\'s Documents, to the home', link: path.join(pub, 'Documents'), target: path.join(home, 'shared'), folder: true },
      { name: 'a relative link inside the prefix', link: path.join(user, 'Music'), target: '../Public/Music', folder: false },
      { name: 'a link to the prefix\'s own path', link: path.join(user, 'Links'), target: path.join(real, 'drive_c', 'users', 'Public'), folder: false },
    ];
    for (const c of cases) fs.symlinkSync(c.target, c.link);

    execFileSync('bash', ['-c', 'source "$1"', 'set-up', path.join(root, 'scripts', 'wine-env.sh')], {
      env: plainEnv(home, { PATH: `${path.join(dir, 'bin')}:${process.env.PATH}`, QUILLMERE_WINEPREFIX: prefix }),
      stdio: ['ignore', 'ignore', 'pipe'],
    });

    for (const c of cases) {
      const stat = fs.lstatSync(c.link);
      if (c.folder) {
        assert.ok(stat.isDirectory() && !stat.isSymbolicLink(), `${c.name}: a folder of its own`);
        assert.deepEqual(fs.readdirSync(c.link), [], `${c.name}: empty`);
      } else {
        assert.ok(stat.isSymbolicLink(), `${c.name}: still a link`);
        assert.equal(fs.readlinkSync(c.link), c.target, `${c.name}: to where it led`);
      }
    }
    assert.deepEqual(linksOut(prefix), []);
    // What the links led to is left as it was.
    assert.equal(fs.readFileSync(path.join(home, 'notes.txt'), 'utf8'), 'kept');
    assert.equal(fs.readFileSync(path.join(home, 'games', 'save.dat'), 'utf8'), 'kept');
    assert.ok(fs.statSync(path.join(home, 'shared')).isDirectory());
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a test program run through the CTest wrapper with no prefix given gets one of the project\'s own, never ~/.wine', { skip: !hasWine }, () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-plain-home-'));
  fs.mkdirSync(path.join(home, 'tmp'));
  let prefix = '';
  try {
    // A Windows program that is there in every prefix; the wrapper's status is the program's.
    execFileSync('bash', [path.join(root, 'tests', 'wine-test.sh'), 'cmd.exe', '/c', 'exit', '0'], {
      cwd: home,
      env: plainEnv(home),
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 600000,
    });
    assert.equal(fs.existsSync(path.join(home, '.wine')), false, 'no ~/.wine');
    const made = fs.readdirSync(path.join(home, 'tmp')).filter((name) => name.startsWith('quillmere-wine-tests-'));
    assert.equal(made.length, 1, `one prefix of the project's below the temporary folder: ${made}`);
    prefix = path.join(home, 'tmp', made[0], 'prefix');
    assert.ok(fs.existsSync(path.join(prefix, 'drive_c', 'windows', 'system32')), 'the prefix is set up');
    // Wine links the shell folders (Templates too) to the home; none of them is a link any more.
    assert.deepEqual(linksOut(prefix), []);
    assert.ok(fs.lstatSync(path.join(prefix, 'drive_c', 'users', os.userInfo().username, 'Documents')).isDirectory());
    assert.deepEqual(fs.readdirSync(home).sort(), ['tmp'], 'nothing else in the home');
  } finally {
    if (prefix) {
      try {
        execFileSync('wineserver', ['-k'], { env: { ...plainEnv(home), WINEPREFIX: prefix }, stdio: 'ignore' });
      } catch {
        // its server had ended already
      }
    }
    fs.rmSync(home, { recursive: true, force: true });
  }
});
