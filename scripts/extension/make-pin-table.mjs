// Writes the package table of the R90x series (extension/mcu_data/R90x/VeskR90x_Package.dat): one
// header line and one line per pin, tab-separated, CRLF line ends. Ten package columns give each
// pin's position on that package (a pin number on LQFP packages, a ball on BGA packages, "-" when
// the package lacks the pin); then the pin's name, its type and three electrical columns. The
// assignment is built here by rule, so that every LQFP column numbers its pins 1..N and every ball
// lies inside its package's grid. Run by hand after a change; the output is committed.
//
//   node scripts/extension/make-pin-table.mjs [--out extension/mcu_data/R90x/VeskR90x_Package.dat]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const PACKAGES = ['LQFP64', 'BGA64', 'BGA64_2', 'BGA72', 'BGA72_2', 'BGA81', 'BGA81_2', 'LQFP100', 'LQFP100_2', 'LQFP144'];
export const COLUMNS = [...PACKAGES, 'pinName', 'Type', 'IOstruct', 'Fail-safe', 'AnalogFuc'];
/** Grid rows of a ball grid: I, O, Q and S are never used. */
export const BALL_ROWS = 'ABCDEFGHJKLMNPRTU';
export const GRID_SIZE = { BGA64: 8, BGA72: 9, BGA81: 9 };

const port = (letter, from = 0, to = 15) => Array.from({ length: to - from + 1 }, (_, i) => `P${letter}${from + i}`);
const times = (name, n) => Array.from({ length: n }, () => name);

// Every pin of the series, in the table's row order; a name may repeat (supply pins, NC).
const IO = [...'ABCDEFG'].flatMap((l) => port(l)).concat(['PH0', 'PH1']);
// NC, VREF- and the two VDDIO2 pins exist only on ball grid packages.
const SPECIAL = ['VBAT', 'VREF+', 'VREF-', 'VDDA', 'VSSA', 'NRST', 'NC', 'VDDIO2', 'VDDIO2', ...times('VDD', 12), ...times('VSS', 13)];
const ROWS = [...IO, ...SPECIAL].map((name, index) => ({ index, name }));

/** The rows of the given names, taking repeated names one row after another. */
function pick(names) {
  const used = new Set();
  return names.map((name) => {
    const row = ROWS.find((r) => r.name === name && !used.has(r.index));
    if (!row) throw new Error(`no free row for ${name}`);
    used.add(row.index);
    return row;
  });
}

/**
 * Pins in package order: the port pins in order, with the other pins spread evenly between them
 * (the first of them at position 1), as a package's supply pins sit between its port pins.
 */
function interleave(ios, others) {
  const out = [];
  const step = (ios.length + others.length) / others.length;
  let o = 0;
  let i = 0;
  for (let pos = 0; pos < ios.length + others.length; pos++) {
    if (o < others.length && pos >= Math.round(o * step)) out.push(others[o++]);
    else out.push(ios[i++]);
  }
  return out;
}

const SMALL_IO = [...port('A'), ...port('B'), ...port('C'), 'PD2', 'PH0', 'PH1'];
const SMALL_OTHER = ['VBAT', 'NRST', 'VDDA', 'VSSA', ...times('VDD', 4), ...times('VSS', 5)];
const PD_MORE = port('D', 0, 1).concat(port('D', 3, 14));

/** Package name -> rows in pin order (LQFP) or in ball order (BGA), with the balls they share. */
function layouts() {
  const lqfp64 = pick(interleave(SMALL_IO, SMALL_OTHER));
  const lqfp100Io = [...port('A'), ...port('B'), ...port('C'), ...port('D'), ...port('E'), 'PH0', 'PH1'];
  const lqfp100Other = ['VBAT', 'NRST', 'VREF+', 'VDDA', 'VSSA', ...times('VDD', 6), ...times('VSS', 7)];
  const lqfp100 = pick(interleave(lqfp100Io, lqfp100Other));
  // The second 100-pin package starts its numbering a quarter further round.
  const lqfp100b = [...lqfp100.slice(25), ...lqfp100.slice(0, 25)];
  const lqfp144 = pick(interleave(IO, ['VBAT', 'NRST', 'VREF+', 'VDDA', 'VSSA', ...times('VDD', 12), ...times('VSS', 13)]));
  const bga64 = pick(interleave(SMALL_IO, SMALL_OTHER));
  const bga72 = pick(interleave([...SMALL_IO, ...port('D', 0, 1), ...port('D', 3, 7)], [...SMALL_OTHER, 'NC']));
  const bga81 = pick(interleave([...SMALL_IO, ...PD_MORE], [...SMALL_OTHER, 'VREF-', 'VDDIO2', 'VDDIO2']));
  return { lqfp64, lqfp100, lqfp100b, lqfp144, bga64, bga72, bga81 };
}

/** Ball names of a grid in reading order. */
function balls(size) {
  const out = [];
  for (let r = 0; r < size; r++) for (let c = 1; c <= size; c++) out.push(`${BALL_ROWS[r]}${c}`);
  return out;
}

/**
 * Ball of each row. In the "_2" variants the ground pins share balls, up to three on one ball,
 * and the packages' pins run from the opposite corner.
 */
function placeBalls(rows, size, shared) {
  const grid = balls(size);
  if (shared) grid.reverse();
  const place = new Map();
  let next = 0;
  let groundBall = null;
  let onGroundBall = 0;
  for (const row of rows) {
    if (shared && row.name === 'VSS') {
      if (!groundBall || onGroundBall === 3) {
        groundBall = grid[next++];
        onGroundBall = 0;
      }
      place.set(row.index, groundBall);
      onGroundBall++;
      continue;
    }
    place.set(row.index, grid[next++]);
  }
  if (next > grid.length) throw new Error(`${rows.length} pins do not fit a ${size}x${size} grid`);
  return place;
}

/** @param {string} name */
function typeOf(name) {
  if (/^P[A-Z]\d+$/.test(name)) return 'IO';
  if (/^(VDD|VSS|VDDA|VSSA|VBAT|VREF|VDDIO)/.test(name)) return 'S';
  return '-';
}

const ANALOG = new Map([
  ...port('A', 0, 7).map((p, i) => [p, `ADC_IN${i}`]),
  ['PB0', 'ADC_IN8'],
  ['PB1', 'ADC_IN9'],
  ...port('C', 0, 5).map((p, i) => [p, `ADC_IN${10 + i}`]),
]);
ANALOG.set('PA4', 'ADC_IN4/DAC_OUT1');
ANALOG.set('PA5', 'ADC_IN5/DAC_OUT2');

/** The table's text. */
export function pinTable() {
  const l = layouts();
  const columns = {
    LQFP64: new Map(l.lqfp64.map((r, i) => [r.index, String(i + 1)])),
    BGA64: placeBalls(l.bga64, GRID_SIZE.BGA64, false),
    BGA64_2: placeBalls(l.bga64, GRID_SIZE.BGA64, true),
    BGA72: placeBalls(l.bga72, GRID_SIZE.BGA72, false),
    BGA72_2: placeBalls(l.bga72, GRID_SIZE.BGA72, true),
    BGA81: placeBalls(l.bga81, GRID_SIZE.BGA81, false),
    BGA81_2: placeBalls(l.bga81, GRID_SIZE.BGA81, true),
    LQFP100: new Map(l.lqfp100.map((r, i) => [r.index, String(i + 1)])),
    LQFP100_2: new Map(l.lqfp100b.map((r, i) => [r.index, String(i + 1)])),
    LQFP144: new Map(l.lqfp144.map((r, i) => [r.index, String(i + 1)])),
  };
  const lines = [COLUMNS.join('\t')];
  for (const row of ROWS) {
    const type = typeOf(row.name);
    const analog = ANALOG.get(row.name) ?? '-';
    const ioStruct = type !== 'IO' ? '-' : analog !== '-' ? 'TT' : 'FT';
    const failSafe = ioStruct === '-' ? '-' : ioStruct === 'FT' ? 'Y' : 'N';
    const positions = PACKAGES.map((p) => columns[p].get(row.index) ?? '-');
    lines.push([...positions, row.name, type, ioStruct, failSafe, analog].join('\t'));
  }
  return lines.join('\r\n') + '\r\n';
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const i = args.indexOf('--out');
  const out = i >= 0 ? args[i + 1] : path.join(here, '..', '..', 'extension', 'mcu_data', 'R90x', 'VeskR90x_Package.dat');
  const text = pinTable();
  fs.writeFileSync(out, text);
  console.log(`${out}: ${text.split('\r\n').length - 2} pins`);
}
