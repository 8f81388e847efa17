// The managed key's approval in Claude Code's state file (<home>\.claude.json), given with every
// switch to the platform and taken back when Claude Code leaves it. The file is Claude Code's:
// read whole, changed only in its list of approved keys, written back whole (through a link the
// user made, to the file it leads to).
#include "internal/merovant/claude_key_approval.h"

#include "internal/merovant/claude.h"
#include "internal/merovant/paths.h"
#include "internal/merovant/storage.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/ownedtree/ownedtree.h"

namespace merovant {
namespace {

// The change, written; nothing written when there is none. A missing file is empty state. True
// when the file was missing and is made.
core::Result<bool> ChangeApproval(const std::string& approve, const std::vector<std::string>& withdraw, bool made) {
  const std::string path = claudeCodeStatePath();
  std::string text;
  bool missing = false;
  if (auto bytes = core::ReadFile(path)) text = std::move(*bytes);
  else if (core::IsNotFound(bytes.error())) missing = true;
  else return core::Fail(core::Wrapf(bytes.error(), "读取 Claude Code .claude.json 失败：{}"));
  if (approve.empty() && text.empty()) return false;
  auto changed = claudeCodeStateWithKeyApproval(text, approve, withdraw);
  if (!changed) return core::Fail(core::Wrapf(changed.error(), "Claude Code .claude.json 格式无效：{}"));
  if (!*changed) return false;
  // All there is is what the approvals put into the file they made: missing again. A file of the
  // user's, "{}" too, stays; and should the file not go, the approval is taken out all the same.
  if (approve.empty() && made && core::TrimSpace(**changed) == "{}")
    if (ownedtree::RemoveAll(path)) return false;
  if (auto st = WriteWholeFile(path, **changed); !st) return core::Fail(st.error());
  return missing;
}

}  // namespace

core::Result<bool> approveClaudeCodeKey(const std::string& key) { return ChangeApproval(key, {}, false); }

void withdrawClaudeCodeKeyApprovals(const std::vector<std::string>& keys, bool made) {
  if (keys.empty()) return;
  // The keys are no longer in the settings, so an approval left behind lets nothing through; a
  // failure here is only noted.
  if (auto st = ChangeApproval("", keys, made); !st)
    applog::Logf("[Calverion] the managed key's approval stays in Claude Code's .claude.json: {}", st.error().Text());
}

}  // namespace merovant
