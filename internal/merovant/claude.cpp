#include "internal/merovant/claude.h"

#include <algorithm>
#include <mutex>

#include "internal/merovant/claude_key_approval.h"
#include "internal/merovant/paths.h"
#include "internal/merovant/service.h"
#include "internal/merovant/storage.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/url.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"

namespace merovant {
namespace {

using OJ = nlohmann::ordered_json;

const char kOfficialMessage[] = "Claude Code 使用官方或现有配置。";

// Every read-modify-write of Claude Code's settings and of the switch files holds this lock, so a
// page's switch and the warm-up's reconciliation never interleave. Operations nest (a switch takes
// a snapshot), hence recursive.
std::recursive_mutex& FilesMu() {
  static std::recursive_mutex mu;
  return mu;
}

// The file's bytes; nothing when it does not exist.
core::Result<std::optional<std::string>> ReadBytes(const std::string& path) {
  auto bytes = core::ReadFile(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (core::IsNotFound(bytes.error())) return std::optional<std::string>();
  return core::Fail(bytes.error());
}

// The answer of a switch to the platform whose sign-in ended while it ran.
const core::Error& SignedOutMeanwhile() {
  static const int identity = 0;
  static const core::Error e = core::MakeSentinel("the sign-in ended during the switch", &identity);
  return e;
}

Service::ClaudeSource DetectFromEnv(const EnvMap& env) {
  const std::string mode = claudeSourceOfEnv(env, isMerovantAIBaseURL);
  if (mode == "official") return {"official", kOfficialMessage, ""};
  if (mode == "merovant") {
    const auto model = env.find("ANTHROPIC_MODEL");
    return {"merovant", "Claude Code 使用 Calverion AI。", core::TrimSpace(model == env.end() ? "" : model->second)};
  }
  // The message reaches the page: a user name and password in the address stay in the settings.
  const auto base = env.find("ANTHROPIC_BASE_URL");
  return {"other", "Claude Code 使用其他服务：" + core::WithoutUserinfo(cleanClaudeBaseAddress(base->second)), ""};
}

// The detection on settings already read: an env that does not parse counts as official.
Service::ClaudeSource DetectFromSettings(const ClaudeSettings& s) {
  auto env = claudeSettingsEnv(s);
  if (!env) return {"official", "", ""};
  return DetectFromEnv(*env);
}

// The platform's keys the settings hold while they point at the platform: the program put them
// there and approved them in Claude Code's state file. Settings on another source hold no key of
// the program's.
std::vector<std::string> PlatformKeysIn(const ClaudeSettings& s) {
  auto env = claudeSettingsEnv(s);
  if (!env || claudeSourceOfEnv(*env, isMerovantAIBaseURL) != "merovant") return {};
  std::vector<std::string> out;
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"})
    if (const auto it = env->find(name); it != env->end())
      if (std::string key = core::TrimSpace(it->second); !key.empty()) out.push_back(std::move(key));
  return out;
}

std::vector<std::string> PlatformKeysInUse() {
  auto bytes = ReadBytes(claudeCodeSettingsPath());
  if (!bytes || !*bytes) return {};
  auto s = parseClaudeSettings(**bytes);
  return s ? PlatformKeysIn(*s) : std::vector<std::string>();
}

core::Status WriteSettingsFile(const std::string& path, const ClaudeSettings& s) {
  return WriteWholeFile(path, claudeSettingsText(s));
}

// Keeps the bytes of a settings file that is not JSON beside it, then removes it. Two in the same
// second get names of their own.
core::Status QuarantineInvalidSettings(const std::string& bytes) {
  const int64_t now = core::UnixSeconds(core::Clock::now());
  const core::CivilTime t = core::ToCivil(now, core::LocalOffsetSeconds(now));
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string path = winpath::Join(claudeCodeDir(), "settings.invalid-" + stamp + ".json");
  for (int n = 2; osutil::FileExists(path); ++n)
    path = winpath::Join(claudeCodeDir(), "settings.invalid-" + stamp + "-" + std::to_string(n) + ".json");
  if (auto st = WriteWholeFile(path, bytes); !st) return st;
  (void)ownedtree::RemoveAll(claudeCodeSettingsPath());  // the copy is kept; a later write replaces it anyway
  return {};
}

enum class OnInvalid { Quarantine, Fail };

core::Result<ClaudeSettings> ReadSettings(OnInvalid onInvalid) {
  auto bytes = ReadBytes(claudeCodeSettingsPath());
  if (!bytes) return core::Fail(bytes.error());
  if (!*bytes) return ClaudeSettings{};
  auto parsed = parseClaudeSettings(**bytes);
  if (parsed) return parsed;
  // A file nested deeper than we read is still JSON to Claude Code: it is never moved aside.
  if (onInvalid == OnInvalid::Fail || parsed.error().Is(core::ErrTooDeep()))
    return core::Fail(core::Wrapf(parsed.error(), "Claude Code settings.json 格式无效：{}"));
  if (auto st = QuarantineInvalidSettings(**bytes); !st)
    return core::Fail(core::Wrapf(parsed.error(), "Claude Code settings.json 格式无效，且无法备份损坏文件：{}"));
  return ClaudeSettings{};
}

// A snapshot or the settings file itself as settings; nothing when the file is missing.
core::Result<std::optional<ClaudeSettings>> ReadSettingsFileAt(const std::string& path, const char* invalidFormat) {
  auto bytes = ReadBytes(path);
  if (!bytes) return core::Fail(bytes.error());
  if (!*bytes) return std::optional<ClaudeSettings>();
  auto parsed = parseClaudeSettings(**bytes);
  if (!parsed) return core::Fail(core::WrapText(parsed.error(), fmt::format(fmt::runtime(invalidFormat), parsed.error().Text())));
  return std::optional<ClaudeSettings>(std::move(*parsed));
}

// A switch to the platform keeps what it replaces until the next switch back: the byte backup of
// the first switch, which the sign-out puts back. A switch back to the official source or another
// service ends it, so a later switch takes a fresh one and a sign-out never puts back values
// older than the user's own.
core::Status EndSwitchBackup() {
  claudeCodeSwitchState state = readClaudeCodeSwitchState();
  if (!state.backupCaptured && !state.hadSettings && state.sourceBeforePlatform.empty()) return {};
  (void)ownedtree::RemoveAll(claudeCodeSettingsBackupPath());  // a stale copy is never read: the state says none
  state.backupCaptured = false;
  state.hadSettings = false;
  state.sourceBeforePlatform.clear();
  return writeClaudeCodeSwitchState(state);
}

// Claude Code leaves the platform: the approvals of the program's keys are taken back, and a state
// file that the first of them made goes again when nothing else has come into it.
void WithdrawOnLeaving(const std::vector<std::string>& ours) {
  claudeCodeSwitchState state = readClaudeCodeSwitchState();
  withdrawClaudeCodeKeyApprovals(ours, state.createdClaudeCodeState);
  if (!state.createdClaudeCodeState) return;
  state.createdClaudeCodeState = false;
  // A mark left standing could have a later trip's end remove a file the user has made "{}" by
  // hand meanwhile; a failure to end it is only noted.
  if (auto st = writeClaudeCodeSwitchState(state); !st)
    applog::Logf("[Calverion] the switch state keeps the mark of Claude Code's .claude.json: {}", st.error().Text());
}

// Puts back from a snapshot what a switch to the platform changes (the managed env keys and the
// helpers); everything else in the settings stays as it is now, so hooks, permissions or a
// model set meanwhile survive. Without present settings (no file, or one that was not JSON and is
// copied aside) the snapshot becomes the file.
//
// Settings that leave the official source are kept first as its snapshot, so a later switch back
// finds the key the user has now, not one from an earlier trip. Settings already on the official
// source are the user's latest of it: an official snapshot is never put back over them.
core::Status PutBackFromSnapshot(const ClaudeSettings& snapshot) {
  auto bytes = ReadBytes(claudeCodeSettingsPath());
  if (!bytes) return core::Fail(bytes.error());
  std::optional<ClaudeSettings> current;
  if (*bytes) {
    if (auto parsed = parseClaudeSettings(**bytes)) current = std::move(*parsed);
    else if (auto read = ReadSettings(OnInvalid::Quarantine); !read) return core::Fail(read.error());
  }
  if (!current) return writeClaudeCodeSettings(snapshot);
  if (DetectFromSettings(*current).mode == "official") {
    if (DetectFromSettings(snapshot).mode == "official") return {};
    if (auto st = WriteSettingsFile(claudeCodeOfficialSourcePath(), *current); !st) return st;
  }
  return writeClaudeCodeSettings(claudeSettingsFromSnapshot(std::move(*current), snapshot));
}

core::Status captureClaudeCodeOfficialSource() {
  std::lock_guard lock(FilesMu());
  auto s = ReadSettingsFileAt(claudeCodeSettingsPath(), "Claude Code settings.json 格式无效：{}");
  if (!s) return core::Fail(s.error());
  if (!*s) return {};
  if (DetectFromSettings(**s).mode != "official") return {};
  return WriteSettingsFile(claudeCodeOfficialSourcePath(), **s);
}

core::Status configureClaudeCodeOfficial() {
  std::lock_guard lock(FilesMu());
  auto s = readClaudeCodeSettings();
  if (!s) return core::Fail(s.error());
  if (auto env = claudeSettingsEnv(*s); !env)
    return core::Fail(core::Wrapf(env.error(), "Claude Code settings 环境变量格式无效：{}"));
  return writeClaudeCodeSettings(claudeSettingsWithoutManaged(std::move(*s)));
}

core::Status restoreClaudeCodeOfficialSource() {
  std::lock_guard lock(FilesMu());
  const std::vector<std::string> ours = PlatformKeysInUse();
  auto snapshot = ReadSettingsFileAt(claudeCodeOfficialSourcePath(), "官方 Claude Code 配置备份格式无效：{}");
  if (!snapshot) return core::Fail(snapshot.error());
  if (!*snapshot) {
    // Without a snapshot only settings on another source are cleared of the managed keys; settings
    // already on the official source hold the user's own key, helper or cloud set-up, and stay.
    auto current = ReadSettingsFileAt(claudeCodeSettingsPath(), "Claude Code settings.json 格式无效：{}");
    const bool alreadyOfficial = current && *current && DetectFromSettings(**current).mode == "official";
    if (!alreadyOfficial) {
      if (auto st = configureClaudeCodeOfficial(); !st) return st;
    }
  } else {
    if (DetectFromSettings(**snapshot).mode != "official")
      return core::Fail(core::NewError("保存的官方 Claude Code 配置不是官方来源"));
    if (auto st = PutBackFromSnapshot(**snapshot); !st) return st;
  }
  WithdrawOnLeaving(ours);
  return EndSwitchBackup();
}

}  // namespace

claudeCodeSwitchState readClaudeCodeSwitchState() {
  auto text = core::ReadFile(claudeCodeSwitchStatePath());
  if (!text) return {};
  return decodeClaudeCodeSwitchState(*text);
}

core::Status writeClaudeCodeSwitchState(const claudeCodeSwitchState& state) {
  return WriteWholeFile(claudeCodeSwitchStatePath(), claudeCodeSwitchStateText(state));
}

core::Result<ClaudeSettings> readClaudeCodeSettings() { return ReadSettings(OnInvalid::Quarantine); }

core::Status writeClaudeCodeSettings(const ClaudeSettings& settings) {
  return WriteSettingsFile(claudeCodeSettingsPath(), settings);
}

Service::ClaudeSource detectClaudeCodeSource() {
  auto bytes = ReadBytes(claudeCodeSettingsPath());
  if (!bytes || !*bytes) return {"official", kOfficialMessage, ""};
  auto s = parseClaudeSettings(**bytes);
  if (!s) return {"official", kOfficialMessage, ""};
  auto env = claudeSettingsEnv(*s);
  if (!env) return {"official", kOfficialMessage, ""};
  return DetectFromEnv(*env);
}

bool claudeCodeOtherSourceAvailable() {
  auto bytes = ReadBytes(claudeCodeOtherSourcePath());
  if (!bytes || !*bytes) return false;
  auto s = parseClaudeSettings(**bytes);
  if (!s) return false;
  auto env = claudeSettingsEnv(*s);
  return env && DetectFromEnv(*env).mode == "other";
}

core::Status Service::captureClaudeCodeOtherSource() {
  std::lock_guard lock(FilesMu());
  auto s = ReadSettingsFileAt(claudeCodeSettingsPath(), "Claude Code settings.json 格式无效：{}");
  if (!s) return core::Fail(s.error());
  if (!*s) return {};
  bool present = false;
  auto env = claudeSettingsEnv(**s, &present);
  if (!present) return {};
  if (!env) return core::Fail(core::Wrapf(env.error(), "Claude Code settings 环境变量格式无效：{}"));
  if (DetectFromEnv(*env).mode != "other") return {};
  return WriteSettingsFile(claudeCodeOtherSourcePath(), **s);
}

core::Status Service::restoreClaudeCodeOtherSource() {
  std::lock_guard lock(FilesMu());
  const std::vector<std::string> ours = PlatformKeysInUse();
  auto snapshot = ReadSettingsFileAt(claudeCodeOtherSourcePath(), "其他 Claude Code 配置备份格式无效：{}");
  if (!snapshot) return core::Fail(snapshot.error());
  if (!*snapshot) return core::Fail(core::NewError("尚未保存过其他 Claude Code 配置，无法切换"));
  bool present = false;
  auto env = claudeSettingsEnv(**snapshot, &present);
  if (!present) return core::Fail(core::NewError("其他 Claude Code 配置不包含环境变量"));
  if (!env) return core::Fail(core::Wrapf(env.error(), "其他 Claude Code 配置环境变量格式无效：{}"));
  if (DetectFromEnv(*env).mode != "other") return core::Fail(core::NewError("保存的其他 Claude Code 配置不是兼容服务来源"));
  if (auto st = PutBackFromSnapshot(**snapshot); !st) return st;
  WithdrawOnLeaving(ours);
  return EndSwitchBackup();
}

core::Status Service::restoreClaudeCodeAtSignOut() {
  // One decision with the restore under the lock: a switch cannot slip in between.
  std::lock_guard lock(FilesMu());
  // The source the switch to the platform left: a snapshot of another service from some earlier
  // trip is not where a user who came from the official source goes back to. A switch state from
  // before the source was recorded leaves it to whether such a snapshot exists.
  const std::string left = readClaudeCodeSwitchState().sourceBeforePlatform;
  const bool toOther = left != "official" && detectClaudeCodeSource().mode == "merovant" && claudeCodeOtherSourceAvailable();
  return toOther ? restoreClaudeCodeOtherSource() : restoreClaudeCodeSettings();
}

namespace {

core::Status RestoreSettingsFromBackup() {
  // 1.
  claudeCodeSwitchState state = readClaudeCodeSwitchState();
  auto bytes = ReadBytes(claudeCodeSettingsPath());
  if (!bytes) return core::Fail(bytes.error());
  // 2. Only what the program wrote is taken back. Without a backup that is settings pointing at
  // the platform: a file the user has (for another service, or one mid-edit that is not JSON) is
  // looked at without being moved aside and left as it is.
  if (!*bytes && !state.backupCaptured) return {};
  std::optional<ClaudeSettings> current;
  if (*bytes)
    if (auto parsed = parseClaudeSettings(**bytes)) current = std::move(*parsed);
  const auto endBackup = [&]() -> core::Status {
    (void)ownedtree::RemoveAll(claudeCodeSettingsBackupPath());  // stale copies do no harm
    (void)ownedtree::RemoveAll(winpath::Join(claudeCodeDir(), "quillmere-api-key.cmd"));
    state.backupCaptured = false;
    state.hadSettings = false;
    state.sourceBeforePlatform.clear();
    return writeClaudeCodeSwitchState(state);
  };
  if (!state.backupCaptured) {
    if (!current || DetectFromSettings(*current).mode != "merovant") return {};
  } else if (current && DetectFromSettings(*current).mode != "merovant") {
    // The user has put settings of their own in place of the program's: they stay.
    return endBackup();
  }
  ClaudeSettings s;
  if (current) {
    s = std::move(*current);
  } else if (*bytes) {
    auto settings = readClaudeCodeSettings();  // the program's file, broken: copied aside
    if (!settings) return core::Fail(settings.error());
    s = std::move(*settings);
  }
  // 3. The values from before the first switch.
  ClaudeSettings backup;
  if (state.backupCaptured) {
    auto b = ReadSettingsFileAt(claudeCodeSettingsBackupPath(), "Claude Code settings 备份格式无效：{}");
    if (!b) return core::Fail(b.error());
    if (*b) {
      if (auto env = claudeSettingsEnv(**b); !env)
        return core::Fail(core::Wrapf(env.error(), "Claude Code settings 备份环境变量格式无效：{}"));
      backup = std::move(**b);
    }
  }
  // 4. The managed keys as they were, and the helpers the switch removed; everything else as it
  // is.
  if (auto env = claudeSettingsEnv(s); !env)
    return core::Fail(core::Wrapf(env.error(), "Claude Code settings 环境变量格式无效：{}"));
  s = claudeSettingsFromBackup(std::move(s), backup);
  if (auto st = writeClaudeCodeSettings(s); !st) return st;
  // 5. The next switch takes a fresh backup.
  if (state.backupCaptured) return endBackup();
  return {};
}

}  // namespace

core::Status restoreClaudeCodeSettings() {
  std::lock_guard lock(FilesMu());
  const std::vector<std::string> ours = PlatformKeysInUse();
  auto st = RestoreSettingsFromBackup();
  // Once the settings no longer hold the keys the program approved, nor do Claude Code's lists.
  if (st && PlatformKeysInUse().empty()) WithdrawOnLeaving(ours);
  return st;
}

std::string selectMerovantClaudeModel(std::vector<std::string> ids, const std::string& requested,
                                      const std::string& last) {
  for (const std::string& want : {core::TrimSpace(requested), core::TrimSpace(last)})
    if (!want.empty() && std::find(ids.begin(), ids.end(), want) != ids.end()) return want;
  if (ids.empty()) return "";
  if (ids.size() == 1) return ids.front();
  for (const auto& id : ids)
    if (core::HasPrefix(core::ToLowerASCII(core::TrimSpace(id)), "deepseek")) return id;
  return ids.front();
}

void to_json(OJ& j, const aiModelListResult& r) {
  j = OJ::object();
  if (r.models) {
    j["models"] = OJ::array();
    for (const auto& m : *r.models) j["models"].push_back(OJ{{"id", m.id}, {"name", m.name}});
  } else {
    j["models"] = nullptr;
  }
  if (!r.message.empty()) j["message"] = r.message;
}

core::Result<std::string> Service::resolveMerovantClaudeModel(const std::string& apiKey, const std::string& requested) {
  auto listed = Client().ListOpenAIModels(apiKey);
  if (!listed) return core::Fail(core::Wrapf(listed.error(), "读取 Calverion Claude Code 模型列表失败：{}"));
  std::vector<std::string> ids;
  for (const auto& id : *listed)
    if (std::string t = core::TrimSpace(id); !t.empty()) ids.push_back(std::move(t));
  std::sort(ids.begin(), ids.end());
  std::string model = selectMerovantClaudeModel(ids, requested, readClaudeCodeSwitchState().lastMerovantClaudeModel);
  if (model.empty()) return core::Fail(core::NewError("Calverion 未返回可用的 Claude Code 模型"));
  return model;
}

core::Status Service::configureClaudeCodeMerovant(const std::string& apiKeyIn, const std::string& requestedModel,
                                                  uint64_t generation) {
  // 1, 2. The key and the model come first: nothing is touched when either fails.
  const std::string apiKey = core::TrimSpace(apiKeyIn);
  if (apiKey.empty()) return core::Fail(core::NewError("Calverion 未返回可用的 Anthropic API Key"));
  auto model = resolveMerovantClaudeModel(apiKey, requestedModel);
  if (!model) return core::Fail(model.error());
  const int64_t limit = claudeModelMaxContextTokens(*model);

  std::lock_guard lock(FilesMu());
  // A sign-out while the models were listed has put Claude Code back already; it raises the
  // generation before its restore, which takes this lock, so the check here sees it or the restore
  // comes after.
  {
    std::lock_guard tokenLock(aiAccountMu);
    if (aiSignInGeneration != generation) return core::Fail(SignedOutMeanwhile());
  }
  // Claude Code takes the managed key only once it counts as approved (see claude.h): that comes
  // first, and a state file it cannot be written to stops the switch before anything else.
  // A switch that fails after this takes the approval back, unless the key was in use already.
  const std::vector<std::string> before = PlatformKeysInUse();
  auto madeStateFile = approveClaudeCodeKey(apiKey);
  if (!madeStateFile) return core::Fail(madeStateFile.error());
  core::ScopeExit undoApproval{[&] {
    if (std::find(before.begin(), before.end(), apiKey) == before.end())
      withdrawClaudeCodeKeyApprovals({apiKey}, *madeStateFile);
  }};
  // 3.
  claudeCodeSwitchState state = readClaudeCodeSwitchState();
  auto settings = readClaudeCodeSettings();
  if (!settings) return core::Fail(settings.error());
  const std::string leaving = DetectFromSettings(*settings).mode;
  // 4. Leaving the official source: keep it to come back to.
  if (leaving == "official")
    if (auto st = captureClaudeCodeOfficialSource(); !st) return st;
  // 5. The first switch keeps what was there before, and which source that was, for the sign-out.
  // Settings found off the platform make any switch a first one: the user (or a switch whose
  // settings write failed) has put their own in place since the backup was taken, and a sign-out
  // must put back those, not the older ones.
  if (!state.backupCaptured || leaving != "merovant") {
    state.sourceBeforePlatform = "official";
    state.hadSettings = false;
    bool backedUp = false;
    auto bytes = ReadBytes(claudeCodeSettingsPath());
    if (!bytes) return core::Fail(bytes.error());
    // Settings already on the platform (a switch state lost meanwhile) hold nothing of the user's
    // to put back: the sign-out then only takes the platform's keys away.
    if (*bytes && leaving != "merovant") {
      auto parsed = parseClaudeSettings(**bytes);
      if (!parsed) return core::Fail(core::Wrapf(parsed.error(), "Claude Code settings.json 格式无效：{}"));
      auto env = claudeSettingsEnv(*parsed);
      if (!env) return core::Fail(core::Wrapf(env.error(), "Claude Code settings.json 格式无效：{}"));
      if (DetectFromEnv(*env).mode == "other") {
        if (auto st = captureClaudeCodeOtherSource(); !st) return st;
        state.sourceBeforePlatform = "other";
      } else {
        if (auto st = WriteWholeFile(claudeCodeSettingsBackupPath(), **bytes); !st) return st;
        state.hadSettings = true;
        backedUp = true;
      }
    }
    // A backup of an earlier trip is never put back in place of this one's.
    if (!backedUp)
      if (auto st = ownedtree::RemoveAll(claudeCodeSettingsBackupPath()); !st) return st;
    state.backupCaptured = true;
  }
  if (*madeStateFile) state.createdClaudeCodeState = true;
  // 6. The platform's keys in place of the managed ones.
  EnvMap env;
  env["ANTHROPIC_BASE_URL"] = merovantAIBaseURLCurrent();
  env["ANTHROPIC_AUTH_TOKEN"] = apiKey;
  // Stands in for every key of the user's that Claude Code would send beside the token (the
  // process's variable, the console key of its sign-in), so the platform receives no other.
  env["ANTHROPIC_API_KEY"] = apiKey;
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  env["CLAUDE_CODE_ATTRIBUTION_HEADER"] = "0";
  env["ANTHROPIC_MODEL"] = *model;
  if (limit > 0) env["CLAUDE_CODE_MAX_CONTEXT_TOKENS"] = std::to_string(limit);
  // Empty, these stand over what the process's variables and the env of Claude Code's state file
  // hold: no gateway's headers beside the managed key, and no cloud provider's service in place of
  // the platform (which would get the managed key, or the platform nothing).
  for (const char* name : {"ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                           "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CODE_USE_ANTHROPIC_AWS"})
    env[name] = "";
  if (auto st = writeClaudeCodeSettings(claudeSettingsOnPlatform(std::move(*settings), env)); !st) return st;
  undoApproval.Release();
  // An earlier managed key, replaced, loses its approval; this one keeps it.
  std::vector<std::string> replaced;
  for (const auto& key : before)
    if (key != apiKey) replaced.push_back(key);
  withdrawClaudeCodeKeyApprovals(replaced, false);
  // 7. Only once the settings are on the platform: a switch state that says so while they are not
  // would keep this trip's backup past a later one.
  state.lastMerovantClaudeModel = *model;
  return writeClaudeCodeSwitchState(state);
}

AccountState Service::SwitchClaudeCodeProvider(const std::string& provider) {
  return SwitchClaudeCodeProviderWithModel(provider, "");
}

AccountState Service::SwitchClaudeCodeProviderWithModel(const std::string& providerIn, const std::string& modelIn) {
  // 1.
  const std::string provider = core::ToLowerASCII(core::TrimSpace(providerIn));
  const std::string model = core::TrimSpace(modelIn);
  // The sign-in the switch begins under: after a sign-out or sign-in meanwhile, the record read
  // below is no longer the account's, and nothing of it is stored.
  const uint64_t began = signInGeneration();
  // 2. Reading the account also saves the settings of another service Claude Code is on.
  AccountState s = GetAIAccountState();
  // 3.
  core::Status done;
  if (provider == "other") {
    done = restoreClaudeCodeOtherSource();
  } else if (provider == "official") {
    done = restoreClaudeCodeOfficialSource();
  } else if (provider == "merovant") {
    if (!s.LoggedIn) {
      s.Status = "login-required";
      s.Message = "请先登录 Calverion AI。";
      s.Error = "需要登录";
      return s;
    }
    auto signIn = merovantSignIn();
    // Signed out (or in again) since the switch began: the account as it is now is the answer.
    if (signInGeneration() != began) return GetAIAccountState();
    if (!signIn) {
      done = core::Fail(signIn.error());
    } else if (auto key = fetchMerovantAPIKeyForBilling(signIn->token, "anthropic", ""); !key) {
      if (isMerovantTokenInvalid(key.error())) return markMerovantLoginRequired(signIn->generation);
      done = core::Fail(key.error());
    } else {
      done = configureClaudeCodeMerovant(key->key, model, began);
      // Signed out meanwhile: nothing was written, and the account as it is now is the answer.
      if (!done && done.error().Is(SignedOutMeanwhile())) return GetAIAccountState();
    }
  } else {
    done = core::Fail(core::Errorf("不支持的 Claude Code 服务来源：{}", provider));
  }
  // 4.
  if (!done) {
    s.Status = "error";
    s.Message = "Claude Code 切换失败。";
    s.Error = done.error().Text();
    return s;
  }
  // 5.
  const ClaudeSource now = detectClaudeCodeSource();
  s.ClaudeMode = now.mode;
  s.ClaudeMessage = now.message;
  s.ClaudeModel = now.model;
  s.ClaudeOtherAvailable = claudeCodeOtherSourceAvailable();
  s.Status = "ready";
  s.Message = "Claude Code 已切换。";
  s.Error.clear();
  // Stored only while the sign-in the record was read under still holds: a sign-out that came
  // after the settings were written has put back what the switch replaced, and its state stands.
  if (!writeAIAccountStateIfCurrent(s, began)) return GetAIAccountState();
  return s;
}

aiModelListResult Service::GetMerovantModels() {
  auto signIn = merovantSignIn();
  if (!signIn) return {std::nullopt, "请先登录 Calverion AI。"};
  auto key = fetchMerovantAPIKeyForBilling(signIn->token, "anthropic", "");
  if (!key) return {std::nullopt, "获取 API Key 失败：" + key.error().Text()};
  auto ids = Client().ListOpenAIModels(key->key);
  if (!ids) return {std::nullopt, "读取模型失败：" + ids.error().Text()};
  // Signed out while the list was read: the list belongs to no sign-in any more.
  if (signInGeneration() != signIn->generation) return {std::nullopt, "请先登录 Calverion AI。"};
  std::sort(ids->begin(), ids->end());
  std::vector<aiModelOption> models;
  for (const auto& id : *ids) models.push_back({id, id});
  return {models, models.empty() ? "暂无可用模型。" : ""};
}

core::Status Service::reconcileClaudeModelContextLimit(const std::map<std::string, int64_t>& limits) {
  std::lock_guard lock(FilesMu());
  // 1. An invalid file is left where it is: the warm-up runs at every start, whatever Claude Code
  // points at, and must never move the user's file away.
  auto s = ReadSettings(OnInvalid::Fail);
  if (!s) return core::Fail(s.error());
  // 2. Only settings that point at the platform.
  bool present = false;
  auto env = claudeSettingsEnv(*s, &present);
  if (!present) return {};
  if (!env) return core::Fail(core::Wrapf(env.error(), "Claude Code settings 环境变量格式无效：{}"));
  const auto base = env->find("ANTHROPIC_BASE_URL");
  if (base == env->end() || !isMerovantAIBaseURL(base->second)) return {};
  // 3. The limit of the model in use.
  const auto modelIt = env->find("ANTHROPIC_MODEL");
  const std::string model = core::ToLowerASCII(core::TrimSpace(modelIt == env->end() ? "" : modelIt->second));
  const auto limit = limits.find(model);
  // The entry as the file has it: one the user wrote as a number is present too.
  OJ& raw = (*s)["env"];
  const auto current = raw.find("CLAUDE_CODE_MAX_CONTEXT_TOKENS");
  if (limit != limits.end() && limit->second > 0) {
    const std::string want = std::to_string(limit->second);
    if (current != raw.end() && current->is_string() && current->get<std::string>() == want) return {};
    raw["CLAUDE_CODE_MAX_CONTEXT_TOKENS"] = want;
  } else {
    if (current == raw.end()) return {};
    raw.erase("CLAUDE_CODE_MAX_CONTEXT_TOKENS");
  }
  // 4. Only that entry changes: every other one stays as it is, whatever its value.
  return writeClaudeCodeSettings(*s);
}

}  // namespace merovant
