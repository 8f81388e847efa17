#include "internal/platform/winregistry/winregistry.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"

namespace winregistry {
namespace {

// The system's installed-program lists, searched in this order. The process's own (64-bit) view of
// each is read; the WOW6432Node rows reach the 32-bit programs' lists.
struct UninstallList {
  HKEY root;
  const wchar_t* key;
};
const UninstallList kUninstallLists[] = {
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {HKEY_CURRENT_USER, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
};

constexpr const char* kDefaultPathName = "Path";

core::UniqueHkey OpenKey(HKEY root, const std::wstring& sub, REGSAM access) {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(root, sub.c_str(), 0, access, &raw) != ERROR_SUCCESS) return {};
  return core::UniqueHkey(raw);
}

// A string value as stored (REG_SZ or REG_EXPAND_SZ, references not expanded), cut at its first NUL.
// Nothing for a missing value or one of another type.
std::optional<std::wstring> QueryStringW(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::vector<wchar_t> buf;
  for (;;) {
    buf.assign(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    const LSTATUS st = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (st == ERROR_MORE_DATA) {
      size = got;  // the value grew between the two calls
      continue;
    }
    if (st != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    const size_t units = std::min<size_t>(got / sizeof(wchar_t), buf.size());
    const std::wstring_view all(buf.data(), units);
    return std::wstring(all.substr(0, all.find(L'\0')));
  }
}

std::optional<std::string> QueryString(HKEY key, const wchar_t* name) {
  auto w = QueryStringW(key, name);
  if (!w) return std::nullopt;
  return core::Narrow(*w);
}

// What tells whether a key's list of subkeys changed: their number and the key's last write.
struct SubKeyStamp {
  DWORD count = 0;
  DWORD maxLen = 0;
  FILETIME written{};
  bool operator==(const SubKeyStamp& o) const {
    return count == o.count && written.dwLowDateTime == o.written.dwLowDateTime &&
           written.dwHighDateTime == o.written.dwHighDateTime;
  }
};

std::optional<SubKeyStamp> StampOf(HKEY key) {
  SubKeyStamp s;
  if (::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &s.count, &s.maxLen, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &s.written) != ERROR_SUCCESS)
    return std::nullopt;
  return s;
}

// One read of the subkey names by index, with the key's stamp before it.
std::optional<std::vector<std::wstring>> ReadSubKeyNames(HKEY key, DWORD maxLen) {
  std::vector<std::wstring> names;
  std::vector<wchar_t> buf(maxLen + 1);
  for (DWORD i = 0;;) {
    DWORD len = static_cast<DWORD>(buf.size());
    const LSTATUS st = ::RegEnumKeyExW(key, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) return names;
    if (st == ERROR_MORE_DATA) {  // a longer name was added meanwhile
      buf.resize(buf.size() * 2);
      continue;
    }
    if (st != ERROR_SUCCESS) return std::nullopt;
    names.emplace_back(buf.data(), len);
    ++i;
  }
}

// Adds the names of `read` that `all` lacks, each after the name that comes before it in `read`,
// so that the order of enumeration holds.
void MergeNames(std::vector<std::wstring>& all, const std::vector<std::wstring>& read) {
  size_t at = 0;  // where the next new name goes
  for (const auto& name : read) {
    const auto found = std::find(all.begin(), all.end(), name);
    if (found != all.end()) {
      at = static_cast<size_t>(found - all.begin()) + 1;
      continue;
    }
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(at), name);
    ++at;
  }
}

// The subkey names, all of them. Enumeration goes by index, so a subkey added or removed meanwhile
// (an installer at work beside us) shifts the rest and one name would be skipped or seen twice. The
// key's stamp does not always tell: a removal and an addition within one tick of its last-write
// time leave count and time as they were. So the list is read until two reads in a row agree and
// the stamp held over the last one, and every name any read saw is kept: a name skipped by one
// read is seen by another. A name that is gone by now fails to open and is passed over.
std::optional<std::vector<std::wstring>> SubKeyNames(HKEY key) {
  constexpr int kReads = 16;
  std::vector<std::wstring> all;
  std::optional<std::vector<std::wstring>> previous;
  for (int read = 0; read < kReads; ++read) {
    const auto before = StampOf(key);
    if (!before) return std::nullopt;
    auto names = ReadSubKeyNames(key, before->maxLen);
    if (!names) return std::nullopt;
    MergeNames(all, *names);
    const bool steady = StampOf(key) == before;
    if (steady && previous == names) break;
    previous = std::move(names);
  }
  return all;  // still changing after every read: every name seen, which is as good as any
}

std::optional<std::vector<std::wstring>> ValueNames(HKEY key) {
  DWORD maxLen = 0;
  if (::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxLen, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
    return std::nullopt;
  std::vector<std::wstring> names;
  std::vector<wchar_t> buf(maxLen + 1);
  for (DWORD i = 0;;) {
    DWORD len = static_cast<DWORD>(buf.size());
    const LSTATUS st = ::RegEnumValueW(key, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) return names;
    if (st == ERROR_MORE_DATA) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (st != ERROR_SUCCESS) return std::nullopt;
    names.emplace_back(buf.data(), len);
    ++i;
  }
}

bool IsBlank(const std::optional<std::string>& v) { return !v || core::IsBlank(*v); }

// Calls `visit` with every installed program whose display name `accept` takes, in list order and
// then enumeration order, until it returns true; `machineOnly` skips the per-user lists. Keys that
// cannot be opened or listed are skipped.
void VisitAccepted(const std::function<bool(std::string_view displayName)>& accept, bool machineOnly,
                   const std::function<bool(HKEY program)>& visit) {
  for (const auto& list : kUninstallLists) {
    if (machineOnly && list.root != HKEY_LOCAL_MACHINE) continue;
    core::UniqueHkey listKey = OpenKey(list.root, list.key, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE);
    if (!listKey) continue;
    const auto names = SubKeyNames(listKey.get());
    if (!names) continue;
    for (const auto& name : *names) {
      core::UniqueHkey program = OpenKey(listKey.get(), name, KEY_QUERY_VALUE);
      if (!program) continue;
      const auto displayName = QueryString(program.get(), L"DisplayName");
      if (!displayName || !accept(*displayName)) continue;
      if (visit(program.get())) return;
    }
  }
}

// VisitAccepted for the display names that contain the name part.
void VisitMatching(const std::string& namePart, const std::function<bool(HKEY program)>& visit,
                   bool machineOnly = false) {
  // Display names may hold any letters, so the comparison lowers more than ASCII.
  const std::string needle = core::ToLower(core::TrimSpace(namePart));
  if (needle.empty()) return;
  VisitAccepted([&](std::string_view name) { return core::ToLower(name).find(needle) != std::string::npos; },
                machineOnly, visit);
}

// The first program `visit` reaches that has an uninstall command.
UninstallInfo FirstWithCommand(const std::function<void(const std::function<bool(HKEY)>&)>& walk) {
  UninstallInfo found;
  walk([&](HKEY program) {
    const auto uninstall = QueryString(program, L"UninstallString");
    const auto quiet = QueryString(program, L"QuietUninstallString");
    if (IsBlank(uninstall) && IsBlank(quiet)) return false;
    found.displayName = QueryString(program, L"DisplayName").value_or("");
    found.uninstallString = uninstall.value_or("");
    found.quietUninstallString = quiet.value_or("");
    return true;
  });
  return found;
}

std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// An icon or install location as a folder: quotes and an icon index (",0") removed, a file turned
// into its folder; "" when the path does not exist.
std::string NormalizeLocation(std::string_view raw) {
  std::string p = TrimQuotes(core::TrimSpace(raw));
  if (const size_t comma = p.rfind(','); comma != std::string::npos && comma > 0) {
    std::string candidate = TrimQuotes(core::TrimSpace(std::string_view(p).substr(0, comma)));
    if (osutil::FileExists(candidate)) p = std::move(candidate);
  }
  if (p.empty()) return "";
  const DWORD attrs = ::GetFileAttributesW(core::FilePathW(p).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return "";
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return p;
  return winpath::Dir(p);
}

struct ParsedKeyPath {
  HKEY root;
  std::wstring sub;
};

ParsedKeyPath ParseKeyPath(const std::string& keyPath) {
  if (keyPath.size() >= 5) {
    const std::string prefix = core::ToLowerASCII(keyPath.substr(0, 5));
    if (prefix == "hklm\\") return {HKEY_LOCAL_MACHINE, core::Widen(keyPath.substr(5))};
    if (prefix == "hkcu\\") return {HKEY_CURRENT_USER, core::Widen(keyPath.substr(5))};
  }
  return {HKEY_CURRENT_USER, core::Widen(keyPath)};
}

std::string PathValueNameIn(HKEY key) {
  const auto names = ValueNames(key);
  if (!names) return kDefaultPathName;
  for (const auto& n : *names) {
    const std::string name = core::Narrow(n);
    if (core::EqualFold(name, kDefaultPathName)) return name;
  }
  return kDefaultPathName;
}

core::Status SetExpandString(HKEY__* key, const std::string& name, const std::string& value) {
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
    return core::Fail(core::InvalidArgumentError());
  const std::wstring wname = core::Widen(name);
  const std::wstring wvalue = core::Widen(value);
  const LSTATUS st = ::RegSetValueExW(key, wname.c_str(), 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(wvalue.c_str()),
                                      static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return core::Fail(core::Win32Error(static_cast<uint32_t>(st)));
  return {};
}

}  // namespace

UninstallInfo FindUninstallInfo(const std::string& namePart) {
  return FirstWithCommand([&](const std::function<bool(HKEY)>& visit) { VisitMatching(namePart, visit); });
}

UninstallInfo FindUninstallEntry(const std::function<bool(std::string_view displayName)>& accept, bool machineOnly) {
  return FirstWithCommand(
      [&](const std::function<bool(HKEY)>& visit) { VisitAccepted(accept, machineOnly, visit); });
}

std::string InstallPath(const std::string& namePart) {
  std::string found;
  VisitMatching(namePart, [&](HKEY program) {
    std::string location = QueryString(program, L"DisplayIcon").value_or("");
    // Only a missing icon falls back: an icon that points nowhere means the program is gone.
    if (location.empty()) location = QueryString(program, L"InstallLocation").value_or("");
    found = NormalizeLocation(location);
    return !found.empty();
  });
  return found;
}

std::vector<std::string> InstallFolders(const std::string& namePart, bool machineOnly) {
  std::vector<std::string> found;
  VisitMatching(
      namePart,
      [&](HKEY program) {
        for (const wchar_t* value : {L"DisplayIcon", L"InstallLocation"})
          if (std::string f = NormalizeLocation(QueryString(program, value).value_or("")); !f.empty()) found.push_back(f);
        return false;  // every program
      },
      machineOnly);
  return found;
}

std::string InstallVersion(const std::string& namePart) {
  std::string found;
  VisitMatching(namePart, [&](HKEY program) {
    const auto version = QueryString(program, L"DisplayVersion");
    if (IsBlank(version)) return false;
    found = core::TrimSpace(*version);
    return true;
  });
  return found;
}

std::string ReadValue(const std::string& keyPath, const std::string& valueName) {
  const ParsedKeyPath parsed = ParseKeyPath(keyPath);
  core::UniqueHkey key = OpenKey(parsed.root, parsed.sub, KEY_QUERY_VALUE);
  if (!key) return "";
  const std::string name = core::EqualFold(valueName, kDefaultPathName) ? PathValueNameIn(key.get()) : valueName;
  return QueryString(key.get(), core::Widen(name).c_str()).value_or("");
}

core::Result<std::optional<std::string>> ReadValueChecked(const std::string& keyPath, const std::string& valueName) {
  const ParsedKeyPath parsed = ParseKeyPath(keyPath);
  HKEY raw = nullptr;
  LSTATUS st = ::RegOpenKeyExW(parsed.root, parsed.sub.c_str(), 0, KEY_QUERY_VALUE, &raw);
  if (st == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (st != ERROR_SUCCESS)
    return core::Fail(core::Wrapf(core::Win32Error(static_cast<uint32_t>(st)), "open registry key {}: {}", keyPath));
  core::UniqueHkey key(raw);
  std::string name = valueName;
  if (core::EqualFold(valueName, kDefaultPathName)) {
    const auto names = ValueNames(key.get());
    if (!names) return core::Fail(core::Errorf("list the values of registry key {}", keyPath));
    for (const auto& n : *names)
      if (core::EqualFold(core::Narrow(n), kDefaultPathName)) name = core::Narrow(n);
  }
  const std::wstring wname = core::Widen(name);
  DWORD type = 0, size = 0;
  st = ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size);
  if (st == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (st != ERROR_SUCCESS)
    return core::Fail(core::Wrapf(core::Win32Error(static_cast<uint32_t>(st)), "read registry value {}: {}", name));
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    return core::Fail(core::Errorf("registry value {} of {} is not a string (type {})", name, keyPath, type));
  auto wide = QueryStringW(key.get(), wname.c_str());
  if (!wide) return core::Fail(core::Errorf("read registry value {} of {}", name, keyPath));
  std::string text = core::Narrow(*wide);
  // Text that UTF-8 cannot carry (an unpaired UTF-16 surrogate) would come back changed.
  if (core::Widen(text) != *wide)
    return core::Fail(core::Errorf("registry value {} of {} holds text that cannot be read as it is stored", name, keyPath));
  return std::optional<std::string>(std::move(text));
}

std::string ReadPathValueName(const std::string& keyPath) {
  const ParsedKeyPath parsed = ParseKeyPath(keyPath);
  core::UniqueHkey key = OpenKey(parsed.root, parsed.sub, KEY_QUERY_VALUE);
  if (!key) return kDefaultPathName;
  return PathValueNameIn(key.get());
}

std::vector<std::string> ElevatedPathArgs(const std::string& name, const std::string& value) {
  return {"add", "HKCU\\Environment", "/v", name, "/t", "REG_EXPAND_SZ", "/d", value, "/f"};
}

std::string SystemRegExe() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "reg.exe";
  return winpath::Join(core::Narrow(std::wstring_view(buf, n)), "reg.exe");
}

bool BroadcastEnvironmentChange() {
  DWORD_PTR answer = 0;
  // A hung window would hold the broadcast for the whole limit; SMTO_ABORTIFHUNG skips those.
  return ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                               SMTO_ABORTIFHUNG, 5000, &answer) != 0;
}

UserPathSetter NewUserPathSetter() {
  UserPathSetter s;
  s.setValue = SetExpandString;
  s.runElevated = elevate::RunAndWait;
  s.broadcastChange = [] {
    if (!BroadcastEnvironmentChange()) {
      const DWORD gle = ::GetLastError();
      applog::Logf("[PATH] environment change broadcast failed: {}", core::SysErrorText(gle));
    }
  };
  return s;
}

core::Status UserPathSetter::Set(const std::string& value) const {
  const std::string name = ReadPathValueName("HKCU\\Environment");
  HKEY raw = nullptr;
  const LSTATUS st = ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0,
                                       KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &raw, nullptr);
  if (st != ERROR_SUCCESS)
    return core::Fail(core::Wrapf(core::Win32Error(static_cast<uint32_t>(st)), "open user environment registry key: {}"));
  core::UniqueHkey key(raw);
  const auto notify = [&] {
    if (broadcastChange) broadcastChange();
  };

  auto written = setValue ? setValue(key.get(), name, value) : SetExpandString(key.get(), name, value);
  if (written) {
    notify();
    return {};
  }
  // The retry gets a limit of its own: the prompt may wait for the user, whatever the caller does.
  auto limited = core::WithTimeout(core::Context::Background(), elevatedLimit);
  const auto& run = runElevated ? runElevated : elevate::RunAndWaitFunc(elevate::RunAndWait);
  auto retried = run(limited.ctx, SystemRegExe(), ElevatedPathArgs(name, value));
  limited.cancel();
  if (retried) {
    notify();
    return {};
  }
  core::Error writeErr = std::move(written).error();
  std::string text = fmt::format("write user PATH through registry API: {}; elevated retry: {}", writeErr.text,
                                 retried.error().text);
  return core::Fail(core::WrapText(std::move(writeErr), std::move(text)));
}

core::Status SetUserPath(const std::string& value) { return NewUserPathSetter().Set(value); }

}  // namespace winregistry
