/*
 * Builds the item records the page shows and the plan text the helper reads, and holds the rules
 * for ids, stage folder names and vendor display names. One static table feeds both ItemIDs and
 * ItemTemplate, and validateIDs checks against that same list, so a new row is listed and accepted
 * at once. A plan goes out through EncodePlan and comes back through DecodePlan, which checks JSON
 * shape and types; checkPlanText then judges the values, running normalizeIDs before validateIDs.
 * The only state is function-local tables, built on first use and read afterwards.
 */
#include "internal/uninstall/items.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/jsondecode.h"
#include "internal/platform/core/strutil.h"
#include "internal/vscode/extensions.h"

namespace uninstall {
namespace {

using Json = nlohmann::ordered_json;

// Shared by the two single-extension items that start unselected; the extension group has its own
// wording.
const char kGeneralExtensionWarning[] = "通用插件，可能被其他 VS Code 工程使用。";

// Row order is the order of ItemIDs. The fields are id, title, description, available,
// selectedByDefault and warning, by position. `available` is false in each row, so a caller sets
// it on its own copy. The five rows that start unselected are the ones with a warning.
const std::vector<Item>& Templates() {
  static const std::vector<Item> items = {
      {std::string(kApplication), "Quillmere 主程序", "", false, true, ""},
      {std::string(kLocalData), "Quillmere 本地数据", "", false, true, ""},
      {std::string(kToolchain), "Quillmere 工具链", "", false, true, ""},
      {std::string(kTarvox), "Tarvox 本地组件", "", false, true, ""},
      {std::string(kVSCodeProfile), "Quillmere VS Code Profile", "删除 Quillmere 专用设置、终端环境和插件启用记录。", false,
       true, ""},
      {std::string(kVSCodeQuillmere), "Quillmere VS Code 插件", "仅删除 Quillmere 自带的 VS Code 插件。", false, true, ""},
      {std::string(kFileAssociation), "工程文件关联", "取消 .drom、.zkproject、.zkproj 与 Quillmere 的关联。", false, true,
       ""},
      {std::string(kCredentials), "Calverion 登录凭据", "删除 Calverion AI 的本机登录凭据。", false, true, ""},
      {std::string(kVSCodeCppTools), "C/C++ 插件", "删除 ms-vscode.cpptools。", false, false, kGeneralExtensionWarning},
      {std::string(kVSCodeMCUDebug), "MCU 调试插件组",
       "删除 Cortex-Debug 及 Debug Tracker、Memory View、RTOS Views、Peripheral Viewer 等相互依赖插件。", false, false,
       "通用插件组，可能被其他 VS Code 工程使用。"},
      {std::string(kVSCodeClaudeCode), "Claude Code VS Code 插件",
       "仅删除 anthropic.claude-code 插件，不删除 Claude Code 的用户配置。", false, false, kGeneralExtensionWarning},
      {std::string(kVSCodeApp), "VS Code（原厂卸载）", "通过 Microsoft VS Code 自己的卸载程序处理。", false, false,
       "不会删除用户工程；如正在运行 VS Code，请先关闭。"},
      {std::string(kJLinkApp), "J-Link（原厂卸载）", "通过 SEGGER J-Link 自己的卸载程序处理。", false, false,
       "J-Link 卸载通常需要管理员授权。"},
  };
  return items;
}

// The lower-cased name with surrounding blanks removed; display names are ASCII for both vendors,
// so only ASCII letters are folded.
std::string Folded(std::string_view name) { return core::ToLowerASCII(core::TrimSpace(name)); }

// A miss leaves `s` untouched, so an optional part can be tried with the result ignored.
bool ConsumePrefix(std::string_view& s, std::string_view prefix) {
  if (!core::HasPrefix(s, prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these keys is the order in the
// output; a warning, when there is one, comes last.
void to_json(Json& j, const Item& item) {
  j = Json{{"id", item.id},
           {"title", item.title},
           {"description", item.description},
           {"available", item.available},
           {"selectedByDefault", item.selectedByDefault}};
  if (!item.warning.empty()) j["warning"] = item.warning;
}

void to_json(Json& j, const State& state) {
  j = Json::object();
  // Made an array before the loop, so a state without items writes "items":[] and not null.
  j["items"] = Json::array();
  for (const Item& item : state.items) j["items"].push_back(item);
  if (state.started) j["started"] = true;
  if (!state.message.empty()) j["message"] = state.message;
  if (!state.error.empty()) j["error"] = state.error;
}

// Filled once from the table; the returned reference stays valid until the program ends.
const std::vector<std::string>& ItemIDs() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const Item& item : Templates()) out.push_back(item.id);
    return out;
  }();
  return ids;
}

Item ItemTemplate(std::string_view id) {
  for (const Item& item : Templates())
    if (item.id == id) return item;
  return Item{std::string(id)};
}

// Static lists let the function return a reference for an unknown id too, through the empty
// `none`.
const std::vector<std::string>& ExtensionIDsOf(std::string_view itemID) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> own = {std::string(vscode::kQuillmereExtensionID)};
  static const std::vector<std::string> cpptools = {std::string(vscode::kCppToolsExtensionID)};
  static const std::vector<std::string> mcuDebug = {"mcu-debug.debug-tracker-vscode", "mcu-debug.memory-view",
                                                    "mcu-debug.rtos-views", "mcu-debug.peripheral-viewer",
                                                    std::string(vscode::kCortexDebugExtensionID)};
  static const std::vector<std::string> claude = {std::string(vscode::kClaudeCodeExtensionID)};
  if (itemID == kVSCodeQuillmere) return own;
  if (itemID == kVSCodeCppTools) return cpptools;
  if (itemID == kVSCodeMCUDebug) return mcuDebug;
  if (itemID == kVSCodeClaudeCode) return claude;
  return none;
}

bool IsStageFolderName(std::string_view name) {
  // This test comes first because it proves the name is at least as long as the prefix; substr
  // throws when asked to start past the end.
  if (!core::HasPrefix(name, kStagePrefix)) return false;
  const std::string_view random = name.substr(kStagePrefix.size());
  // A byte takes two hexadecimal digits, so 8 bytes need exactly 16. "Quillmere-Uninstall-"
  // followed by 0123456789abcdef passes; a 17th digit or an upper-case one fails.
  if (random.size() != 2 * kStageRandomBytes) return false;
  for (const char c : random)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Derived from the extension lists, so an item given extensions there is covered here without a
// change. The profile has none and must be named.
bool NeedsVSCodeClosed(std::string_view itemID) {
  return itemID == kVSCodeProfile || !ExtensionIDsOf(itemID).empty();
}

// Trimming comes before the comparison, so " toolchain" repeats "toolchain" and is dropped. Case
// is kept: "Toolchain" would stay as a second id, for validateIDs to refuse.
std::vector<std::string> normalizeIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& raw : ids) {
    std::string id = core::TrimSpace(raw);
    if (id.empty()) continue;
    bool seen = false;
    for (const std::string& kept : out) seen = seen || kept == id;
    if (!seen) out.push_back(std::move(id));
  }
  return out;
}

// Compares the ids exactly as given, so surrounding blanks make a known id fail unless
// normalizeIDs ran first. An empty list passes.
core::Status validateIDs(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    bool known = false;
    for (const std::string& valid : ItemIDs()) known = known || valid == id;
    if (!known) return core::Fail(core::Errorf("无效的卸载项目：{}", id));
  }
  return {};
}

bool isVSCodeDisplayName(std::string_view displayName) {
  const std::string name = Folded(displayName);
  return name == "microsoft visual studio code" || name == "microsoft visual studio code (user)";
}

// Strips known parts from the front and accepts only if nothing, or a version, is left. "SEGGER
// J-Link V7.94e" folds to lower case, loses "segger " and "j-link", and leaves " v7.94e", which
// passes. "J-Link RTT Viewer" leaves " rtt viewer", which does not start a version.
bool isJLinkDisplayName(std::string_view displayName) {
  const std::string folded = Folded(displayName);
  // A view into `folded`, which must therefore stay a named local for as long as `s` is used.
  std::string_view s = folded;
  ConsumePrefix(s, "segger ");
  if (!ConsumePrefix(s, "j-link")) return false;
  ConsumePrefix(s, " software and documentation pack");
  if (s.empty()) return true;
  // A version: " v" and a digit, then digits, letters and dots only.
  if (!ConsumePrefix(s, " v") || s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  // A blank ends the match, so "7.94e beta tools" is refused. The cast to unsigned char is needed
  // because isalnum is undefined for negative values.
  for (const char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

// Not limited to the machine-wide lists, because the per-user setup is accepted by name as well.
const VendorProduct& VSCodeVendor() {
  static const VendorProduct v{"Microsoft Visual Studio Code", false, false, &isVSCodeDisplayName};
  return v;
}

const VendorProduct& JLinkVendor() {
  static const VendorProduct v{"J-Link", true, true, &isJLinkDisplayName};
  return v;
}

// All six keys are written, even when their values are empty.
std::string EncodePlan(const Plan& plan) {
  Json j = Json::object();
  j["schema"] = plan.schema;
  j["parentPid"] = plan.parentPid;
  j["originalExecutable"] = plan.originalExecutable;
  j["installRoot"] = plan.installRoot;
  j["itemIds"] = plan.itemIds;
  j["stageDir"] = plan.stageDir;
  return core::DumpJSON(j);
}

// Success means only that the types fit: "{}" gives a plan with schema 0 and empty fields, which
// checkPlanText then refuses.
core::Result<Plan> DecodePlan(std::string_view bytes) {
  auto j = core::ParseJSON<Json>(bytes);
  if (!j) return core::Fail(j.error());
  Plan plan;
  plan.schema = 0;  // a file without a schema is no plan of this version
  core::JSONDecoder d;
  // The callbacks write straight into `plan` and failures collect in `d.err`, so the plan may be
  // half filled until that is checked below.
  d.Object(*j, "", "uninstall.Plan",
           {{"schema", [&](const Json& v, const std::string& p) { d.Int(v, p, plan.schema); }},
            {"parentPid", [&](const Json& v, const std::string& p) { d.Int(v, p, plan.parentPid); }},
            {"originalExecutable", [&](const Json& v, const std::string& p) { d.String(v, p, plan.originalExecutable); }},
            {"installRoot", [&](const Json& v, const std::string& p) { d.String(v, p, plan.installRoot); }},
            {"itemIds",
             [&](const Json& v, const std::string& p) {
               d.List(v, p, plan.itemIds, "[]string",
                      [&](const Json& e, const std::string& ep, std::string& out) { d.String(e, ep, out); });
             }},
            {"stageDir", [&](const Json& v, const std::string& p) { d.String(v, p, plan.stageDir); }}});
  if (d.err) return core::Fail(*d.err);
  return plan;
}

}  // namespace uninstall
