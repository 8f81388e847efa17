// scripts/run.sh, which `make run` starts the program with: without a display every start gets the
// virtual one (xvfb-run), with or without arguments, since any start may open the window; with a
// display, or with no browser window asked for, the program starts directly; the program gets what
// the build's fake installers need from it; the run lasts as long as the program, or the one its
// update starts in its place, and only then stops the fakes and gives back the fixed ports' lock,
// leaving nothing of its own. Wine and xvfb-run are stand-ins here that record how they were called.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, '..', '..', 'scripts', 'run.sh');

// A folder of stand-ins for the programs run.sh and the Wine set-up call, each appending its name
// and arguments to the log. xvfb-run runs its command on a display of its own, as the real one does.
// The stand-in Wine is also the fake servers (each says that it listens and serves until its input
// ends) and the program. With QM_TEST_RESTART set, the program is one whose update starts it again:
// it starts the updater and ends; the updater waits for it to end and starts the new program, which
// runs until the file QM_TEST_RELEASE exists. Both are detached, and each shows its Windows path as
// its first argument, as Wine shows its programs.
function standIns(dir, log) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const display = '${DISPLAY:+ on $DISPLAY}';
  for (const name of ['wineserver', 'wineboot']) {
    fs.writeFileSync(path.join(bin, name), `#!/bin/sh\necho "${name} $*" >> '${log}'\nexit 0\n`, { mode: 0o755 });
  }
  fs.writeFileSync(path.join(bin, 'xvfb-run'), `#!/bin/sh
echo "xvfb-run $1 $2 SCREEN" >> '${log}'
shift 3
DISPLAY=:virtual exec "$@"
`, { mode: 0o755 });
  const life = path.join(bin, 'program-life');
  fs.writeFileSync(life, `#!/bin/bash
case $1 in
  updater)
    while kill -0 "$2" 2>/dev/null; do sleep 0.05; done
    (exec -a 'Z:\\BUILD\\Quillmere.exe' bash '${life}' restarted) &
    ;;
  restarted)
    echo "restarted${display}" >> '${log}'
    until [ -e "$QM_TEST_RELEASE" ]; do sleep 0.05; done
    echo "restarted program ended" >> '${log}'
    ;;
esac
`, { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'wine'), `#!/bin/bash
echo "wine $*${display}" >> '${log}'
case $1 in
  *fake_update_server.exe | *fake_ai_platform.exe)
    echo "listening http://127.0.0.1:1"
    cat > /dev/null
    echo "ended $(basename "$1" .exe)" >> '${log}'
    ;;
  *Quillmere.exe)
    env | grep '^QUILLMERE_FAKE_' | sort >> '${log}.env'
    if [ -n "\${QM_TEST_RESTART:-}" ]; then
      (exec -a 'C:\\users\\dev\\AppData\\Local\\Quillmere\\QuillmereUpdater.exe' bash '${life}' updater $$) < /dev/null > /dev/null 2>&1 &
    fi
    ;;
esac
exit 0
`, { mode: 0o755 });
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
    // The virtual display's start and the program's: the one call that names Quillmere.exe (the
    // set-up's own wine calls aside).
    const lines = fs.readFileSync(log, 'utf8').split('\n').filter((line) => line.startsWith('xvfb-run') || line.includes('Quillmere.exe'));
    return lines.map((line) => line.replace(build, 'BUILD'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('without a display every start, with or without arguments, gets the virtual display', () => {
  const cases = [
    { name: 'no display, no arguments', args: [], env: {}, want: ['xvfb-run -a -s SCREEN', 'wine BUILD/Quillmere.exe on :virtual'] },
    {
      name: 'no display, a project file', args: ['D:\\p\\Blinky.zkproj'], env: {},
      want: ['xvfb-run -a -s SCREEN', 'wine BUILD/Quillmere.exe D:\\p\\Blinky.zkproj on :virtual'],
    },
    { name: 'a display', args: ['D:\\p\\Blinky.zkproj'], env: { DISPLAY: ':5' }, want: ['wine BUILD/Quillmere.exe D:\\p\\Blinky.zkproj on :5'] },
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

// The processes that carry `tag` in their environment (what run.sh started, and theirs).
function carrying(tag) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1');
    } catch {
      continue;  // ended meanwhile, or not ours
    }
    if (environ.split('\0').includes(`QM_TEST_TAG=${tag}`)) {
      found.push(`${pid} ${fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').join(' ').trim()}`);
    }
  }
  return found;
}

const lockTaken = (lock) => {
  try {
    execFileSync('flock', ['-n', lock, 'true']);
    return false;
  } catch {
    return true;
  }
};

// An update ends the program and starts it again through the updater: the fakes and the fixed
// ports' lock are the new program's as well. Each run ends its fakes by ending their input, waits
// for them, and removes its own files.
test('make run lasts as long as the program its update started, then stops the fakes, gives back the lock and leaves nothing behind', async () => {
  const cases = [
    { name: 'the program ends by itself', env: { QUILLMERE_BROWSER: 'none' }, restart: false, shown: '' },
    { name: 'its update starts it again', env: { QUILLMERE_BROWSER: 'none' }, restart: true, shown: '' },
    { name: 'its update starts it again on the virtual display', env: {}, restart: true, shown: ' on :virtual' },
  ];
  for (const c of cases) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-run-'));
    let child = null;
    let tag = '';
    try {
      const log = path.join(dir, 'calls.log');
      const bin = standIns(dir, log);
      const build = path.join(dir, 'build');
      const tmp = path.join(dir, 'tmp');
      fs.mkdirSync(build);
      fs.mkdirSync(tmp);
      for (const fake of ['fake_update_server.exe', 'fake_ai_platform.exe']) fs.writeFileSync(path.join(build, fake), 'MZ');
      const lock = path.join(dir, 'ports.lock');
      const release = path.join(dir, 'release');
      tag = path.basename(dir);
      const base = { ...process.env };
      delete base.DISPLAY;
      delete base.QUILLMERE_BROWSER;
      child = spawn('bash', [script, build], {
        env: {
          ...base,
          PATH: `${bin}:${process.env.PATH}`,
          QUILLMERE_WINEPREFIX: path.join(dir, 'prefix'),
          QUILLMERE_FIXED_PORTS_LOCK: lock,
          TMPDIR: tmp,
          QM_TEST_TAG: tag,
          QM_TEST_RELEASE: release,
          ...(c.restart ? { QM_TEST_RESTART: '1' } : {}),
          ...c.env,
        },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      let said = '';
      // Its end, not the end of its output: on a fault, what it left running may hold that open.
      const ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
      if (c.restart) {
        // Until the new program ends: told so, the fakes serving and the lock held.
        const waiting = await new Promise((resolve) => {
          child.stderr.on('data', (chunk) => {
            said += chunk;
            if (said.includes('[run] Quillmere.exe was started again (by its update); waiting until it ends')) resolve(true);
          });
          ended.then(() => resolve(false));
        });
        assert.equal(waiting, true, `${c.name}: run.sh ended while the new program ran:\n${said}`);
        assert.equal(fs.readFileSync(log, 'utf8').includes('ended fake_'), false, `${c.name}: a fake was stopped`);
        assert.equal(lockTaken(lock), true, `${c.name}: the lock was given back`);
        fs.writeFileSync(release, '');
      } else {
        child.stderr.on('data', (chunk) => { said += chunk; });
      }
      assert.equal(await ended, 0, `${c.name}: ${said}`);

      const events = fs.readFileSync(log, 'utf8').split('\n')
        .filter((line) => line.startsWith(`wine ${build}/`) || /^(restarted|ended )/.test(line))
        .map((line) => line.replace(build, 'BUILD'));
      const at = events.findIndex((line) => line.startsWith('ended '));
      const stops = at < 0 ? [] : events.splice(at);
      assert.deepEqual({ events, stops: stops.sort() }, {
        events: [
          'wine BUILD/fake_update_server.exe', 'wine BUILD/fake_ai_platform.exe', `wine BUILD/Quillmere.exe${c.shown}`,
          ...(c.restart ? [`restarted${c.shown}`, 'restarted program ended'] : []),
        ],
        stops: ['ended fake_ai_platform', 'ended fake_update_server'],
      }, c.name);
      assert.equal(lockTaken(lock), false, `${c.name}: the lock is given back`);
      assert.deepEqual(carrying(tag), [], `${c.name}: still running`);
      assert.deepEqual(fs.readdirSync(tmp), [], `${c.name}: left in the temporary folder`);
    } finally {
      // What a faulty run left running is ended here, so that it neither holds this test up nor
      // outlives it.
      if (child) child.stderr.destroy();
      for (const line of tag ? carrying(tag) : []) process.kill(Number(line.split(' ')[0]), 'SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});
