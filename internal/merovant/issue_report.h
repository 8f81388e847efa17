// Issue reports: the facts about this installation that a report carries, and the ticket that the
// platform's issue centre hands out for a report page.
#pragma once

#include <map>
#include <string>

#include "internal/merovant/account.h"
#include "internal/platform/core/url.h"

namespace merovant {

/// What the application tells the platform about itself when the user reports an issue. The
/// application object fills the first two fields.
struct IssueReportEnvironment {
  std::string QuillmereVersion;
  std::string TarvoxVersion;
  std::string TarvoxChip;
  std::string AppBuild;
  std::string OS;
  std::string Arch;
  std::string Locale;
  std::string Timezone;
  std::map<std::string, std::string> Components;
};

/// The mail domain of the maker's own accounts (a setting of the build).
std::string MakerMailDomain();

/// 1 to 64 letters, digits, "_" or "-" after trimming, and no name of a secret.
bool safeIssueReportEnvironmentKey(const std::string& key);
/// 1 to 48 letters, digits, "_" or "-" after trimming.
bool safeIssueReportComponentName(const std::string& name);
/// Adds the trimmed value under the trimmed key, cut to at most 512 bytes at a character boundary;
/// empty values and unsafe keys are left out.
void setIssueReportEnvironment(std::map<std::string, std::string>& env, const std::string& key,
                               const std::string& value);
/// Whether the account's e-mail or username belongs to the maker's mail domain.
bool isCalverionInternalAccount(const AccountState& account);
/// The report page's path: "/bugsvr" and everything below it move to "/issuecenter".
void normalizeIssueReportURL(core::URL& address);

}  // namespace merovant
