// Issue reports: the facts about this installation that a report carries, and the ticket that the
// platform's issue centre hands out for a report page.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/merovant/account.h"
#include "internal/platform/core/error.h"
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
/// The issue centre's answer to a ticket request (its status code, its status as "404 Not Found"
/// and the body read): for a 2xx status the report page's address, when the body's data names an
/// http(s) address with a host and its code is blank, "CREATED" or "OK" (any case), with the path
/// normalized; otherwise the error to show, with the answer's message (or the status) and its
/// request id.
core::Result<std::string> decodeIssueReportAnswer(int status, std::string_view statusText, std::string_view body);

}  // namespace merovant
