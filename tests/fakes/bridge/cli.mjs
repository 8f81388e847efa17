#!/usr/bin/env node
// Standalone fake bridge, for looking at the pages in a browser:
//   node tests/fakes/bridge/cli.mjs [--port N] [--script FILE.mjs] [--no-bridge] [--keep-empty-lists]
// FILE.mjs default-exports a script object ({Method: entry}) or a function (helpers) returning one;
// helpers are {fail, later, sequence, hold, defaults}. Prints the URL, then one line per call.
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import * as defaults from './defaults.mjs';
import { startFakeBridge, fail, later, sequence, hold } from './server.mjs';

function parseArgs(argv) {
  const out = { port: 0, script: '', bridge: true, emptyListsAsNull: true };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--port') out.port = Number(argv[++i]);
    else if (arg === '--script') out.script = argv[++i];
    else if (arg === '--no-bridge') out.bridge = false;
    else if (arg === '--keep-empty-lists') out.emptyListsAsNull = false;
    else throw new Error(`unknown argument: ${arg}`);
  }
  if (!Number.isInteger(out.port) || out.port < 0 || out.port > 65535) throw new Error('--port needs a port number');
  return out;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  let script = {};
  if (args.script) {
    const loaded = (await import(pathToFileURL(path.resolve(args.script)).href)).default;
    script = typeof loaded === 'function' ? loaded({ fail, later, sequence, hold, defaults }) : loaded;
  }
  const bridge = await startFakeBridge({
    port: args.port,
    script,
    bridge: args.bridge,
    emptyListsAsNull: args.emptyListsAsNull,
    log: (line) => process.stderr.write(line + '\n'),
  });
  process.stdout.write(`Fake bridge: ${bridge.url}\n`);
  const stop = () => bridge.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main().catch((err) => {
  process.stderr.write(`fake bridge: ${err.message}\n`);
  process.exit(2);
});
