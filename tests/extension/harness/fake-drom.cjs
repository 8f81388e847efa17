// A fake chip tool executable, `Drom.exe`, for the tests: a node script started by its full path.
//   Drom.exe <drom> mcp_desc   prints the configured description and ends as configured;
//   Drom.exe [<drom>]          records how it was started, then becomes the fake command pipe
//                              (fake-tarvox.cjs) on the configured socket until it is killed.
//
//   const drom = makeFakeDrom(dir, { description: { stdout: '…' }, socketPath, tarvox: { state } });
//   drom.path; drom.set({ description: { stdout: '', exitCode: 1 } });
//   drom.runs()      // [{ mode: 'start' | 'mcp_desc', args, cwd, env, pid }]
//   drom.commands()  // the pipe commands the started fake received
//   drom.kill()      // ends every fake it started, by the pid it recorded
//
// description: { stdout (text), exitCode, sleepMs (after printing), bytes (that many "x" after stdout),
//                gate (a file: nothing is printed before it exists) }
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const CONFIG = 'drom.json';
const RUNS = 'drom-runs.jsonl';
const COMMANDS = 'drom-commands.jsonl';

function readLines(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

/**
 * @param {string} dir folder for the executable and its records
 * @param {object} config
 */
function makeFakeDrom(dir, config = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const exe = path.join(dir, 'Drom.exe');
  fs.writeFileSync(exe, `#!${process.execPath}\nrequire(${JSON.stringify(__filename)}).main(__dirname);\n`, { mode: 0o755 });
  let current = {};
  const drom = {
    path: exe,
    set(next) {
      current = { ...current, ...next };
      fs.writeFileSync(path.join(dir, CONFIG), JSON.stringify(current));
    },
    runs: () => readLines(path.join(dir, RUNS)),
    commands: () => readLines(path.join(dir, COMMANDS)),
    kill() {
      for (const run of drom.runs()) {
        if (run.mode !== 'start') continue;
        try {
          process.kill(run.pid, 'SIGKILL');
        } catch {
          // Ended already.
        }
      }
    },
  };
  drom.set(config);
  return drom;
}

/** The fake program itself. */
function main(dir) {
  const config = JSON.parse(fs.readFileSync(path.join(dir, CONFIG), 'utf8'));
  const args = process.argv.slice(2);
  const mode = args[1] === 'mcp_desc' ? 'mcp_desc' : 'start';
  const env = {};
  for (const name of ['QUILLMERE_DEVELOPMENT_ENVIRONMENT', 'QUILLMERE_PROJECT_ROOT']) if (name in process.env) env[name] = process.env[name];
  fs.appendFileSync(path.join(dir, RUNS), JSON.stringify({ mode, args, cwd: process.cwd(), env, pid: process.pid }) + '\n');

  if (mode === 'mcp_desc') {
    const d = config.description || {};
    let out = d.stdout || '';
    if (d.bytes) out += 'x'.repeat(d.bytes);
    const print = () =>
      process.stdout.write(out, () => {
        if (d.sleepMs) setTimeout(() => process.exit(d.exitCode || 0), d.sleepMs);
        else process.exit(d.exitCode || 0);
      });
    if (!d.gate) return print();
    const poll = setInterval(() => {
      if (!fs.existsSync(d.gate)) return;
      clearInterval(poll);
      print();
    }, 20);
    return;
  }

  // Never outlive a test that forgot to end it.
  setTimeout(() => process.exit(0), 120000).unref();
  const { startFakeTarvox } = require('./fake-tarvox.cjs');
  setTimeout(() => {
    startFakeTarvox({ ...(config.tarvox || {}), socketPath: config.socketPath, recordFile: path.join(dir, COMMANDS) }).then(
      () => setInterval(() => {}, 60000),
      (err) => {
        process.stderr.write(String(err));
        process.exit(3);
      },
    );
  }, config.startDelayMs || 0);
}

module.exports = { makeFakeDrom, main };
