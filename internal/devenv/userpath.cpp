// The PATH job (the toolchain folders written into the user's PATH) and the snapshot of what was
// installed before the first setup or repair changed anything.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/devenv/discovery.h"
#include "internal/devenv/paths.h"
#include "internal/devenv/service.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/toolchain/toolchain.h"
#include "internal/vscode/extensions.h"

namespace devenv {
namespace {

// The longest value of an environment variable Windows keeps, in UTF-16 units.
constexpr size_t kMaxEnvironmentValueLength = 32767;

// What the PATH itself holds stands in the way (a quote left open, a value past Windows' limit):
// the user has to mend the PATH, and no security software is to blame, so the step shows these
// refusals as they are, not under the advice to let the write through.
const core::Error& PathContentRefusal() {
  static const char identity = 0;
  static const core::Error e = core::MakeSentinel("the user PATH's content refuses the change", &identity);
  return e;
}

core::Error RefusedByPathContent(std::string text) { return core::WrapText(PathContentRefusal(), std::move(text)); }

}  // namespace

core::Status Service::configureUserToolchainPathSteps(const core::Ctx& ctx, const std::string& toolchainDir,
                                                      const std::string& jlinkDir) {
  if (auto err = ctx->Err()) return core::Fail(*err);
  setEnvSetupStep(1, "running", "配置用户环境变量 PATH");
  setEnvSetupActivity("正在写入用户环境变量 PATH。");
  logEnvSetup("[PATH] 工具链目录：" + toolchainDir);
  if (!core::IsBlank(jlinkDir)) logEnvSetup("[PATH] J-Link 目录：" + jlinkDir);
  if (auto st = configureToolchainPath(toolchainDir, jlinkDir); !st) {
    if (st.error().Is(PathContentRefusal())) return core::Fail(st.error());
    return core::Fail(core::Wrapf(st.error(), "用户环境变量 PATH 写入失败，请关闭或放行 360/安全软件后重试：{}"));
  }
  setEnvSetupStep(1, "done");
  setEnvSetupProgress(100, "用户环境变量 PATH 已配置");
  return {};
}

core::Status Service::configureToolchainPath(const std::string& toolchainDir, const std::string& jlinkDir) {
  const std::vector<std::string> wanted = toolchain::PathEntries(toolchainDir, jlinkDir);
  if (wanted.empty()) return core::Fail(core::NewError("没有可写入 PATH 的工具链路径"));
  return syncUserPathEntries(wanted, {winpath::Join(toolchainDir, "SEGGER", "J-Link")});
}

core::Status Service::syncUserPathEntries(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  // A value that exists but cannot be read is not an empty PATH: writing the tool folders over it
  // would lose every entry the user had.
  auto stored = readUserPath();
  if (!stored) return core::Fail(core::Wrapf(stored.error(), "读取用户环境变量 PATH 失败：{}"));
  const UserPathSync plan = PlanUserPathSync(stored->value_or(""), add, [&remove](std::string_view e) {
    for (const std::string& r : remove)
      if (!core::IsBlank(r) && SamePath(core::Trim(e, "\""), r)) return true;
    return false;
  });
  // A folder a new terminal would not find is no success: the PATH stays as it is, and the step
  // fails, naming the folders and the entry whose quote hides them.
  if (!plan.notAdded.empty()) {
    const std::string why = fmt::format("PATH 中“{}”的双引号未配对，命令行会把它之后的内容都读作同一个路径",
                                        core::SingleLine(plan.openQuote));
    for (const std::string& n : plan.notAdded) logEnvSetup("[PATH] 未添加 " + n + "：" + why + "。");
    return core::Fail(RefusedByPathContent(fmt::format(
        "未能添加 {}：{}。未写入，原有 PATH 保持不变；请先补全或删除这个双引号", core::Join(plan.notAdded, "、"), why)));
  }
  if (!plan.write) {
    logEnvSetup("[PATH] 用户环境变量 PATH 已包含所需工具路径。");
    return {};
  }
  // Windows takes an environment value of at most 32767 characters: a longer PATH is stored, but
  // new programs then get a PATH cut short or none at all. Refused before anything is written.
  const std::string value = core::Join(plan.entries, ";");
  if (const size_t length = core::Widen(value).size(); length > kMaxEnvironmentValueLength) {
    const std::string why = fmt::format(
        "用户环境变量 PATH 过长：写入后将有 {} 个字符，超过 Windows 环境变量 {} 个字符的上限。未写入，原有 PATH "
        "保持不变；请先删除 PATH 中不再需要的路径",
        length, kMaxEnvironmentValueLength);
    logEnvSetup("[PATH] " + why + "。");
    return core::Fail(RefusedByPathContent(why));
  }
  for (const std::string& r : plan.removed) logEnvSetup("[PATH] 移除旧的 Quillmere J-Link 路径：" + r);
  for (const std::string& a : plan.added) logEnvSetup("[PATH] 添加：" + a);
  if (auto st = userPathSetter.Set(value); !st) {
    logEnvSetup("[PATH] 写入失败。360 或其他安全软件可能拦截了用户环境变量修改。");
    return st;
  }
  PrependProcessPath(plan.added, localAppData());
  logEnvSetup("[PATH] 用户环境变量 PATH 已写入。新打开的终端会生效。");
  return {};
}

std::string InstallSnapshotPath(const std::string& installRoot) {
  return winpath::Join(installRoot, "config", "env-install-snapshot.json");
}

std::string EncodeInstallSnapshot(const InstallSnapshot& s) {
  nlohmann::ordered_json j;
  j["schema"] = s.Schema;
  j["createdAt"] = s.CreatedAt;
  j["installDir"] = s.InstallDir;
  j["userPath"] = s.UserPath;
  j["hadToolchainRoot"] = s.HadToolchainRoot;
  j["hadTarvoxRoot"] = s.HadTarvoxRoot;
  j["vscodeProfile"] = s.VSCodeProfile;
  nlohmann::ordered_json ext = nlohmann::ordered_json::object();
  for (const auto& [id, installed] : s.Extensions) ext[id] = installed;  // std::map: sorted by bytes
  j["extensions"] = std::move(ext);
  // The file keeps the escaping of the writer that has always produced it: these characters stand
  // as \u escapes inside strings, and they never occur outside strings in JSON text.
  const std::string raw = core::DumpJSON(j, 2);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  out += "\n";
  return out;
}

core::Status Service::ensureEnvInstallSnapshot(const core::Ctx&, const std::string& toolchainDir) {
  const std::string path = InstallSnapshotPath(installRoot());
  if (osutil::FileExists(path)) {
    logEnvSetup("[快照] 已存在安装前环境快照。");
    return {};
  }
  InstallSnapshot snap;
  snap.CreatedAt = StampNow();
  snap.InstallDir = toolchainDir;
  snap.HadToolchainRoot = osutil::DirExists(toolchainDir);
  snap.HadTarvoxRoot = osutil::DirExists(tarvoxRoot());
  snap.VSCodeProfile = profileName();
  const auto installed = vscode::InstalledExtensions(userHome());
  std::vector<std::string> ids = vscode::ManagedExtensionIDs();
  for (const auto& spec : vscode::UnwantedExtensions()) ids.push_back(spec.ID);
  for (const std::string& id : ids) snap.Extensions[id] = !vscode::FindInstalledExtension(installed, id).empty();

  if (auto st = core::MakeDirs(winpath::Dir(path)); !st) return st;
  const std::string text = EncodeInstallSnapshot(snap);
  logEnvSetup("[快照] 保存安装前环境：" + path);
  return core::WriteFileAtomic(path, text);
}

}  // namespace devenv
