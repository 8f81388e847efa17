#include "internal/devenv/jlink_support.h"

#include <windows.h>

#include <algorithm>
#include <functional>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/copy.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/winregistry/winregistry.h"
#include "internal/settings/runtime.h"

namespace devenv {

std::vector<std::string> MissingJLinkMerovantSupport(const std::string& jlinkDir) {
  std::vector<std::string> missing;
  const std::pair<const char*, std::string> folders[] = {
      {"Devices\\Merovant", winpath::Join(jlinkDir, "Devices", "Merovant")},
      {"Devices\\Calverion", winpath::Join(jlinkDir, "Devices", "Calverion")},
      {"Samples\\JFlash\\ProjectFiles\\Merovant", winpath::Join(jlinkDir, "Samples", "JFlash", "ProjectFiles", "Merovant")},
  };
  for (const auto& [label, path] : folders)
    if (!osutil::DirExists(path)) missing.push_back(label);
  for (const char* v : kJLinkVendors)
    if (!JLinkDevicesXMLHasVendor(jlinkDir, v)) missing.push_back(std::string("JLinkDevices.xml: ") + v);
  return missing;
}

bool JLinkDevicesXMLHasVendor(const std::string& jlinkDir, std::string_view vendor) {
  auto text = core::ReadFile(winpath::Join(jlinkDir, "JLinkDevices.xml"));
  if (!text) return false;
  return text->find("Vendor=\"" + std::string(vendor) + "\"") != std::string::npos;
}

core::Status CopyDirSkipExisting(const std::string& source, const std::string& target) {
  if (!osutil::DirExists(source)) return {};
  return core::CopyDir(source, target, core::CopyExisting::Skip);
}

bool CanWriteDir(const std::string& dir) {
  if (!core::MakeDirs(dir)) return false;
  const std::wstring probe = core::FilePathW(winpath::Join(dir, ".quillmere-write-test"));
  core::UniqueFile f(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return false;
  DWORD n = 0;
  const bool ok = ::WriteFile(f.get(), "test", 4, &n, nullptr) && n == 4;
  f.reset();
  ::DeleteFileW(probe.c_str());  // a leftover probe file does no harm
  return ok;
}

namespace {

// Reads a file of the J-Link folder or of the package folder by its name there.
using ReadList = std::function<core::Result<std::string>(const char* name)>;

// The merge of the package's lists (read by `readPackage`) into J-Link's (read by `readJLink`),
// handed whole to `write`.
core::Status MergeLists(const std::string& supportDir, const ReadList& readJLink, const ReadList& readPackage,
                        const std::function<core::Status(const std::string& merged)>& write) {
  std::string packageLists[2];
  const char* names[] = {"Merovant-JLinkDevices.xml", "Calverion-JLinkDevices.xml"};
  for (int i = 0; i < 2; ++i) {
    auto text = readPackage(names[i]);
    if (text) packageLists[i] = std::move(*text);
    else if (!core::IsNotFound(text.error())) return core::Fail(text.error());
  }
  auto current = readJLink("JLinkDevices.xml");
  if (!current) return core::Fail(current.error());
  auto merged = MergeJLinkDevicesText(*current, packageLists[0], packageLists[1], supportDir);
  if (!merged) return core::Fail(merged.error());
  // Whole or not at all: J-Link must never find a half-written device list.
  return write(*merged);
}

}  // namespace

core::Status MergeJLinkXML(const std::string& jlinkDir, const std::string& supportDir) {
  const std::string listPath = winpath::Join(jlinkDir, "JLinkDevices.xml");
  if (!osutil::FileExists(listPath)) {
    if (!osutil::DirExists(listPath)) {
      const DWORD attrs = ::GetFileAttributesW(core::FilePathW(listPath).c_str());
      const DWORD gle = ::GetLastError();
      if (attrs == INVALID_FILE_ATTRIBUTES && gle != ERROR_FILE_NOT_FOUND && gle != ERROR_PATH_NOT_FOUND)
        return core::Fail(core::Wrapf(core::Win32Error(gle), "stat {}: {}", listPath));
    }
    return core::Fail(core::Errorf("JLinkDevices.xml not found: {}", listPath));
  }
  const auto readIn = [](const std::string& dir) {
    return [dir](const char* name) { return core::ReadFile(winpath::Join(dir, name)); };
  };
  return MergeLists(supportDir, readIn(jlinkDir), readIn(supportDir),
                    [&](const std::string& merged) { return core::WriteFileAtomic(listPath, merged); });
}

core::Status InstallJLinkDevices(const std::string& jlinkDir, const std::string& supportDir) {
  if (auto st = CopyDirSkipExisting(winpath::Join(supportDir, "Devices"), winpath::Join(jlinkDir, "Devices")); !st)
    return st;
  if (auto st = CopyDirSkipExisting(winpath::Join(supportDir, "Samples"), winpath::Join(jlinkDir, "Samples")); !st)
    return st;
  return MergeJLinkXML(jlinkDir, supportDir);
}

std::vector<std::string> MachineJLinkInstallRoots() {
  std::vector<std::string> out;
  for (const std::string& dir : winregistry::InstallFolders("J-Link", true))
    if (osutil::FileExists(winpath::Join(dir, "JLink.exe")) || osutil::FileExists(winpath::Join(dir, "JLinkDevices.xml")))
      out.push_back(dir);
  return out;
}

namespace {

// The path as it names its folder, in full: cleaned, with any 8.3 short names spelled out (the
// system's own expansion, which reads each name in its folder and follows no link). A folder
// reached with no link anywhere on the way has this as its final path.
std::string AsNamed(const std::string& path) {
  const std::string clean = winpath::Clean(path);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetLongPathNameW(core::FilePathW(clean).c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return clean;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::string out = core::Narrow(buf);
  if (core::HasPrefix(out, "\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (core::HasPrefix(out, "\\\\?\\")) out = out.substr(4);
  return winpath::Clean(out);
}

// Whether the held root is the folder its path names, with no link on the way: a link anywhere
// above it (a parent swapped for one before the open) makes its final path another one.
bool RootAsNamed(const ownedtree::Tree& tree, const std::string& path) { return winpath::Equal(tree.FinalRoot(), AsNamed(path)); }

}  // namespace

core::Status InstallJLinkDevicesChecked(const std::string& jlinkDir, const std::string& supportDir,
                                        const std::string& installRoot, const std::vector<std::string>& installations) {
  // The mode runs with administrator rights on arguments any program could pass: it writes only
  // into a J-Link installation, and only what the program itself unpacked below its install root.
  // Both folders are opened first and held, and every check is made on what was opened: each root
  // is the folder its path names with no link anywhere on the way (its final path is that path),
  // the J-Link folder one the machine lists, the package folder below the install root. A look
  // before the open would hold only for its moment: a parent swapped for a link just after it
  // would lead the writes into a protected folder, or the reads into one only an administrator
  // may read. Below the roots everything goes by handle, never through a link.
  const core::Error notJLink = core::Errorf("not a J-Link folder: {}", jlinkDir);
  auto into = ownedtree::Tree::Open(jlinkDir);
  if (!into) return core::Fail(core::IsNotFound(into.error()) ? notJLink : core::Wrapf(into.error(), "{}: {}", notJLink.text));
  auto from = ownedtree::Tree::Open(supportDir);
  if (!from && !core::IsNotFound(from.error()) && !ownedtree::IsRootLink(from.error())) return core::Fail(from.error());
  const ownedtree::Folder& jlink = into->RootFolder();
  const auto isFile = [](const ownedtree::Folder& dir, const char* name) {
    auto info = dir.Stat(name);
    return info && !info->isDir && !info->isLink;
  };
  if (!isFile(jlink, "JLink.exe") && !isFile(jlink, "JLinkDevices.xml")) return core::Fail(notJLink);
  // A path with a link anywhere on its way names another folder than the one opened: it is
  // refused for that, before anything is compared with what it names.
  if (!RootAsNamed(*into, jlinkDir))
    return core::Fail(core::Errorf("the J-Link folder {} leads to {} through a link on its way; nothing is copied through it", jlinkDir,
                                   into->FinalRoot()));
  // Holding J-Link's files is not enough: any folder the user made can. Only an installation the
  // machine lists is written with these rights; a folder the user may write is copied into
  // without them, so it never comes here from the program.
  const bool listed = std::any_of(installations.begin(), installations.end(),
                                  [&](const std::string& dir) { return winpath::Equal(into->FinalRoot(), AsNamed(dir)); });
  if (!listed) return core::Fail(core::Errorf("not a J-Link installation this machine lists: {}", jlinkDir));
  if (!from && ownedtree::IsRootLink(from.error()))
    return core::Fail(core::Errorf("the device support folder {} is a link (to {}); nothing is copied through it", supportDir,
                                   osutil::FinalPath(supportDir).value_or("an unknown place")));
  if (from && !RootAsNamed(*from, supportDir))
    return core::Fail(core::Errorf("the device support folder {} leads to {} through a link on its way; nothing is copied through it",
                                   supportDir, from->FinalRoot()));
  const std::string root = core::IsBlank(installRoot) ? "" : AsNamed(installRoot);
  if (!from || root.empty() || winpath::Equal(from->FinalRoot(), root) || !winpath::Within(from->FinalRoot(), root))
    return core::Fail(core::Errorf("device support folder is not below {}: {}", installRoot, supportDir));
  const ownedtree::Folder& support = from->RootFolder();
  // What is copied and read: the package's two folders and its lists, and J-Link's own list. None
  // of them may be a link: through one, files the user cannot read would be copied into a folder
  // the user can. All are looked at before anything is copied; the copy and the reads check again
  // on each handle.
  for (const auto& [dir, name] : {std::pair{&support, "Devices"}, std::pair{&support, "Samples"}, std::pair{&jlink, "JLinkDevices.xml"},
                                  std::pair{&support, "Merovant-JLinkDevices.xml"}, std::pair{&support, "Calverion-JLinkDevices.xml"}}) {
    if (auto info = dir->Stat(name); info && info->isLink)
      return core::Fail(core::Errorf("refusing a link: {}", winpath::Join(dir->Path(), name)));
  }
  for (const char* folder : {"Devices", "Samples"}) {
    auto src = support.OpenFolder(folder);
    if (!src && core::IsNotFound(src.error())) continue;  // a package without it brings none
    if (!src) return core::Fail(src.error());
    auto dst = jlink.MakeFolder(folder);
    if (!dst) return core::Fail(dst.error());
    if (auto st = ownedtree::CopyMissing(*src, *dst); !st) return st;
  }
  // The lists are read through the held folders as well, and the merged list is written through
  // the held J-Link folder: a new file made there by handle, renamed over the list through its own
  // handle, so a folder swapped meanwhile has nothing written into the one its name leads to.
  const auto readIn = [](const ownedtree::Folder& dir) {
    return [&dir](const char* name) { return ownedtree::ReadWhole(dir, name); };
  };
  const std::string list = winpath::Join(jlink.Path(), "JLinkDevices.xml");
  if (auto present = jlink.Stat("JLinkDevices.xml"); !present && core::IsNotFound(present.error()))
    return core::Fail(core::Errorf("JLinkDevices.xml not found: {}", list));
  return MergeLists(support.Path(), readIn(jlink), readIn(support),
                    [&jlink](const std::string& merged) { return jlink.WriteReplacing("JLinkDevices.xml", merged); });
}

core::Status HandleInstallJLinkDevices(const std::string& jlinkDir, const std::string& supportDir) {
  const std::string root =
      settings::DefaultRuntimeConfig(core::Getenv("LOCALAPPDATA"), osutil::UserHomeDir(), "", "", "").InstallRoot;
  return InstallJLinkDevicesChecked(jlinkDir, supportDir, root, MachineJLinkInstallRoots());
}

}  // namespace devenv
