// A folder tree is removed only through the owned-tree type (internal/platform/ownedtree), which
// works by handle and never follows a link out of the tree. Fails, naming the file and line, on
// product code elsewhere that removes recursively by itself: std::filesystem::remove_all, the
// shell's tree removal (SHFileOperation, IFileOperation), a command line with "rmdir /s" or
// "rd /s", or a walk that hands RemoveDirectoryW its folders. A RemoveDirectoryW of one empty
// folder or link would pass the others, so that call is refused outside the type as well. Tests
// (*_test.cpp, *_test.h) and the test programs may remove as they like.
//   node tests/owned-trees.mjs [SOURCE_DIR]
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), '..'));
const OWNER = 'internal/platform/ownedtree/';

const RULES = [
  [/\bremove_all\s*\(/, 'std::filesystem::remove_all follows folder links under MinGW'],
  [/\bSHFileOperation[AW]?\b/, 'the shell removes a tree by name'],
  [/\bIFileOperation\b/, 'the shell removes a tree by name'],
  [/\b(?:rmdir|rd)\b[^"\n]*\/[sS]\b/, 'cmd removes a tree by name and through a swapped link'],
  [/\bRemoveDirectory[AW]?\s*\(/, 'a folder goes through ownedtree (Folder::RemoveSelfIfEmpty, Folder::Remove)'],
  [/\bcore::RemoveAll\b/, 'the recursive removal is ownedtree::RemoveAll'],
];

function* sources(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) yield* sources(p);
    else if (/\.(h|cpp|c)$/.test(e.name) && !/_test\.(h|cpp)$/.test(e.name)) yield p;
  }
}

const files = [];
for (const dir of ['internal', 'updater']) if (fs.existsSync(path.join(root, dir))) files.push(...sources(path.join(root, dir)));
if (fs.existsSync(path.join(root, 'main.cpp'))) files.push(path.join(root, 'main.cpp'));

const faults = [];
for (const file of files) {
  const rel = path.relative(root, file).split(path.sep).join('/');
  if (rel.startsWith(OWNER)) continue;
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const code = line.replace(/\/\/.*$/, ''); // comments may name what they do not do
    for (const [re, why] of RULES) {
      if (re.test(code)) faults.push(`${rel}:${i + 1}: ${code.trim()}  (${why})`);
    }
  });
}

if (faults.length > 0) {
  console.log(faults.join('\n'));
  console.log(`${faults.length} removal(s) outside the owned-tree type`);
  process.exit(1);
}
console.log(`${files.length} files remove folder trees only through the owned-tree type`);
