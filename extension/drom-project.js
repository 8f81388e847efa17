// @ts-check
// Reading a chip tool project file (.drom): a ZIP archive the chip tool writes. This module holds
// the archive reader (stored and deflated entries, found by base name through the directory read
// once per archive) and the project entry LastLoadProject.dat with the labels of its values; the
// project file view reads its other entries from the same archive. It also holds the decoding of
// JSON from outside with a bound on its nesting, used by the project file views and the MCP
// endpoint.
'use strict';

const fs = require('node:fs');
const zlib = require('node:zlib');

/** Entries whose recorded uncompressed size is above this count as absent. */
const ENTRY_LIMIT = 1048576;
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
 * @typedef {{ bytes: Buffer, entries: Map<string, ZipEntry> }} Archive
 * @typedef {{ unsupportedMethod: (method: number) => string, checkLocalHeader?: boolean }} ReadOptions
 */

/**
 * The archive with its central directory read once: for each last path element of an entry name
 * (in lower case) the first record that has it. Not a ZIP archive: no entries.
 * @param {Buffer} zip
 * @returns {Archive}
 */
function openArchive(zip) {
  /** @type {Map<string, ZipEntry>} */
  const entries = new Map();
  // 1. The end record: backwards from its latest possible place, over at most a full comment.
  let end = -1;
  for (let i = zip.length - END_SIZE; i >= 0 && i >= zip.length - END_SIZE - MAX_COMMENT; i--) {
    if (zip.readUInt32LE(i) === END_SIGNATURE) {
      end = i;
      break;
    }
  }
  if (end < 0) return { bytes: zip, entries };
  const count = zip.readUInt16LE(end + 10);
  let p = zip.readUInt32LE(end + 16);
  // 2. The central directory, until the count, a foreign record or the end of the file.
  for (let n = 0; n < count; n++) {
    if (p + CENTRAL_SIZE > zip.length || zip.readUInt32LE(p) !== CENTRAL_SIGNATURE) break;
    const nameLength = zip.readUInt16LE(p + 28);
    const next = p + CENTRAL_SIZE + nameLength + zip.readUInt16LE(p + 30) + zip.readUInt16LE(p + 32);
    if (next > zip.length) break;
    const name = zip.toString('utf8', p + CENTRAL_SIZE, p + CENTRAL_SIZE + nameLength);
    const base = (name.split(/[\\/]/).pop() ?? '').toLowerCase();
    if (!entries.has(base)) {
      entries.set(base, {
        name,
        method: zip.readUInt16LE(p + 10),
        compressedSize: zip.readUInt32LE(p + 20),
        size: zip.readUInt32LE(p + 24),
        localOffset: zip.readUInt32LE(p + 42),
      });
    }
    p = next;
  }
  return { bytes: zip, entries };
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
 * The content of the entry named `wanted`; undefined when it is absent or recorded as larger
 * than the limit. Throws for a method other than stored and deflated (with the caller's text), a
 * bad local header (when asked to check it) and data that does not inflate.
 * @param {Archive} archive
 * @param {string} wanted
 * @param {ReadOptions} options
 * @returns {Buffer | undefined}
 */
function readZipEntry(archive, wanted, options) {
  const entry = findZipEntry(archive, wanted);
  if (!entry || entry.size > ENTRY_LIMIT) return undefined;
  const zip = archive.bytes;
  const local = entry.localOffset;
  const headerInside = local + LOCAL_SIZE <= zip.length;
  if (options.checkLocalHeader && (!headerInside || zip.readUInt32LE(local) !== LOCAL_SIGNATURE)) {
    throw new Error('Drom ZIP local header is invalid.');
  }
  const start = headerInside ? local + LOCAL_SIZE + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28) : zip.length;
  // (typed loosely: this engine's Buffer typings and the newer TypedArray ones disagree)
  const raw = /** @type {any} */ (zip.subarray(start, start + entry.compressedSize));
  if (entry.method === 0) return Buffer.from(raw);
  // The recorded size is the archive's claim; the limit holds for what the data really inflates to.
  if (entry.method === 8) return zlib.inflateRawSync(raw, { maxOutputLength: ENTRY_LIMIT });
  throw new Error(options.unsupportedMethod(entry.method));
}

/**
 * The archive read from its file, with its directory; a file that does not exist has no entries.
 * @param {string} dromPath
 * @returns {Archive}
 */
function readArchive(dromPath) {
  try {
    return openArchive(fs.readFileSync(dromPath));
  } catch (err) {
    if (/** @type {NodeJS.ErrnoException} */ (err).code === 'ENOENT') return openArchive(Buffer.alloc(0));
    throw err;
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
  return lastLoadProjectOf(readArchive(dromPath));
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
  openArchive,
  findZipEntry,
  readZipEntry,
  readArchive,
  lastLoadProjectOf,
  readLastLoadProject,
  projectIDELabel,
  buildLastLoadProjectEnvironment,
};
