#include "internal/uninstall/run.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/merovant/service.h"
#include "internal/merovant/uninstall.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/random.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/download/checksum.h"
#include "internal/platform/fileassoc/fileassoc.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/process/process.h"
#include "internal/platform/shortcut/shortcut.h"
#include "internal/settings/service.h"
#include "internal/uninstall/commands.h"
#include "internal/uninstall/plan_check.h"
#include "internal/vscode/service.h"

namespace uninstall {
namespace {

bool Contains(const std::vector<std::string>& ids, std::string_view id) {
  for (const std::string& x : ids)
    if (x == id) return true;
  return false;
}

// The progress text each item shows while it runs.
std::string ItemProgressText(std::string_view id) {
  if (id == kVSCodeApp) return "正在运行 VS Code 原厂卸载程序…";
  if (id == kJLinkApp) return "正在运行 J-Link 原厂卸载程序…";
  if (id == kToolchain) return "正在清理 Arm GCC、Make 和 OpenOCD…";
  if (id == kTarvox) return "正在清理 Tarvox 本地组件…";
  if (id == kVSCodeProfile) return "正在移除 Quillmere VS Code Profile…";
  if (id == kVSCodeQuillmere) return "正在移除 Quillmere VS Code 插件…";
  if (id == kFileAssociation) return "正在取消工程文件关联…";
  if (id == kCredentials) return "正在删除 Calverion 登录凭据…";
  if (id == kVSCodeCppTools) return "正在移除 C/C++ 插件…";
  if (id == kVSCodeMCUDebug) return "正在移除 MCU 调试插件组…";
  if (id == kVSCodeClaudeCode) return "正在移除 Claude Code VS Code 插件…";
  return "";
}

// The install root as a tree of ours, resolved once for a removal below it. A root that is itself a
// link leads to a folder of the user's that merely holds our folders beside theirs: nothing is
// removed through it, and the link, being theirs, stays as well.
core::Result<ownedtree::Tree> openInstallRoot(const std::string& root) {
  auto tree = ownedtree::Tree::Open(root);
  if (!tree && ownedtree::IsRootLink(tree.error()))
    return core::Fail(core::Errorf("拒绝删除 {} 中的内容：它是指向其他位置的链接，其中的内容可能不属于 Quillmere；链接和它指向的内容都未删除", root));
  return tree;
}

// Where a removal below the install root acts: the folder that holds the target, opened from the
// root by handle and held, and the target's name in it.
struct OwnedPlace {
  ownedtree::Folder parent;
  std::string name;
};

// The one rule for whatever the helper removes below the install root. The path must lie inside
// the root as written, and each folder from the root down to it is opened through the one above
// it, never through a link (a junction, a symbolic link, any reparse point), with its final path
// inside the root's: the removal would otherwise reach into a folder that is not the program's.
// The target itself must be no link either. `refusal` is the error for a path outside the root.
// Gives nothing when the path is not there: nothing to remove.
core::Result<std::optional<OwnedPlace>> ownedPathPresent(const ownedtree::Tree& tree, const std::string& target,
                                                         const std::string& refusal) {
  if (!isWithin(target, tree.Root())) return core::Fail(core::NewError(refusal));
  auto rel = tree.Relative(target);
  if (!rel || rel->empty()) return core::Fail(core::NewError(refusal));
  std::vector<std::string> names = core::Split(*rel, "\\");
  OwnedPlace place;
  auto folder = tree.OpenFolder("");
  if (!folder) return core::Fail(folder.error());
  place.parent = std::move(*folder);
  for (size_t i = 0; i < names.size(); ++i) {
    auto info = place.parent.Stat(names[i]);
    if (!info) {
      if (core::IsNotFound(info.error())) return std::optional<OwnedPlace>();
      return core::Fail(info.error());
    }
    const std::string here = winpath::Join(place.parent.Path(), names[i]);
    if (info->isLink) {
      if (i + 1 == names.size())
        return core::Fail(core::Errorf("拒绝删除 {}：它是指向其他位置的链接，其中的内容可能不属于 Quillmere", target));
      return core::Fail(core::Errorf("拒绝删除 {}：它所在的 {} 是指向其他位置的链接，其中的内容可能不属于 Quillmere", target, here));
    }
    if (i + 1 == names.size()) break;
    auto next = place.parent.OpenFolder(names[i]);
    if (!next) return core::Fail(core::WrapText(next.error(), "拒绝删除 " + target + "：" + next.error().text));
    place.parent = std::move(*next);
  }
  place.name = names.back();
  return std::optional<OwnedPlace>(std::move(place));
}

// Whether trying a failed deletion again cannot change its outcome: what the removal kept on
// purpose (a read-only file with other names, a link the system shows as what it leads to) and a
// folder renamed or swapped for a link meanwhile stay as they are however often it is tried.
bool FinalFailure(const core::Error& e) { return ownedtree::IsChanged(e) || ownedtree::KeptEntry(e) != nullptr; }

// Waits before the next attempt of a deletion, saying so first.
void BeforeNextAttempt(int attempt, const Helper& h, const RetryNotice& retrying) {
  const int attempts = std::max(1, h.deleteAttempts);
  if (retrying && attempt < attempts) retrying(attempt + 1, attempts);
  std::this_thread::sleep_for(h.deleteRetryDelay);
}

// Removes the entry of a held folder, up to the helper's number of attempts (a file another
// program holds for a moment goes on a later one).
core::Status retryRemove(const OwnedPlace& place, const Helper& h, const RetryNotice& retrying) {
  core::Status last;
  for (int attempt = 1; attempt <= std::max(1, h.deleteAttempts); ++attempt) {
    last = place.parent.Remove(place.name);
    if (last) return {};
    // A folder renamed away or replaced by a link meanwhile: what is left is not removed by name.
    if (ownedtree::IsChanged(last.error()))
      return core::Fail(core::WrapText(last.error(), "拒绝删除 " + winpath::Join(place.parent.Path(), place.name) +
                                                         "：删除过程中它或它所在的文件夹被改名或换成了指向其他位置的链接，其余内容未删除"));
    if (FinalFailure(last.error())) return last;
    BeforeNextAttempt(attempt, h, retrying);
  }
  return last;
}

core::Status removeOwnedLocalPath(const std::string& path, const Plan& plan, const Helper& h, const RetryNotice& retrying = {}) {
  const std::string root = cleanPath(plan.installRoot), target = cleanPath(path);
  const std::string refusal = "refusing to remove non-Quillmere data path: " + target;
  if (root.empty() || !isWithin(target, root)) return core::Fail(core::NewError(refusal));
  auto tree = openInstallRoot(root);
  if (!tree) return core::IsNotFound(tree.error()) ? core::Status() : core::Fail(tree.error());
  auto place = ownedPathPresent(*tree, target, refusal);
  if (!place) return core::Fail(place.error());
  if (!*place) return {};
  return retryRemove(**place, h, retrying);
}

core::Status removeToolchainComponents(const Plan& plan, const Helper& h, const RetryNotice& retrying) {
  const std::string root = cleanPath(plan.installRoot), toolchain = winpath::Join(root, "Toolchain");
  for (const char* component : {"gcc-arm-none-eabi", "make", "openocd"})
    if (auto st = removeOwnedLocalPath(winpath::Join(toolchain, component), plan, h, retrying); !st) return st;
  // What the user keeps there stays; an empty folder would only keep the install root from going.
  // A folder that cannot be opened, listed or removed stays; the run goes on without it.
  if (auto tree = openInstallRoot(root))
    if (auto folder = tree->OpenFolder("Toolchain")) (void)folder->RemoveSelfIfEmpty();
  return {};
}

core::Status removeQuillmereLocalData(const Plan& plan, const Helper& h, const RetryNotice& retrying) {
  const std::string root = cleanPath(plan.installRoot);
  for (const char* sub : {"config", "logs", "temp", "downloads", "context", "vscode", "webview"})
    if (auto st = removeOwnedLocalPath(winpath::Join(root, sub), plan, h, retrying); !st) return st;
  return {};
}

core::Status removeFixedUpdater(const Plan& plan, const Helper& h, const RetryNotice& retrying) {
  const std::string root = cleanPath(plan.installRoot);
  const std::string updater = winpath::Join(root, "QuillmereUpdater.exe");
  const std::string refusal = "refusing to remove non-Quillmere updater: " + updater;
  if (root.empty()) return core::Fail(core::NewError(refusal));
  auto tree = openInstallRoot(root);
  if (!tree) return core::IsNotFound(tree.error()) ? core::Status() : core::Fail(tree.error());
  auto place = ownedPathPresent(*tree, updater, refusal);
  if (!place) return core::Fail(place.error());
  if (!*place) return {};
  auto info = (*place)->parent.Stat((*place)->name);
  if (info && info->isDir) return core::Fail(core::Errorf("remove {}: is a folder", updater));
  return retryRemove(**place, h, retrying);
}

core::Status removeInstallRootIfEmpty(const Plan& plan) {
  const std::string root = cleanPath(plan.installRoot);
  if (root.empty()) return {};
  auto tree = ownedtree::Tree::Open(root, true);
  if (!tree) return {};  // not there; or a link, the user's, which stays
  auto entries = tree->RootFolder().List();
  if (!entries) return core::Fail(core::Wrapf(entries.error(), "inspect Quillmere directory: {}"));
  if (!entries->empty()) return {};
  if (auto st = tree->RootFolder().RemoveSelfIfEmpty(); !st && !core::IsNotFound(st.error()))
    return core::Fail(core::Wrapf(st.error(), "remove empty Quillmere directory: {}"));
  return {};
}

core::Status runVendorUninstaller(const VendorProduct& vendor, const Helper& h) {
  const winregistry::UninstallInfo info = h.findVendor(vendor);
  std::string command = core::TrimSpace(info.quietUninstallString);
  const bool quiet = !command.empty();
  if (!quiet) command = core::TrimSpace(info.uninstallString);
  // Uninstalled meanwhile, or its uninstaller is gone: nothing to hand over.
  if (command.empty() || !uninstallerCommandAvailable(command)) return {};
  auto split = splitCommand(command);
  if (!split) return core::Fail(core::Wrapf(split.error(), "解析 {} 卸载命令失败：{}", vendor.name));
  const std::vector<std::string> args = appendQuietArguments(split->program, split->args, quiet);
  if (vendor.elevated) {
    auto bounded = core::WithTimeout(core::Context::Background(), h.vendorLimit);
    core::Status st = h.runElevated(bounded.ctx, split->program, args);
    bounded.cancel();
    return st;
  }
  return h.runDetached(h.vendorLimit, split->program, args);
}

core::Result<Plan> ReadPlan(const std::string& path) {
  auto bytes = core::ReadFile(path);
  if (!bytes) return core::Fail(core::Wrapf(bytes.error(), "read uninstall plan: {}"));
  auto plan = DecodePlan(*bytes);
  if (!plan) return core::Fail(core::Wrapf(plan.error(), "read uninstall plan: {}"));
  return plan;
}

bool CancelAsked(const std::string& stage) { return osutil::FileExists(winpath::Join(stage, kCancelFile)); }

core::Status CancelledIfAsked(const std::string& stage) {
  if (CancelAsked(stage)) return core::Fail(core::NewError("卸载启动已取消"));
  return {};
}

// The program is removed only when the plan names the program itself: the file this helper runs
// from, the copy that was staged of it, byte for byte. A helper that runs from anywhere but the
// plan's stage knows nothing of what lies there, and a plan that names any other file (a user's
// document, or a place the program has since moved from) removes nothing.
core::Status checkOriginalExecutable(const std::string& original, const std::string& stage, const Helper& h) {
  const std::string staged = winpath::Join(stage, kStagedExecutable);
  const std::string own = cleanPath(h.ownImage ? h.ownImage() : "");
  const auto finalOf = [](const std::string& p) {
    auto f = osutil::FinalPath(p);
    return f ? *f : p;
  };
  if (own.empty() || !winpath::Equal(finalOf(own), finalOf(staged)))
    return core::Fail(core::Errorf("拒绝卸载：卸载程序没有从暂存目录中的 {} 运行（而是 {}），未删除任何内容", staged,
                                   own.empty() ? "未知位置" : own));
  auto a = core::Stat(original), b = core::Stat(own);
  bool same = a && b && a->isRegular && b->isRegular && a->size == b->size;
  if (same) {
    auto ha = download::FileSHA256(original), hb = download::FileSHA256(own);
    same = ha && hb && *ha == *hb;
  }
  if (!same)
    return core::Fail(core::Errorf("拒绝卸载：{} 不是 Quillmere 主程序（与卸载程序暂存的副本不一致），未删除任何内容", original));
  return {};
}

// The one check of a stage folder, for the plan and for the clean-up just before cmd starts: our
// name, directly in the temporary folder as written and also as the system resolves both, and no
// link itself (a link with our name leads to someone's folder).
// The tree comes back held, so the folder cannot be swapped while the caller works in it.
core::Result<ownedtree::Tree> openStage(const std::string& stage, const std::string& tempDir) {
  const core::Error outside = core::NewError("refusing an uninstall plan outside the temporary directory");
  const std::string temp = cleanPath(tempDir);
  if (!isStageFolder(stage, temp)) return core::Fail(outside);
  auto tree = ownedtree::Tree::Open(stage);
  if (!tree) {
    if (ownedtree::IsRootLink(tree.error()))
      return core::Fail(core::Errorf("{}: {} is a link to another folder", outside.text, stage));
    return core::Fail(core::Wrapf(tree.error(), "{}: {}", outside.text));
  }
  auto finalTemp = osutil::FinalPath(temp);
  if (!finalTemp || !isStageFolder(tree->FinalRoot(), *finalTemp))
    return core::Fail(core::Errorf("{}: {} lies elsewhere as the system resolves it ({})", outside.text, stage, tree->FinalRoot()));
  return tree;
}

}  // namespace

core::Status retryDelete(const std::string& path, bool recursive, const Helper& h, const RetryNotice& retrying) {
  if (core::IsBlank(path)) return {};
  core::Status last;
  for (int attempt = 1; attempt <= std::max(1, h.deleteAttempts); ++attempt) {
    if (!recursive) {
      // One file only: a folder at that place is never emptied by this.
      auto info = core::Stat(path);
      if (!info) {
        if (core::IsNotFound(info.error())) return {};
      } else if (info->isDir && !info->isLink) {
        return core::Fail(core::Errorf("remove {}: is a folder", path));
      }
    }
    last = ownedtree::RemoveAll(path);  // by handle, never through a link
    if (last) return {};
    if (FinalFailure(last.error())) return last;
    BeforeNextAttempt(attempt, h, retrying);
  }
  return last;
}

core::Status validatePlan(const std::string& planPath, const Plan& plan, const Helper& h) {
  const std::string stage = cleanPath(plan.stageDir), temp = cleanPath(h.tempDir());
  if (auto st = checkPlanText(planPath, plan, temp, h.localAppData(), cleanPath); !st) return st;
  const std::vector<std::string> ids = normalizeIDs(plan.itemIds);
  if (auto tree = openStage(stage, temp); !tree) return core::Fail(tree.error());
  // The items below the install root refuse one that is a link before anything else has gone.
  bool inRoot = false;
  for (std::string_view id : {kTarvox, kToolchain, kLocalData, kApplication}) inRoot = inRoot || Contains(ids, id);
  if (inRoot)
    if (auto tree = openInstallRoot(cleanPath(plan.installRoot)); !tree && !core::IsNotFound(tree.error()))
      return core::Fail(tree.error());
  if (Contains(ids, kApplication)) return checkOriginalExecutable(cleanPath(plan.originalExecutable), stage, h);
  return {};
}

// A removal that failed ends the run, and what it removed stays removed. The box says what was
// done before it (`done`, in the order it was done). The folder items and the program say which
// item stopped, with the system's word on the path (or, for an entry kept on purpose, which file
// and what the user can do), what of the choice is left and what to do; the other items'
// failures keep their own texts.
core::Status removalStopped(std::string_view id, const core::Error& cause, const std::vector<std::string>& notDone,
                            const std::vector<std::string>& done) {
  const std::string doneLine = done.empty() ? "" : "\n已完成：" + core::Join(done, "、");
  if (id != kTarvox && id != kToolchain && id != kLocalData && id != kApplication)
    return done.empty() ? core::Fail(cause) : core::Fail(core::WrapText(cause, cause.text + doneLine));
  std::string why = cause.text;
  std::string advice = "请关闭可能正在使用这些文件的程序后重新运行卸载；已删除的内容不会恢复。";
  if (const ownedtree::Kept* kept = ownedtree::KeptEntry(cause)) {
    if (kept->why == ownedtree::Kept::Why::ReadOnlyWithOtherNames) {
      why = kept->path + " 是只读文件，并且在其他位置还有名称（硬链接）；只读属性属于文件本身，Quillmere 不会更改它，因此这个名称也未删除";
      advice = "请在该文件的属性中取消“只读”（或自行删除这个文件）后重新运行卸载；已删除的内容不会恢复。";
    } else {
      why = kept->path + " 是指向" + (kept->leadsTo.empty() ? "其他位置" : " " + kept->leadsTo + " ") +
            "的链接，无法只删除链接本身，链接和它指向的内容都未删除";
      advice = "请自行删除这个链接后重新运行卸载；已删除的内容不会恢复。";
    }
  }
  std::string text = "未能删除“" + ItemTemplate(id).title + "”：" + why + doneLine;
  if (!notDone.empty()) {
    std::vector<std::string> titles;
    for (const std::string& left : notDone) titles.push_back("“" + ItemTemplate(left).title + "”");
    text += "\n尚未处理的所选项目：" + core::Join(titles, "、");
  }
  text += "\n" + advice;
  return core::Fail(core::WrapText(cause, text));
}

core::Status runItem(std::string_view id, const Plan& plan, const Helper& h, const RetryNotice& retrying) {
  const std::string root = cleanPath(plan.installRoot);
  if (id == kTarvox) return removeOwnedLocalPath(winpath::Join(root, "Tarvox"), plan, h, retrying);
  if (id == kJLinkApp) return runVendorUninstaller(JLinkVendor(), h);
  if (id == kToolchain) return removeToolchainComponents(plan, h, retrying);
  if (id == kLocalData) return removeQuillmereLocalData(plan, h, retrying);
  if (id == kVSCodeApp) return runVendorUninstaller(VSCodeVendor(), h);
  if (id == kCredentials) return h.deleteCredentials();
  if (id == kVSCodeProfile) return h.removeProfile();
  if (id == kFileAssociation) return h.unregisterFileAssociation();
  if (const auto& extensions = ExtensionIDsOf(id); !extensions.empty()) return h.removeExtensions(extensions);
  return {};  // the application: the run itself removes it after everything else
}

core::Status runPlan(const std::string& planPath, const ProgressFunc& progress, const Helper& h, std::string* stageDir) {
  // 1. The plan.
  progress("正在读取卸载计划…");
  const std::string path = cleanPath(planPath);
  auto read = ReadPlan(path);
  if (!read) return core::Fail(read.error());
  Plan plan = std::move(*read);
  // 2.
  if (auto st = validatePlan(path, plan, h); !st) return st;
  plan.itemIds = normalizeIDs(plan.itemIds);
  const std::string stage = cleanPath(plan.stageDir);
  // 3, 4. The handshake: the program waits for the ready file and writes the cancel file when it
  // gave up waiting.
  if (auto st = CancelledIfAsked(stage); !st) return st;
  if (auto st = core::WriteFileAtomic(winpath::Join(stage, kReadyFile), "ready"); !st)
    return core::Fail(core::Wrapf(st.error(), "初始化卸载辅助程序失败：{}"));
  // 5, 6. The program that staged us, and its end.
  if (auto st = h.verifyParent(static_cast<uint32_t>(plan.parentPid), plan.originalExecutable); !st) return st;
  progress("正在等待 Quillmere 主程序关闭…");
  // The program may give up waiting for the ready file just as it appears: then it has told the
  // user the uninstall did not start, and nothing may be removed. The wait ends as soon as the
  // cancel file is there, and it is looked for once more after the program has ended.
  if (auto st = h.waitForParent(static_cast<uint32_t>(plan.parentPid), h.parentLimit, [&] { return CancelAsked(stage); });
      !st)
    return st;
  if (auto st = CancelledIfAsked(stage); !st) return st;
  // 7.
  bool vscodeItems = false;
  for (const std::string& id : plan.itemIds) vscodeItems = vscodeItems || NeedsVSCodeClosed(id);
  if (vscodeItems) {
    progress("正在确认 VS Code 已关闭…");
    if (auto st = waitForVSCodeToClose(progress, h.vscodeRunning, h.messageBox); !st) return st;
  }
  // What has been done, for the box that reports a failure after it.
  std::vector<std::string> done;
  // Removing the sign-in or the local data takes the Claude Code switch's record of what the user
  // had before; Claude Code gets those settings back first, while the record is still there.
  if (Contains(plan.itemIds, kCredentials) || Contains(plan.itemIds, kLocalData)) {
    progress("正在恢复 Claude Code 原有配置…");
    if (auto st = h.restoreClaudeCode(); !st)
      return core::Fail(core::Wrapf(st.error(), "恢复 Claude Code 原有配置失败：{}"));
    done.emplace_back("已恢复 Claude Code 原有配置");
  }
  // 8. The vendors first, then the plan's order; the program and its data last.
  std::vector<std::string> order;
  for (std::string_view vendor : {kVSCodeApp, kJLinkApp})
    if (Contains(plan.itemIds, vendor)) order.emplace_back(vendor);
  for (const std::string& id : plan.itemIds)
    if (id != kVSCodeApp && id != kJLinkApp && id != kApplication && id != kLocalData) order.push_back(id);
  // What comes after an item is what its failure leaves undone.
  std::vector<std::string> steps = order;
  if (Contains(plan.itemIds, kApplication)) steps.emplace_back(kApplication);
  if (Contains(plan.itemIds, kLocalData)) steps.emplace_back(kLocalData);
  const auto after = [&](const std::string& id) {
    const auto at = std::find(steps.begin(), steps.end(), id);
    return std::vector<std::string>(at == steps.end() ? steps.end() : at + 1, steps.end());
  };
  // A deletion tried again says so under the item's line, with the count: the wait would otherwise
  // show one unchanged line for half a minute.
  const auto retrying = [&](const std::string& line) {
    return [&progress, line](int attempt, int attempts) {
      progress(line + "\n" + fmt::format("文件被占用，正在重试（{}/{}）…", attempt, attempts));
    };
  };
  const auto finished = [&](std::string_view id) { done.push_back("“" + ItemTemplate(id).title + "”"); };
  for (const std::string& id : order) {
    progress(ItemProgressText(id));
    if (auto st = runItem(id, plan, h, retrying(ItemProgressText(id))); !st) return removalStopped(id, st.error(), after(id), done);
    finished(id);
  }
  // 9.
  if (Contains(plan.itemIds, kApplication)) {
    const std::string line = "正在移除 Quillmere 主程序…";
    progress(line);
    const auto stopped = [&](const core::Error& e) { return removalStopped(kApplication, e, after(std::string(kApplication)), done); };
    if (auto st = h.removeDesktopShortcut(); !st)
      return stopped(core::Wrapf(st.error(), "remove Quillmere desktop shortcut: {}"));
    if (auto st = retryDelete(cleanPath(plan.originalExecutable), false, h, retrying(line)); !st)
      return stopped(core::Wrapf(st.error(), "remove Quillmere executable: {}"));
    if (auto st = removeFixedUpdater(plan, h, retrying(line)); !st)
      return stopped(core::Wrapf(st.error(), "remove Quillmere updater: {}"));
    finished(kApplication);
  }
  // 10.
  if (Contains(plan.itemIds, kLocalData)) {
    const std::string line = "正在清理 Quillmere 本地数据…";
    progress(line);
    if (auto st = runItem(kLocalData, plan, h, retrying(line)); !st) return removalStopped(kLocalData, st.error(), {}, done);
  }
  // 11.
  if (auto st = removeInstallRootIfEmpty(plan); !st) return st;
  // 12. The stage folder goes once the closing box has been answered and this process has ended.
  if (stageDir) *stageDir = stage;
  progress("卸载完成。");
  return {};
}

RunOutcome HandleRunWith(const std::vector<std::string>& args, const Helper& h) {
  if (args.size() != 2 || args[0] != kRunSwitch) return {};
  std::string stage;
  const core::Status st =
      h.showProgress([&](const ProgressFunc& progress) { return runPlan(args[1], progress, h, &stage); });
  if (!st) {
    showUninstallResult(h.messageBox, "卸载未完成", "Quillmere 卸载失败：\n" + st.error().text, true);
    return {true, 1};
  }
  showUninstallResult(h.messageBox, "卸载完成",
                      "Quillmere 已按所选项目完成卸载。\n如选择了 VS Code 或 J-Link，其原厂卸载程序也已执行。", false);
  if (!stage.empty()) h.scheduleStageCleanup(stage);
  return {true, 0};
}

RunOutcome HandleRun(const std::vector<std::string>& args) { return HandleRunWith(args, NewHelper()); }

std::string stageCleanupCommand(const std::string& stageDir, const std::string& marker) {
  std::string dir;
  for (const char c : stageDir)
    if (c != '"') dir += c;
  // cmd expands %NAME% even inside quotes; a folder name holding "%" cannot be handed over as is.
  if (dir.empty() || dir.find('%') != std::string::npos) return "";
  // The marker is a plain name of ours: nothing in it means anything to cmd.
  if (marker.empty() || marker.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) return "";
  const std::string quoted = "\"" + dir + "\"";
  // cmd goes into the stage first and then holds it as its working folder, so on Windows nobody can
  // rename it or put a link in its place: the staged program goes by its name relative to that
  // folder. The folder cmd went into may still not be the stage (one put in its place before cmd
  // got there, or, under Wine, after): the program is deleted only while the marker, a random name
  // only this stage holds, is beside it; otherwise cmd ends at once. Once the program is gone the
  // marker goes, cmd leaves the folder and removes it without /s: an empty folder goes, a link put
  // there meanwhile goes as a link, and nothing is ever walked. A folder another process still
  // works in stays; cmd goes back into it and tries again. Once a second (timeout, or ping where the
  // system has no timeout), for at most a minute.
  const std::string exe(kStagedExecutable);
  return "cd /d " + quoted + " && for /l %i in (1,1,60) do (timeout /t 1 /nobreak >nul 2>nul || ping -n 2 127.0.0.1 >nul & if exist " +
         exe + " (if exist " + marker + " (del /f /q " + exe + " 2>nul) else exit) else (del /f /q " + marker + " 2>nul & cd .. & rmdir /q " +
         quoted + " 2>nul & if not exist " + quoted + " exit & cd /d " + quoted + "))";
}

void scheduleStageCleanup(const std::string& stageDir) {
  const std::string stage = cleanPath(stageDir);
  // Checked on the handle just before cmd starts, and held until cmd holds the folder itself.
  auto tree = openStage(stage, osutil::TempDir());
  if (!tree) return;  // never another program's folder, nor one elsewhere, nor a link
  auto random = core::RandomHex(8);
  if (!random) return;  // without a marker the program is not deleted at all; the stage stays
  const std::string marker = ".quillmere-cleanup-" + *random;
  const std::string command = stageCleanupCommand(stage, marker);
  if (command.empty()) return;
  // The marker is made in the held stage by handle, before anything goes; where it cannot be made
  // there, cmd would delete nothing, and is not started.
  if (auto made = tree->RootFolder().OpenFile(marker, ownedtree::FileAccess::CreateNew); !made) return;
  // Everything but the running program and the marker goes now, by handle; what is still in use
  // stays for cmd's removal to fail on, and with it the folder.
  if (auto entries = tree->RootFolder().List())
    for (const core::DirEntry& e : *entries)
      if (!core::EqualFold(e.name, kStagedExecutable) && e.name != marker) (void)tree->RootFolder().Remove(e.name);
  const std::string cmdExe = osutil::SystemExecutable("cmd.exe");
  // The text goes to cmd.exe as the rest of its command line, exactly as written: cmd does not
  // follow the quoting rules of other programs.
  std::wstring line = L"\"" + core::Widen(cmdExe) + L"\" /d /s /c " + core::Widen(command);
  // cmd's working folder is not the stage itself: what it starts beside it (Wine's console host)
  // would hold the stage for as long as cmd runs. The stage stays held here until cmd has started.
  const std::wstring workDir = core::Widen(winpath::Dir(stage));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(core::Widen(cmdExe).c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       workDir.c_str(), &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  // A start that failed leaves the stage folder behind; there is nobody left to tell.
}

Helper NewHelper() {
  Helper h;
  h.showProgress = showUninstallProgress;
  h.messageBox = SystemMessageBox;
  h.vscodeRunning = [] { return process::IsExecutableRunning("Code.exe"); };
  h.verifyParent = verifyParentExecutable;
  h.waitForParent = waitForProcess;
  h.findVendor = [](const VendorProduct& v) { return winregistry::FindUninstallEntry(v.accepts, v.machineOnly); };
  h.runElevated = elevate::RunAndWait;
  h.runDetached = runDetachedAndWait;
  // A VS Code service of its own, every dependency empty: VS Code's command line is found only on
  // PATH, and its result files go below the working folder, the stage.
  h.removeProfile = [] { return vscode::NewProfileService({})->RemoveProfile(kProfileName); };
  h.removeExtensions = [](const std::vector<std::string>& ids) {
    return vscode::NewProfileService({})->RemoveExtensions(kProfileName, ids);
  };
  h.unregisterFileAssociation = [] { return fileassoc::Unregister(); };
  h.deleteCredentials = merovant::DeleteLocalCredentialsForUninstall;
  h.restoreClaudeCode = merovant::restoreClaudeCodeSettings;
  h.removeDesktopShortcut = shortcut::RemoveQuillmereDesktopShortcut;
  h.scheduleStageCleanup = scheduleStageCleanup;
  h.tempDir = osutil::TempDir;
  h.localAppData = [] { return core::Getenv("LOCALAPPDATA"); };
  h.ownImage = [] {
    auto own = settings::OwnExecutablePath();
    return own ? *own : std::string();
  };
  return h;
}

}  // namespace uninstall
