// The editor extension's scripts remove a folder tree only through the one walk that knows each
// folder by its identity and stops when one changes (removeOwnTree in quillmere-host.js). Read by
// parsing the scripts (the typescript package's parser), not by matching their text, so that a
// call reads the same however it is spelled: fs.rmSync(...), fs['rmSync'](...), a name taken from
// fs by destructuring or import, a removal kept in a variable or handed on as a value. Fails on
//  - node's rm, rmSync, rmdir and rmdirSync with "recursive" in their options, or with options it
//    cannot read (a variable, a spread, a computed name), or taken as a value, whose options it
//    cannot see;
//  - a package that removes trees (rimraf, fs-extra, del);
//  - a function that both lists a folder (readdir, readdirSync, opendir, opendirSync) and removes
//    (unlink, unlinkSync, rm, rmSync, rmdir, rmdirSync) — in itself, in a function written inside
//    it, or in a function of the same script it calls or hands on by name — unless WALKS below
//    names it and why.
// The text rules (a PowerShell or cmd command text) are tests/owned-trees.mjs's.
//   node tests/extension/tree-removals.mjs [SOURCE_DIR]
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const ts = require('typescript');

const LISTINGS = new Set(['readdir', 'readdirSync', 'opendir', 'opendirSync']);
const REMOVALS = new Set(['unlink', 'unlinkSync', 'rm', 'rmSync', 'rmdir', 'rmdirSync']);
// The removals whose options may make them remove a tree.
const OPTIONED = new Set(['rm', 'rmSync', 'rmdir', 'rmdirSync']);
const TREE_PACKAGES = new Set(['rimraf', 'fs-extra', 'del']);

// The functions whose walk removes, each with why no tree goes through it: by file, by name.
export const WALKS = new Map([
  ['extension/quillmere-host.js', new Map([
    ['removeOwnTree', 'removes the extension\'s own extraction folder: each folder known by dev/ino and checked before it is read and before each removal in it, links unlinked and never entered'],
  ])],
]);

const SCRIPT = /\.(?:js|mjs|cjs)$/;

/** The name a function goes by in its script, or undefined for one without. */
function nameOf(fn) {
  if (fn.name && (ts.isIdentifier(fn.name) || ts.isStringLiteral(fn.name))) return fn.name.text;
  const p = fn.parent;
  if (p && (ts.isVariableDeclaration(p) || ts.isPropertyAssignment(p) || ts.isPropertyDeclaration(p)) && p.name && ts.isIdentifier(p.name))
    return p.name.text;
  if (p && ts.isBinaryExpression(p) && p.operatorToken.kind === ts.SyntaxKind.EqualsToken) {
    const left = p.left;
    if (ts.isIdentifier(left)) return left.text;
    if (ts.isPropertyAccessExpression(left)) return left.name.text;
  }
  return undefined;
}

const isFunction = (n) =>
  ts.isFunctionDeclaration(n) || ts.isFunctionExpression(n) || ts.isArrowFunction(n) || ts.isMethodDeclaration(n) ||
  ts.isConstructorDeclaration(n) || ts.isGetAccessorDeclaration(n) || ts.isSetAccessorDeclaration(n);

/** The text of a property's name when it is written plainly, else undefined (computed). */
const keyOf = (name) => (ts.isIdentifier(name) || ts.isStringLiteral(name) || ts.isNoSubstitutionTemplateLiteral(name) ? name.text : undefined);

/**
 * Why the options of a direct call of rm/rmSync/rmdir/rmdirSync make it remove a tree, or
 * undefined when they do not.
 */
function optionsFault(call) {
  const options = call.arguments[1];
  if (!options || ts.isFunctionExpression(options) || ts.isArrowFunction(options)) return undefined;
  if (!ts.isObjectLiteralExpression(options)) return 'options the check cannot read: "recursive" removes a tree';
  for (const p of options.properties) {
    if (ts.isSpreadAssignment(p)) return 'options the check cannot read (a spread): "recursive" removes a tree';
    const key = p.name && keyOf(p.name);
    if (key === undefined) return 'options the check cannot read (a computed name): "recursive" removes a tree';
    if (key !== 'recursive') continue;
    if (ts.isPropertyAssignment(p) && p.initializer.kind === ts.SyntaxKind.FalseKeyword) continue;
    return 'node removes a tree by name: the extension walks it itself, knowing each folder';
  }
  return undefined;
}

/**
 * The removals in one script, as "path:line: what  (why)".
 * @param {string} rel path relative to the source root, with "/"
 * @param {string} text the script
 * @param {Map<string, Map<string, string>>} [walks] the functions whose walk may remove
 * @returns {string[]}
 */
export function faultsIn(rel, text, walks = WALKS) {
  const file = ts.createSourceFile(rel, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.JS);
  const allowed = walks.get(rel) ?? new Map();
  const faults = [];
  const lines = text.split('\n');
  const report = (node, why) => {
    const line = file.getLineAndCharacterOfPosition(node.getStart(file)).line + 1;
    faults.push(`${rel}:${line}: ${(lines[line - 1] ?? '').trim()}  (${why})`);
  };

  // Names bound to a listing or a removal: { rmSync: drop } = fs, import { rm } from 'fs',
  // const drop = fs.rmSync.
  const aliases = new Map();
  const functions = [];
  const seek = (n) => {
    if (ts.isBindingElement(n) && ts.isObjectBindingPattern(n.parent) && ts.isIdentifier(n.name)) {
      const key = n.propertyName ? keyOf(n.propertyName) : n.name.text;
      if (key && (LISTINGS.has(key) || REMOVALS.has(key))) aliases.set(n.name.text, key);
    }
    if (ts.isImportSpecifier(n)) {
      const key = (n.propertyName ?? n.name).text;
      if (LISTINGS.has(key) || REMOVALS.has(key)) aliases.set(n.name.text, key);
    }
    if (isFunction(n)) functions.push(n);
    ts.forEachChild(n, seek);
  };
  seek(file);

  // What a node names, if it is a listing or a removal: fs.x, fs['x'], or a name bound to one.
  const named = (n) => {
    if (ts.isPropertyAccessExpression(n)) return n.name.text;
    if (ts.isElementAccessExpression(n) && ts.isStringLiteralLike(n.argumentExpression)) return n.argumentExpression.text;
    if (ts.isIdentifier(n) && aliases.has(n.text)) {
      const p = n.parent;
      // The binding itself is where the alias comes from, not a use of it.
      if ((ts.isBindingElement(p) && p.name === n) || ts.isImportSpecifier(p) || (ts.isPropertyAccessExpression(p) && p.name === n)) return undefined;
      if (ts.isVariableDeclaration(p) && p.name === n) return undefined;
      return aliases.get(n.text);
    }
    return undefined;
  };

  // The function each node is written in, the file itself standing for its top level.
  const enclosing = (n) => {
    for (let p = n.parent; p; p = p.parent) if (isFunction(p)) return p;
    return file;
  };
  const fact = (name) => ({ lists: false, removes: false, listsThrough: false, removesThrough: false, uses: new Set(), name });
  const facts = new Map([[file, fact(undefined)]]);
  for (const fn of functions) facts.set(fn, fact(nameOf(fn)));
  // A function inside an allowed one is part of its walk; its facts stop there.
  const allowedFn = (fn) => fn !== file && facts.get(fn).name !== undefined && allowed.has(facts.get(fn).name);
  // The functions a node is written in, innermost first, up to an allowed one; the top level only
  // for what is written there itself.
  const holders = (n) => {
    const out = [];
    for (let fn = enclosing(n); ; fn = enclosing(fn)) {
      if (fn === file && out.length > 0) break;
      out.push(fn);
      if (fn === file || allowedFn(fn)) break;
    }
    return out;
  };
  const byName = new Map();
  for (const fn of functions) {
    const name = facts.get(fn).name;
    if (name === undefined) continue;
    if (!byName.has(name)) byName.set(name, []);
    byName.get(name).push(fn);
  }

  // A name that is declared here, not used.
  const declares = (n) => {
    const p = n.parent;
    return (
      (p.name === n &&
        (isFunction(p) || ts.isVariableDeclaration(p) || ts.isParameter(p) || ts.isBindingElement(p) || ts.isPropertyAssignment(p) ||
          ts.isPropertyDeclaration(p) || ts.isClassDeclaration(p) || ts.isImportSpecifier(p) || ts.isImportClause(p))) ||
      (ts.isBindingElement(p) && p.propertyName === n)
    );
  };
  const visit = (n) => {
    const key = named(n);
    if (key && (LISTINGS.has(key) || REMOVALS.has(key))) {
      for (const fn of holders(n)) {
        if (LISTINGS.has(key)) facts.get(fn).lists = true;
        if (REMOVALS.has(key)) facts.get(fn).removes = true;
      }
      if (OPTIONED.has(key)) {
        const p = n.parent;
        if (ts.isCallExpression(p) && p.expression === n) {
          const why = optionsFault(p);
          if (why) report(p, why);
        } else if (!(ts.isVariableDeclaration(p) && p.initializer === n)) {
          // Kept in a variable it is an alias, and its calls are read; any other use hands it on.
          report(n, `${key} taken as a value: the check cannot see the options it is called with`);
        } else if (ts.isIdentifier(p.name)) {
          aliases.set(p.name.text, key);
        }
      } else if (ts.isVariableDeclaration(n.parent) && n.parent.initializer === n && ts.isIdentifier(n.parent.name)) {
        aliases.set(n.parent.name.text, key);
      }
    }
    // A function of the script called or handed on by name takes its facts along.
    const callee = ts.isIdentifier(n) && !declares(n) ? n.text : ts.isPropertyAccessExpression(n) ? n.name.text : undefined;
    if (callee && byName.has(callee) && !(ts.isPropertyAccessExpression(n.parent) && n.parent.name === n)) {
      for (const fn of holders(n)) for (const target of byName.get(callee)) if (target !== fn) facts.get(fn).uses.add(target);
    }
    if (ts.isCallExpression(n) && n.arguments.length > 0 && ts.isStringLiteralLike(n.arguments[0])) {
      const isRequire = ts.isIdentifier(n.expression) && n.expression.text === 'require';
      const isImport = n.expression.kind === ts.SyntaxKind.ImportKeyword;
      if ((isRequire || isImport) && TREE_PACKAGES.has(n.arguments[0].text)) report(n, `${n.arguments[0].text} removes trees by name`);
    }
    if (ts.isImportDeclaration(n) && ts.isStringLiteral(n.moduleSpecifier) && TREE_PACKAGES.has(n.moduleSpecifier.text))
      report(n, `${n.moduleSpecifier.text} removes trees by name`);
    ts.forEachChild(n, visit);
  };
  visit(file);

  // What the functions used do, in them or through what they use in turn, until nothing changes;
  // an allowed function is taken as it is.
  for (const [, f] of facts) {
    f.listsThrough = f.lists;
    f.removesThrough = f.removes;
  }
  for (let changed = true; changed; ) {
    changed = false;
    for (const [, f] of facts) {
      for (const target of f.uses) {
        if (allowedFn(target)) continue;
        const t = facts.get(target);
        if ((t.listsThrough && !f.listsThrough) || (t.removesThrough && !f.removesThrough)) {
          f.listsThrough ||= t.listsThrough;
          f.removesThrough ||= t.removesThrough;
          changed = true;
        }
      }
    }
  }
  const inAllowed = (fn) => {
    for (let p = fn; p !== file; p = enclosing(p)) if (allowedFn(p)) return true;
    return false;
  };
  for (const [fn, f] of facts) {
    // A walk: one of the two in the function itself, the other there too or in what it uses (a
    // function that only hands both on to others, each doing one, walks nothing itself).
    const walks = (f.lists && f.removesThrough) || (f.removes && f.listsThrough);
    if (!walks || inAllowed(fn)) continue;
    const where = fn === file ? 'the script\'s top level' : `${f.name ?? 'a function'}`;
    report(fn === file ? file.statements[0] ?? file : fn,
      `${where} lists a folder and removes: a walk that removes goes through removeOwnTree, or WALKS names it and why`);
  }
  return faults;
}

/** The extension's scripts below `root`, relative to it with "/". */
function scripts(root) {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (e.name !== 'node_modules') walk(p);
      } else if (e.isFile() && SCRIPT.test(e.name)) out.push(path.relative(root, p).split(path.sep).join('/'));
    }
  };
  if (fs.existsSync(path.join(root, 'extension'))) walk(path.join(root, 'extension'));
  return out;
}

/** Every fault of the extension below `root`, and how many scripts were read. */
export function check(root, walks = WALKS) {
  const files = scripts(root);
  const faults = [];
  for (const rel of files) faults.push(...faultsIn(rel, fs.readFileSync(path.join(root, rel), 'utf8'), walks));
  return { files: files.length, faults };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = path.resolve(process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..'));
  const { files, faults } = check(root);
  if (faults.length > 0) {
    console.log(faults.join('\n'));
    console.log(`${faults.length} removal(s) outside the extension's own walk`);
    process.exit(1);
  }
  console.log(`${files} scripts remove folder trees only through the extension's own walk`);
}
