// The extension's removal check (tree-removals.mjs) on the extension's own scripts, and on planted
// scripts one way at a time: every tree removal outside its own walk is caught, however it is
// spelled, and what only looks like one is not.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, faultsIn } from './tree-removals.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// [what, script below the source root, its text, whether the check fails on it]
const CASES = [
  ['rmSync with recursive', 'extension/extension.js', 'fs.rmSync(dir, { recursive: true, force: true });', true],
  ['rm with recursive over several lines', 'extension/quillmere-host.js', 'await fs.promises.rm(dir, {\n  force: true,\n  recursive: true,\n});', true],
  ['rmdir with recursive', 'extension/extension.js', "fs.rmdirSync(dir, { 'recursive': true });", true],
  ['rimraf', 'extension/extension.js', "const rimraf = require('rimraf');", true],
  ['fs-extra imported', 'extension/extension.mjs', "import fse from 'fs-extra';\nawait fse.remove(dir);", true],
  ['rmSync reached by a computed member', 'extension/extension.js', "fs['rmSync'](dir, { recursive: true });", true],
  ['rmSync taken by destructuring under another name', 'extension/extension.js',
    "const { rmSync: drop } = require('fs');\ndrop(dir, { force: true, recursive: true });", true],
  ['rm imported under another name', 'extension/extension.mjs', "import { rm as drop } from 'node:fs/promises';\nawait drop(dir, { recursive: 1 });", true],
  ['rmSync kept in a variable', 'extension/extension.js', 'const drop = fs.rmSync;\ndrop(dir, { recursive: true });', true],
  ['rm handed to promisify', 'extension/extension.js', 'const drop = util.promisify(fs.rm);', true],
  ['rmSync with options from a variable', 'extension/extension.js', 'const how = { recursive: true };\nfs.rmSync(dir, how);', true],
  ['rmSync with spread options', 'extension/extension.js', 'fs.rmSync(dir, { ...how });', true],
  ['rmSync with a computed option name', 'extension/extension.js', "fs.rmSync(dir, { ['recur' + 'sive']: true });", true],
  ['rmSync called through call()', 'extension/extension.js', 'fs.rmSync.call(fs, dir, { recursive: true });', true],
  ['a walk that unlinks', 'extension/extension.js',
    'function clear(dir) {\n  for (const n of fs.readdirSync(dir)) fs.unlinkSync(path.join(dir, n));\n}', true],
  ['a walk whose callback unlinks', 'extension/extension.js',
    'const clear = (dir) => {\n  fs.readdirSync(dir).forEach((n) => fs.unlinkSync(path.join(dir, n)));\n};', true],
  ['a walk that calls a function of the script which removes', 'extension/extension.js',
    'function drop(p) {\n  fs.rmdirSync(p);\n}\nfunction clear(dir) {\n  for (const n of fs.readdirSync(dir)) drop(path.join(dir, n));\n}', true],
  ['a walk that hands a removal of the script on by name', 'extension/extension.js',
    'const drop = (n) => fs.unlinkSync(n);\nasync function clear(dir) {\n  (await fs.promises.readdir(dir)).map(drop);\n}', true],
  ['a walk with destructured listing and removal', 'extension/extension.js',
    "const { opendirSync, unlinkSync } = require('fs');\nfunction clear(d) {\n  const dir = opendirSync(d);\n  for (let e; (e = dir.readSync()); ) unlinkSync(e.name);\n}", true],
  ['a walk at the top level of a script', 'extension/extension.js', 'for (const n of fs.readdirSync(dir)) fs.unlinkSync(n);', true],
  ['a walk in a method', 'extension/extension.js',
    'class Cache {\n  clear() {\n    for (const n of fs.readdirSync(this.dir)) fs.rmSync(path.join(this.dir, n), { force: true });\n  }\n}', true],
  ['a function named like the allowed walk in another script', 'extension/extension.js',
    'function removeOwnTree(dir) {\n  for (const n of fs.readdirSync(dir)) fs.unlinkSync(n);\n}', true],

  ['one file', 'extension/extension.js', "fs.rmSync(temporary, { force: true });\nfs.mkdirSync(dir, { recursive: true });", false],
  ['its own walk', 'extension/extension.js', 'fs.unlinkSync(p);\nfs.rmdirSync(dir);', false],
  ['recursive said to be false', 'extension/extension.js', 'fs.rmSync(file, { recursive: false, force: true });', false],
  ['rm with a callback', 'extension/extension.js', 'fs.rm(file, () => {});', false],
  ['a folder listed in one function, a file removed in another', 'extension/extension.js',
    'function names(d) {\n  return fs.readdirSync(d);\n}\nfunction drop(p) {\n  fs.unlinkSync(p);\n}', false],
  ['a removal named in a text and a comment', 'extension/extension.js',
    "// fs.rmSync(dir, { recursive: true }) is never used\nconst note = 'fs.rmSync(dir, { recursive: true })';\nfs.readdirSync(dir);", false],
  ['the allowed walk itself', 'extension/quillmere-host.js',
    'function removeOwnTree(dir) {\n  const empty = (d) => {\n    for (const n of fs.readdirSync(d)) fs.unlinkSync(path.join(d, n));\n  };\n  empty(dir);\n  fs.rmdirSync(dir);\n}\n' +
      'function install(dir) {\n  removeOwnTree(dir);\n  return fs.readdirSync(dir);\n}', false],
];

test('the extension removes folder trees only through its own walk', () => {
  const { files, faults } = check(root);
  assert.ok(files > 0, 'the scripts are read');
  assert.deepEqual(faults, []);
});

test('the check fails on every tree removal outside the walk, however spelled, and only on those', () => {
  for (const [what, rel, text, fails] of CASES) {
    const faults = faultsIn(rel, `${text}\n`);
    assert.equal(faults.length > 0, fails, `${what}: ${faults.join('\n') || 'no fault'}`);
    if (fails) assert.ok(faults.every((f) => f.startsWith(`${rel}:`)), `${what}: ${faults.join('\n')}`);
  }
});

test('a fault names the script and the line of the call', () => {
  const faults = faultsIn('extension/extension.js', 'const a = 1;\n\nfs.rmSync(dir, {\n  recursive: true,\n});\n');
  assert.equal(faults.length, 1, faults.join('\n'));
  assert.match(faults[0], /^extension\/extension\.js:3: /);
});
