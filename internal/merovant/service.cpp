#include "internal/merovant/service.h"

#include <algorithm>
#include <string_view>

#include "internal/merovant/paths.h"
#include "internal/merovant/storage.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/timefmt.h"

namespace merovant {
namespace {

// The IANA zone names of Debian's tzdata, sorted; generated at build time.
constexpr std::string_view kZoneNames[] = {
#include "merovant_timezones.inc"
};

bool KnownZone(std::string_view name) {
  return std::binary_search(std::begin(kZoneNames), std::end(kZoneNames), name);
}

}  // namespace

std::unique_ptr<Service> NewService(httpclient::Client http, std::function<std::string()> baseURL,
                                    std::function<std::string()> timezone, std::function<std::string()> statePath,
                                    std::shared_ptr<CredentialStore> credentials,
                                    std::function<std::string()> credentialService,
                                    std::function<void(const std::string&)> openURL,
                                    std::function<IssueReportEnvironment()> reportEnvironment) {
  auto s = std::make_unique<Service>();
  s->baseURL = baseURL ? std::move(baseURL) : std::function<std::string()>(merovantAIBaseURLCurrent);
  s->timezone = timezone ? std::move(timezone) : [] { return std::string("UTC"); };
  s->statePath = statePath ? std::move(statePath) : std::function<std::string()>(aiAccountStatePath);
  s->credentialService =
      credentialService ? std::move(credentialService) : std::function<std::string()>(merovantCredentialServiceCurrent);
  s->credentials = std::move(credentials);
  s->httpClient = http;
  s->openURL = std::move(openURL);
  s->reportEnvironment = std::move(reportEnvironment);
  s->client.BaseURL = s->baseURL();
  s->client.HTTP = http;
  return s;
}

std::string normalizeMerovantTimezone(const std::string& zone) {
  std::string z = core::TrimSpace(zone);
  if (z.empty() || !KnownZone(z)) return "UTC";
  return z;
}

void Service::SetClientTimezone(const std::string& zone) {
  std::lock_guard lock(aiAccountMu);
  aiTimezone = normalizeMerovantTimezone(zone);
}

std::string Service::merovantTimezone() {
  std::lock_guard lock(aiAccountMu);
  return normalizeMerovantTimezone(aiTimezone);
}

merovant::Client Service::Client() const {
  merovant::Client c;
  c.BaseURL = baseURL();
  c.HTTP = httpClient;
  c.Timeout = platformTimeout;
  return c;
}

core::Result<std::string> Service::ReadAccessToken() const {
  if (!credentials) return core::Fail(core::NewError("no credential store"));
  return credentials->Read(credentialService(), "oauth");
}

core::Status Service::StoreAccessToken(const std::string& token) const {
  if (!credentials) return core::Fail(core::NewError("no credential store"));
  if (auto st = credentials->Write(credentialService(), "oauth", token); !st) return st;
  return WriteAgentAccessToken(token);
}

core::Status Service::DeleteAccessToken() const {
  core::Status store = credentials ? credentials->Delete(credentialService(), "oauth")
                                   : core::Status(core::Fail(core::NewError("no credential store")));
  // The token file goes also when the store failed.
  core::Status file = RemoveAgentAccessToken();
  if (!store) return store;
  return file;
}

const core::Error& ErrSignInChanged() {
  static const int identity = 0;
  static const core::Error e = core::MakeSentinel("登录状态已在此期间改变", &identity);
  return e;
}

uint64_t Service::signInGeneration() {
  std::lock_guard lock(aiAccountMu);
  return aiSignInGeneration;
}

core::Result<Service::SignIn> Service::merovantSignIn() {
  uint64_t began;
  {
    std::lock_guard lock(aiAccountMu);
    if (!aiAccessToken.empty()) return SignIn{aiAccessToken, aiSignInGeneration};
    began = aiSignInGeneration;
  }
  auto token = ReadAccessToken();
  // A sign-out during the read may have deleted what it read, a sign-in replaced it: such a read
  // keeps nothing, and the caller answers with the account as it is by then.
  {
    std::lock_guard lock(aiAccountMu);
    if (aiSignInGeneration != began) return core::Fail(ErrSignInChanged());
    if (token && !core::IsBlank(*token)) aiAccessToken = *token;
  }
  if (!token) return core::Fail(token.error());
  if (core::IsBlank(*token)) return core::Fail(core::NewError("系统凭据为空"));
  (void)writeAgentAccessTokenIfCurrent(*token, began);  // the extension's copy; the request goes ahead without it
  return SignIn{*token, began};
}

core::Result<std::string> Service::merovantAccessToken() {
  auto signIn = merovantSignIn();
  if (!signIn) return core::Fail(signIn.error());
  return signIn->token;
}

uint64_t Service::endSignIn() {
  uint64_t generation;
  {
    std::lock_guard lock(aiAccountMu);
    generation = ++aiSignInGeneration;
    aiAccessToken.clear();
  }
  clearMerovantAPIKeyCache();
  // Once more under the new generation: a read from before it may have written its copy after the
  // credential's deletion removed the file.
  (void)writeAgentAccessTokenIfCurrent("", generation);
  return generation;
}

AccountState Service::ReadState() const { return ReadAccountState(statePath()); }
core::Status Service::WriteState(const AccountState& s) const { return WriteAccountState(statePath(), s); }
AccountState Service::readAIAccountState() const { return ReadAccountState(aiAccountStatePath()); }

bool Service::writeAIAccountStateIfCurrent(const AccountState& s, uint64_t generation, core::Status* written) {
  // The file lock is taken first and held through the write; the account lock only for the check.
  // A sign-out raises the generation before it writes its own state, so it either raises it before
  // this check (nothing is written here) or writes after this write (its state is the last).
  std::lock_guard write(stateFileMu);
  {
    std::lock_guard lock(aiAccountMu);
    if (aiSignInGeneration != generation) return false;
  }
  core::Status st = WriteAccountState(aiAccountStatePath(), s);
  if (written) *written = std::move(st);  // else a failed write leaves the former state; the page still gets this one
  return true;
}

bool Service::writeAgentAccessTokenIfCurrent(const std::string& token, uint64_t generation) {
  // As for the state file: a sign-in or sign-out writes the file again under its own generation.
  std::lock_guard write(tokenFileMu);
  {
    std::lock_guard lock(aiAccountMu);
    if (aiSignInGeneration != generation) return false;
  }
  (void)WriteAgentAccessToken(token);  // best effort: the extension's copy
  return true;
}

void Service::fillAgentSources(AccountState& s, bool capture) {
  const CodexSource codex = detectCodexSource();
  s.CodexMode = codex.mode;
  s.CodexProviderDomain = codex.domain;
  s.CodexMessage = CodexMessage(codex.mode, codex.domain);
  const ClaudeSource claude = detectClaudeCodeSource();
  if (capture && claude.mode == "other") (void)captureClaudeCodeOtherSource();  // the snapshot is a convenience here
  s.ClaudeMode = claude.mode;
  s.ClaudeMessage = claude.message;
  s.ClaudeModel = claude.model;
  s.ClaudeOtherAvailable = claudeCodeOtherSourceAvailable();
}

AccountState Service::GetAIAccountState() {
  AccountState s = readAIAccountState();
  if (s.LoggedIn) {
    // The credential store, not the token in memory: the entry may have gone since.
    const uint64_t began = signInGeneration();
    if (auto token = ReadAccessToken(); !token) {
      s.LoggedIn = false;
      s.Status = "login-required";
      s.Message = "已保存账户信息，但本机登录凭据不可用，请重新登录。";
      s.Error = "系统凭据读取失败";
      (void)RemoveAgentAccessToken();  // best effort: the state already says the sign-in is gone
    } else {
      (void)writeAgentAccessTokenIfCurrent(*token, began);  // not over the file of a sign-in or sign-out since
    }
  }
  fillAgentSources(s, true);
  return s;
}

AccountState Service::markMerovantLoginRequired(uint64_t refused) {
  std::optional<uint64_t> ended;
  {
    // A refusal that comes back after a sign-out or a newer sign-in (a request of the old token
    // held that long) is about a token that is gone: the sign-in of now stays, and so does its
    // credential. The check and the deletion are one step against a sign-in storing its token.
    std::lock_guard credential(credentialMu);
    if (signInGeneration() == refused) {
      (void)DeleteAccessToken();  // the token is unusable either way
      ended = endSignIn();
    }
  }
  if (!ended) return GetAIAccountState();
  const uint64_t generation = *ended;
  AccountState s = readAIAccountState();
  fillAgentSources(s, false);
  s.LoggedIn = false;
  s.Status = "login-required";
  s.Message = "Calverion AI 登录已失效，请重新登录后再切换服务来源。";
  s.Error = "登录 token 已过期或无效";
  (void)writeAIAccountStateIfCurrent(s, generation);  // the page gets the state whether or not it was stored
  return s;
}

std::string Service::cachedMerovantAPIKey(const std::string& token, const std::string& cacheKey) {
  const std::string t = core::TrimSpace(token), k = core::TrimSpace(cacheKey);
  if (t.empty() || k.empty()) return "";
  std::lock_guard lock(aiAPIKeyMu);
  if (t != aiAPIKeyToken || !aiAPIKeys) return "";
  const auto it = aiAPIKeys->find(k);
  return it == aiAPIKeys->end() ? "" : it->second;
}

void Service::rememberMerovantAPIKey(const std::string& token, const std::string& cacheKey, const std::string& key) {
  const std::string t = core::TrimSpace(token), k = core::TrimSpace(cacheKey), v = core::TrimSpace(key);
  if (t.empty() || k.empty() || v.empty()) return;
  std::lock_guard lock(aiAPIKeyMu);
  if (t != aiAPIKeyToken || !aiAPIKeys) {
    aiAPIKeyToken = t;
    aiAPIKeys.emplace();
  }
  (*aiAPIKeys)[k] = v;
}

void Service::clearMerovantAPIKeyCache() {
  std::lock_guard lock(aiAPIKeyMu);
  aiAPIKeyToken.clear();
  aiAPIKeys.reset();
}

namespace {

AccountState WithFailure(AccountState s, const char* status, const char* message, const std::string& error) {
  s.Status = status;
  s.Message = message;
  s.Error = error;
  return s;
}

}  // namespace

AccountState Service::RefreshAIAccount() {
  // 1. A token. A sign-in or sign-out during its read: the account as it is now.
  auto signIn = merovantSignIn();
  if (!signIn) {
    if (signIn.error().Is(ErrSignInChanged())) return GetAIAccountState();
    AccountState s = WithFailure(GetAIAccountState(), "login-required", "登录已失效，请重新登录。", signIn.error().Text());
    s.LoggedIn = false;
    return s;
  }
  // 2, 3. The fetch; a refusal by the platform is reported as any other failure.
  auto fetched = fetchAIAccountState(signIn->token, readAIAccountState().APIKeyName);
  if (!fetched) {
    if (signInGeneration() != signIn->generation) return GetAIAccountState();
    return WithFailure(GetAIAccountState(), "error", "账户数据刷新失败。", fetched.error().Text());
  }
  // 4. Stored, unless a sign-out or sign-in came meanwhile: its state stands then.
  fetched->Message = "账户和用量已更新。";
  if (!writeAIAccountStateIfCurrent(*fetched, signIn->generation)) return GetAIAccountState();
  return *fetched;
}

core::Result<std::string> Service::completeMerovantLogin(const std::string& platformIn, const std::string& tokenType,
                                                         const std::string& apiKeyNameIn,
                                                         const std::string& accessTokenIn) {
  const std::string platform = core::TrimSpace(platformIn), apiKeyName = core::TrimSpace(apiKeyNameIn);
  const std::string accessToken = core::TrimSpace(accessTokenIn), type = core::TrimSpace(tokenType);
  // 1. The token and its type.
  if (accessToken.empty()) return core::Fail(core::NewError("登录 token 为空"));
  if (!type.empty() && !core::EqualFold(type, "Bearer")) return core::Fail(core::Errorf("不支持的 token 类型：{}", type));
  // 2, 3. Stored first, then in memory as a new sign-in; the keys of an earlier sign-in go. A
  // sign-out while the token was being stored has the last word: the token goes again.
  const uint64_t before = signInGeneration();
  uint64_t generation = 0;
  bool signedOutMeanwhile = false;
  {
    // The token is stored and becomes the sign-in in one step against a refusal of the old token
    // ending the sign-in: that one never deletes the new token.
    std::lock_guard credential(credentialMu);
    if (auto st = StoreAccessToken(accessToken); !st) return core::Fail(st.error());
    std::lock_guard lock(aiAccountMu);
    signedOutMeanwhile = aiSignInGeneration != before;
    if (!signedOutMeanwhile) {
      generation = ++aiSignInGeneration;
      aiAccessToken = accessToken;
    }
  }
  if (signedOutMeanwhile) {
    (void)DeleteAccessToken();  // whether the sign-out's deletion came before the store or after
    return core::Fail(ErrSignInChanged());
  }
  clearMerovantAPIKeyCache();
  // Once more under the new generation: a read from before it may have written its own copy since.
  (void)writeAgentAccessTokenIfCurrent(accessToken, generation);
  // 4, 5. The account, or the saved sign-in without it.
  AccountState s;
  if (auto fetched = fetchAIAccountState(accessToken, apiKeyName)) {
    s = *fetched;
    s.Message = "登录成功，账户和用量已同步。";
  } else {
    s = AuthorizedUnfetchedState();
    s.Error = fetched.error().Text();
    s.APIKeyName = apiKeyName;
    fillAgentSources(s, false);
    s.LastUpdatedAt = core::NowRFC3339();
  }
  // A sign-out during the fetch has the last word: nothing of this sign-in is written.
  if (signInGeneration() != generation) return core::Fail(ErrSignInChanged());
  // 6. The provider description.
  if (auto st = writeMerovantAIProviderConfig(platform.empty() ? "openai" : platform, s.APIKeyName,
                                              merovantCredentialServiceCurrent());
      !st)
    return core::Fail(st.error());
  // 7, 8. Under the same rule: a sign-out now, and its state is the last.
  core::Status written;
  if (!writeAIAccountStateIfCurrent(s, generation, &written)) return core::Fail(ErrSignInChanged());
  if (!written) return core::Fail(written.error());
  return s.Message;
}

AccountState Service::LogoutMerovantAI() {
  // 1. The credential and the token file.
  if (auto st = DeleteAccessToken(); !st)
    return WithFailure(GetAIAccountState(), "error", "删除系统登录凭据失败。", st.error().Text());
  // 2. A new generation: whatever was built with the old sign-in is no longer kept.
  const uint64_t generation = endSignIn();
  // 3. Claude Code back to where it was.
  const core::Status restored = restoreClaudeCodeAtSignOut();
  if (!restored)
    return WithFailure(GetAIAccountState(), "error", "已退出，但 Claude Code 恢复失败。", restored.error().Text());
  // 4. The logout state with Claude Code as it is now.
  const ClaudeSource after = detectClaudeCodeSource();
  AccountState s = LogoutState();
  s.ClaudeMode = after.mode;
  s.ClaudeMessage = after.message;
  s.ClaudeModel = after.model;
  // The page gets the logout state whether or not it was stored; a sign-in since then stands.
  (void)writeAIAccountStateIfCurrent(s, generation);
  return s;
}

AccountState Service::SwitchCodexAIProvider(const std::string&) {
  // Codex is configured per project; nothing of Codex's own files changes.
  const uint64_t began = signInGeneration();
  AccountState s = GetAIAccountState();
  s.Status = "ready";
  s.Message = "Codex 配置由工程管理，Quillmere 不修改全局配置。";
  s.Error.clear();
  s.CodexMode = "official";
  s.CodexProviderDomain.clear();
  s.CodexMessage = "Codex 项目配置由工程内 .codex/config.toml 提供。";
  // Stored only while the sign-in it was read under holds: a sign-out or sign-in meanwhile has
  // written its own state, and the account as it is now is the answer. A failed write leaves the
  // former state; the page still gets this one.
  if (!writeAIAccountStateIfCurrent(s, began)) return GetAIAccountState();
  return s;
}

}  // namespace merovant
