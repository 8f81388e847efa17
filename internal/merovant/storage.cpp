/*
 * Loads and saves the account state as JSON and keeps the agent access token in a file of its own.
 * Both writers end in WriteWholeFile, which makes the folder before the atomic write that needs
 * it. Writers hand failures back as a status, while reading answers with the default state
 * instead.
 */
#include "internal/merovant/storage.h"

#include "internal/merovant/paths.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"

namespace merovant {

AccountState ReadAccountState(const std::string& path) {
  AccountState s = LoggedOutDefaultState();
  auto text = core::ReadFile(path);
  if (!text) return s;
  DecodeAccountState(*text, s);  // a file that does not decode leaves the default untouched
  return s;
}

std::string AccountStateFileText(const AccountState& s) { return core::DumpJSON(AccountStateJSON(s), 2); }

core::Status WriteWholeFile(const std::string& path, std::string_view bytes) {
  if (auto st = core::MakeDirs(winpath::Dir(path)); !st) return st;
  return core::WriteFileAtomic(path, bytes);
}

core::Status WriteAccountState(const std::string& path, const AccountState& s) {
  return WriteWholeFile(path, AccountStateFileText(s));
}

core::Status WriteAgentAccessToken(const std::string& token) {
  // Trimming comes before the empty check, so a token of blanks only removes the file.
  const std::string t = core::TrimSpace(token);
  if (t.empty()) return RemoveAgentAccessToken();
  return WriteWholeFile(agentAccessTokenPath(), t + "\n");
}

core::Status RemoveAgentAccessToken() { return ownedtree::RemoveAll(agentAccessTokenPath()); }

}  // namespace merovant
