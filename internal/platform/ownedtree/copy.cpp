#include "internal/platform/ownedtree/copy.h"

#include <windows.h>

#include <fmt/format.h>

#include <atomic>
#include <vector>

#include "internal/platform/core/syserror.h"
#include "internal/platform/core/winpath.h"

namespace ownedtree {
namespace {

// The final path of an open file or folder must still lie in its tree: checked on the handle just
// before it is used, so neither a name changed meanwhile nor a link put in place of a folder above
// it sends the bytes elsewhere.
core::Status CheckInside(HANDLE h, std::string_view shown, std::string_view rootFinal) {
  const std::string final = core::FinalPathOfHandle(h);
  if (!FinalInside(final, rootFinal))
    return core::Fail(core::Errorf("{} lies outside {} as the system resolves it ({}); the copy stops", shown, rootFinal,
                                   final.empty() ? "unknown" : final));
  return {};
}

// Best effort: the copy's own failure is the one reported.
void Discard(const File& file) {
  FILE_DISPOSITION_INFO gone{TRUE};
  ::SetFileInformationByHandle(file.Handle(), FileDispositionInfo, &gone, sizeof gone);
}

core::Status CopyBytes(const File& in, const File& out) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.Handle(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "read {}: {}", in.Path()));
    }
    if (n == 0) return {};
    for (DWORD done = 0; done < n;) {
      DWORD w = 0;
      if (!::WriteFile(out.Handle(), buf.data() + done, n - done, &w, nullptr)) {
        const DWORD gle = ::GetLastError();
        return core::Fail(core::Wrapf(core::Win32Error(gle), "write {}: {}", out.Path()));
      }
      done += w;
    }
  }
}

core::Status CopyFile(const Folder& from, const Folder& to, const std::string& name) {
  static std::atomic<unsigned> counter{0};
  if (auto present = to.Stat(name); present) {
    if (present->isDir && !present->isLink)
      return core::Fail(core::Errorf("copy {}: a folder has the file's name", winpath::Join(to.Path(), name)));
    return {};  // already there: it stays as it is
  } else if (!core::IsNotFound(present.error())) {
    return core::Fail(present.error());
  }
  auto in = from.OpenFile(name, FileAccess::Read);
  if (!in) return core::Fail(in.error());
  // The bytes go to a temporary name first and the whole file is moved into place, so an
  // interrupted or failed copy never leaves a short file under the real name (which a copy that
  // skips existing files would then keep for ever).
  auto out = to.OpenFile(fmt::format("{}.tmp-{}-{}", name, ::GetCurrentProcessId(), counter++), FileAccess::CreateNew);
  if (!out) return core::Fail(out.error());
  core::Status st = CheckInside(out->Handle(), out->Path(), to.RootFinalPath());
  if (st) st = CopyBytes(*in, *out);
  if (st) st = CheckInside(in->Handle(), in->Path(), from.RootFinalPath());
  if (st) st = CheckInside(out->Handle(), out->Path(), to.RootFinalPath());
  // What moves is the file this copy wrote and checked, and an entry at the name that appeared
  // meanwhile is never replaced.
  if (st) st = RenameByHandle(out->Handle(), out->Path(), to, name, AtNewName::Kept);
  if (!st) {
    Discard(*out);
    // A file that appeared meanwhile is one that exists: it stays as it is.
    const DWORD os = st.error().Root().os;
    if (os == ERROR_ALREADY_EXISTS || os == ERROR_FILE_EXISTS) return {};
  }
  return st;
}

}  // namespace

core::Result<std::string> ReadWhole(const Folder& dir, std::string_view name) {
  auto in = dir.OpenFile(name, FileAccess::Read);
  if (!in) return core::Fail(in.error());
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in->Handle(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "read {}: {}", in->Path()));
    }
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

core::Status CopyMissing(const Folder& from, const Folder& to) {
  auto entries = from.List();
  if (!entries) return core::Fail(entries.error());
  for (const core::DirEntry& e : *entries) {
    // A link in the source is neither followed nor copied: what it points to is not part of the
    // tree, and may be something only the copier (perhaps with more rights) can read.
    if (e.isLink) continue;
    if (!e.isDir) {
      if (auto st = CopyFile(from, to, e.name); !st) return st;
      continue;
    }
    auto src = from.OpenFolder(e.name);
    if (!src) return core::Fail(src.error());
    auto dst = to.MakeFolder(e.name);
    if (!dst) return core::Fail(dst.error());
    if (auto st = CopyMissing(*src, *dst); !st) return st;
  }
  return {};
}

}  // namespace ownedtree
