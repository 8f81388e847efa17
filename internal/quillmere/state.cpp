/*
 * Turns detected tools into the health list and quick-start steps of the overview, and writes the
 * records as JSON. Tool states become grouped, ranked items, the stored ignore ids then mark some
 * of them, and the marked list is judged together with the projects and the context document
 * check. Marking must come before the quick start, which counts an ignored item as settled. The
 * fixed tables are built once and never changed, so the functions share no other state, and only
 * the document check touches the disk.
 */
#include "internal/quillmere/state.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/devenv/devenv_json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/settings/settings_json.h"
#include "internal/vscode/extensions.h"

namespace quillmere {

namespace {

using Json = nlohmann::ordered_json;

// Higher than every rank in the table, whose last is 170, so unknown ids follow all known ones and
// are ordered among themselves by name.
constexpr int kUnranked = 1000;

// The id is an owned string because some ids are computed while the table is built. The group is
// only a view, so it must point to text that lives as long as the program, as the literals and
// constants below do.
struct Placement {
  std::string id;
  std::string_view group;
  int rank;
};

// The order in which the environment page lists the items, and the group each one is shown in.
const std::vector<Placement>& Placements() {
  // Built on the first call, which the language makes safe across threads. The vector is const, so
  // pointers into it stay valid.
  static const std::vector<Placement> table = [] {
    const std::string_view build = "编译与构建", debug = "调试与烧录", ext = kGroupVSCodeExtensions;
    return std::vector<Placement>{
        {std::string(devenv::kHealthArmGCC), build, 10},
        {std::string(devenv::kHealthMake), build, 20},
        {std::string(devenv::kHealthOpenOCD), debug, 30},
        {std::string(devenv::kHealthJLink), debug, 40},
        {std::string(devenv::kHealthJLinkMerovant), debug, 50},
        {"toolchain-path", "开发环境", 60},
        {std::string(devenv::kHealthVSCode), "开发入口", 70},
        {vscode::ExtensionHealthItemID(vscode::kQuillmereExtensionID), ext, 80},
        {vscode::ExtensionHealthItemID(vscode::kCppToolsExtensionID), ext, 90},
        {"vscode-mcu-debug-debug-tracker-vscode", ext, 100},
        {"vscode-mcu-debug-memory-view", ext, 110},
        {"vscode-mcu-debug-rtos-views", ext, 120},
        {"vscode-mcu-debug-peripheral-viewer", ext, 130},
        {vscode::ExtensionHealthItemID(vscode::kCortexDebugExtensionID), ext, 140},
        {vscode::ExtensionHealthItemID(vscode::kClaudeCodeExtensionID), ext, 150},
        {std::string(devenv::kHealthVSCodeProfile), "VS Code Profile", 160},
        {std::string(devenv::kHealthFileAssociation), "工程文件关联", 170},
    };
  }();
  return table;
}

// Compares exactly, case included. Gives null for an id without an entry, so both callers need a
// fallback.
const Placement* PlacementOf(std::string_view id) {
  for (const auto& p : Placements())
    if (p.id == id) return &p;
  return nullptr;
}

int RankOf(std::string_view id) {
  const Placement* p = PlacementOf(id);
  return p ? p->rank : kUnranked;
}

// The prefix is tested before the table, so an extension that has no entry still gets the
// extension group although it ranks last. The profile item is excepted and takes its group from
// its own entry. Any other unknown id gets no group, and the JSON then leaves the key out.
std::string GroupOf(std::string_view id) {
  if (core::HasPrefix(id, "vscode-") && id != devenv::kHealthVSCodeProfile) return std::string(kGroupVSCodeExtensions);
  const Placement* p = PlacementOf(id);
  return p ? std::string(p->group) : "";
}

}  // namespace

// InspectContextDocs looks for exactly these names and reports them in this order.
const std::vector<std::string>& ContextDocFiles() {
  static const std::vector<std::string> files = {"environment.md", "toolchains.md", "tarvox.md", "ai-providers.md",
                                                 "projects.md"};
  return files;
}

std::vector<HealthCheckResult> BuildHealthChecks(const std::vector<devenv::ToolStatus>& tools, const AICenterState&,
                                                 const settings::RuntimeConfig&, const std::vector<projects::Summary>&) {
  std::vector<HealthCheckResult> items;
  items.reserve(tools.size());
  for (const auto& t : tools) {
    HealthCheckResult h;
    h.ID = t.ID;
    h.Name = t.Name;
    h.Group = GroupOf(t.ID);
    h.Status = t.Status;
    h.Version = t.Version;
    h.Path = t.Path;
    h.Message = t.Message;
    // The user PATH is set by its own action on the page, not by a repair.
    if (t.Status != devenv::kStatusOK && t.ID != "toolchain-path") h.FixLabel = kFixLabel;
    h.Required = t.Required;
    items.push_back(std::move(h));
  }
  // Tools given as make, jlink, arm-gcc have ranks 20, 40 and 10 and come out as arm-gcc, make,
  // jlink. Items equal in rank and name keep the provider's order.
  std::stable_sort(items.begin(), items.end(), [](const HealthCheckResult& a, const HealthCheckResult& b) {
    const int ra = RankOf(a.ID), rb = RankOf(b.ID);
    if (ra != rb) return ra < rb;
    return a.Name < b.Name;  // std::string compares bytes
  });
  return items;
}

std::vector<HealthCheckResult> ApplyIgnoredHealthChecks(std::vector<HealthCheckResult> items,
                                                        const std::vector<std::string>& ignoredIDs) {
  // Trimmed here too, since the stored list may hold padded or blank entries; duplicates collapse
  // in the set.
  std::set<std::string> ignored;
  for (const auto& id : ignoredIDs) {
    std::string trimmed = core::TrimSpace(id);
    if (!trimmed.empty()) ignored.insert(std::move(trimmed));
  }
  // Assigns the mark on every item, so one left from before is cleared. A stored "JLink" does not
  // mark "jlink".
  for (auto& item : items) item.Ignored = item.Status != devenv::kStatusOK && ignored.count(item.ID) > 0;
  return items;
}

std::vector<QuickStartStep> BuildQuickStart(const std::vector<HealthCheckResult>& health,
                                            const std::vector<projects::Summary>& projects,
                                            const ContextDocsState& context) {
  // True for an empty list as well: with no tools detected the first two steps count as done.
  const bool healthy = std::all_of(health.begin(), health.end(), [](const HealthCheckResult& h) {
    return h.Status == devenv::kStatusOK || h.Ignored;
  });
  const auto status = [](bool done) { return std::string(done ? "done" : "todo"); };
  // The first two steps share one result, so they are always done or open together. The last takes
  // its text from the document check, which must therefore have run before.
  return {
      {"health", "环境体检", status(healthy),
       healthy ? "核心工具已通过检测。" : "仍有必需工具缺失，建议先运行环境搭建。", "运行检测"},
      {"install", "一键修复", status(healthy), "安装 Arm GCC、Make、OpenOCD、VS Code 插件等。", "开始修复"},
      {"project", "工程入口", status(!projects.empty()),
       projects.empty() ? "新建或导入一个 Vesk 工程。" : "已有工程记录，可直接打开 VS Code。", "打开工程"},
      {"context", "Agent 上下文", status(context.Generated), context.Message, "生成文档"},
  };
}

// Expects an id already trimmed; it is stored as given.
std::vector<std::string> updateIgnoredHealthItemIDs(const std::vector<std::string>& list, const std::string& id,
                                                    bool ignored) {
  std::vector<std::string> out;
  bool matched = false;
  for (const auto& entry : list) {
    if (!core::EqualFold(entry, id)) {
      out.push_back(entry);
      continue;
    }
    // The loop goes on after a match, so all spellings of the id are handled: restoring "jlink" in
    // {"JLink", "make", "jlink"} leaves {"make"}.
    matched = true;
    if (ignored) out.push_back(id);
  }
  // Without the matched flag an id already replaced in the loop would be added a second time.
  if (ignored && !matched) out.push_back(id);
  return out;
}

ContextDocsState InspectContextDocs(const settings::RuntimeConfig& config) {
  ContextDocsState s;
  s.Path = config.ContextDir;
  s.Files = ContextDocFiles();
  int missing = 0;
  for (const auto& name : s.Files)
    if (!osutil::FileExists(winpath::Join(config.ContextDir, name))) ++missing;
  s.Generated = missing == 0;
  // With two of the five files present the text reports 3.
  s.Message = s.Generated ? "Agent 上下文文档已生成。" : fmt::format("还有 {} 个上下文文档待生成。", missing);
  return s;
}

void to_json(Json& j, const HealthCheckResult& h) {
  // A list of pairs that each start with a string becomes an object. Insertion order is kept, so
  // the order of these statements is the order of the keys.
  j = Json{{"id", h.ID}, {"name", h.Name}};
  if (!h.Group.empty()) j["group"] = h.Group;
  j["status"] = h.Status;
  if (!h.Version.empty()) j["version"] = h.Version;
  if (!h.Path.empty()) j["path"] = h.Path;
  j["message"] = h.Message;
  if (!h.FixLabel.empty()) j["fixLabel"] = h.FixLabel;
  j["required"] = h.Required;
  j["ignored"] = h.Ignored;
}

void to_json(Json& j, const AIProvider& p) {
  j = Json{{"id", p.ID}, {"name", p.Name}, {"type", p.Type}};
  if (!p.BaseURL.empty()) j["baseUrl"] = p.BaseURL;
  j["authType"] = p.AuthType;
  j["enabled"] = p.Enabled;
  j["loggedIn"] = p.LoggedIn;
  if (!p.ExportTo.empty()) j["exportTo"] = p.ExportTo;
  j["message"] = p.Message;
}

void to_json(Json& j, const AICenterState& a) {
  // Each provider is written by the overload above; an empty list gives [].
  j = Json{{"defaultProvider", a.DefaultProvider}, {"providers", a.Providers}};
}

void to_json(Json& j, const ContextDocsState& c) {
  j = Json{{"path", c.Path}, {"files", c.Files}, {"generated", c.Generated}, {"message", c.Message}};
}

void to_json(Json& j, const QuickStartStep& s) {
  j = Json{{"id", s.ID}, {"title", s.Title}, {"status", s.Status}, {"message", s.Message}, {"action", s.Action}};
}

void to_json(Json& j, const State& s) {
  // Starts from an empty object, then each part is converted by its own to_json.
  j = Json::object();
  j["config"] = s.Config;
  j["health"] = s.Health;
  j["tools"] = s.Tools;
  j["projects"] = s.Projects;
  j["ai"] = s.AI;
  j["context"] = s.Context;
  j["quickStart"] = s.QuickStart;
  j["wizard"] = s.Wizard;
}

}  // namespace quillmere
