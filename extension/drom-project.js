// @ts-check
// Reading a chip tool project file (.drom): a ZIP archive the chip tool writes. This module holds
// the archive reader (stored and deflated entries, found by base name through the directory read
// once per archive, each entry held to its limit by what its data really holds, and a reading of
// many entries held to a budget) and the project entry LastLoadProject.dat with the labels of its
// values; the project file view reads its other entries from the same archive. It also holds the
// decoding of JSON from outside with a bound on its nesting, used by the project file views, the
// issue report and the MCP endpoint.
'use strict';

const fs = require('node:fs');
const zlib = require('node:zlib');

/**
 * Entries whose recorded uncompressed size is above this count as absent; an entry whose data
 * turns out to hold more than this (whatever the directory says) fails as too large.
 */
const ENTRY_LIMIT = 1048576;
/** The most a deflate stream can grow by: a bound on what data that fails to inflate made first. */
const DEFLATE_MAX_RATIO = 1032;
/**
 * The longest deflate stream read for one entry: deflate stores data it cannot shrink with 5
 * bytes per 65535, so content within the limit never needs more than this.
 */
const DEFLATED_LIMIT = ENTRY_LIMIT + 65536;
/** The directory is read in pieces of this size. */
const WINDOW_SIZE = 65536;
const END_SIGNATURE = 0x06054b50;
const CENTRAL_SIGNATURE = 0x02014b50;
const LOCAL_SIGNATURE = 0x04034b50;
const END_SIZE = 22;
const CENTRAL_SIZE = 46;
const LOCAL_SIZE = 30;
const MAX_COMMENT = 65535;

const IDE_LABELS = ['Keil V5', 'Keil V5.37', 'IAR V8', 'VS Code + GCC', 'VS Code + MDK v6'];
/**
 * The deepest nesting of arrays and objects accepted in JSON from outside: far above any real
 * document, far below the depth at which writing the value again (JSON.stringify recurses)
 * exhausts the stack.
 */
const JSON_DEPTH_LIMIT = 512;

/**
 * JSON text from outside, decoded; a text nested deeper than JSON_DEPTH_LIMIT fails as a text
 * that does not parse (a SyntaxError), before anything is built from it.
 * @param {string} text
 * @returns {unknown}
 */
function parseJSON(text) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++; // a backslash: the next character is escaped
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > JSON_DEPTH_LIMIT) throw new SyntaxError(`nested deeper than ${JSON_DEPTH_LIMIT} levels`);
    } else if (c === 0x5d || c === 0x7d) {
      depth--;
    }
  }
  return JSON.parse(text);
}

/**
 * @typedef {{ name: string, method: number, compressedSize: number, size: number, localOffset: number }} ZipEntry
 * @typedef {{ bytes: number, entries: number, exhausted: boolean }} ReadBudget
 * @typedef {{ size: number, read: (offset: number, length: number) => Buffer, close: () => void }} ArchiveSource
 * @typedef {{ source: ArchiveSource, entries: Map<string, ZipEntry>, budget?: ReadBudget }} Archive
 * @typedef {{ unsupportedMethod: (method: number) => string, checkLocalHeader?: boolean }} ReadOptions
 */

/**
 * What one reading of an archive may take out of it: `bytes` of entry data (what is copied out of
 * stored entries; for deflated ones what is read or inflated, whichever is more) and `entries`
 * read. Once an entry does not fit in what is left, the budget is exhausted and no further entry
 * is read.
 * @param {{ bytes: number, entries: number }} limits
 * @returns {ReadBudget}
 */
function readBudget(limits) {
  return { bytes: limits.bytes, entries: limits.entries, exhausted: false };
}

/**
 * The failure of an entry whose content runs past the limit.
 * @param {ZipEntry} entry
 */
function tooLarge(entry) {
  return Object.assign(new Error(`Drom ZIP entry is larger than ${ENTRY_LIMIT} bytes: ${entry.name}`), { code: 'ERR_DROM_ENTRY_TOO_LARGE' });
}

/**
 * Archive bytes held in memory. @param {Buffer} bytes @returns {ArchiveSource}
 */
function bufferSource(bytes) {
  return { size: bytes.length, read: (offset, length) => bytes.subarray(offset, Math.min(bytes.length, offset + length)), close() {} };
}

/**
 * An archive file, read only where an entry or the directory lies, so what a reading costs does
 * not grow with the file. Open until `close`.
 * @param {string} file
 * @returns {ArchiveSource}
 */
function fileSource(file) {
  const fd = fs.openSync(file, 'r');
  let size;
  try {
    size = fs.fstatSync(fd).size;
  } catch (err) {
    fs.closeSync(fd);
    throw err;
  }
  return {
    size,
    read(offset, length) {
      const wanted = Math.max(0, Math.min(length, size - offset));
      const out = Buffer.allocUnsafe(wanted);
      // (typed loosely: this engine's Buffer typings and the newer TypedArray ones disagree)
      const into = /** @type {any} */ (out);
      let got = 0;
      while (got < wanted) {
        const n = fs.readSync(fd, into, got, wanted - got, offset + got);
        if (n === 0) break; // the file became shorter meanwhile
        got += n;
      }
      return out.subarray(0, got);
    },
    close: () => fs.closeSync(fd),
  };
}

/**
 * The bytes at `offset`, through a window read ahead of them, so a walk over small records reads
 * the file in large pieces; undefined where the source ends before `length` bytes.
 * @param {ArchiveSource} source
 * @returns {(offset: number, length: number) => Buffer | undefined}
 */
function windowOver(source) {
  let start = 0;
  let bytes = Buffer.alloc(0);
  return (offset, length) => {
    if (offset < start || offset + length > start + bytes.length) {
      start = offset;
      bytes = source.read(offset, Math.max(length, WINDOW_SIZE));
    }
    const at = offset - start;
    return at + length <= bytes.length ? bytes.subarray(at, at + length) : undefined;
  };
}

/**
 * The archive with its central directory read once: for each last path element of an entry name
 * (in lower case) the first record that has it. Not a ZIP archive: no entries. With a budget,
 * every read of an entry of this archive counts against it.
 * @param {Buffer | ArchiveSource} zip
 * @param {ReadBudget} [budget]
 * @returns {Archive}
 */
function openArchive(zip, budget) {
  const source = Buffer.isBuffer(zip) ? bufferSource(zip) : zip;
  /** @type {Map<string, ZipEntry>} */
  const entries = new Map();
  // 1. The end record: backwards from its latest possible place, over at most a full comment.
  const tailStart = Math.max(0, source.size - END_SIZE - MAX_COMMENT);
  const tail = source.read(tailStart, source.size - tailStart);
  let end = -1;
  for (let i = tail.length - END_SIZE; i >= 0; i--) {
    if (tail.readUInt32LE(i) === END_SIGNATURE) {
      end = i;
      break;
    }
  }
  if (end < 0) return { source, entries, budget };
  const count = tail.readUInt16LE(end + 10);
  let p = tail.readUInt32LE(end + 16);
  // 2. The central directory, until the count, a foreign record or the end of the file.
  const at = windowOver(source);
  for (let n = 0; n < count; n++) {
    const record = at(p, CENTRAL_SIZE);
    if (!record || record.readUInt32LE(0) !== CENTRAL_SIGNATURE) break;
    const nameLength = record.readUInt16LE(28);
    const next = p + CENTRAL_SIZE + nameLength + record.readUInt16LE(30) + record.readUInt16LE(32);
    if (next > source.size) break;
    const found = {
      method: record.readUInt16LE(10),
      compressedSize: record.readUInt32LE(20),
      size: record.readUInt32LE(24),
      localOffset: record.readUInt32LE(42),
    };
    const name = (at(p + CENTRAL_SIZE, nameLength) ?? Buffer.alloc(0)).toString('utf8');
    const base = (name.split(/[\\/]/).pop() ?? '').toLowerCase();
    if (!entries.has(base)) entries.set(base, { name, ...found });
    p = next;
  }
  return { source, entries, budget };
}

/**
 * The central directory record of the first entry whose last path element is `wanted` (letter
 * case ignored); undefined when the archive has none or is not a ZIP archive.
 * @param {Archive} archive
 * @param {string} wanted
 * @returns {ZipEntry | undefined}
 */
function findZipEntry(archive, wanted) {
  return archive.entries.get(wanted.toLowerCase());
}

/**
 * The content of the entry named `wanted`; undefined when it is absent, recorded as larger than
 * the limit, or left out because the archive's budget is spent (which the budget then says).
 * Throws for a method other than stored and deflated (with the caller's text), a bad local header
 * (when asked to check it), data that does not inflate, and content that runs past the limit:
 * the limit and the budget hold for what the data really holds, not for what the directory says.
 * @param {Archive} archive
 * @param {string} wanted
 * @param {ReadOptions} options
 * @returns {Buffer | undefined}
 */
function readZipEntry(archive, wanted, options) {
  const entry = findZipEntry(archive, wanted);
  if (!entry || entry.size > ENTRY_LIMIT) return undefined;
  const budget = archive.budget;
  if (budget && (budget.exhausted || budget.entries <= 0)) return leaveOut(budget);
  if (budget) budget.entries--;
  const { source } = archive;
  const local = entry.localOffset;
  const header = source.read(local, LOCAL_SIZE);
  const headerInside = header.length === LOCAL_SIZE;
  if (options.checkLocalHeader && (!headerInside || header.readUInt32LE(0) !== LOCAL_SIGNATURE)) {
    throw new Error('Drom ZIP local header is invalid.');
  }
  if (entry.method !== 0 && entry.method !== 8) throw new Error(options.unsupportedMethod(entry.method));
  const start = headerInside ? local + LOCAL_SIZE + header.readUInt16LE(26) + header.readUInt16LE(28) : source.size;
  // The data the file really holds for the entry, however long the directory says it is.
  const length = Math.max(0, Math.min(entry.compressedSize, source.size - start));
  // What this entry may still take: its own limit, or less when the budget has less left.
  const room = budget ? Math.min(ENTRY_LIMIT, budget.bytes) : ENTRY_LIMIT;
  if (entry.method === 0) {
    // Stored: the data is the content.
    if (length > ENTRY_LIMIT) throw tooLarge(entry);
    if (length > room) return leaveOut(budget);
    spend(budget, length);
    return source.read(start, length);
  }
  if (room === 0) return leaveOut(budget);
  // No compressor writes a stream longer than this for content within the limit.
  const cut = length > DEFLATED_LIMIT;
  // (typed loosely: this engine's Buffer typings and the newer TypedArray ones disagree)
  const raw = /** @type {any} */ (source.read(start, cut ? DEFLATED_LIMIT : length));
  let content;
  try {
    content = zlib.inflateRawSync(raw, { maxOutputLength: room });
  } catch (err) {
    const code = /** @type {NodeJS.ErrnoException} */ (err).code;
    const full = code === 'ERR_BUFFER_TOO_LARGE';
    // Full: it inflated as far as its room. Failed: what it made first is not known, but no more
    // than the stream can grow to.
    spend(budget, Math.max(raw.length, full ? room : Math.min(room, raw.length * DEFLATE_MAX_RATIO)));
    if (full && room < ENTRY_LIMIT) return leaveOut(budget);
    // A stream still going where no stream within the limit can be is one past the limit too.
    if (full || (cut && code === 'Z_BUF_ERROR')) throw tooLarge(entry);
    throw err;
  }
  spend(budget, Math.max(raw.length, content.length));
  return content;
}

/**
 * Takes what a read cost out of the budget.
 * @param {ReadBudget | undefined} budget
 * @param {number} bytes
 */
function spend(budget, bytes) {
  if (budget) budget.bytes = Math.max(0, budget.bytes - bytes);
}

/**
 * An entry the budget has no room for: it and every later one are left out.
 * @param {ReadBudget | undefined} budget
 * @returns {undefined}
 */
function leaveOut(budget) {
  if (budget) budget.exhausted = true;
  return undefined;
}

/**
 * The archive of a file, with its directory; a file that does not exist has no entries. The
 * file stays open until `closeArchive`.
 * @param {string} dromPath
 * @param {ReadBudget} [budget] what the reads of its entries may take
 * @returns {Archive}
 */
function readArchive(dromPath, budget) {
  let source;
  try {
    source = fileSource(dromPath);
  } catch (err) {
    if (/** @type {NodeJS.ErrnoException} */ (err).code === 'ENOENT') return openArchive(Buffer.alloc(0), budget);
    throw err;
  }
  try {
    return openArchive(source, budget);
  } catch (err) {
    source.close();
    throw err;
  }
}

/**
 * The archive of a file for the time of `body`, closed after it.
 * @template T
 * @param {string} dromPath
 * @param {ReadBudget | undefined} budget
 * @param {(archive: Archive) => T} body
 * @returns {T}
 */
function withArchive(dromPath, budget, body) {
  const archive = readArchive(dromPath, budget);
  try {
    return body(archive);
  } finally {
    archive.source.close();
  }
}

/**
 * The decoded project entry of an archive already read; empty when the entry or its content
 * within the limit is missing. A content that is not JSON is thrown.
 * @param {Archive} archive
 * @returns {Record<string, unknown>}
 */
function lastLoadProjectOf(archive) {
  const content = readZipEntry(archive, 'LastLoadProject.dat', {
    unsupportedMethod: (method) => `Unsupported Drom ZIP compression method: ${method}`,
    checkLocalHeader: true,
  });
  if (!content) return {};
  const value = JSON.parse(content.toString('utf8'));
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

/**
 * The decoded project entry of the archive; empty when the file, the entry or its content within
 * the limit is missing. A content that is not JSON is thrown.
 * @param {string} dromPath
 * @returns {Record<string, unknown>}
 */
function readLastLoadProject(dromPath) {
  return withArchive(dromPath, undefined, lastLoadProjectOf);
}

/**
 * The label of a project's development environment value, read as a number the way the chip tool
 * writes it (an empty text and null read as 0).
 * @param {unknown} value
 * @returns {string}
 */
function projectIDELabel(value) {
  if (value === undefined) return '未知类型（未设置）';
  const number = Number(value);
  if (Number.isInteger(number) && number >= 0 && number < IDE_LABELS.length) return IDE_LABELS[number];
  return `未知类型（${String(value).trim()}）`;
}

/** @param {unknown} value */
function trimmedText(value) {
  return value === undefined || value === null ? '' : String(value).trim();
}

/**
 * The project facts an issue report carries; empty when they cannot be read.
 * @param {string} dromPath
 * @returns {Record<string, string>}
 */
function buildLastLoadProjectEnvironment(dromPath) {
  try {
    const project = readLastLoadProject(dromPath);
    return {
      drom_mcu_name_packg: trimmedText(project.mcuName_packg),
      drom_project_ide: trimmedText(project.projectIDE),
      drom_heap_size: trimmedText(project.heapSize),
      drom_stack_size: trimmedText(project.stackSize),
    };
  } catch {
    return {};
  }
}

module.exports = {
  ENTRY_LIMIT,
  JSON_DEPTH_LIMIT,
  parseJSON,
  readBudget,
  openArchive,
  findZipEntry,
  readZipEntry,
  readArchive,
  withArchive,
  lastLoadProjectOf,
  readLastLoadProject,
  projectIDELabel,
  buildLastLoadProjectEnvironment,
};
