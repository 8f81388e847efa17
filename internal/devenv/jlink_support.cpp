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

// The merge of the package's lists (read by `readPackage`) into J-Link's (read by `readJLink`).
core::Status MergeLists(const std::string& jlinkDir, const std::string& supportDir, const ReadList& readJLink,
                        const ReadList& readPackage) {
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
  return core::WriteFileAtomic(winpath::Join(jlinkDir, "JLinkDevices.xml"), *merged);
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
  return MergeLists(jlinkDir, supportDir, readIn(jlinkDir), readIn(supportDir));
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

core::Status InstallJLinkDevicesChecked(const std::string& jlinkDir, const std::string& supportDir,
                                        const std::string& installRoot, const std::vector<std::string>& installations) {
  // The mode runs with administrator rights on arguments any program could pass: it writes only
  // into a J-Link installation, and only what the program itself unpacked below its install root.
  // Both folders are taken by the names the system finally opens, so a link on the way can lead
  // neither the writes elsewhere nor the reads into a folder only an administrator may read; the
  // copy itself never goes through a link below them.
  auto jlink = osutil::FinalPath(jlinkDir);
  if (!jlink || !osutil::DirExists(*jlink)) return core::Fail(core::Errorf("not a J-Link folder: {}", jlinkDir));
  const std::string list = winpath::Join(*jlink, "JLinkDevices.xml");
  if (!osutil::FileExists(winpath::Join(*jlink, "JLink.exe")) && !osutil::FileExists(list))
    return core::Fail(core::Errorf("not a J-Link folder: {}", jlinkDir));
  // Holding J-Link's files is not enough: any folder the user made can. Only an installation the
  // machine lists is written with these rights; a folder the user may write is copied into
  // without them, so it never comes here from the program.
  const bool listed = std::any_of(installations.begin(), installations.end(), [&](const std::string& dir) {
    auto known = osutil::FinalPath(dir);
    return known && winpath::Equal(*known, *jlink);
  });
  if (!listed) return core::Fail(core::Errorf("not a J-Link installation this machine lists: {}", jlinkDir));
  auto support = osutil::FinalPath(supportDir);
  auto root = core::IsBlank(installRoot) ? core::Result<std::string>(tl::unexpected(core::NewError("no install root")))
                                         : osutil::FinalPath(installRoot);
  if (!support || !root || !core::HasPrefix(core::ToLower(*support), core::ToLower(*root) + "\\"))
    return core::Fail(core::Errorf("device support folder is not below {}: {}", installRoot, supportDir));
  // What is copied and read: the package's two folders and its lists, and J-Link's own list. None
  // of them may be a link: through one, files the user cannot read would be copied into a folder
  // the user can. All are looked at before anything is copied.
  for (const std::string& path : {winpath::Join(*support, "Devices"), winpath::Join(*support, "Samples"), list,
                                  winpath::Join(*support, "Merovant-JLinkDevices.xml"),
                                  winpath::Join(*support, "Calverion-JLinkDevices.xml")}) {
    if (auto info = core::Stat(path); info && info->isLink) return core::Fail(core::Errorf("refusing a link: {}", path));
  }
  // That look holds only for its moment: another process of the user could rename a folder of
  // either tree and put a link in its place while the copy is inside it. So the copy goes by
  // handle, each folder held and each file checked inside its tree as it is read and written.
  auto from = ownedtree::Tree::Open(*support);
  if (!from) return core::Fail(from.error());
  auto into = ownedtree::Tree::Open(*jlink);
  if (!into) return core::Fail(into.error());
  for (const char* folder : {"Devices", "Samples"}) {
    auto src = from->RootFolder().OpenFolder(folder);
    if (!src && core::IsNotFound(src.error())) continue;  // a package without it brings none
    if (!src) return core::Fail(src.error());
    auto dst = into->RootFolder().MakeFolder(folder);
    if (!dst) return core::Fail(dst.error());
    if (auto st = ownedtree::CopyMissing(*src, *dst); !st) return st;
  }
  // The lists are read through the held folders as well: a list swapped for a link after the look
  // above would bring a file only an administrator may read into J-Link's, which the user can read.
  const auto readIn = [](const ownedtree::Folder& dir) {
    return [&dir](const char* name) { return ownedtree::ReadWhole(dir, name); };
  };
  if (auto present = into->RootFolder().Stat("JLinkDevices.xml"); !present && core::IsNotFound(present.error()))
    return core::Fail(core::Errorf("JLinkDevices.xml not found: {}", list));
  return MergeLists(*jlink, *support, readIn(into->RootFolder()), readIn(from->RootFolder()));
}

core::Status HandleInstallJLinkDevices(const std::string& jlinkDir, const std::string& supportDir) {
  const std::string root =
      settings::DefaultRuntimeConfig(core::Getenv("LOCALAPPDATA"), osutil::UserHomeDir(), "", "", "").InstallRoot;
  return InstallJLinkDevicesChecked(jlinkDir, supportDir, root, MachineJLinkInstallRoots());
}

}  // namespace devenv
