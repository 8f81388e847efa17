// The extension's scripts checked against the API of its engine (VS Code 1.85, node 18): a call
// that the fake vscode module would accept but the engine lacks fails here.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

function check(project) {
  return spawnSync(process.execPath, [tsc, '-p', project], { encoding: 'utf8', cwd: root });
}

test('the scripts type-check against @types/vscode 1.85', () => {
  const run = check(path.join(here, 'tsconfig.json'));
  assert.equal(run.status, 0, run.stdout + run.stderr);
});

test('the check knows what the engine lacks', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-typecheck-'));
  try {
    fs.writeFileSync(
      path.join(dir, 'newer.js'),
      "// @ts-check\nconst vscode = require('vscode');\nconst fs = require('fs');\nvoid vscode.lm;\nvoid fs.globSync;\n",
    );
    fs.writeFileSync(
      path.join(dir, 'tsconfig.json'),
      JSON.stringify({
        extends: path.join(here, 'tsconfig.json'),
        compilerOptions: { typeRoots: [path.join(root, 'node_modules', '@types')] },
        include: ['newer.js'],
      }),
    );
    const run = check(path.join(dir, 'tsconfig.json'));
    assert.notEqual(run.status, 0);
    assert.match(run.stdout, /Property 'lm' does not exist/);
    assert.match(run.stdout, /Property 'globSync' does not exist/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
