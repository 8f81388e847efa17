// Reads a ZIP archive back for the tests, independently of the writer: the end record, every
// central directory record and the local header it points to, and each entry's data inflated and
// checked against its recorded CRC-32 and size.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

/**
 * @param {Buffer} zip
 * @returns {{ entries: object[], comment: string }}
 */
export function readZip(zip) {
  let end = -1;
  for (let i = zip.length - 22; i >= Math.max(0, zip.length - 22 - 65535); i--) {
    if (zip.readUInt32LE(i) === 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new Error('no end of central directory record');
  const count = zip.readUInt16LE(end + 10);
  const dirSize = zip.readUInt32LE(end + 12);
  const dirOffset = zip.readUInt32LE(end + 16);
  const commentLength = zip.readUInt16LE(end + 20);
  if (dirOffset + dirSize !== end) throw new Error('central directory does not end at the end record');
  const entries = [];
  let p = dirOffset;
  for (let n = 0; n < count; n++) {
    if (zip.readUInt32LE(p) !== 0x02014b50) throw new Error(`bad central record ${n}`);
    const e = {
      madeBy: zip.readUInt16LE(p + 4),
      flags: zip.readUInt16LE(p + 8),
      method: zip.readUInt16LE(p + 10),
      time: zip.readUInt16LE(p + 12),
      date: zip.readUInt16LE(p + 14),
      crc: zip.readUInt32LE(p + 16),
      compressedSize: zip.readUInt32LE(p + 20),
      size: zip.readUInt32LE(p + 24),
      externalAttributes: zip.readUInt32LE(p + 38),
      localOffset: zip.readUInt32LE(p + 42),
    };
    const nameLength = zip.readUInt16LE(p + 28);
    const extraLength = zip.readUInt16LE(p + 30);
    const entryComment = zip.readUInt16LE(p + 32);
    e.name = zip.subarray(p + 46, p + 46 + nameLength).toString('utf8');
    e.extraLength = extraLength;
    p += 46 + nameLength + extraLength + entryComment;

    const l = e.localOffset;
    if (zip.readUInt32LE(l) !== 0x04034b50) throw new Error(`bad local header of ${e.name}`);
    e.local = {
      method: zip.readUInt16LE(l + 8),
      time: zip.readUInt16LE(l + 10),
      date: zip.readUInt16LE(l + 12),
      crc: zip.readUInt32LE(l + 14),
      compressedSize: zip.readUInt32LE(l + 18),
      size: zip.readUInt32LE(l + 22),
      name: zip.subarray(l + 30, l + 30 + zip.readUInt16LE(l + 26)).toString('utf8'),
    };
    const start = l + 30 + zip.readUInt16LE(l + 26) + zip.readUInt16LE(l + 28);
    const raw = zip.subarray(start, start + e.compressedSize);
    e.data = e.method === 8 ? zlib.inflateRawSync(raw) : e.method === 0 ? Buffer.from(raw) : null;
    if (e.data) {
      if (e.data.length !== e.size) throw new Error(`${e.name}: ${e.data.length} bytes, recorded ${e.size}`);
      if (crc32(e.data) !== e.crc) throw new Error(`${e.name}: CRC-32 does not match`);
    }
    entries.push(e);
  }
  return { entries, comment: zip.subarray(end + 22, end + 22 + commentLength).toString('utf8') };
}

/**
 * The extension/ folder of a VSIX package written out below `dir`, as VS Code installs it; `dir`.
 * @param {Buffer} vsix
 * @param {string} dir
 */
export function unpackExtension(vsix, dir) {
  for (const e of readZip(vsix).entries) {
    if (!e.name.startsWith('extension/')) continue;
    const file = path.join(dir, ...e.name.slice('extension/'.length).split('/'));
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, e.data);
  }
  return dir;
}
