#include "tests/support/testutil.h"

#include <windows.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace testutil {

std::string ProgramDir() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return winpath::Dir(core::Narrow(std::wstring(buf, n)));
}

std::string HelperProgram(const std::string& name) { return winpath::Join(ProgramDir(), name + ".exe"); }

std::string MakeTempSubdir(const std::string& name) {
  const std::string dir = winpath::Join(TestTempDir(), name);
  RemoveTree(dir);
  (void)core::MakeDirs(dir);
  return dir;
}

void WriteTextFile(const std::string& path, const std::string& bytes) {
  (void)core::MakeDirs(winpath::Dir(path));
  (void)core::WriteFileAtomic(path, bytes);
}

std::string ReadTextFile(const std::string& path) {
  auto r = core::ReadFile(path);
  return r ? *r : std::string();
}

void RemoveTree(const std::string& path) { (void)core::RemoveAll(path); }

std::string SmallVolumeRoot() { return core::Getenv("QUILLMERE_TEST_SMALL_VOLUME"); }

void FillVolume(const std::string& path) {
  HANDLE f = ::CreateFileW(core::FilePathW(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  // Large writes first, then small ones for the last free bytes.
  for (DWORD size = 1u << 20; size >= 512; size /= 2) {
    const std::string block(size, 'f');
    DWORD n = 0;
    while (::WriteFile(f, block.data(), size, &n, nullptr) && n == size) {
    }
  }
  ::FlushFileBuffers(f);
  ::CloseHandle(f);
}

void EnvScope::Set(const std::string& name, const std::string& value) {
  saved_.emplace_back(name, core::Getenv(name));
  core::Setenv(name, value);
}

EnvScope::~EnvScope() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) core::Setenv(it->first, it->second);
}

std::string SourceDir() {
  std::string source = std::string("Z:") + QUILLMERE_SOURCE_DIR;
  for (char& c : source)
    if (c == '/') c = '\\';
  return source;
}

}  // namespace testutil
