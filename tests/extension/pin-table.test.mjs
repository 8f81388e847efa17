// The carried R90x package table: its form, and that every package's positions make sense.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import harness from './harness/index.cjs';
import { pinTable } from '../../scripts/extension/make-pin-table.mjs';

const file = path.join(harness.EXTENSION_DIR, 'mcu_data', 'R90x', 'VeskR90x_Package.dat');
const text = fs.readFileSync(file, 'utf8');
const [header, ...rows] = text.trim().split('\r\n').map((line) => line.split('\t'));
const column = (name) => header.indexOf(name);
const ROWS = 'ABCDEFGHJKLMNPRTU';
const GRID = { BGA64: 8, BGA72: 9, BGA81: 9 };
const PACKAGES = ['LQFP64', 'BGA64', 'BGA64_2', 'BGA72', 'BGA72_2', 'BGA81', 'BGA81_2', 'LQFP100', 'LQFP100_2', 'LQFP144'];

test('the table is the generator\'s output: CRLF lines, 148 pins, 15 tab-separated columns', () => {
  assert.equal(text, pinTable(), 'regenerate with scripts/extension/make-pin-table.mjs');
  assert.ok(!/[^\r]\n/.test(text), 'every line ends with CRLF');
  assert.deepEqual(header, [...PACKAGES, 'pinName', 'Type', 'IOstruct', 'Fail-safe', 'AnalogFuc']);
  assert.equal(rows.length, 148);
  for (const r of rows) assert.equal(r.length, 15, r.join(' '));
});

test('each LQFP column numbers its pins 1..N once each', () => {
  for (const pkg of PACKAGES.filter((p) => p.startsWith('LQFP'))) {
    const n = Number(/LQFP(\d+)/.exec(pkg)[1]);
    const numbers = rows.map((r) => r[column(pkg)]).filter((v) => v !== '-').map(Number).sort((a, b) => a - b);
    assert.deepEqual(numbers, Array.from({ length: n }, (_, i) => i + 1), pkg);
  }
});

test('each BGA ball lies in its grid and carries at most three pins', () => {
  for (const pkg of PACKAGES.filter((p) => p.startsWith('BGA'))) {
    const size = GRID[pkg.replace(/_\d+$/, '')];
    const pins = rows.filter((r) => r[column(pkg)] !== '-');
    assert.equal(pins.length, Number(/BGA(\d+)/.exec(pkg)[1]), `${pkg} pin count`);
    const perBall = new Map();
    for (const r of pins) {
      const m = /^([A-Z])(\d+)$/.exec(r[column(pkg)]);
      assert.ok(m, `${pkg} ${r[column('pinName')]}: ${r[column(pkg)]}`);
      assert.ok(ROWS.indexOf(m[1]) >= 0 && ROWS.indexOf(m[1]) < size, `${pkg} row ${m[1]}`);
      assert.ok(Number(m[2]) >= 1 && Number(m[2]) <= size, `${pkg} column ${m[2]}`);
      perBall.set(m[0], (perBall.get(m[0]) ?? 0) + 1);
    }
    assert.ok([...perBall.values()].every((n) => n <= 3), pkg);
  }
});

test('names and types agree; every pin sits on some package', () => {
  for (const r of rows) {
    const name = r[column('pinName')];
    const type = r[column('Type')];
    if (/^P[A-Z]\d+$/.test(name)) assert.equal(type, 'IO', name);
    else if (/^(VDD|VSS|VDDA|VSSA|VBAT|VREF|VDDIO)/.test(name)) assert.equal(type, 'S', name);
    else assert.ok(['NRST', 'NC'].includes(name) && type === '-', name);
    assert.ok(PACKAGES.some((p) => r[column(p)] !== '-'), `${name} is on no package`);
  }
});
