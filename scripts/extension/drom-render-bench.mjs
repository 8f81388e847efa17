// How long one render of the .drom view takes on hostile archives, and what it reads: each shape
// is written to a temporary folder, rendered on this thread (CPU of the whole process, user and
// system, measured around it) and, where the view renders off this thread, as the editor renders
// it (the wall time until the page is there and the longest this thread was kept busy meanwhile).
// A figure to read, not a test: nothing here fails on a slow machine.
//
//   node scripts/extension/drom-render-bench.mjs [--extension <folder>] [--rounds <n>]
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { writeZip } from './zip-writer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (flag, fallback) => {
  const i = args.indexOf(flag);
  return i >= 0 ? args[i + 1] : fallback;
};
const extensionDir = path.resolve(option('--extension', path.join(here, '..', '..', 'extension')));
const rounds = Number(option('--rounds', '3'));
const require = createRequire(import.meta.url);
const view = require(path.join(extensionDir, 'drom-info-editor.js'));

const MiB = 1048576;
const LAST = { projectName: 'Bench', mcuName_packg: 'VeskR901_LQFP64', projectIDE: 3, heapSize: 4096, stackSize: 2048 };
const names = (count) => Array.from({ length: count }, (_, i) => `UART${i}`);

/** A JSON object of just under `size` bytes: one padded member (compresses to almost nothing). */
function padded(size, i) {
  const head = JSON.stringify({ baud: 115200 + i, pad: '' });
  return JSON.stringify({ baud: 115200 + i, pad: 'x'.repeat(size - head.length) });
}

/** A JSON object of just under `size` bytes in many small members that deflate less well. */
function members(size, i) {
  const parts = [];
  let length = 2;
  for (let k = 0; length < size - 64; k++) {
    const part = `"k${i}_${k}":${(k * 2654435761) % 1000003}`;
    parts.push(part);
    length += part.length + 1;
  }
  return `{${parts.join(',')}}`;
}

/**
 * One stored entry whose directory says `recorded` bytes while its data runs `real` bytes, and
 * `count` peripheral entries in the directory that all point at it.
 */
function sharedStored(count, real, recorded) {
  const base = writeZip([
    { name: 'LastLoadProject.dat', data: JSON.stringify(LAST) },
    { name: 'ConfigModList.dat', data: JSON.stringify({ nameList: names(count) }) },
    { name: 'UART0.dat', data: Buffer.alloc(real, 0x20), method: 0, recordedSize: recorded },
  ]);
  // The archive as written, with the last entry's directory record repeated under every name.
  const end = base.length - 22;
  const dirOffset = base.readUInt32LE(end + 16);
  let p = dirOffset;
  const records = [];
  for (let n = 0; n < 3; n++) {
    const size = 46 + base.readUInt16LE(p + 28);
    records.push(base.subarray(p, p + size));
    p += size;
  }
  const shared = records[2];
  const extra = names(count).slice(1).map((name) => {
    const nameBytes = Buffer.from(`${name}.dat`);
    const record = Buffer.from(shared.subarray(0, 46));
    record.writeUInt16LE(nameBytes.length, 28);
    return Buffer.concat([record, nameBytes]);
  });
  const directory = Buffer.concat([...records, ...extra]);
  const tail = Buffer.alloc(22);
  tail.writeUInt32LE(0x06054b50, 0);
  tail.writeUInt16LE(2 + count, 8);
  tail.writeUInt16LE(2 + count, 10);
  tail.writeUInt32LE(directory.length, 12);
  tail.writeUInt32LE(dirOffset, 16);
  return Buffer.concat([base.subarray(0, dirOffset), directory, tail]);
}

const SHAPES = [
  {
    name: '100 peripherals, each inflating to just under 1 MiB (one padded member)',
    zip: () => writeZip([
      { name: 'LastLoadProject.dat', data: JSON.stringify(LAST) },
      { name: 'ConfigModList.dat', data: JSON.stringify({ nameList: names(100) }) },
      ...names(100).map((n, i) => ({ name: `${n}.dat`, data: padded(MiB - 16, i) })),
    ]),
  },
  {
    name: '100 peripherals, each inflating to just under 1 MiB (many small members)',
    zip: () => {
      const one = members(MiB - 16, 0);
      return writeZip([
        { name: 'LastLoadProject.dat', data: JSON.stringify(LAST) },
        { name: 'ConfigModList.dat', data: JSON.stringify({ nameList: names(100) }) },
        ...names(100).map((n) => ({ name: `${n}.dat`, data: one })),
      ]);
    },
  },
  {
    name: '10 peripherals on one stored entry: directory says 10 bytes, data runs 20 MB',
    zip: () => sharedStored(10, 20 * 1000 * 1000, 10),
  },
  {
    name: '10 peripherals, each a stored entry: directory says 10 bytes, data runs 20 MB',
    zip: () => writeZip([
      { name: 'LastLoadProject.dat', data: JSON.stringify(LAST) },
      { name: 'ConfigModList.dat', data: JSON.stringify({ nameList: names(10) }) },
      ...names(10).map((n) => ({ name: `${n}.dat`, data: Buffer.alloc(20 * 1000 * 1000, 0x20), method: 0, recordedSize: 10 })),
    ]),
  },
  // Small files whose texts the page would repeat or escape into many times their size.
  {
    name: 'one pin state, VSS, whose function is 1 040 000 "&" (13 such pins on LQFP144)',
    zip: () => writeZip([
      { name: 'LastLoadProject.dat', data: JSON.stringify({ ...LAST, mcuName_packg: 'VeskR901_LQFP144' }) },
      { name: 'PinStates.dat', data: JSON.stringify({ list: [{ Key: 'VSS', Value: { fuctionOnPin: '&'.repeat(1040000) } }] }) },
    ]),
  },
  {
    name: 'seven project facts of 149 000 "&" each',
    zip: () => writeZip([
      { name: 'LastLoadProject.dat', data: JSON.stringify(Object.fromEntries(['projectName', 'mcuName_packg', 'projectIDE', 'heapSize', 'stackSize', 'dateTime', 'projectPath'].map((k) => [k, '&'.repeat(149000)]))) },
    ]),
  },
  {
    name: '101 peripheral names of 10 000 "&"',
    zip: () => writeZip([
      { name: 'LastLoadProject.dat', data: JSON.stringify(LAST) },
      { name: 'ConfigModList.dat', data: JSON.stringify({ nameList: Array.from({ length: 101 }, (_, i) => `${'&'.repeat(10000)}${i}`) }) },
    ]),
  },
  {
    name: 'every pin of LQFP144 with a function and four settings of 300 "&"',
    zip: () => {
      const table = fs.readFileSync(path.join(extensionDir, 'mcu_data', 'R90x', 'VeskR90x_Package.dat'), 'utf8');
      const pins = view.packagePins(table, 'LQFP144').map((p) => p.name);
      const long = '&'.repeat(300);
      return writeZip([
        { name: 'LastLoadProject.dat', data: JSON.stringify({ ...LAST, mcuName_packg: 'VeskR901_LQFP144' }) },
        { name: 'PinStates.dat', data: JSON.stringify({ list: [...new Set(pins)].map((Key) => ({ Key, Value: { fuctionOnPin: long, mode: long, outLevel: long, pullUpDown: long, speed: long } })) }) },
      ]);
    },
  },
];

/** Bytes inflated and copied out of the archive by one call, counted at node's zlib. */
function counting(body) {
  const inflate = zlib.inflateRawSync;
  let inflated = 0;
  let calls = 0;
  zlib.inflateRawSync = (...a) => {
    calls++;
    const out = inflate(...a);
    inflated += out.length;
    return out;
  };
  try {
    return { result: body(), inflated, calls };
  } finally {
    zlib.inflateRawSync = inflate;
  }
}

/** The longest stretch this thread was kept from its event loop while `promise` ran. */
async function longestBlock(promise) {
  let longest = 0;
  let last = performance.now();
  let running = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) setImmediate(tick);
  };
  setImmediate(tick);
  try {
    await promise;
  } finally {
    running = false;
  }
  return longest;
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-drom-bench-'));
try {
  console.log(`extension: ${extensionDir}`);
  for (const shape of SHAPES) {
    const file = path.join(tmp, 'bench.drom');
    fs.writeFileSync(file, shape.zip());
    const size = fs.statSync(file).size;
    let best = { cpu: Infinity, wall: Infinity };
    let measured;
    for (let r = 0; r < rounds; r++) {
      const cpu = process.cpuUsage();
      const start = performance.now();
      measured = counting(() => view.renderProjectInfo(file, { extensionPath: extensionDir }));
      const wall = performance.now() - start;
      const used = process.cpuUsage(cpu);
      best = { cpu: Math.min(best.cpu, (used.user + used.system) / 1000), wall: Math.min(best.wall, wall) };
    }
    const html = measured.result;
    const notice = /class="notice"[^>]*>([^<]*)</.exec(html)?.[1] ?? '(none)';
    console.log(`\n${shape.name}\n  archive ${size} bytes`);
    console.log(`  render on this thread: ${best.cpu.toFixed(0)} ms CPU, ${best.wall.toFixed(0)} ms wall (best of ${rounds})`);
    console.log(`  inflated ${(measured.inflated / MiB).toFixed(2)} MiB in ${measured.calls} entries; page ${html.length} characters`);
    console.log(`  left-out line: ${notice}`);
    if (typeof view.renderPageOffThread === 'function') {
      const start = performance.now();
      const job = view.renderPageOffThread(file, extensionDir);
      let page = '';
      const block = await longestBlock(job.page.then((html) => (page = html)));
      console.log(`  as the editor renders it: page of ${page.length} characters after ${(performance.now() - start).toFixed(0)} ms, this thread busy at most ${block.toFixed(0)} ms at a time`);
    }
  }
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
