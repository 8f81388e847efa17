// A folder of fake programs for the extension's tests, put first on PATH for the code under test
// (reg.exe, tasklist.exe, powershell.exe, Drom.exe, …): each is a node script that logs its call
// and acts as the test told it. The behaviour of a program is read afresh at every call, so a test
// can change it between calls.
//
//   const bin = makeFakeBin({ 'reg.exe': { stdout: '…', exitCode: 0 } });
//   execFile('reg.exe', ['query', …], { env: bin.env() });
//   bin.calls('reg.exe')  // [{ program, args, cwd, env }]
//   bin.set('reg.exe', { stderr: 'denied', exitCode: 1 });  bin.remove();
//
// A behaviour: stdout, stderr (texts), exitCode, delayMs (before answering), env (names of
// variables to log), and script: the body of a function (args, env, behaviour, require) run in
// the fake program, which may print, write files or exit itself (a fake tar.exe can run bsdtar).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const RUNNER = `
const fs = require('node:fs');
const path = require('node:path');
const bin = __dirname;
const program = path.basename(__filename);
const behaviour = JSON.parse(fs.readFileSync(path.join(bin, '.behaviour', program + '.json'), 'utf8'));
const env = {};
for (const name of behaviour.env || []) if (name in process.env) env[name] = process.env[name];
fs.appendFileSync(path.join(bin, '.calls.jsonl'),
  JSON.stringify({ program, args: process.argv.slice(2), cwd: process.cwd(), env, pid: process.pid, time: Date.now() }) + '\\n');
const finish = () => {
  if (behaviour.script) {
    const run = new Function('args', 'env', 'behaviour', 'require', behaviour.script);
    const result = run(process.argv.slice(2), process.env, behaviour, require);
    if (result && typeof result.then === 'function') return result.then(() => process.exit(behaviour.exitCode || 0));
  }
  if (behaviour.stdout) process.stdout.write(behaviour.stdout);
  if (behaviour.stderr) process.stderr.write(behaviour.stderr);
  process.exitCode = behaviour.exitCode || 0;
};
if (behaviour.delayMs) setTimeout(finish, behaviour.delayMs); else finish();
`;

/**
 * @param {Record<string, object>} programs name -> behaviour
 * @param {{ dir?: string }} [options]
 */
function makeFakeBin(programs = {}, options = {}) {
  const dir = options.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-fake-bin-'));
  fs.mkdirSync(path.join(dir, '.behaviour'), { recursive: true });
  const bin = {
    dir,
    /** Adds or changes a program. */
    set(name, behaviour = {}) {
      const file = path.join(dir, name);
      if (!fs.existsSync(file)) fs.writeFileSync(file, `#!${process.execPath}\n${RUNNER}`, { mode: 0o755 });
      fs.writeFileSync(path.join(dir, '.behaviour', `${name}.json`), JSON.stringify(behaviour));
    },
    /** The path of a program (for code that starts it by its full path). */
    path(name) {
      return path.join(dir, name);
    },
    /** The calls so far, oldest first; of one program or all. */
    calls(name) {
      let text = '';
      try {
        text = fs.readFileSync(path.join(dir, '.calls.jsonl'), 'utf8');
      } catch {
        return [];
      }
      const all = text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
      return name ? all.filter((c) => c.program === name) : all;
    },
    /** An environment with this folder first on PATH (and the given variables). */
    env(extra = {}) {
      return { ...process.env, ...extra, PATH: `${dir}${path.delimiter}${process.env.PATH || ''}` };
    },
    remove() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  for (const [name, behaviour] of Object.entries(programs)) bin.set(name, behaviour);
  return bin;
}

module.exports = { makeFakeBin };
