// The AI account service: the user's standing on the Merovant AI platform. It keeps the sign-in
// token in the credential store (and a copy in the token file for the editor extension), keeps the
// last known account state in ai-account.json, builds that state from the platform's answers and
// answers the account operations of the pages.
//
// Locks: aiAccountMu guards the token, the sign-in generation and the page's zone, aiAPIKeyMu the
// key cache, aiOAuthMu the browser sign-in; they are never held together, and never across a
// request or a credential-store access (the sign-in's state file is written under aiOAuthMu).
// stateFileMu and tokenFileMu order the writes of the state file and of the token file against the
// sign-in generation (see writeAIAccountStateIfCurrent); each is taken before aiAccountMu.
// credentialMu orders a sign-in's store of its token against the deletion by a refusal of an older
// token (markMerovantLoginRequired); it is taken before all the others and held across the
// credential-store access.
//
// The sign-in generation tells sign-ins apart: every sign-in and sign-out raises it. Whatever is
// built under one generation (a token read from the store, a refreshed state, a switch of Claude
// Code to the platform) is kept only while that generation is still current, so work that a
// sign-out overlapped never puts the sign-in back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/merovant/account.h"
#include "internal/merovant/claude.h"
#include "internal/merovant/claude_model_contexts.h"
#include "internal/merovant/client.h"
#include "internal/merovant/credential_store.h"
#include "internal/merovant/groups.h"
#include "internal/merovant/issue_report.h"
#include "internal/merovant/oauth.h"
#include "internal/platform/httpclient/httpclient.h"

namespace merovant {

/// The loopback listener of one browser sign-in (oauth.cpp).
struct OAuthListener;

struct Service {
  /// Its HTTP is the shared client; its BaseURL is filled once at construction and not used after.
  merovant::Client client;
  std::function<std::string()> statePath;
  std::shared_ptr<CredentialStore> credentials;
  std::function<std::string()> baseURL;
  /// The zone of issue reports; not the page's zone.
  std::function<std::string()> timezone;
  std::function<std::string()> credentialService;
  std::mutex aiAccountMu;
  std::string aiAccessToken;
  /// Raised by every sign-in and sign-out (guarded by aiAccountMu).
  uint64_t aiSignInGeneration = 0;
  std::mutex aiAPIKeyMu;
  std::string aiAPIKeyToken;
  std::optional<std::map<std::string, std::string>> aiAPIKeys;
  std::string aiTimezone;
  httpclient::Client httpClient;
  std::function<void(const std::string&)> openURL;
  std::function<IssueReportEnvironment()> reportEnvironment;

  /// The limit on each platform exchange (tests shorten it).
  std::chrono::milliseconds platformTimeout{15'000};
  /// The client configuration's download address and the limit on its download.
  std::string clientConfigURL;
  std::chrono::milliseconds clientConfigTimeout{5'000};
  /// The first of the sign-in callback's ports (tests that run side by side give each its own).
  int aiOAuthFirstPort = kOAuthFirstPort;
  std::mutex stateFileMu;
  std::mutex tokenFileMu;
  /// Makes storing a sign-in's token and ending a refused sign-in one step each (taken first).
  std::mutex credentialMu;

  // Browser sign-in. aiOAuthMu guards the record, the listener, the record's serial and its claim.
  std::mutex aiOAuthMu;
  /// The last successfully started sign-in; none before the first.
  std::optional<aiOAuthSession> aiOAuth;
  /// The listener of a waiting sign-in, or none.
  std::shared_ptr<OAuthListener> aiOAuthServer;
  /// Tells the records apart: a listener acts only on the record of its own serial.
  uint64_t aiOAuthSerial = 0;
  /// A callback of the current record has been accepted and is being handled; any other ending
  /// (a second callback, the time limit, a listener failure) leaves the record to it.
  bool aiOAuthClaimed = false;
  /// How long a sign-in waits for its callback (tests shorten it).
  std::chrono::milliseconds aiOAuthTimeout{std::chrono::minutes(10)};
  /// How long a connection to the sign-in's listener may take to send its whole request header.
  std::chrono::milliseconds aiOAuthHeaderTimeout{10'000};
  /// Listeners still shutting down on a task of their own; the destructor waits for them.
  std::mutex aiOAuthClosingMu;
  std::condition_variable aiOAuthClosed;
  int aiOAuthClosing = 0;

  Service() = default;
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Operations of the pages; each returns a complete state and none fails.
  AccountState GetAIAccountState();
  void SetClientTimezone(const std::string& zone);
  AccountState RefreshAIAccount();
  AccountState LogoutMerovantAI();
  AccountState SwitchCodexAIProvider(const std::string& mode);

  // Claude Code and the model list (the agent configuration page).
  AccountState SwitchClaudeCodeProvider(const std::string& provider);
  /// Switches Claude Code to "official", "other" or "merovant" (with a model of the platform).
  AccountState SwitchClaudeCodeProviderWithModel(const std::string& provider, const std::string& model);
  aiModelListResult GetMerovantModels();

  // Browser sign-in.
  /// Starts a sign-in on the platform's sign-in page: the new waiting record, or an error record
  /// that is not kept.
  aiOAuthSession StartCodexOAuth();
  /// A copy of the current record, or the idle record.
  aiOAuthSession GetAIOAuthState();
  /// Ends a waiting sign-in; a copy of the current record, or the idle record.
  aiOAuthSession StopAIOAuth();
  aiOAuthSession startAIOAuth(const std::string& provider, const std::string& endpoint);
  /// The sign-in page's address from the platform, with the redirect address passed on.
  core::Result<std::string> fetchAIOAuthURL(const std::string& endpoint, const std::string& redirect);
  /// The answer page's title and text for one callback request of the listener of `serial`.
  struct OAuthPage {
    std::string title, text;
  };
  OAuthPage handleAIOAuthCallback(uint64_t serial, const std::string& rawPath, const std::string& rawQuery);
  /// Ends the record of `serial` while it is still running, and closes its listener after a grace
  /// period. `claimed`: whether the caller is the callback that claimed the record.
  void finishAIOAuthWithDetails(uint64_t serial, bool claimed, const std::string& status, const std::string& code,
                                const std::string& message, const std::string& error, const std::string& platform,
                                const std::string& keyName);

  // Issue reports.
  /// Asks the platform for a report ticket and opens its page in the browser.
  core::Status OpenIssueReport();
  std::map<std::string, std::string> issueReportEnvironment(const AccountState& account);
  core::Result<std::string> requestIssueReportURL(const std::string& token,
                                                  const std::map<std::string, std::string>& environment);
  /// The limit on the whole ticket exchange (tests shorten it).
  std::chrono::milliseconds issueReportTimeout{10'000};

  // The client configuration.
  /// Downloads the client configuration (cached copy, else the built-in one, on failure) and
  /// brings Claude Code's context limit in line with it. Errors stay inside.
  void WarmClientConfiguration();
  /// A fresh copy of the series whose chip tool has AI support.
  std::vector<std::string> AISupportedTarvoxSeries() const;
  /// The known context limit of a model, 0 when none is known.
  int64_t claudeModelMaxContextTokens(const std::string& model) const;
  ClientConfiguration synchronizedClientConfiguration() const;

  // Operations for the rest of the subsystem.
  /// Stores a token received by the sign-in and fetches the account; returns the message to show.
  core::Result<std::string> completeMerovantLogin(const std::string& platform, const std::string& tokenType,
                                                  const std::string& apiKeyName, const std::string& accessToken);
  /// Records that the platform refused the token of the sign-in `generation` (the one the refused
  /// request was sent under); the stored, returned state says so. When that sign-in is no longer
  /// the current one, nothing changes and the answer is the account as it is now.
  AccountState markMerovantLoginRequired(uint64_t generation);
  /// The sign-in token and the generation of the sign-in it belongs to.
  struct SignIn {
    std::string token;
    uint64_t generation = 0;
  };
  /// The sign-in token from memory, else from the credential store. A store read that a sign-in or
  /// sign-out overlapped keeps nothing and fails with ErrSignInChanged.
  core::Result<SignIn> merovantSignIn();
  /// The token of merovantSignIn alone.
  core::Result<std::string> merovantAccessToken();
  /// The current sign-in generation.
  uint64_t signInGeneration();
  /// Ends the sign-in in memory after its credential has gone: a new generation without a token,
  /// the key cache emptied and the token file removed. Returns the new generation.
  uint64_t endSignIn();
  /// The page's zone, "UTC" until one is set.
  std::string merovantTimezone();
  /// The account fetch: a state with loggedIn true and status "ready", or the profile's failure.
  core::Result<AccountState> fetchAIAccountState(const std::string& token, const std::string& rememberedKeyName);

  AccountState ReadState() const;
  core::Status WriteState(const AccountState& s) const;
  /// A client on the current base address and the shared HTTP client.
  merovant::Client Client() const;
  core::Result<std::string> ReadAccessToken() const;
  core::Status StoreAccessToken(const std::string& token) const;
  core::Status DeleteAccessToken() const;
  AccountState readAIAccountState() const;
  /// Writes a state built under the sign-in `generation` only while it is still current, so a
  /// refresh that overlaps a logout never writes its signed-in state over the logout's. False when
  /// it is no longer current (nothing written). The write's own outcome goes to `written`.
  bool writeAIAccountStateIfCurrent(const AccountState& s, uint64_t generation, core::Status* written = nullptr);
  /// The token file (removed for a blank token) written only while `generation` is current.
  bool writeAgentAccessTokenIfCurrent(const std::string& token, uint64_t generation);

  // Codex and Claude Code, as the account operations see them.
  struct ClaudeSource {
    std::string mode, message, model;
  };
  core::Status captureClaudeCodeOtherSource();
  core::Status restoreClaudeCodeOtherSource();
  core::Result<std::string> resolveMerovantClaudeModel(const std::string& apiKey, const std::string& requested);
  /// Points Claude Code at the platform with the key and a model it offers. Nothing is written when
  /// the sign-in `generation` is no longer current by then.
  core::Status configureClaudeCodeMerovant(const std::string& apiKey, const std::string& model, uint64_t generation);
  /// The sign-out's restore: the source the switch to the platform left. Another service's
  /// snapshot when that was another service (or, for a switch state from before the source was
  /// recorded, whenever Claude Code is on the platform and one is saved), else the settings from
  /// the backup.
  core::Status restoreClaudeCodeAtSignOut();
  core::Status reconcileClaudeModelContextLimit(const std::map<std::string, int64_t>& limits);
  /// Fills the Codex and Claude Code fields of a state from detection; `capture` refreshes the
  /// "other" snapshot when Claude Code is on another service.
  void fillAgentSources(AccountState& s, bool capture);

  // Billing groups and the managed key.
  core::Result<ManagedKeyLookup> findManagedMerovantAPIKey(const std::string& token, const std::string& purpose,
                                                          const std::vector<merovantGroupInfo>& groups,
                                                          const std::set<std::string>& subscribed);
  struct ProvisionedKey {
    /// The key's secret text.
    std::string key;
    /// The key's record, annotated with its group; absent for a key from the cache.
    std::optional<Value> record;
  };
  /// The managed key for a platform ("anthropic" or "openai") and a billing preference: from the
  /// cache, found, moved or created on the platform.
  core::Result<ProvisionedKey> fetchMerovantAPIKeyForBilling(const std::string& token, const std::string& platform,
                                                             const std::string& preference);
  core::Result<ProvisionedKey> fetchMerovantAPIKey(const std::string& token, const std::string& platform);
  core::Result<merovantGroupInfo> merovantDefaultAPIKeyGroup(const std::string& token, const std::string& platform,
                                                             const std::string& preference);
  std::pair<std::vector<merovantGroupInfo>, std::set<std::string>> merovantAvailableGroupsForKeyLookup(
      const std::string& token);
  /// Moves the managed key into a group of the target billing type ("subscription" or "standard").
  AccountState SwitchMerovantAPIKeyBillingGroup(const std::string& target);
  /// The billing switch's failure; a refused token ends the sign-in `generation` it was sent under.
  AccountState apiKeyBillingSwitchError(const core::Error& e, uint64_t generation);

  // The key cache.
  std::string cachedMerovantAPIKey(const std::string& token, const std::string& cacheKey);
  void rememberMerovantAPIKey(const std::string& token, const std::string& cacheKey, const std::string& key);
  void clearMerovantAPIKeyCache();
};

/// The answer of a token read that a sign-in or sign-out overlapped, and of a sign-in completion
/// that a sign-out overlapped.
const core::Error& ErrSignInChanged();

/// Builds the service. Absent base address, time zone, state path and credential target functions
/// take their defaults; the HTTP client, the store, the open-URL and the report functions are kept
/// as passed.
std::unique_ptr<Service> NewService(httpclient::Client http, std::function<std::string()> baseURL,
                                    std::function<std::string()> timezone, std::function<std::string()> statePath,
                                    std::shared_ptr<CredentialStore> credentials,
                                    std::function<std::string()> credentialService,
                                    std::function<void(const std::string&)> openURL,
                                    std::function<IssueReportEnvironment()> reportEnvironment);

/// The zone name trimmed, or "UTC" when it is empty or not an IANA zone name.
std::string normalizeMerovantTimezone(const std::string& zone);

/// Codex's service source: (mode, provider domain).
struct CodexSource {
  std::string mode, domain;
};
CodexSource detectCodexSource();
/// Claude Code's service source from its user settings.
Service::ClaudeSource detectClaudeCodeSource();
bool claudeCodeOtherSourceAvailable();
/// The sign-out restore of Claude Code's settings.
core::Status restoreClaudeCodeSettings();
/// Writes ai-providers.json, the description of the platform as a provider (read by nothing).
core::Status writeMerovantAIProviderConfig(const std::string& platform, const std::string& keyName,
                                           const std::string& credentialService);

/// The subscription allowance of the first active subscription with a weekly limit.
void applySubscriptionSummary(AccountState& s, const Value& subscriptions);
/// The group, billing and switch fields of the state.
void applyAPIKeyBillingSummary(AccountState& s, std::vector<merovantGroupInfo> groups,
                               const std::set<std::string>& subscribed);

}  // namespace merovant
