// A folder tree is removed only through the owned-tree type (internal/platform/ownedtree), which
// works by handle and never follows a link out of the tree. Fails, naming the file and line, on
// product code elsewhere that removes recursively by itself, however it is written:
// std::filesystem::remove_all (called, or taken as a pointer), std::filesystem::remove (which a
// walk turns into a tree removal), the shell's tree removal (SHFileOperation, IFileOperation), a
// command text with "rmdir /s", "rd /s", "del /s" or PowerShell's "Remove-Item -Recurse" (also
// when the text is split over several literals), or a walk that hands RemoveDirectoryW or the C
// library's _rmdir/_wrmdir its folders. A removal of one empty folder or link would pass the
// others, so those calls are refused outside the type as well. The editor extension's scripts
// remove a tree only through their own walk that unlinks links (fs.rm, fs.rmSync, fs.rmdir with
// "recursive" are refused). Comments may name what the code does not do; strings are read as
// strings, so a "//" inside one hides nothing. Tests (*_test.cpp, *_test.h) and the test programs
// may remove as they like.
//   node tests/owned-trees.mjs [SOURCE_DIR]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const OWNER = 'internal/platform/ownedtree/';

// Rules over the code with its comments removed and the contents of its literals blanked.
const CODE_RULES = [
  [/\bremove_all\b/, 'std::filesystem::remove_all follows folder links under MinGW'],
  [/\b(?:filesystem|fs)\s*::\s*remove\b/, 'std::filesystem::remove by name: with a walk it removes a tree'],
  [/\busing\s+namespace\s+std\s*::\s*filesystem\b/, 'std::filesystem by bare name hides its removals from this check'],
  [/\bSHFileOperation[AW]?\b/, 'the shell removes a tree by name'],
  [/\bIFileOperation\b/, 'the shell removes a tree by name'],
  [/\bRemoveDirectory(?:Transacted)?[AW]?\b/, 'a folder goes through ownedtree (Folder::RemoveSelfIfEmpty, Folder::Remove)'],
  [/\b_w?rmdir\b|(?<![\w.:])rmdir\s*\(/, 'a folder goes through ownedtree (Folder::RemoveSelfIfEmpty, Folder::Remove)'],
  [/\bcore\s*::\s*RemoveAll\b/, 'the recursive removal is ownedtree::RemoveAll'],
];

// Rules over the text of the literals, those of one statement joined: cmd's and PowerShell's own
// tree removals, within one command of the text.
const TEXT_RULES = [
  [/\b(?:rmdir|rd)\b[^&|()\n]*?\/s\b/i, 'cmd removes a tree by name and through a swapped link'],
  [/\b(?:del|erase)\b[^&|()\n]*?\/s\b/i, 'cmd removes the files of a whole tree by name'],
  [/\bRemove-Item\b[^;|\n]*?-Recurse\b/i, 'PowerShell removes a tree by name'],
];

// Rules over the editor extension's scripts (comments removed, literals blanked).
const SCRIPT_RULES = [
  [/\brimraf\b/, 'a tree is removed by the extension\'s own walk, which unlinks links'],
];
// The removals of node's fs, with their arguments: "recursive" makes any of them a tree removal.
const SCRIPT_REMOVALS = /\b(?:rmSync|rm|rmdirSync|rmdir)\s*\(/g;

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

const lineOf = (code, index) => code.slice(0, index).split('\n').length;

/**
 * The removals outside the owned-tree type in one file, as "path:line: what  (why)".
 * @param {string} rel path relative to the source root, with "/"
 * @param {string} text the file's contents
 * @returns {string[]}
 */
export function faultsIn(rel, text) {
  const faults = [];
  const isScript = SCRIPT.test(rel);
  const { code, literals } = lex(text, isScript ? { template: true } : { raw: true });
  const lines = code.split('\n');
  const original = text.split('\n');
  const report = (line, why) => faults.push(`${rel}:${line}: ${(original[line - 1] ?? '').trim()}  (${why})`);
  const rules = isScript ? SCRIPT_RULES : CODE_RULES;
  lines.forEach((l, i) => {
    for (const [re, why] of rules) if (re.test(l)) report(i + 1, why);
  });
  if (isScript) {
    for (const m of code.matchAll(SCRIPT_REMOVALS)) {
      // The arguments up to the matching parenthesis, literals included as written.
      let depth = 0;
      let end = m.index + m[0].length - 1;
      for (; end < code.length; end++) {
        if (code[end] === '(') depth++;
        if (code[end] === ')' && --depth === 0) break;
      }
      if (/\brecursive\b/.test(text.slice(m.index, end + 1)))
        report(lineOf(code, m.index), 'node removes a tree by name: the extension walks it itself, unlinking links');
    }
  }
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

/** Every fault of the tree below `root`, and how many files were read. */
export function check(root) {
  const files = productSources(root).filter((rel) => !rel.startsWith(OWNER));
  const faults = [];
  for (const rel of files) faults.push(...faultsIn(rel, fs.readFileSync(path.join(root, rel), 'utf8')));
  return { files: files.length, faults };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = path.resolve(process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..'));
  const { files, faults } = check(root);
  if (faults.length > 0) {
    console.log(faults.join('\n'));
    console.log(`${faults.length} removal(s) outside the owned-tree type`);
    process.exit(1);
  }
  console.log(`${files} files remove folder trees only through the owned-tree type`);
}
