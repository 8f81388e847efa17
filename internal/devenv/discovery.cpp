/*
 * Locates development tools on Windows from PATH values, the registry, environment variables and
 * usual install folders, with an empty string meaning not found. Most look-ups go through
 * candidates in order of preference and return the first that passes a check, so the order of the
 * lists decides the result. The text parsers work on their arguments, and the uninstall searches
 * take the registry query as a runner, so command output can be supplied by the caller. No results
 * are kept between calls.
 */
#include "internal/devenv/discovery.h"

#include <algorithm>
#include <future>
#include <set>

#include "internal/devenv/paths.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/process/process.h"
#include "internal/platform/winregistry/winregistry.h"

namespace devenv {
namespace {

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Strips every double quote from both ends, each end on its own, so an unbalanced quote goes too;
// quotes inside the text stay.
std::string TrimQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// $NAME and ${NAME} from the process environment; an unset variable gives "".
std::string ExpandDollar(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] == '{') {
      const size_t close = s.find('}', i + 2);
      // Without a closing brace the "$" is plain text and the scan goes on after it, so "${HOME"
      // comes out unchanged.
      if (close == std::string_view::npos) {
        out += s[i];
        continue;
      }
      out += core::Getenv(s.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && IsNameChar(s[j])) ++j;
    // No name follows, as in "a$-b", so the "$" is kept.
    if (j == i + 1) {
      out += s[i];
      continue;
    }
    out += core::Getenv(s.substr(i + 1, j - i - 1));
    // The loop's ++i then lands on the first character after the name. For "$A/b", j is 2, i
    // becomes 1, and the next character read is "/".
    i = j - 1;
  }
  return out;
}

bool IsFile(const std::string& p) { return osutil::FileExists(p); }
bool IsDir(const std::string& p) { return osutil::DirExists(p); }

}  // namespace

core::Result<std::string> RunRegQuery(const std::vector<std::string>& args) {
  return process::OutputHidden(osutil::SystemExecutable("reg.exe"), args);
}

// Compares entries trimmed and in lower case but returns them as written, first one first:
// "C:\Bin" followed by " c:\bin " gives just "C:\Bin". Blank entries are dropped. Search order
// depends on this order being kept.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : list) {
    const std::string key = core::ToLower(core::TrimSpace(e));
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(e);
  }
  return out;
}

// Gives folders ready for searching: each piece is trimmed, unquoted and expanded, so the result
// is not the stored text. An entry that is just an unset variable expands to "" and is removed by
// uniqueStrings.
std::vector<std::string> splitPathValue(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& piece : core::Split(value, ";")) {
    std::string t = TrimQuotes(core::TrimSpace(piece));
    if (t.empty()) continue;
    out.push_back(ExpandDollar(t));
  }
  return uniqueStrings(out);
}

std::vector<std::string> splitStoredPathValue(std::string_view value) {
  // Windows reads a ";" between double quotes as part of the entry ("C:\a;b";C:\c is two
  // entries), and the list is written back: a quoted entry keeps its quotes.
  std::vector<std::string> pieces;
  std::string piece;
  bool quoted = false;
  for (const char c : value) {
    // The quote switches the state and is still appended below, which keeps it in the entry. After
    // an unclosed quote, the rest of the value is one entry.
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      pieces.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before the next entry is
      // collected.
      piece.clear();
      continue;
    }
    piece += c;
  }
  // The last entry has no ";" after it. For an empty value this adds an empty piece, which the key
  // check below drops.
  pieces.push_back(std::move(piece));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : pieces) {
    std::string t = core::TrimSpace(p);
    // The key ignores outer quotes and case, so a quoted and an unquoted spelling of one folder
    // count as duplicates and the first is kept as written.
    const std::string key = core::ToLower(TrimQuotes(t));
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The process PATH takes precedence over the user's and the machine's. The final uniqueStrings is
// needed because splitPathValue removes duplicates within one value only.
std::vector<std::string> configuredPathEntriesFrom(std::string_view processPath, std::string_view userPath,
                                                   std::string_view machinePath) {
  std::vector<std::string> all;
  for (std::string_view value : {processPath, userPath, machinePath})
    for (auto& e : splitPathValue(value)) all.push_back(std::move(e));
  return uniqueStrings(all);
}

// A running process keeps the PATH it was started with, so reading the stored values too finds
// folders added since then.
std::vector<std::string> ConfiguredPathEntries() {
  // Both stored values as written, without expanding %NAME% references.
  return configuredPathEntriesFrom(
      core::Getenv("PATH"), winregistry::ReadValue("HKCU\\Environment", "Path"),
      winregistry::ReadValue("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "Path"));
}

// The name is joined as given, with no extension added, and the first folder in PATH order that
// holds the file wins.
std::string FindToolInConfiguredPath(std::string_view name) {
  for (const auto& dir : ConfiguredPathEntries()) {
    const std::string candidate = winpath::Join(dir, name);
    if (IsFile(candidate)) return candidate;
  }
  return "";
}

std::vector<std::string> regQueryKeys(std::string_view output) {
  std::vector<std::string> keys;
  for (const std::string& line : core::Split(output, "\n")) {
    const std::string t = core::TrimSpace(line);
    if (core::HasPrefix(core::ToUpperASCII(t), "HKEY_")) keys.push_back(t);
  }
  return keys;
}

// Picks the data of one named value out of reg query output. For "Path", the line "  Path
// REG_SZ    C:\a  b" gives "C:\a  b". The name must be followed by a blank, so "PathExt" does not
// match "Path".
std::vector<std::string> regQueryValues(std::string_view output, std::string_view valueName) {
  std::vector<std::string> values;
  for (const std::string& line : core::Split(output, "\n")) {
    const std::string t = core::TrimSpace(line);
    // "<name>    <type>    <value>": the value is the rest of the line after the type column,
    // as it stands; rebuilding it from blank-separated fields would collapse double blanks.
    if (t.size() <= valueName.size() || !core::EqualFold(std::string_view(t).substr(0, valueName.size()), valueName) ||
        !IsBlankChar(t[valueName.size()]))
      continue;
    size_t i = valueName.size();
    while (i < t.size() && IsBlankChar(t[i])) ++i;
    const size_t typeStart = i;
    while (i < t.size() && !IsBlankChar(t[i])) ++i;
    // Also rejects a longer name that starts with the wanted one: for "Path", a value called "Path
    // Extra" has "Extra" where the type should be.
    if (!core::HasPrefix(core::ToUpperASCII(t.substr(typeStart, i - typeStart)), "REG_")) continue;
    while (i < t.size() && IsBlankChar(t[i])) ++i;
    // A value without data yields no entry.
    if (i >= t.size()) continue;
    values.push_back(t.substr(i));
  }
  return values;
}

// Reads one value of a key as a folder path without trailing slashes. A failed query and a missing
// value both give "".
std::string registryPathValue(std::string_view key, std::string_view valueName, const RegQueryRunner& run) {
  auto out = run({"query", std::string(key), "/v", std::string(valueName)});
  if (!out) return "";
  // reg writes in the console code page; non-ASCII folders survive only when decoded.
  for (const std::string& value : regQueryValues(process::DecodeCommandOutput(*out), valueName)) {
    std::string v = TrimQuotes(value);
    // An icon value names a file, so its folder is taken. "C:\J\JLink.exe",0 with quotes around
    // the path loses the leading quote first, then ",0", then the quote that this uncovers, and
    // Dir leaves C:\J.
    if (valueName == "DisplayIcon") {
      if (core::HasSuffix(v, ",0")) v.resize(v.size() - 2);
      v = winpath::Dir(TrimQuotes(v));
    }
    while (!v.empty() && (v.back() == '\\' || v.back() == '/')) v.pop_back();
    if (!v.empty()) return v;
  }
  return "";
}

namespace {

// The installed-program search of each Uninstall root, in the roots' order; nothing for a run
// that failed. The four runs go side by side: each is a process start, and on a loaded machine
// they add up.
std::vector<std::optional<std::string>> SearchUninstallRoots(std::string_view text, const RegQueryRunner& run) {
  static const char* roots[] = {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                "HKCU\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};
  std::vector<std::future<core::Result<std::string>>> runs;
  for (const char* root : roots) {
    // The async policy is explicit because the default may defer a run until get(), which would
    // make them sequential. The runner is captured by reference and called from several threads at
    // once, so it must allow concurrent calls; every future is waited for before this function
    // returns.
    runs.push_back(std::async(std::launch::async, [&run, root, t = std::string(text)] {
      return run({"query", root, "/s", "/f", t, "/d"});
    }));
  }
  std::vector<std::optional<std::string>> outputs;
  // Results are collected in the roots' order, not in order of completion, so the preference among
  // roots does not depend on timing.
  for (auto& r : runs) {
    auto out = r.get();
    if (out) outputs.emplace_back(process::DecodeCommandOutput(*out));
    else outputs.emplace_back();  // a failed search contributes nothing
  }
  return outputs;
}

// The first key of the searches' outputs, in order, whose value gives a folder.
std::string PathFromSearches(const std::vector<std::optional<std::string>>& outputs, std::string_view valueName,
                             const RegQueryRunner& run) {
  for (const auto& out : outputs) {
    if (!out) continue;
    // The search may have matched any value of the key, such as its display name, so each key is
    // queried again for the wanted value, until one gives a folder.
    for (const auto& key : regQueryKeys(*out))
      if (std::string v = registryPathValue(key, valueName, run); !v.empty()) return v;
  }
  return "";
}

}  // namespace

std::string findInstalledAppPath(std::string_view text, std::string_view valueName, const RegQueryRunner& run) {
  return PathFromSearches(SearchUninstallRoots(text, run), valueName, run);
}

// Collects candidates from the registry, the PATH, the program folders and the toolchain folder,
// in that order, and checks them only afterwards.
std::string FindJLinkInstallRoot(std::string_view toolchainDir, const RegQueryRunner& run) {
  std::vector<std::string> candidates;
  // Both look-ups search the same roots for the same text, so the searches run once.
  const auto searches = SearchUninstallRoots("J-Link", run);
  candidates.push_back(PathFromSearches(searches, "InstallLocation", run));
  candidates.push_back(PathFromSearches(searches, "DisplayIcon", run));
  for (const char* exe : {"JLink.exe", "JLink"})
    if (std::string f = FindToolInConfiguredPath(exe); !f.empty()) candidates.push_back(winpath::Dir(f));
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"})
    candidates.push_back(winpath::Join(core::Getenv(var), "SEGGER", "JLink"));
  candidates.push_back(winpath::Join(toolchainDir, "SEGGER", "J-Link"));
  // Look-ups that found nothing left empty candidates, which are skipped here. A folder must also
  // hold one of the two files, so an uninstall entry left behind by a removed program does not
  // win.
  for (const auto& c : candidates) {
    const std::string dir = core::TrimSpace(c);
    if (dir.empty() || !IsDir(dir)) continue;
    if (IsFile(winpath::Join(dir, "JLink.exe")) || IsFile(winpath::Join(dir, "JLinkDevices.xml"))) return dir;
  }
  return "";
}

// Builds paths without checking them; the callers test for the files. The base folder comes last,
// after the per-user and machine-wide locations.
std::vector<std::string> VSCodeCandidates(std::string_view base) {
  return {winpath::Join(core::Getenv("LOCALAPPDATA"), "Programs", "Microsoft VS Code", "Code.exe"),
          winpath::Join(core::Getenv("ProgramFiles"), "Microsoft VS Code", "Code.exe"),
          winpath::Join(core::Getenv("ProgramFiles(x86)"), "Microsoft VS Code", "Code.exe"),
          winpath::Join(base, "Microsoft VS Code", "Code.exe")};
}

std::string FindVSCodeInstallPath(std::string_view localAppData, std::string_view userHome) {
  if (std::string p = winregistry::InstallPath("Microsoft Visual Studio Code"); !p.empty()) return p;
  if (std::string code = osutil::LookPath("code"); !code.empty()) {
    const std::string dir = winpath::Dir(code);
    // The command may sit in a "bin" folder below the install root: C:\V\bin\code.cmd gives C:\V,
    // while C:\V\Code.exe gives C:\V directly.
    return core::EqualFold(winpath::Base(dir), "bin") ? winpath::Dir(dir) : dir;
  }
  for (const auto& c : VSCodeCandidates(DefaultVSCodeInstallDir(localAppData, userHome)))
    if (osutil::FileExists(c)) return winpath::Dir(c);
  return "";
}

// The compiler, make and OpenOCD are looked for under installDir only and reported as file paths,
// while JLink and VSCode are reported as folders. Whatever is not found stays empty.
NativeEnv DetectNativeEnv(std::string_view installDir, std::string_view localAppData, std::string_view userHome) {
  NativeEnv env;
  const auto present = [](const std::string& p) { return IsFile(p) ? p : std::string(); };
  env.GCC = present(winpath::Join(installDir, "gcc-arm-none-eabi", "bin", "arm-none-eabi-gcc.exe"));
  env.Make = present(winpath::Join(installDir, "make", "make.exe"));
  env.OpenOCD = present(winpath::Join(installDir, "openocd", "bin", "openocd.exe"));
  env.JLink = winregistry::InstallPath("J-Link");
  if (env.JLink.empty()) {
    if (std::string exe = osutil::LookPath("JLink.exe"); !exe.empty()) env.JLink = winpath::Dir(exe);
  }
  env.VSCode = FindVSCodeInstallPath(localAppData, userHome);
  return env;
}

EnvironmentStatus DetectEnvironment(std::string_view home, std::string_view toolchainDir, std::string_view chipToolPath) {
  EnvironmentStatus st;
  // VS Code: `code` on the PATH, else the first candidate file.
  std::string code = osutil::LookPath("code");
  if (code.empty()) {
    for (const auto& c : VSCodeCandidates(toolchainDir))
      if (IsFile(c)) {
        code = c;
        break;
      }
  }
  // Here the path is the command or executable itself, unlike the folder that
  // FindVSCodeInstallPath returns.
  st.VSCode = code.empty() ? InstallStatus{false, "", "未检测到 VS Code。"} : InstallStatus{true, code, "已检测到 VS Code。"};

  auto entries = core::ReadDir(winpath::Join(home, ".vscode", "extensions"));
  // A listing that fails, for instance because the folder does not exist, marks both plug-ins as
  // not installed.
  if (!entries) {
    st.Agents.ClaudeCode = InstallStatus{false, "", "未检测到 VS Code 扩展目录。"};
    st.Agents.Codex = InstallStatus{false, "", "未检测到 VS Code 扩展目录。"};
  } else {
    std::string claude, codex;
    for (const auto& e : *entries) {
      if (!e.isDir) continue;
      const std::string lower = core::ToLowerASCII(e.name);
      const std::string path = winpath::Join(home, ".vscode", "extensions", e.name);
      // The first matching folder in listing order is kept for each plug-in. A name such as
      // "openai.x" counts for Codex through the second word.
      if (claude.empty() && lower.find("claude") != std::string::npos) claude = path;
      if (codex.empty() && (lower.find("codex") != std::string::npos || lower.find("openai") != std::string::npos))
        codex = path;
    }
    st.Agents.ClaudeCode = claude.empty() ? InstallStatus{false, "", "未检测到 Claude Code 插件。"}
                                          : InstallStatus{true, claude, "Claude Code 插件已安装。"};
    st.Agents.Codex = codex.empty() ? InstallStatus{false, "", "未检测到 Codex/OpenAI 插件。"}
                                    : InstallStatus{true, codex, "Codex/OpenAI 插件已安装。"};
  }
  const std::string tool(chipToolPath);
  st.ToolsDir = IsFile(tool) ? InstallStatus{true, tool, "已检测到 Tarvox 工具。"}
                             : InstallStatus{false, "", "未找到 tools/veskexe/Drom.exe。"};
  return st;
}

// Returns where the setting was found and its content: a variable's name and trimmed value, or a
// file's path and whole text. Variables take precedence over files, and two empty strings mean
// neither was found.
std::pair<std::string, std::string> FindCodexAPIConfig(std::string_view home, std::string_view appData) {
  for (const char* var : {"CODEX_BASE_URL", "CODEX_API_BASE", "OPENAI_BASE_URL", "OPENAI_API_BASE"}) {
    std::string v = core::TrimSpace(core::Getenv(var));
    if (!v.empty()) return {var, std::move(v)};
  }
  const std::vector<std::string> candidates = uniqueStrings({
      winpath::Join(appData, "Code", "User", "settings.json"),
      winpath::Join(appData, "Code - Insiders", "User", "settings.json"),
      winpath::Join(appData, "Code", "User", "profiles", "Quillmere", "settings.json"),
      winpath::Join(home, ".codex", "config.toml"),
      winpath::Join(home, ".codex", "config.json"),
      winpath::Join(home, ".config", "codex", "config.toml"),
  });
  for (const auto& path : candidates) {
    auto text = core::ReadFile(path);
    if (!text) continue;
    const std::string lower = core::ToLowerASCII(*text);
    // This is a plain substring test on a lower-case copy, not a parse of the file; the text
    // returned keeps its original case.
    for (const char* word : {"baseurl", "base_url", "api_base", "openai", "codex"})
      if (lower.find(word) != std::string::npos) return {path, std::move(*text)};
  }
  return {"", ""};
}

}  // namespace devenv
