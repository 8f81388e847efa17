/*
 * Turns a list of repair ids into the plan of a repair: its steps, its extensions and the ids a
 * retry repeats. A raw list is first trimmed and completed by includeVSCodeProfileRepair, and the
 * completed list then feeds RepairStepsForIDs and RepairExtensionIDs, which do not add the profile
 * themselves. Membership goes through RepairIDSelected, which ignores case but does not trim, so
 * an id with stray blanks is not found until NormalizeRepairIDs has run. The one shared state is
 * the canonical order, built on first use.
 */
#include "internal/devenv/setup_helpers.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/platform/core/strutil.h"
#include "internal/vscode/extensions.h"

namespace devenv {
namespace {

bool HasVSCodePrefix(const std::string& id) { return core::HasPrefix(core::ToLowerASCII(id), "vscode-"); }

}  // namespace

const std::vector<std::string>& CanonicalRepairOrder() {
  // Built once, on the first call, so the returned reference stays valid and the positions do not
  // change while the program runs. Six tools take positions 0 to 5, seven extensions 6 to 12 and
  // the last four ids 13 to 16.
  static const std::vector<std::string> order = [] {
    std::vector<std::string> o{"arm-gcc", "make", "openocd", "jlink", "jlink-merovant", "vscode"};
    // The seven marketplace extensions in install order, by their health item ids.
    for (const auto& spec : vscode::MCUExtensions())
      if (!spec.LocalVSIX) o.push_back(vscode::ExtensionHealthItemID(spec.ID));
    for (const char* id : {"vscode-profile", "file-association", "vscode-openai-chatgpt", "tarvox"}) o.push_back(id);
    return o;
  }();
  return order;
}

bool RepairIDSelected(const std::vector<std::string>& ids, const std::string& id) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& x) { return core::EqualFold(x, id); });
}

std::vector<std::string> NormalizeRepairIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string id = core::TrimSpace(raw);
    // The search compares exactly, so { " make ", "make", "Make" } becomes { "make", "Make" };
    // callers that ignore case must still expect both.
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

bool isProfileEnvironmentTool(const std::string& id) {
  const std::string t = core::ToLowerASCII(core::TrimSpace(id));
  return t == "make" || t == "jlink" || t == "arm-gcc" || t == "openocd";
}

std::vector<std::string> includeVSCodeProfileRepair(const std::vector<std::string>& ids, bool vscodeInstalled) {
  std::vector<std::string> out = NormalizeRepairIDs(ids);
  // This test ignores case, so a list that already holds the profile id in another spelling does
  // not get a second one.
  if (RepairIDSelected(out, "vscode-profile")) return out;
  // "jlink-merovant" is not one of the environment tools, so on its own it leaves the profile out
  // even when VS Code is installed.
  const bool needed = std::any_of(out.begin(), out.end(), [&](const std::string& id) {
    return core::EqualFold(id, "vscode") || HasVSCodePrefix(id) || (vscodeInstalled && isProfileEnvironmentTool(id));
  });
  if (needed) out.push_back("vscode-profile");
  return out;
}

std::vector<std::string> RepairExtensionIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& ext) {
    if (!RepairIDSelected(out, ext)) out.push_back(ext);
  };
  // One health id can stand for several extensions and two ids can share some, so each goes
  // through add, which keeps the first appearance. The memory view id, for example, yields five.
  for (const auto& id : ids) {
    const std::vector<std::string> members = vscode::ExtensionIDsForHealthItem(id);
    for (const auto& m : members) add(m);
    // This id is handled by hand, and only when the lookup gives no members for it, so a bundle
    // that did define it would win.
    if (members.empty() && core::EqualFold(core::TrimSpace(id), "vscode-openai-chatgpt")) add("openai.chatgpt");
  }
  // The profile id widens the selection only when nothing else named an extension: with
  // "vscode-ms-vscode-cpptools" beside it, just that one extension is returned.
  if (out.empty() && RepairIDSelected(ids, "vscode-profile")) return vscode::ManagedExtensionIDs();
  return out;
}

bool RepairNeedsVSCodeClosed(const std::vector<std::string>& ids, bool vscodeInstalled) {
  // Completes the list itself, so callers may pass the ids as the user selected them. { "arm-gcc"
  // } gives true with VS Code installed and false without.
  const std::vector<std::string> completed = includeVSCodeProfileRepair(ids, vscodeInstalled);
  return RepairIDSelected(completed, "vscode-profile") || !RepairExtensionIDs(completed).empty();
}

bool RepairNeedsVerify(const std::vector<std::string>& ids) {
  return RepairIDSelected(ids, "arm-gcc") || RepairIDSelected(ids, "make") || RepairIDSelected(ids, "openocd");
}

std::vector<SetupStep> stepsFromTitles(const std::vector<std::string>& titles) {
  std::vector<SetupStep> steps;
  int id = 1;
  for (const auto& t : titles) steps.push_back(SetupStep{id++, t, "pending"});
  return steps;
}

// The order of the calls below is the order of the steps, whatever the order of the list. {
// "arm-gcc", "vscode-profile" } gives four steps, because the profile alone already selects all
// managed extensions.
std::vector<SetupStep> RepairStepsForIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> titles;
  const auto when = [&](bool cond, const char* title) {
    if (cond) titles.push_back(title);
  };
  when(RepairIDSelected(ids, "arm-gcc"), "安装 Arm GCC");
  when(RepairIDSelected(ids, "make"), "安装 Make");
  when(RepairIDSelected(ids, "openocd"), "安装 OpenOCD");
  when(RepairIDSelected(ids, "jlink"), "安装 J-Link");
  when(RepairIDSelected(ids, "jlink-merovant"), "同步 J-Link Merovant 芯片支持");
  when(RepairIDSelected(ids, "vscode"), "安装 VS Code");
  when(!RepairExtensionIDs(ids).empty(), "安装 VS Code 插件");
  when(RepairIDSelected(ids, "vscode-profile"), "配置 VS Code Profile");
  when(RepairIDSelected(ids, "tarvox"), "准备 Tarvox");
  when(RepairIDSelected(ids, "file-association"), "注册工程文件关联");
  when(RepairNeedsVerify(ids), "验证已修复工具");
  if (titles.empty()) titles.push_back("无需修复");
  return stepsFromTitles(titles);
}

std::vector<std::string> repairIDsFrom(const std::vector<std::string>& ids, const std::string& id) {
  const std::vector<std::string> normalized = NormalizeRepairIDs(ids);
  const std::string from = core::TrimSpace(id);
  // Without a usable starting id there is nothing to cut at, so the whole list is repeated.
  if (normalized.empty() || from.empty()) return normalized;
  const auto& order = CanonicalRepairOrder();
  // The lookup is exact in case and gives -1 for an id outside the canonical order.
  const auto position = [&](const std::string& x) -> std::ptrdiff_t {
    const auto it = std::find(order.begin(), order.end(), x);
    return it == order.end() ? -1 : it - order.begin();
  };
  const std::ptrdiff_t start = position(from);
  // An unknown starting step has no position to compare with, so everything is repeated rather
  // than dropped.
  if (start < 0) return normalized;
  std::vector<std::string> out;
  for (const auto& x : normalized) {
    const std::ptrdiff_t p = position(x);
    // From "make" (position 1), "arm-gcc" (0) is dropped and "vscode-profile" (13) is kept. Ids
    // outside the order have -1 and are dropped too, since start is at least 0 here.
    if (p >= start) out.push_back(x);
  }
  // Reached when the list holds the failed id only in another case: "Make" has no position, yet
  // from "make" the retry must still repeat { "make" }.
  if (out.empty() && RepairIDSelected(normalized, from)) return {from};
  return out;
}

std::vector<std::string> repairVSCodeExtensionIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : NormalizeRepairIDs(ids))
    if (core::HasPrefix(id, "vscode-")) out.push_back(id);
  return out;
}

bool profileOnlySelection(const std::vector<std::string>& ids) {
  bool profile = false;
  for (const auto& id : ids) {
    // Tested before the prefix, which the profile id also carries. Plain "vscode" has no dash and
    // so does not end the search.
    if (core::EqualFold(id, "vscode-profile")) profile = true;
    else if (core::HasPrefix(id, "vscode-")) return false;
  }
  return profile;
}

std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int extra = 0;
  // Counts whole divisions in integers, so rounding never moves a value to the next unit: 1048575
  // / 1024 is 1023, extra stays 0 and the text is "1024.0 KiB". The limit of 5 keeps the index
  // inside units.
  for (int64_t q = n / 1024; q >= 1024 && extra < 5; q /= 1024) ++extra;
  double divisor = 1024.0;
  for (int i = 0; i < extra; ++i) divisor *= 1024.0;
  static const char units[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / divisor, units[extra]);
}

std::string Service::extensionStepTitle(const std::string& id) {
  const std::string name = core::TrimSpace(vscode::ExtensionSpecForID(id).Name);
  // An extension whose spec has no name is shown by its id, so a step title is blank only if the
  // id is.
  return name.empty() ? id : name;
}

}  // namespace devenv
