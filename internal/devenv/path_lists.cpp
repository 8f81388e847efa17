// The pure functions over PATH lists and installer argument texts: how entries compare, the
// program's own PATH rebuilt, the user PATH's sync planned, an installer's arguments split. Pure
// code: no Windows headers.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/devenv/discovery.h"
#include "internal/devenv/paths.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace devenv {
namespace {

// The form in which PATH entries are compared: without the double quotes around them, cleaned,
// lower-cased (every letter, as Windows compares names), without trailing backslashes.
std::string NormalEntry(std::string_view entry) {
  std::string_view e = entry;
  while (!e.empty() && e.front() == '"') e.remove_prefix(1);
  while (!e.empty() && e.back() == '"') e.remove_suffix(1);
  std::string n = core::ToLower(winpath::Clean(e));
  while (!n.empty() && n.back() == '\\') n.pop_back();
  return n;
}

bool IsArgSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsArgSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsArgSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<std::string> SplitPathList(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  for (const std::string& piece : core::Split(value, ";")) {
    std::string t = core::TrimSpace(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool PathListContains(const std::vector<std::string>& list, std::string_view entry) {
  const std::string want = NormalEntry(entry);
  for (const auto& e : list)
    if (NormalEntry(e) == want) return true;
  return false;
}

bool IsManagedToolchainPath(std::string_view entry, std::string_view root) {
  if (root.empty()) return false;
  const std::string e = NormalEntry(entry), r = NormalEntry(root);
  if (e != r && !core::HasPrefix(e, r + "\\")) return false;
  return core::HasSuffix(e, "\\gcc-arm-none-eabi\\bin") || core::HasSuffix(e, "\\openocd\\bin") ||
         core::HasSuffix(e, "\\make");
}

std::vector<std::string> PrependedPathList(const std::vector<std::string>& entries, std::string_view currentPath,
                                           std::string_view root) {
  std::vector<std::string> next;
  for (const auto& raw : entries) {
    const std::string e = core::TrimSpace(raw);
    if (e.empty() || PathListContains(next, e)) continue;
    next.push_back(e);
  }
  for (const auto& e : SplitPathList(currentPath)) {
    if (IsManagedToolchainPath(e, root) && !PathListContains(entries, e)) continue;
    if (PathListContains(next, e)) continue;
    next.push_back(e);
  }
  return next;
}

std::vector<std::string> CmdSearchedPathEntries(std::string_view value) {
  std::vector<std::string> out;
  std::string piece;
  bool quoted = false;
  const auto take = [&out, &piece] {
    std::string t = core::TrimSpace(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  for (const char c : value) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      take();
      continue;
    }
    piece += c;
  }
  // A quote no later quote closes: what follows it, to the end, is one entry naming no folder.
  if (!quoted) take();
  return out;
}

UserPathSync PlanUserPathSync(std::string_view stored, const std::vector<std::string>& add,
                              const std::function<bool(std::string_view entry)>& isRemoved) {
  UserPathSync plan;
  const std::vector<std::string> entries = splitStoredPathValue(stored);
  for (const std::string& e : entries) (isRemoved(e) ? plan.removed : plan.entries).push_back(e);
  for (const std::string& a : add) {
    const std::string t = core::TrimSpace(a);
    if (t.empty() || PathListContains(plan.entries, t)) continue;
    // Windows reads a ";" between double quotes as part of the entry: written bare, such a folder
    // would come back as two entries and every sync would append it once more.
    plan.added.push_back(t.find(';') == std::string::npos ? t : "\"" + t + "\"");
    plan.entries.push_back(plan.added.back());
  }
  // An entry taken out and put back where it stood (the J-Link folder at the old managed place,
  // already at the end) changes nothing: the value is left as it is.
  plan.write = plan.entries != entries;

  // Each folder must be where a new command line finds it, in the value as the sync leaves it. A
  // quote the user left open hides every folder after it (ours are appended there), and only the
  // user can tell where it was meant to close: then nothing is written, and the entry is named.
  const auto hiddenIn = [&add](std::string_view value) {
    const std::vector<std::string> searched = CmdSearchedPathEntries(value);
    std::vector<std::string> hidden;
    for (const std::string& a : add) {
      const std::string t = core::TrimSpace(a);
      if (!t.empty() && !PathListContains(searched, t) && std::find(hidden.begin(), hidden.end(), t) == hidden.end())
        hidden.push_back(t);
    }
    return hidden;
  };
  const std::string planned = core::Join(plan.entries, ";");
  if (hiddenIn(plan.write ? planned : stored).empty()) return plan;
  // The split leaves out what hides them (a blank entry such as a lone quote); the value written
  // without it shows them.
  if (!plan.write && hiddenIn(planned).empty()) {
    plan.write = true;
    return plan;
  }
  // The value stays as it is. When it shows every folder already, only the change would have
  // hidden one (an entry taken out held a quote): nothing is missing.
  plan.notAdded = hiddenIn(stored);
  if (!plan.notAdded.empty())
    for (const std::string& e : plan.entries)
      if (std::count(e.begin(), e.end(), '"') % 2 == 1) {
        plan.openQuote = e;
        break;
      }
  plan.entries = entries;
  plan.removed.clear();
  plan.added.clear();
  plan.write = false;
  return plan;
}

std::vector<std::string> SplitWindowsArgs(std::string_view text) {
  const std::string t = core::TrimSpace(text);
  if (t.empty()) return {};
  // The first white space run followed by "/DIR=" or "/D=" (upper case) starts the last argument.
  for (size_t i = 0; i < t.size(); ++i) {
    if (!IsArgSpace(t[i])) continue;
    size_t j = i;
    while (j < t.size() && IsArgSpace(t[j])) ++j;
    const std::string_view rest = std::string_view(t).substr(j);
    if (core::HasPrefix(rest, "/DIR=") || core::HasPrefix(rest, "/D=")) {
      std::vector<std::string> out = Fields(std::string_view(t).substr(0, i));
      out.push_back(core::TrimSpace(rest));
      return out;
    }
    i = j - 1;
  }
  return Fields(t);
}

}  // namespace devenv
