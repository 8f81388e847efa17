// The packages stack in layers, and a package includes only packages of the layers below its own
// (or, within its own layer, others as long as no two include each other, directly or not).
// Fails, naming the file and line, on an include that runs upward or closes a cycle, and on a
// package that no layer names. Tests (*_test.cpp, *_test.h) may include any package.
//   node tests/layering.mjs [SOURCE_DIR]
import fs from 'node:fs';
import path from 'node:path';

const LAYERS = [
  ['platform/core'],
  ['platform/*'], // every other platform package
  ['window'],
  ['settings', 'merovant', 'tarvox', 'vscode', 'projects', 'devenv'], // the services
  ['quillmere', 'uninstall', 'projectassoc'], // the workspace overview; the uninstaller; the project-file opener
  ['app'], // the application object and its window mode
  ['entry'], // the entry point and its command-line modes
  ['main.cpp'],
];

const root = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), '..'));

/** The package of a path relative to the source root: "platform/core", "app", "main.cpp". */
function packageOf(rel) {
  const parts = rel.split('/');
  if (parts[0] !== 'internal') return rel;
  return parts[1] === 'platform' ? `platform/${parts[2]}` : parts[1];
}

function layerOf(pkg) {
  for (let i = 0; i < LAYERS.length; i++) {
    if (LAYERS[i].includes(pkg)) return i;
  }
  if (pkg.startsWith('platform/')) return LAYERS.findIndex((l) => l.includes('platform/*'));
  return -1;
}

function* sources(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) yield* sources(p);
    else if (/\.(h|cpp)$/.test(e.name) && !/_test\.(h|cpp)$/.test(e.name)) yield p;
  }
}

const files = [...sources(path.join(root, 'internal'))];
if (fs.existsSync(path.join(root, 'main.cpp'))) files.push(path.join(root, 'main.cpp'));

const faults = [];
/** @type {Map<string, Map<string, string>>} package -> included package -> first place */
const edges = new Map();
for (const file of files) {
  const rel = path.relative(root, file).split(path.sep).join('/');
  const from = packageOf(rel);
  if (layerOf(from) < 0) {
    faults.push(`${rel}: package ${from} is in no layer (add it to tests/layering.mjs)`);
    continue;
  }
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const m = /^\s*#\s*include\s+"(internal\/[^"]+)"/.exec(line);
    if (!m) return;
    const to = packageOf(m[1]);
    if (to === from) return;
    const place = `${rel}:${i + 1}`;
    if (layerOf(to) < 0) faults.push(`${place}: includes ${m[1]} of package ${to}, which is in no layer`);
    else if (layerOf(to) > layerOf(from)) faults.push(`${place}: ${from} includes ${m[1]} of the higher package ${to}`);
    if (!edges.has(from)) edges.set(from, new Map());
    if (!edges.get(from).has(to)) edges.get(from).set(to, place);
  });
}

// Cycles between packages (within a layer; across layers the rule above already refuses them).
const state = new Map(); // package -> 'open' | 'done'
const trail = [];
function visit(pkg) {
  state.set(pkg, 'open');
  trail.push(pkg);
  for (const [to, place] of edges.get(pkg) ?? []) {
    if (state.get(to) === 'open') {
      const cycle = trail.slice(trail.indexOf(to)).concat(to).join(' -> ');
      faults.push(`${place}: closes the cycle ${cycle}`);
    } else if (!state.has(to)) {
      visit(to);
    }
  }
  trail.pop();
  state.set(pkg, 'done');
}
for (const pkg of [...edges.keys()].sort()) if (!state.has(pkg)) visit(pkg);

if (faults.length > 0) {
  console.log(faults.join('\n'));
  console.log(`${faults.length} include(s) against the layering`);
  process.exit(1);
}
console.log(`${files.length} files of ${new Set(files.map((f) => packageOf(path.relative(root, f).split(path.sep).join('/')))).size} packages follow the layering`);
