// The guard of tests/owned-trees.mjs on small planted trees, one way at a time: sources whose texts
// it reads, and objects compiled from planted sources by this build's MinGW compilers, whose
// symbols it reads. Every way of removing a tree outside the owned-tree type is caught, naming its
// file, and what only looks like one is not.
//   node --test tests/owned-trees.test.mjs
// (QUILLMERE_GUARD_CXX, QUILLMERE_GUARD_CC and QUILLMERE_GUARD_NM name the tools; CTest sets them.)
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { check } from './owned-trees.mjs';

const CXX = process.env.QUILLMERE_GUARD_CXX || 'x86_64-w64-mingw32-g++-posix';
const CC = process.env.QUILLMERE_GUARD_CC || 'x86_64-w64-mingw32-gcc-posix';
const NM = process.env.QUILLMERE_GUARD_NM || 'x86_64-w64-mingw32-nm';
// The product's own defines and optimisation, so that what is inlined is inlined as there.
const DEFINES = ['-DUNICODE', '-D_UNICODE', '-DWIN32_LEAN_AND_MEAN', '-DNOMINMAX', '-D_WIN32_WINNT=0x0A00', '-DWINVER=0x0A00'];
const CXX_FLAGS = ['-std=c++20', '-O1', ...DEFINES];
const C_FLAGS = ['-O2', ...DEFINES];

const isTest = (rel) => /_test\./.test(rel);
const isOwner = (rel) => rel.startsWith('internal/platform/ownedtree/');

// Sources the guard reads as text: [what, file below the source root, its text, whether it fails].
const TEXTS = [
  ['cmd rmdir /s', 'internal/a/a.cpp', 'auto c = L"cmd /c rmdir /q /s \\"" + dir + L"\\"";', true],
  ['cmd rd /s split over two literals', 'internal/a/a.cpp', 'const wchar_t* c = L"cmd /c rd "\n    L"/s /q C:\\\\x";', true],
  ['cmd rd and /s put together with +', 'internal/a/a.cpp', 'std::string c = "rd " + q(dir) + " /S /Q";', true],
  ['cmd del /s', 'internal/a/a.cpp', 'run("cmd.exe", "/c del /s /q /f " + dir);', true],
  ['PowerShell Remove-Item -Recurse', 'internal/a/a.cpp', 'const char* ps = "Remove-Item -LiteralPath $d -Recurse -Force";', true],
  ['a command text in a header of the updater', 'updater/tidy.hh', 'static const char* k = "rd /s /q x";', true],
  ['the extension: PowerShell text', 'extension/extension.js', "const script = `Remove-Item ${dir} -Recurse`;", true],
  ['a folder removal looked up by its name', 'internal/a/a.cpp', 'auto f = GetProcAddress(k, "RemoveDirectoryW");', true],
  ['the shell\'s file operation class by its number', 'internal/a/a.cpp',
    'static const GUID kOp = {0x3ad05575, 0x8857, 0x4850, {0x92, 0x77, 0x11, 0xb8, 0x5b, 0xdb, 0x8e, 0x09}};', true],
  ['the shell\'s file operation interface as text', 'internal/a/a.cpp', 'CLSIDFromString(L"{947AAB5F-0A5C-4C13-B4D6-4BF7836FC9F8}", &iid);', true],

  ['comments may name what the code does not do', 'internal/a/a.cpp',
    '// never std::filesystem::remove_all, nor rmdir /s\n/* nor RemoveDirectoryW */ int x = 1\'000\'000;', false],
  ['cmd removes one empty folder', 'internal/a/a.cpp', 'return "cd .. & rmdir /q " + quoted + " 2>nul & if not exist " + quoted + " exit";', false],
  ['cmd with its own switches /d /s /c', 'internal/a/a.cpp', 'std::wstring line = L"\\"" + exe + L"\\" /d /s /c " + command;', false],
  ['a registry query with /s', 'internal/a/a.cpp', 'return run({"query", root, "/s", "/f", t, "/d"});', false],
  ['a text that mentions a speed', 'internal/a/a.cpp', 'text += " · " + FormatBytes(speed) + "/s";', false],
  ['a message naming the call', 'internal/a/a.cpp', 'Log("RemoveDirectoryW failed: " + why);', false],
  ['the owned-tree type itself', 'internal/platform/ownedtree/x.cpp', 'auto c = "rd /s /q x"; auto f = GetProcAddress(k, "RemoveDirectoryW");', false],
  ['a test', 'internal/a/a_test.cpp', 'std::filesystem::remove_all(p); system("rd /s /q x");', false],
  ['a test header', 'internal/a/a_test.hpp', 'std::filesystem::remove_all(p); system("rd /s /q x");', false],
];

// Planted sources compiled into objects of the product: [what, object's source, { file: text }
// (the object's source first), whether the guard fails on it]. The first fourteen are written
// apart from the forms the guard was first made for.
const OBJECTS = [
  ['the system\'s folder removal named by pasting tokens in a macro', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <windows.h>\n#define DROP(kind, p) Remove##kind##W(p)\nbool Tidy(const wchar_t* p) { return DROP(Directory, p); }',
  }, true],
  ['RemoveDirectoryA in a C file of the updater', 'updater/tidy.c', {
    'updater/tidy.c': '#include <windows.h>\nint Tidy(const char* p) { return RemoveDirectoryA(p) ? 0 : 1; }',
  }, true],
  ['remove_all through a namespace alias, the error-code form', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <filesystem>\nnamespace disk = std::filesystem;\nbool Tidy(const disk::path& p) { std::error_code ec; disk::remove_all(p, ec); return !ec; }',
  }, true],
  ['remove_all kept in a table of function pointers', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <cstdint>\n#include <filesystem>\nusing Drop = std::uintmax_t (*)(const std::filesystem::path&);\n' +
      'extern const Drop kDrops[] = {static_cast<Drop>(std::filesystem::remove_all)};',
  }, true],
  ['std::filesystem::remove found by argument-dependent lookup in a walk', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <filesystem>\nvoid Tidy(const std::filesystem::path& root) {\n' +
      '  for (const auto& e : std::filesystem::directory_iterator(root)) remove(e.path());\n}',
  }, true],
  ['_trmdir of tchar.h in C', 'internal/a/a.c', {
    'internal/a/a.c': '#include <tchar.h>\n#include <direct.h>\nint Tidy(const TCHAR* p) { return _trmdir(p); }',
  }, true],
  ['SHFileOperation with FO_DELETE through its macro name', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <windows.h>\n#include <shellapi.h>\nint Tidy(const wchar_t* from) {\n' +
      '  SHFILEOPSTRUCT op{};\n  op.wFunc = FO_DELETE;\n  op.pFrom = from;\n  op.fFlags = FOF_NO_UI;\n  return SHFileOperation(&op);\n}',
  }, true],
  ['the shell\'s file operation made by CoCreateInstance', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <windows.h>\n#include <shobjidl.h>\nHRESULT Tidy(IShellItem* item) {\n  void* p = nullptr;\n' +
      '  HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation, &p);\n  if (FAILED(hr)) return hr;\n' +
      '  auto* op = static_cast<IFileOperation*>(p);\n  op->DeleteItem(item, nullptr);\n  hr = op->PerformOperations();\n  op->Release();\n  return hr;\n}',
  }, true],
  ['a FindFirstFileW walk handing its files to DeleteFileW', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <windows.h>\n#include <string>\nvoid Tidy(const std::wstring& dir) {\n  WIN32_FIND_DATAW fd;\n' +
      '  HANDLE h = FindFirstFileW((dir + L"\\\\*").c_str(), &fd);\n  if (h == INVALID_HANDLE_VALUE) return;\n' +
      '  do {\n    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((dir + L"\\\\" + fd.cFileName).c_str());\n' +
      '  } while (FindNextFileW(h, &fd));\n  FindClose(h);\n}',
  }, true],
  ['a recursive directory iterator handing its files to DeleteFileW', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <windows.h>\n#include <filesystem>\nvoid Tidy(const std::filesystem::path& root) {\n' +
      '  for (const auto& e : std::filesystem::recursive_directory_iterator(root))\n    if (e.is_regular_file()) DeleteFileW(e.path().c_str());\n}',
  }, true],
  ['a _wfindfirst walk handing its files to _wremove, in C', 'internal/a/a.c', {
    'internal/a/a.c': '#include <io.h>\n#include <stdio.h>\n#include <wchar.h>\nvoid Tidy(const wchar_t* pattern, const wchar_t* dir) {\n' +
      '  struct _wfinddata_t fd;\n  intptr_t h = _wfindfirst(pattern, &fd);\n  if (h == -1) return;\n  do {\n    wchar_t p[520];\n' +
      '    wcscpy(p, dir);\n    wcscat(p, L"\\\\");\n    wcscat(p, fd.name);\n    if (!(fd.attrib & _A_SUBDIR)) _wremove(p);\n' +
      '  } while (_wfindnext(h, &fd) == 0);\n  _findclose(h);\n}',
  }, true],
  ['NtQueryDirectoryFile declared by hand, each entry deleted by its handle', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <windows.h>\nextern "C" LONG NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PVOID, PVOID, PVOID, PVOID, ULONG, int, BOOLEAN, PVOID, BOOLEAN);\n' +
      'void Tidy(HANDLE dir, HANDLE (*open)(HANDLE, const void*)) {\n  alignas(8) unsigned char buf[4096];\n  alignas(8) unsigned char io[16] = {};\n' +
      '  while (NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, io, buf, sizeof buf, 1, FALSE, nullptr, FALSE) >= 0) {\n' +
      '    FILE_DISPOSITION_INFO gone{TRUE};\n    HANDLE h = open(dir, buf);\n    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);\n    CloseHandle(h);\n  }\n}',
  }, true],
  ['an opendir walk handing its entries to _unlink, in C', 'internal/a/a.c', {
    'internal/a/a.c': '#include <dirent.h>\n#include <io.h>\n#include <string.h>\nvoid Tidy(const char* dir) {\n  DIR* d = opendir(dir);\n  if (!d) return;\n' +
      '  struct dirent* e;\n  char p[520];\n  while ((e = readdir(d)) != NULL) {\n    strcpy(p, dir);\n    strcat(p, "/");\n    strcat(p, e->d_name);\n' +
      '    _unlink(p);\n  }\n  closedir(d);\n}',
  }, true],
  ['core::ReadDir and DeleteFileA in an inline function of a header the object includes', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include "tidy.h"\nvoid Clean() { DropAll("C:\\\\x"); }',
    'internal/a/tidy.h': '#pragma once\n#include <windows.h>\n#include <string>\n#include <string_view>\n#include <vector>\n' +
      'namespace core { std::vector<std::string> ReadDir(std::string_view path); }\n' +
      'inline void DropAll(const std::string& dir) {\n  for (const auto& name : core::ReadDir(dir)) DeleteFileA((dir + "\\\\" + name).c_str());\n}',
  }, true],

  ['a walk that removes each entry by name', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <filesystem>\nvoid Tidy(const std::filesystem::path& d) {\n' +
      '  for (auto& e : std::filesystem::recursive_directory_iterator(d)) std::filesystem::remove(e.path());\n}',
  }, true],
  ['std::filesystem::remove_all called', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <filesystem>\nvoid Tidy(const std::filesystem::path& p) { std::filesystem::remove_all(p); }',
  }, true],
  ['std::filesystem::remove_all taken as a pointer', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <cstdint>\n#include <filesystem>\n' +
      'std::uintmax_t (*drop)(const std::filesystem::path&) = &std::filesystem::remove_all;',
  }, true],
  ['std::filesystem by bare name', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <filesystem>\nusing namespace std::filesystem;\nbool Tidy(const path& p) { return remove(p); }',
  }, true],
  ['_wrmdir', 'internal/a/a.cpp', { 'internal/a/a.cpp': '#include <direct.h>\nint Tidy() { return _wrmdir(L"C:\\\\x"); }' }, true],
  ['_rmdir', 'internal/a/a.c', {
    'internal/a/a.c': '#include <direct.h>\nint Tidy(const char* path) {\n  if (_rmdir(path) != 0) return -1;\n  return 0;\n}',
  }, true],
  ['RemoveDirectoryW', 'internal/a/a.cpp', { 'internal/a/a.cpp': '#include <windows.h>\nvoid Tidy(const wchar_t* w) { ::RemoveDirectoryW(w); }' }, true],
  ['RemoveDirectoryW taken as a pointer', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <windows.h>\nBOOL (WINAPI* drop)(LPCWSTR) = &::RemoveDirectoryW;',
  }, true],
  ['the shell removes', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <windows.h>\n#include <shellapi.h>\nint Tidy(SHFILEOPSTRUCTW& op) { return SHFileOperationW(&op); }',
  }, true],
  ['a call after a "//" inside a string', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <filesystem>\n#include <string>\n' +
      'std::string Tidy(const std::filesystem::path& p) { const std::string u = "http://host/x"; std::filesystem::remove_all(p); return u; }',
  }, true],
  ['a call after a "//" inside a raw string', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <windows.h>\nconst char* Tidy(const wchar_t* p) { auto u = R"(http://host)"; ::RemoveDirectoryW(p); return u; }',
  }, true],
  ['a call after a block comment', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <filesystem>\nvoid Tidy(const std::filesystem::path& p) { /* tidy up */ std::filesystem::remove_all(p); }',
  }, true],
  ['a header of another extension', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include "a.hpp"\nvoid Tidy() { Drop("x"); }',
    'internal/a/a.hpp': '#include <filesystem>\ninline void Drop(const char* p) { std::filesystem::remove_all(p); }',
  }, true],
  ['a header of the updater', 'updater/tidy.c', {
    'updater/tidy.c': '#include "tidy.hh"\nvoid Tidy(void) { Drop(); }',
    'updater/tidy.hh': '#include <windows.h>\nstatic inline void Drop(void) { RemoveDirectoryA("x"); }',
  }, true],
  ['the entry point', 'main.cpp', { 'main.cpp': '#include <filesystem>\nint main() { std::filesystem::remove_all("x"); }' }, true],
  ['an object allowed its walk still may not remove a folder', 'internal/devenv/downloads.cpp', {
    'internal/devenv/downloads.cpp': '#include <windows.h>\nvoid Tidy(const wchar_t* p) { RemoveDirectoryW(p); }',
  }, true],

  ['comments and texts may name what the code does not do', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <string>\n// never std::filesystem::remove_all, nor RemoveDirectoryW\n' +
      'std::string Why() { return "remove_all and RemoveDirectoryW are not used"; }',
  }, false],
  ['one file removed', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <windows.h>\nbool Tidy(const wchar_t* temporary) { return DeleteFileW(temporary); }',
  }, false],
  ['a folder listed, nothing removed', 'internal/a/a.cpp', {
    'internal/a/a.cpp': '#include <filesystem>\nint Count(const std::filesystem::path& d) {\n  int n = 0;\n' +
      '  for (const auto& e : std::filesystem::directory_iterator(d)) n += e.is_regular_file();\n  return n;\n}',
  }, false],
  ['an object allowed its walk and file removal, and why', 'internal/devenv/downloads.cpp', {
    'internal/devenv/downloads.cpp': '#include <windows.h>\n#include <string>\n#include <string_view>\n#include <vector>\n' +
      'namespace core { std::vector<std::string> ReadDir(std::string_view path); }\n' +
      'void Tidy(const std::string& dir) { for (const auto& n : core::ReadDir(dir)) DeleteFileA((dir + "\\\\" + n).c_str()); }',
  }, false],
  ['the owned-tree type itself', 'internal/platform/ownedtree/x.cpp', {
    'internal/platform/ownedtree/x.cpp': '#include <windows.h>\n#include <filesystem>\n' +
      'void Tidy(const std::filesystem::path& p) { ::RemoveDirectoryW(p.c_str()); std::filesystem::remove_all(p); }',
  }, false],
];

/** The object's place in a build tree as CMake makes it, for the program its source belongs to. */
function objectPath(build, rel) {
  const target = rel.startsWith('updater/') ? 'QuillmereUpdater' : rel === 'main.cpp' ? 'Quillmere' : 'quillmere_lib';
  return path.join(build, 'CMakeFiles', `${target}.dir`, `${rel}.obj`);
}

/** Runs `jobs` (functions returning promises) at most `width` at a time. */
async function inTurns(jobs, width) {
  const out = new Array(jobs.length);
  let next = 0;
  await Promise.all(
    Array.from({ length: Math.min(width, jobs.length) }, async () => {
      while (next < jobs.length) {
        const i = next++;
        out[i] = await jobs[i]();
      }
    }),
  );
  return out;
}

const run = promisify(execFile);

test('the text guard fails on every command text or name that no symbol shows, and only on those', () => {
  for (const [what, rel, text, fails] of TEXTS) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'owned-trees-'));
    try {
      fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
      fs.writeFileSync(path.join(root, rel), `${text}\n`);
      const { files, faults } = check(root);
      assert.equal(files, isOwner(rel) || isTest(rel) ? 0 : 1, `${what}: the file is read`);
      assert.equal(faults.length > 0, fails, `${what}: ${faults.join('\n') || 'no fault'}`);
      if (fails) assert.ok(faults.every((f) => f.startsWith(`${rel}:`)), `${what}: ${faults.join('\n')}`);
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  }
});

test('the symbol guard fails on every object that removes a tree outside the owned-tree type, and only on those', async () => {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'owned-trees-objects-'));
  try {
    // Each planted tree in a folder of its own, compiled a few at a time.
    const trees = OBJECTS.map(([what, rel, files], i) => {
      const root = path.join(base, String(i));
      for (const [name, text] of Object.entries(files)) {
        fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
        fs.writeFileSync(path.join(root, name), `${text}\n`);
      }
      const object = objectPath(path.join(root, 'build'), rel);
      fs.mkdirSync(path.dirname(object), { recursive: true });
      const list = path.join(root, 'build', 'product-objects.txt');
      fs.writeFileSync(list, `${object}\n`);
      return { what, root, rel, object, list };
    });
    const width = Math.max(1, Math.min(8, os.availableParallelism?.() ?? os.cpus().length));
    await inTurns(
      trees.map(({ what, root, rel, object }) => async () => {
        const c = rel.endsWith('.c');
        try {
          await run(c ? CC : CXX, [...(c ? C_FLAGS : CXX_FLAGS), '-c', path.join(root, rel), '-o', object]);
        } catch (err) {
          throw new Error(`${what}: the planted source does not compile: ${err.stderr ?? err.message}`);
        }
      }),
      width,
    );
    for (const [i, { what, root, rel, list }] of trees.entries()) {
      const fails = OBJECTS[i][3];
      const { objects, faults } = check(root, { objects: list, nm: NM });
      assert.equal(objects, 1, `${what}: the object is read`);
      assert.equal(faults.length > 0, fails, `${what}: ${faults.join('\n') || 'no fault'}`);
      if (fails) assert.ok(faults.every((f) => f.startsWith(`${rel}:`)), `${what}: ${faults.join('\n')}`);
    }
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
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

test('an object the list names and the build did not make is an error, not a pass', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'owned-trees-'));
  try {
    const list = path.join(root, 'product-objects.txt');
    fs.writeFileSync(list, `${objectPath(path.join(root, 'build'), 'internal/a/a.cpp')}\n`);
    assert.throws(() => check(root, { objects: list, nm: NM }), /objects not built/);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
