// The guard of tests/owned-trees.mjs on small source trees, each with one planted file: every way
// of removing a tree outside the owned-tree type is caught, and what only looks like one is not.
//   node --test tests/owned-trees.test.mjs
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { check } from './owned-trees.mjs';

// [what, file below the source root, its text, whether the guard fails on it]
const CASES = [
  ['cmd rmdir /s', 'internal/a/a.cpp', 'auto c = L"cmd /c rmdir /q /s \\"" + dir + L"\\"";', true],
  ['cmd rd /s split over two literals', 'internal/a/a.cpp', 'const wchar_t* c = L"cmd /c rd "\n    L"/s /q C:\\\\x";', true],
  ['cmd rd and /s put together with +', 'internal/a/a.cpp', 'std::string c = "rd " + q(dir) + " /S /Q";', true],
  ['cmd del /s', 'internal/a/a.cpp', 'run("cmd.exe", "/c del /s /q /f " + dir);', true],
  ['PowerShell Remove-Item -Recurse', 'internal/a/a.cpp', 'const char* ps = "Remove-Item -LiteralPath $d -Recurse -Force";', true],
  ['a walk that removes each entry by name', 'internal/a/a.cpp',
    'for (auto& e : std::filesystem::recursive_directory_iterator(d)) std::filesystem::remove(e.path());', true],
  ['std::filesystem::remove_all called', 'internal/a/a.cpp', 'std::filesystem::remove_all(p);', true],
  ['std::filesystem::remove_all taken as a pointer', 'internal/a/a.cpp', 'auto drop = &std::filesystem::remove_all;', true],
  ['std::filesystem by bare name', 'internal/a/a.cpp', 'using namespace std::filesystem;\nremove(p);', true],
  ['_wrmdir', 'internal/a/a.cpp', '_wrmdir(L"C:\\\\x");', true],
  ['_rmdir', 'internal/a/a.c', 'if (_rmdir(path) != 0) return -1;', true],
  ['RemoveDirectoryW', 'internal/a/a.cpp', '::RemoveDirectoryW(w.c_str());', true],
  ['RemoveDirectoryW taken as a pointer', 'internal/a/a.cpp', 'auto f = &::RemoveDirectoryW;', true],
  ['the shell removes', 'internal/a/a.cpp', 'SHFileOperationW(&op);', true],
  ['a call after a "//" inside a string', 'internal/a/a.cpp', 'const std::string u = "http://host/x"; std::filesystem::remove_all(p);', true],
  ['a call after a "//" inside a raw string', 'internal/a/a.cpp', 'auto u = R"(http://host)"; ::RemoveDirectoryW(p);', true],
  ['a call after a block comment', 'internal/a/a.cpp', '/* tidy up */ std::filesystem::remove_all(p);', true],
  ['a header of another extension', 'internal/a/a.hpp', 'inline void Drop(const char* p) { std::filesystem::remove_all(p); }', true],
  ['a header of the updater', 'updater/tidy.hh', 'inline void Drop() { RemoveDirectoryA("x"); }', true],
  ['the entry point', 'main.cpp', 'int main() { std::filesystem::remove_all("x"); }', true],
  ['the extension: rmSync with recursive', 'extension/extension.js', "fs.rmSync(dir, { recursive: true, force: true });", true],
  ['the extension: rm with recursive over several lines', 'extension/quillmere-host.js',
    'await fs.promises.rm(dir, {\n  force: true,\n  recursive: true,\n});', true],
  ['the extension: rmdir with recursive', 'extension/extension.js', "fs.rmdirSync(dir, { 'recursive': true });", true],
  ['the extension: rimraf', 'extension/extension.js', "const rimraf = require('rimraf');", true],
  ['the extension: PowerShell text', 'extension/extension.js', "const script = `Remove-Item ${dir} -Recurse`;", true],

  ['comments may name what the code does not do', 'internal/a/a.cpp',
    '// never std::filesystem::remove_all, nor rmdir /s\n/* nor RemoveDirectoryW */ int x = 1\'000\'000;', false],
  ['cmd removes one empty folder', 'internal/a/a.cpp', 'return "cd .. & rmdir /q " + quoted + " 2>nul & if not exist " + quoted + " exit";', false],
  ['cmd with its own switches /d /s /c', 'internal/a/a.cpp', 'std::wstring line = L"\\"" + exe + L"\\" /d /s /c " + command;', false],
  ['a registry query with /s', 'internal/a/a.cpp', 'return run({"query", root, "/s", "/f", t, "/d"});', false],
  ['a text that mentions a speed', 'internal/a/a.cpp', 'text += " · " + FormatBytes(speed) + "/s";', false],
  ['the owned-tree type itself', 'internal/platform/ownedtree/x.cpp', '::RemoveDirectoryW(p); std::filesystem::remove_all(p);', false],
  ['a test', 'internal/a/a_test.cpp', 'std::filesystem::remove_all(p);', false],
  ['a test header', 'internal/a/a_test.hpp', 'std::filesystem::remove_all(p);', false],
  ['the extension: one file', 'extension/extension.js', "fs.rmSync(temporary, { force: true });\nfs.mkdirSync(dir, { recursive: true });", false],
  ['the extension: its own walk', 'extension/extension.js', 'fs.unlinkSync(p);\nfs.rmdirSync(dir);', false],
];

test('the guard fails on every way to remove a tree outside the owned-tree type, and only on those', () => {
  for (const [what, rel, text, fails] of CASES) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'owned-trees-'));
    try {
      fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
      fs.writeFileSync(path.join(root, rel), `${text}\n`);
      const { files, faults } = check(root);
      assert.equal(files, rel.startsWith('internal/platform/ownedtree/') || /_test\./.test(rel) ? 0 : 1, `${what}: the file is read`);
      assert.equal(faults.length > 0, fails, `${what}: ${faults.join('\n') || 'no fault'}`);
      if (fails) assert.ok(faults.every((f) => f.startsWith(`${rel}:`)), `${what}: ${faults.join('\n')}`);
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  }
});

test('a fault names its file and the line the removal starts on', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'owned-trees-'));
  try {
    fs.mkdirSync(path.join(root, 'internal', 'a'), { recursive: true });
    fs.writeFileSync(path.join(root, 'internal', 'a', 'a.cpp'), 'int a;\nint b;\nauto c = L"rd "\n  L"/s x";\n');
    const { faults } = check(root);
    assert.equal(faults.length, 1, faults.join('\n'));
    assert.match(faults[0], /^internal\/a\/a\.cpp:3: /);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
