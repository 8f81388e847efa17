// A fake VS Code for tests. Laid down (tests/fakes/vscode) as Code.exe and as bin\fake-code-cli.exe,
// which bin\code.cmd calls the way VS Code's own script calls its command line. Every call is
// appended as one JSON line to fake-vscode-calls.log in the install folder:
//   {"program":"Code.exe","pid":N,"cwd":"…","args":[…],"env":{"PATH":…,"QUILLMERE_…":…}}
// Code.exe only logs (and sleeps for codeExeSleepMs when the scenario asks, so that it can be seen
// running). The command line acts like VS Code's on the user's extension folder
// (<USERPROFILE>\.vscode\extensions): --install-extension <id or .vsix> [--force] makes
// <id>-<version>\package.json (a .vsix's extension/ folder unpacked into it),
// --uninstall-extension <id> removes the id's folders,
// --list-extensions [--show-versions] lists them; each prints what VS Code prints.
//
// fake-vscode-scenario.json in the install folder changes that per call:
//   {"versions": {"<id>": "<version>"},      version for installs by id (default 1.0.0)
//    "codeExeSleepMs": N,
//    "rules": [{"verb": "install"|"uninstall"|"list"|"any", "id": "<id>" (optional),
//               "output": [{"out": "text"} | {"err": "text"} | {"outHex": "c4e3"}, …],
//               "exit": N, "sleepMs": N, "effects": false, "tempFolder": ".name"}]}
// The first rule whose verb and id match decides: its output replaces VS Code's, its exit code is
// returned, and the usual change to the extension folder happens only with "effects": true;
// "tempFolder" leaves that folder in the extension folder (what an interrupted extraction leaves).
#include <windows.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/archive/archive.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/vscode/extensions.h"

namespace {

using Json = nlohmann::json;

std::string OwnPath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return core::Narrow(std::wstring_view(buf.data(), n));
}

// Code.exe sits in the install folder, the command line in its bin folder.
std::string InstallDir(const std::string& self) {
  const std::string dir = winpath::Dir(self);
  return core::EqualFold(winpath::Base(dir), "bin") ? winpath::Dir(dir) : dir;
}

void Put(DWORD which, const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

void AppendLine(const std::string& path, const std::string& line) {
  HANDLE h = ::CreateFileW(core::Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const std::string bytes = line + "\n";
  DWORD n = 0;
  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);  // one write: lines never mix
  ::CloseHandle(h);
}

std::string CurrentDir() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
  return core::Narrow(std::wstring_view(buf.data(), n));
}

Json ReadScenario(const std::string& dir) {
  auto bytes = core::ReadFile(winpath::Join(dir, "fake-vscode-scenario.json"));
  if (!bytes) return Json::object();
  Json j = Json::parse(*bytes, nullptr, false);
  return j.is_object() ? j : Json::object();
}

std::string ExtensionsDir() { return vscode::ExtensionsDirectory(core::Getenv("USERPROFILE")); }

// The id's installed folders, by the same rule the program uses.
std::vector<std::string> InstalledFolders(const std::string& id) {
  std::vector<std::string> out;
  auto entries = core::ReadDir(ExtensionsDir());
  if (!entries) return out;
  for (const auto& e : *entries)
    if (e.isDir && vscode::ExtensionFolderMatches(e.name, id)) out.push_back(winpath::Join(ExtensionsDir(), e.name));
  return out;
}

struct Target {
  std::string id, version;
  std::string vsix;  // the package installed from, "" for a marketplace id
  bool ok = true;
  std::string problem;
};

// A marketplace id, or a VSIX whose extension/package.json names publisher, name and version.
Target ResolveTarget(const std::string& target, const Json& scenario) {
  Target t;
  if (core::EqualFold(winpath::Ext(target), ".vsix")) {
    auto manifest = archive::ReadEntry(target, "extension/package.json");
    if (!manifest || !*manifest) {
      t.ok = false;
      t.problem = manifest ? "extension/package.json missing" : manifest.error().text;
      return t;
    }
    Json pkg = Json::parse(**manifest, nullptr, false);
    if (!pkg.is_object()) {
      t.ok = false;
      t.problem = "extension/package.json is not JSON";
      return t;
    }
    t.id = core::ToLowerASCII(pkg.value("publisher", "") + "." + pkg.value("name", ""));
    t.version = pkg.value("version", "0.0.0");
    t.vsix = target;
    return t;
  }
  t.id = core::ToLowerASCII(target);
  t.version = "1.0.0";
  if (auto v = scenario.find("versions"); v != scenario.end() && v->is_object() && v->contains(t.id))
    t.version = (*v)[t.id].get<std::string>();
  return t;
}

void MakeExtensionFolder(const Target& t) {
  const std::string folder = winpath::Join(ExtensionsDir(), t.id + "-" + t.version);
  const size_t dot = t.id.find('.');
  Json pkg = {{"publisher", t.id.substr(0, dot)}, {"name", dot == std::string::npos ? t.id : t.id.substr(dot + 1)},
              {"version", t.version}};
  (void)core::MakeDirs(folder);  // a failure shows as a missing folder to the test
  // From a package, VS Code unpacks its extension/ folder (Claude Code's program among it).
  if (!t.vsix.empty()) {
    if (auto names = archive::EntryNames(t.vsix)) {
      for (const std::string& name : *names) {
        if (!core::HasPrefix(name, "extension/") || core::HasSuffix(name, "/") || name.find("..") != std::string::npos)
          continue;
        auto bytes = archive::ReadEntry(t.vsix, name);
        if (!bytes || !*bytes) continue;
        const std::string path = winpath::Join(folder, winpath::FromSlash(name.substr(10)));
        (void)core::MakeDirs(winpath::Dir(path));
        (void)core::WriteFileAtomic(path, **bytes);
      }
    }
  }
  (void)core::WriteFileAtomic(winpath::Join(folder, "package.json"), core::DumpJSON(pkg, 2));
}

std::string ArgAfter(const std::vector<std::string>& a, const std::string& flag) {
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == flag) return a[i + 1];
  return "";
}

bool Has(const std::vector<std::string>& a, const std::string& flag) {
  for (const auto& x : a)
    if (x == flag) return true;
  return false;
}

// VS Code's own behaviour for one call; returns the exit code.
int Act(const std::string& verb, const std::vector<std::string>& a, const Json& scenario, bool print) {
  const auto out = [&](const std::string& s) {
    if (print) Put(STD_OUTPUT_HANDLE, s);
  };
  if (verb == "install") {
    const std::string target = ArgAfter(a, "--install-extension");
    const Target t = ResolveTarget(target, scenario);
    if (!t.ok) {
      if (print) Put(STD_ERROR_HANDLE, "Failed Installing Extensions: " + target + "\n" + t.problem + "\n");
      return 1;
    }
    out("Installing extensions...\n");
    // Without --force VS Code keeps what is installed: any version for a marketplace id, the same
    // version for a package.
    const bool same = t.vsix.empty() ? !InstalledFolders(t.id).empty()
                                     : osutil::DirExists(winpath::Join(ExtensionsDir(), t.id + "-" + t.version));
    if (same && !Has(a, "--force")) {
      out("Extension '" + t.id + "' v" + t.version +
          " is already installed. Use '--force' option to update to latest version provided.\n");
      return 0;
    }
    for (const auto& old : InstalledFolders(t.id)) (void)ownedtree::RemoveAll(old);
    MakeExtensionFolder(t);
    out("Extension '" + t.id + "' v" + t.version + " was successfully installed.\n");
    return 0;
  }
  if (verb == "uninstall") {
    const std::string id = core::ToLowerASCII(ArgAfter(a, "--uninstall-extension"));
    const auto folders = InstalledFolders(id);
    if (folders.empty()) {
      if (print) Put(STD_ERROR_HANDLE, "Extension '" + id + "' is not installed.\n");
      return 1;
    }
    for (const auto& f : folders) (void)ownedtree::RemoveAll(f);
    out("Uninstalling " + id + "...\nExtension '" + id + "' was successfully uninstalled!\n");
    return 0;
  }
  if (verb == "list") {
    auto entries = core::ReadDir(ExtensionsDir());
    if (!entries) return 0;
    for (const auto& e : *entries) {
      if (!e.isDir || e.name.empty() || e.name[0] == '.') continue;
      // <publisher>.<name>-<version>: the id ends at the "-" before the first version digit.
      size_t cut = std::string::npos;
      for (size_t i = 0; i + 1 < e.name.size(); ++i)
        if (e.name[i] == '-' && e.name[i + 1] >= '0' && e.name[i + 1] <= '9') {
          cut = i;
          break;
        }
      const std::string id = e.name.substr(0, cut);
      out(Has(a, "--show-versions") && cut != std::string::npos ? id + "@" + e.name.substr(cut + 1) + "\n" : id + "\n");
    }
    return 0;
  }
  return 0;
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) a.push_back(core::Narrow(argv[i]));
  const std::string self = OwnPath();
  const std::string dir = InstallDir(self);
  const Json scenario = ReadScenario(dir);

  Json env = Json::object();
  for (const std::string& entry : core::Environ()) {
    const size_t eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (core::EqualFold(name, "PATH") || core::HasPrefix(core::ToUpperASCII(name), "QUILLMERE_"))
      env[name] = entry.substr(eq + 1);
  }
  const Json call = {{"program", winpath::Base(self)},
                     {"pid", ::GetCurrentProcessId()},
                     {"cwd", CurrentDir()},
                     {"args", a},
                     {"env", env}};
  AppendLine(winpath::Join(dir, "fake-vscode-calls.log"), core::DumpJSON(call));

  if (core::EqualFold(winpath::Base(self), "Code.exe")) {
    ::Sleep(scenario.value("codeExeSleepMs", 0u));
    return 0;
  }

  std::string verb = "other";
  if (Has(a, "--install-extension")) verb = "install";
  else if (Has(a, "--uninstall-extension")) verb = "uninstall";
  else if (Has(a, "--list-extensions")) verb = "list";
  const std::string target = verb == "install" ? ArgAfter(a, "--install-extension")
                             : verb == "uninstall" ? ArgAfter(a, "--uninstall-extension") : "";
  const std::string targetID = verb == "install" ? ResolveTarget(target, scenario).id : core::ToLowerASCII(target);

  if (auto rules = scenario.find("rules"); rules != scenario.end() && rules->is_array()) {
    for (const Json& rule : *rules) {
      const std::string rv = rule.value("verb", "any");
      if (rv != "any" && rv != verb) continue;
      if (rule.contains("id") && !core::EqualFold(rule.value("id", ""), targetID)) continue;
      if (rule.contains("tempFolder")) (void)core::MakeDirs(winpath::Join(ExtensionsDir(), rule.value("tempFolder", "")));
      if (rule.value("effects", false)) (void)Act(verb, a, scenario, false);
      if (auto output = rule.find("output"); output != rule.end() && output->is_array()) {
        for (const Json& piece : *output) {
          if (piece.contains("out")) Put(STD_OUTPUT_HANDLE, piece.value("out", ""));
          if (piece.contains("err")) Put(STD_ERROR_HANDLE, piece.value("err", ""));
          if (piece.contains("outHex")) Put(STD_OUTPUT_HANDLE, Unhex(piece.value("outHex", "")));
        }
      }
      ::Sleep(rule.value("sleepMs", 0u));
      return rule.value("exit", 0);
    }
  }
  return Act(verb, a, scenario, true);
}
