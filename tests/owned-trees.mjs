// A folder tree is removed only through the owned-tree type (internal/platform/ownedtree), which
// works by handle and never follows a link out of the tree. This check fails on product code
// elsewhere that removes folders by itself, however the source spells it, by reading what the
// compiled objects of the programs a user runs (quillmere_lib, Quillmere, QuillmereUpdater) call:
//  - outside the owned-tree package no object refers to a way of removing a folder: the system's
//    RemoveDirectory, the C library's _rmdir/_wrmdir, the shell's SHFileOperation and
//    IFileOperation, std::filesystem's remove and remove_all;
//  - nor to both a walk over a folder (FindFirstFile, NtQueryDirectoryFile, _wfindfirst, opendir,
//    a std::filesystem directory iterator, core::ReadDir, the listing by handle of
//    GetFileInformationByHandleEx) and a removal of files (DeleteFile, _wunlink, _wremove,
//    NtDeleteFile, a deletion set on a handle), unless the short list below names the object and
//    why its walk removes no tree.
// The symbols are read with MinGW's nm from the objects CMake lists for those programs; a name
// held in a macro, a namespace alias, a using-declaration, a pointer or a header's inline function
// is the same symbol in the object. What no symbol shows is still read in the sources: a command
// text with "rmdir /s", "rd /s", "del /s" or PowerShell's "Remove-Item -Recurse" (also split over
// several literals), an entry point looked up by its name as text, and the shell's file-operation
// class written out as its number. Comments may name what the code does not do; tests
// (*_test.cpp, *_test.h) and the test programs may remove as they like. The editor extension's
// scripts get the text rules here; their calls are read by tests/extension/tree-removals.mjs,
// which parses them (with the typescript package, there among the extension's tests).
//   node tests/owned-trees.mjs SOURCE_DIR --objects LIST --nm NM
// LIST has one object file a line (the build writes it as product-objects.txt).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const OWNER = 'internal/platform/ownedtree/';

// Rules over the text of the literals, those of one statement joined: cmd's and PowerShell's own
// tree removals, within one command of the text; and a folder removal's entry point named as text
// (as GetProcAddress takes it), which no object shows as a symbol.
const TEXT_RULES = [
  [/\b(?:rmdir|rd)\b[^&|()\n]*?\/s\b/i, 'cmd removes a tree by name and through a swapped link'],
  [/\b(?:del|erase)\b[^&|()\n]*?\/s\b/i, 'cmd removes the files of a whole tree by name'],
  [/\bRemove-Item\b[^;|\n]*?-Recurse\b/i, 'PowerShell removes a tree by name'],
  [/^\s*(?:RemoveDirectory(?:Transacted)?[AW]?|SHFileOperation[AW]?|_w?rmdir)\s*$/, 'a folder removal looked up by name goes around this check'],
  [/\b(?:3ad05575-8857-4850-9277-11b85bdb8e09|947aab5f-0a5c-4c13-b4d6-4bf7836fc9f8)\b/i, 'the shell\'s file operation removes a tree by name'],
];
// The same class and interface written as the numbers of their GUID structure, in the code.
const CODE_RULES = [
  [/\b0x0*3ad05575\b|\b0x0*947aab5f\b/i, 'the shell\'s file operation removes a tree by name'],
];

// What an object may not refer to outside the owned-tree package, as symbol names (C++ names
// demangled, "__imp_" and ".refptr." taken off).
const FOLDER_REMOVALS = [
  [/^RemoveDirectory(?:Transacted)?[AW]$/, 'a folder goes through ownedtree (Folder::RemoveSelfIfEmpty, Folder::Remove)'],
  [/^_w?rmdir$|^rmdir$/, 'a folder goes through ownedtree (Folder::RemoveSelfIfEmpty, Folder::Remove)'],
  [/^SHFileOperation[AW]$/, 'the shell removes a tree by name'],
  [/^(?:CLSID_FileOperation|IID_IFileOperation)$|[<(,\s]I?FileOperation\b/, 'the shell removes a tree by name'],
  [/^std::(?:\w+::)*filesystem::(?:\w+::)*remove_all(?:\[abi:\w+\])*\(/, 'std::filesystem::remove_all follows folder links under MinGW'],
  [/^std::(?:\w+::)*filesystem::(?:\w+::)*remove(?:\[abi:\w+\])*\(/, 'std::filesystem::remove removes folders by name; with a walk, a tree'],
];
// A walk over a folder's entries ... (GetFileInformationByHandleEx also reads a file's own
// attributes; an object that uses it so says why in WALK_AND_REMOVE.)
const WALKS = [
  /^Find(?:First|Next)File(?:Ex|Transacted)?[AW]$/,
  /^(?:Nt|Zw)QueryDirectoryFile(?:Ex)?$/,
  /^_w?find(?:first|next)(?:32|64|32i64|64i32|i64)?$/,
  /^(?:_w)?(?:opendir|readdir)$/,
  /directory_iterator/,
  /^core::ReadDir(?:\[abi:\w+\])*\(/,
  /^GetFileInformationByHandleEx$/, // the listing by handle (FileIdBothDirectoryInfo)
];
// ... and a removal of a file, which together remove a tree entry by entry.
const FILE_REMOVALS = [
  /^DeleteFile(?:Transacted)?[AW]$/,
  /^(?:_w?)?unlink$/,
  /^(?:_w?)?remove$/,
  /^(?:Nt|Zw)DeleteFile$/,
  /^SetFileInformationByHandle$/,
  /^(?:Nt|Zw)SetInformationFile$/,
];
// The objects whose walk and file removal meet, each with why no tree goes through them.
export const WALK_AND_REMOVE = new Map([
  ['internal/platform/core/fileio.cpp', 'core::ReadDir lists one folder; the file removals are of the temporary file of one write or copy, and the rename of one held file'],
  ['internal/devenv/downloads.cpp', 'RemoveStaleDownloads removes files (never folders) of its own ".download-" names in one folder it lists; the install folders go through ownedtree'],
  ['internal/platform/archive/archive.cpp', 'lists no folder: it reads and sets the attributes of one held file it wrote (read-only), by handle'],
  ['internal/tarvox/install.cpp', 'RemoveStaleBackups removes files (never folders or links) of its own ".quillmere-backup-" names in the one folder of the program'],
]);

const C_SOURCE = /\.(?:h|hh|hpp|hxx|inl|ipp|tpp|c|cc|cpp|cxx)$/;
const C_TEST = /_test\.(?:h|hh|hpp|hxx|c|cc|cpp|cxx)$/;
const SCRIPT = /\.(?:js|mjs|cjs)$/;

/**
 * Splits a source text into its code (comments gone, literal contents blanked, line breaks kept)
 * and its string literals with the line each starts on. `raw` knows C++'s raw strings, `template`
 * JavaScript's template literals (their ${} parts are read as code).
 * @param {string} text
 * @param {{ raw?: boolean, template?: boolean }} lang
 * @returns {{ code: string, literals: { text: string, line: number, start: number, end: number }[] }}
 */
export function lex(text, lang) {
  let code = '';
  const literals = [];
  let line = 1;
  let i = 0;
  const n = text.length;
  const keep = (c) => {
    code += c;
    if (c === '\n') line++;
  };
  const blank = (c) => {
    code += c === '\n' ? '\n' : ' ';
    if (c === '\n') line++;
  };
  // The quoted body up to the closing quote; escapes kept as written (a command text has none
  // that matter here).
  const quoted = (q) => {
    const startLine = line;
    const start = code.length;
    keep(q);
    let body = '';
    while (i < n && text[i] !== q) {
      if (text[i] === '\\' && i + 1 < n) {
        body += text[i + 1];
        blank(text[i]);
        blank(text[i + 1]);
        i += 2;
        continue;
      }
      if (text[i] === '\n' && q !== '`') break; // an unterminated literal ends with its line
      body += text[i];
      blank(text[i]);
      i++;
    }
    if (i < n && text[i] === q) {
      keep(q);
      i++;
    }
    return { text: body, line: startLine, start, end: code.length };
  };
  while (i < n) {
    const c = text[i];
    if (c === '/' && text[i + 1] === '/') {
      while (i < n && text[i] !== '\n') {
        code += ' ';
        i++;
      }
      continue;
    }
    if (c === '/' && text[i + 1] === '*') {
      code += '  ';
      i += 2;
      while (i < n && !(text[i] === '*' && text[i + 1] === '/')) blank(text[i++]);
      if (i < n) {
        code += '  ';
        i += 2;
      }
      continue;
    }
    if (lang.raw && c === 'R' && text[i + 1] === '"' && /(?:^|[^\w])(?:L|u8|u|U)?$/.test(text.slice(Math.max(0, i - 3), i))) {
      const open = text.indexOf('(', i + 2);
      if (open > 0 && open - (i + 2) <= 16) {
        const delim = text.slice(i + 2, open);
        const close = text.indexOf(`)${delim}"`, open + 1);
        if (close > 0) {
          const startLine = line;
          const start = code.length;
          keep('R');
          keep('"');
          for (let k = i + 2; k < close + delim.length + 1; k++) blank(text[k]);
          keep('"');
          literals.push({ text: text.slice(open + 1, close), line: startLine, start, end: code.length });
          i = close + delim.length + 2;
          continue;
        }
      }
    }
    // In C++ a quote inside a number separates its digits (1'000'000, 0xFF'FF).
    const digitSeparator = !lang.template && c === "'" && /(?:^|[^\w'])\d[\w']*$/.test(text.slice(Math.max(0, i - 40), i));
    if (c === '"' || (c === "'" && !digitSeparator) || (c === '`' && lang.template)) {
      i++;
      if (c === '`') {
        // A template literal: its text parts are literals, its ${} parts code.
        const startLine = line;
        const start = code.length;
        keep('`');
        let body = '';
        while (i < n && text[i] !== '`') {
          if (text[i] === '\\' && i + 1 < n) {
            body += text[i + 1];
            blank(text[i]);
            blank(text[i + 1]);
            i += 2;
          } else if (text[i] === '$' && text[i + 1] === '{') {
            keep('$');
            keep('{');
            i += 2;
            let depth = 1;
            while (i < n && depth > 0) {
              if (text[i] === '{') depth++;
              if (text[i] === '}') depth--;
              if (depth > 0) keep(text[i]);
              i++;
            }
            keep('}');
            body += ' ';
          } else {
            body += text[i];
            blank(text[i]);
            i++;
          }
        }
        if (i < n) {
          keep('`');
          i++;
        }
        literals.push({ text: body, line: startLine, start, end: code.length });
        continue;
      }
      const lit = quoted(c);
      if (c === '"' || lang.template) literals.push(lit);
      continue;
    }
    keep(c);
    i++;
  }
  return { code, literals };
}

/**
 * The literals of each statement joined (a command text split over several literals, or put
 * together with "+", reads as one): literals up to the next ";", "{" or "}" of the code.
 * @param {string} code
 * @param {{ text: string, line: number, start: number, end: number }[]} literals
 */
function statementTexts(code, literals) {
  const out = [];
  let current;
  for (const lit of literals) {
    if (current && !/[;{}]/.test(code.slice(current.end, lit.start))) {
      // Adjacent literals are one string; others meet with a blank, as a concatenation would.
      const between = code.slice(current.end, lit.start);
      current.text += /^\s*(?:L|u8|u|U)?\s*$/.test(between) ? lit.text : ` ${lit.text}`;
      current.end = lit.end;
      continue;
    }
    if (current) out.push(current);
    current = { ...lit };
  }
  if (current) out.push(current);
  return out;
}

/**
 * What the sources show and no symbol does, in one file, as "path:line: what  (why)".
 * @param {string} rel path relative to the source root, with "/"
 * @param {string} text the file's contents
 * @returns {string[]}
 */
export function faultsIn(rel, text) {
  const faults = [];
  const isScript = SCRIPT.test(rel);
  const { code, literals } = lex(text, isScript ? { template: true } : { raw: true });
  const original = text.split('\n');
  const report = (line, why) => faults.push(`${rel}:${line}: ${(original[line - 1] ?? '').trim()}  (${why})`);
  code.split('\n').forEach((l, i) => {
    for (const [re, why] of CODE_RULES) if (re.test(l)) report(i + 1, why);
  });
  for (const s of statementTexts(code, literals)) {
    for (const [re, why] of TEXT_RULES) if (re.test(s.text)) report(s.line, why);
  }
  return faults;
}

/** The product's sources below `root` that the check reads, relative to it with "/". */
function productSources(root) {
  const out = [];
  const walk = (dir, accept) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (e.name !== 'node_modules') walk(p, accept);
      } else if (e.isFile() && accept(e.name)) out.push(p);
    }
  };
  for (const dir of ['internal', 'updater'])
    if (fs.existsSync(path.join(root, dir))) walk(path.join(root, dir), (name) => C_SOURCE.test(name) && !C_TEST.test(name));
  for (const name of fs.readdirSync(root)) if (C_SOURCE.test(name) && !C_TEST.test(name)) out.push(path.join(root, name));
  if (fs.existsSync(path.join(root, 'extension'))) walk(path.join(root, 'extension'), (name) => SCRIPT.test(name));
  return out.map((p) => path.relative(root, p).split(path.sep).join('/'));
}

/**
 * The objects a list names, each with the source it was compiled from as CMake names it (the
 * path after "CMakeFiles/<target>.dir/", without ".obj").
 * @param {string} listFile
 * @returns {{ rel: string, file: string }[]}
 */
export function objectsOf(listFile) {
  return fs
    .readFileSync(listFile, 'utf8')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l.endsWith('.obj'))
    .map((file) => {
      const m = /CMakeFiles\/[^/]+\.dir\/(.+)\.obj$/.exec(file.split(path.sep).join('/'));
      return { rel: m ? m[1] : path.basename(file, '.obj'), file };
    });
}

/** The program beside `nm` of the same toolchain (x86_64-w64-mingw32-nm -> ...-c++filt). */
const filtBeside = (nm) => {
  const filt = nm.replace(/nm(\.exe)?$/, 'c++filt$1');
  return filt !== nm && (!filt.includes('/') || fs.existsSync(filt)) ? filt : 'c++filt';
};

/**
 * Every symbol each object refers to or defines, C++ names demangled and the import and
 * reference-pointer prefixes taken off: one run of nm over all objects, one of c++filt.
 * @param {string[]} files
 * @param {string} nm
 * @returns {Map<string, Set<string>>}
 */
export function symbolsOf(files, nm) {
  const out = new Map(files.map((f) => [f, new Set()]));
  if (files.length === 0) return out;
  const run = spawnSync(nm, ['-A', ...files], { encoding: 'utf8', maxBuffer: 1 << 30 });
  if (run.error) throw new Error(`${nm}: ${run.error.message}`);
  if (run.status !== 0) throw new Error(`${nm} failed (${run.status}): ${run.stderr}`);
  const raw = [];
  for (const line of run.stdout.split('\n')) {
    const m = /^(.+?):[0-9a-fA-F]*\s+[A-Za-z?-]\s+(\S+)$/.exec(line);
    if (!m || !out.has(m[1])) continue;
    raw.push([m[1], m[2].replace(/^(?:__imp_|\.refptr\.)/, '')]);
  }
  const mangled = raw.filter(([, name]) => name.startsWith('_Z'));
  if (mangled.length > 0) {
    const filt = filtBeside(nm);
    const plain = spawnSync(filt, [], { input: mangled.map(([, name]) => name).join('\n'), encoding: 'utf8', maxBuffer: 1 << 30 });
    if (plain.error || plain.status !== 0) throw new Error(`${filt}: ${plain.error?.message ?? plain.stderr}`);
    const names = plain.stdout.split('\n');
    mangled.forEach((entry, i) => (entry[1] = names[i]));
  }
  for (const [file, name] of raw) out.get(file).add(name);
  return out;
}

/**
 * The removals the objects' symbols show outside the owned-tree package, as "object: what  (why)".
 * @param {{ rel: string, file: string }[]} objects
 * @param {Map<string, Set<string>>} symbols
 * @param {Map<string, string>} [allowed] objects whose walk and file removal may meet
 * @returns {string[]}
 */
export function symbolFaults(objects, symbols, allowed = WALK_AND_REMOVE) {
  const faults = [];
  for (const { rel, file } of objects) {
    if (rel.startsWith(OWNER)) continue;
    const names = [...(symbols.get(file) ?? [])];
    for (const [re, why] of FOLDER_REMOVALS)
      for (const name of names.filter((n) => re.test(n))) faults.push(`${rel}: ${name}  (${why})`);
    const walk = names.find((n) => WALKS.some((re) => re.test(n)));
    const removal = names.find((n) => FILE_REMOVALS.some((re) => re.test(n)));
    if (walk && removal && !allowed.has(rel))
      faults.push(`${rel}: ${walk} and ${removal}  (a walk that removes files removes a tree by name: go through ownedtree, or name the object and why in WALK_AND_REMOVE)`);
  }
  return faults;
}

/**
 * Every fault below `root`: the sources' texts, and the symbols of the objects `objects` lists
 * (left out when no list is given).
 * @param {string} root
 * @param {{ objects?: string, nm?: string }} [build]
 */
export function check(root, build = {}) {
  const files = productSources(root).filter((rel) => !rel.startsWith(OWNER));
  const faults = [];
  for (const rel of files) faults.push(...faultsIn(rel, fs.readFileSync(path.join(root, rel), 'utf8')));
  let objects = [];
  if (build.objects) {
    objects = objectsOf(build.objects);
    const missing = objects.filter((o) => !fs.existsSync(o.file));
    if (missing.length > 0) throw new Error(`objects not built: ${missing.map((o) => o.file).join(', ')}`);
    faults.push(...symbolFaults(objects, symbolsOf(objects.map((o) => o.file), build.nm ?? 'x86_64-w64-mingw32-nm')));
  }
  return { files: files.length, objects: objects.length, faults };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const option = (name) => {
    const i = args.indexOf(name);
    if (i < 0) return undefined;
    const [, value] = args.splice(i, 2);
    return value;
  };
  const objects = option('--objects');
  const nm = option('--nm');
  const root = path.resolve(args[0] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..'));
  if (!objects) {
    console.error('usage: node tests/owned-trees.mjs SOURCE_DIR --objects LIST --nm NM (LIST: the build\'s product-objects.txt)');
    process.exit(2);
  }
  const result = check(root, { objects, nm });
  if (result.objects === 0) {
    console.error(`${objects} names no object`);
    process.exit(1);
  }
  if (result.faults.length > 0) {
    console.log(result.faults.join('\n'));
    console.log(`${result.faults.length} removal(s) outside the owned-tree type`);
    process.exit(1);
  }
  console.log(`${result.objects} objects and ${result.files} sources remove folder trees only through the owned-tree type`);
}
