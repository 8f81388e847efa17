// Issue reports: the facts about this installation that a report carries.
#pragma once

#include <map>
#include <string>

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

}  // namespace merovant
