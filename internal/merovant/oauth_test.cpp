#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/merovant/paths.h"
#include "internal/merovant/public.h"
#include "internal/merovant/sandbox_test.h"
#include "internal/merovant/storage.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"
#include "internal/platform/osutil/osutil.h"
#include "tests/fakes/aiplatform/browser.h"
#include "tests/fakes/aiplatform/signin.h"
#include "tests/support/local_clients.h"
#include "tests/support/testutil.h"

namespace {

using fakes::SigninArea;
using merovant::aiOAuthSession;
using merovant::Value;
using merovanttest::Sandbox;
using Outcome = SigninArea::Outcome;

// A platform whose sign-in page hands out a token for an account with the managed key, and a
// browser that follows the page back to the listener.
struct Signin : Sandbox {
  fakes::FakeBrowser browser;
  Signin() {
    // Each sign-in of a table gets its own configuration folder.
    static int n = 0;
    core::Setenv("LOCALAPPDATA", testutil::MakeTempSubdir("local-" + std::to_string(++n)));
    svc->openURL = browser.Opener();
    platform.Account().SetProfile({{"id", 7}, {"username", "signin-user"}, {"email", "s@example.com"}, {"balance", 3}});
    platform.Account().SetGroups({{{"id", 5}, {"name", "标准组"}, {"platform", "anthropic"}, {"billing_type", "standard"}}});
    platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 5}});
  }

  // The record once it is no longer running (waited for up to two minutes: only a fault takes
  // that long).
  aiOAuthSession Ended() {
    aiOAuthSession s = svc->GetAIOAuthState();
    for (int i = 0; i < 12000 && s.Running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s = svc->GetAIOAuthState();
    }
    return s;
  }
};

std::string CallbackOf(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/oauth/openai/callback"; }

// Whether something still answers on the port (the listener closes a moment after a sign-in ends;
// a busy machine may stretch that moment to seconds).
bool Answers(int port) {
  for (int i = 0; i < 1200; ++i) {
    if (!fakes::FakeBrowser::Visit("http://127.0.0.1:" + std::to_string(port) + "/x").error.empty()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string StateFile() { return testutil::ReadTextFile(merovant::aiOAuthStatePath()); }

TEST(BrowserSignin, CallbackVariants) {
  struct Case {
    const char* name;
    Outcome outcome;
    const char* status;
    const char* message;
    const char* error;
    const char* title;
    const char* text;
    const char* code;
  } cases[] = {
      {"success", Outcome::Success, "authorized", "登录成功，账户和用量已同步。", "", "授权完成",
       "Quillmere 已完成 Calverion AI 授权，可以关闭此页面并回到应用。", ""},
      {"wrong state", Outcome::WrongState, "error", "授权 state 校验失败，请重新发起授权。", "state mismatch", "授权失败",
       "state 校验失败，请回到 Quillmere 重新发起授权。", ""},
      {"state in the path", Outcome::StateInPath, "authorized", "登录成功，账户和用量已同步。", "", "授权完成",
       "Quillmere 已完成 Calverion AI 授权，可以关闭此页面并回到应用。", ""},
      {"code only", Outcome::CodeOnly, "callback-received", "已收到授权 code，等待后续平台换取 API Key。", "",
       "授权已返回", "Quillmere 已收到授权结果，可以回到应用继续。", "auth-code-1"},
      {"error with success", Outcome::ErrorWithSuccess, "error", "授权失败：access_denied", "access_denied", "授权失败",
       "平台返回授权失败：access_denied", ""},
      {"success=TRUE without a token", Outcome::SuccessNoToken, "error", "授权回调成功，但缺少 access_token。",
       "missing access_token", "授权失败", "授权回调成功，但缺少登录 token，请回到 Quillmere 重新授权。", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signin t;
    t.platform.Signin().SetOutcome(c.outcome);
    const aiOAuthSession started = t.svc->StartCodexOAuth();
    ASSERT_EQ(started.Status, "waiting") << started.Error;
    EXPECT_TRUE(started.Running);
    EXPECT_EQ(started.Message, "已打开浏览器，等待 Calverion AI 授权回调。");
    EXPECT_EQ(started.CallbackURL, CallbackOf(started.Port));
    EXPECT_EQ(started.State.size(), 32u);
    EXPECT_EQ(started.State.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(t.platform.Signin().Redirects(),
              (std::vector<std::string>{started.CallbackURL + "/" + started.State}));
    EXPECT_FALSE(osutil::FileExists(merovant::aiOAuthStatePath()));  // not written at the start

    const auto visit = t.browser.WaitVisit(0);
    ASSERT_TRUE(visit);
    ASSERT_EQ(visit->error, "");
    EXPECT_EQ(visit->status, 200);
    EXPECT_EQ(visit->contentType, "text/html; charset=utf-8");
    EXPECT_EQ(visit->body, merovant::OAuthResultPage(c.title, c.text));
    EXPECT_TRUE(core::HasPrefix(visit->finalURL, started.CallbackURL + "/" + started.State + "?"));

    const aiOAuthSession s = t.Ended();
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.Message, c.message);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(s.Code, c.code);
    EXPECT_EQ(s.State, started.State);  // the record keeps it in memory
    EXPECT_FALSE(s.FinishedAt.empty());
    const bool authorized = std::string(c.status) == "authorized";
    EXPECT_EQ(s.Platform, authorized ? "openai" : "");
    EXPECT_EQ(s.KeyName, authorized ? "quillmere_managed_key" : "");

    // The state file: the record without state, code and sign-in address, two-blank indent, no
    // final line feed.
    const std::string text = StateFile();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_TRUE(core::HasPrefix(text, "{\n  \"running\": false,\n  \"provider\": \"codex\",\n  \"port\": "));
    const Value file = Value::parse(text);
    EXPECT_FALSE(file.contains("state"));
    EXPECT_FALSE(file.contains("code"));
    EXPECT_EQ(file["authUrl"], "");
    EXPECT_EQ(file["status"], c.status);
    EXPECT_EQ(file["callbackUrl"], started.CallbackURL);
    EXPECT_EQ(text.find(t.platform.Signin().Token()), std::string::npos);

    // Through the account service: the token stored and the account with its key.
    const auto stored = credentials::Read(t.target, "oauth");
    if (authorized) {
      EXPECT_EQ(stored.value_or(""), t.platform.Signin().Token());
      const merovant::AccountState account = merovant::DefaultAccountState();
      EXPECT_TRUE(account.LoggedIn);
      EXPECT_EQ(account.Username, "signin-user");
      EXPECT_EQ(account.APIKeyName, "quillmere_managed_key");
      EXPECT_EQ(account.APIKeyGroupID, "5");
    } else {
      EXPECT_FALSE(stored && !stored->empty());
      EXPECT_FALSE(merovant::DefaultAccountState().LoggedIn);
    }
    EXPECT_FALSE(Answers(started.Port)) << "the listener stays open";
  }
}

TEST(BrowserSignin, AllPortsOfTheRangeHeldTakesAnyFreePort) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  std::vector<SOCKET> held;
  const auto hold = [&](int p) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0) {
      held.push_back(s);
      return true;
    }
    ::closesocket(s);
    return false;
  };
  // A port another program holds counts as held too, but only while it keeps it: an outgoing
  // connection's port is given back within moments, and would then be free to take. Such ports
  // are tried again until they are ours or have stayed taken for a while.
  Signin t;
  const int first = t.svc->aiOAuthFirstPort, last = first + merovant::kOAuthPortCount - 1;
  std::vector<int> taken;
  // The last port is held already: this process keeps it to hold the range (OwnOAuthFirstPort).
  for (int p = first; p < last; ++p)
    if (!hold(p)) taken.push_back(p);
  for (int i = 0; i < 300 && !taken.empty(); ++i) {
    ::Sleep(100);
    std::erase_if(taken, hold);
  }
  const aiOAuthSession s = t.svc->StartCodexOAuth();
  for (SOCKET h : held) ::closesocket(h);
  ASSERT_EQ(s.Status, "waiting") << s.Error;
  EXPECT_TRUE(s.Port < first || s.Port > last) << s.Port;
  EXPECT_EQ(s.CallbackURL, CallbackOf(s.Port));
  EXPECT_EQ(t.browser.WaitVisit(0)->status, 200);
  EXPECT_EQ(t.Ended().Status, "authorized");
  ::WSACleanup();
}

TEST(BrowserSignin, OtherPathsGet404AndTheSignInKeepsWaiting) {
  Signin t;
  t.svc->openURL = nullptr;  // nobody comes back by himself
  const aiOAuthSession s = t.svc->StartCodexOAuth();
  ASSERT_EQ(s.Status, "waiting") << s.Error;
  const std::string origin = "http://127.0.0.1:" + std::to_string(s.Port);
  for (const char* path : {"/", "/favicon.ico", "/oauth/openai/callbackx", "/oauth/callback/x", "/oauth"}) {
    SCOPED_TRACE(path);
    const auto v = fakes::FakeBrowser::Visit(origin + path + "?state=" + s.State + "&code=c");
    EXPECT_EQ(v.status, 404);
    EXPECT_EQ(v.body, "404 page not found\n");
  }
  EXPECT_EQ(t.svc->GetAIOAuthState().Status, "waiting");
  EXPECT_TRUE(t.svc->GetAIOAuthState().Running);
  // The third callback path.
  const auto v = fakes::FakeBrowser::Visit(origin + "/oauth/callback?state=" + s.State + "&code=c%20d");
  EXPECT_EQ(v.status, 200);
  const aiOAuthSession end = t.Ended();
  EXPECT_EQ(end.Status, "callback-received");
  EXPECT_EQ(end.Code, "c d");
}

// A callback that comes after the sign-in has ended (a replay while the listener still closes, a
// reload of the page) changes nothing, and a second callback during the hand-over is not handed
// over again.
TEST(BrowserSignin, ReplayedAndConcurrentCallbacksChangeNothing) {
  Signin t;
  // The hand-over's account fetch waits until the second callback has been answered, so that it
  // surely arrives while the first is being handed over, however slow the machine.
  std::mutex mu;
  std::condition_variable cv;
  bool fetching = false, release = false;
  t.platform.AddHook([&](const fakes::AIRequest& r) -> std::optional<fakes::AIAnswer> {
    if (r.path != "/api/v1/user/profile") return std::nullopt;
    std::unique_lock lock(mu);
    fetching = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::minutes(2), [&] { return release; });
    return std::nullopt;
  });
  t.svc->openURL = nullptr;
  const aiOAuthSession s = t.svc->StartCodexOAuth();
  ASSERT_EQ(s.Status, "waiting") << s.Error;
  t.platform.AcceptToken("tok-1");
  const std::string callback = s.CallbackURL + "?state=" + s.State + "&success=true&access_token=tok-1";
  fakes::BrowserVisit first, second;
  std::thread a([&] { first = fakes::FakeBrowser::Visit(callback); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return fetching; })) << "no hand-over began";
  }
  second = fakes::FakeBrowser::Visit(s.CallbackURL + "?state=" + s.State + "&error=late");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  EXPECT_EQ(first.body, merovant::OAuthResultPage("授权完成", "Quillmere 已完成 Calverion AI 授权，可以关闭此页面并回到应用。"));
  EXPECT_EQ(second.body, merovant::OAuthResultPage("授权失败", "state 校验失败，请回到 Quillmere 重新发起授权。"));
  const aiOAuthSession done = t.Ended();
  EXPECT_EQ(done.Status, "authorized");
  const std::string fileBefore = StateFile();

  const auto profiles = [&] {
    int n = 0;
    for (const auto& r : t.platform.Requests()) n += r.path == "/api/v1/user/profile";
    return n;
  };
  EXPECT_EQ(profiles(), 1);
  // Replays straight to the handler, as a request inside the closing grace would reach it.
  for (const char* query : {"success=true&access_token=tok-1", "error=replayed", "code=zzz", ""}) {
    SCOPED_TRACE(query);
    const auto page = t.svc->handleAIOAuthCallback(t.svc->aiOAuthSerial, "/oauth/openai/callback/" + s.State,
                                                   std::string(query) + "&state=" + s.State);
    EXPECT_EQ(page.title, "授权失败");
  }
  // And over the network, whether or not the listener still answers.
  (void)fakes::FakeBrowser::Visit(callback);
  const aiOAuthSession after = t.svc->GetAIOAuthState();
  EXPECT_EQ(after.Status, "authorized");
  EXPECT_EQ(after.FinishedAt, done.FinishedAt);
  EXPECT_EQ(after.Message, done.Message);
  EXPECT_EQ(StateFile(), fileBefore);
  EXPECT_EQ(profiles(), 1);
}

TEST(BrowserSignin, Stop) {
  Signin t;
  // No record: the idle record.
  aiOAuthSession s = t.svc->StopAIOAuth();
  EXPECT_EQ(s.Status, "idle");
  EXPECT_EQ(s.Message, "尚未启动 AI 授权。");
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(t.svc->GetAIOAuthState().Status, "idle");

  // A waiting sign-in: stopped, its listener closed, no file.
  t.svc->openURL = nullptr;
  const aiOAuthSession waiting = t.svc->StartCodexOAuth();
  ASSERT_EQ(waiting.Status, "waiting") << waiting.Error;
  s = t.svc->StopAIOAuth();
  EXPECT_EQ(s.Status, "stopped");
  EXPECT_EQ(s.Message, "AI 授权已停止。");
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(s.FinishedAt.empty());
  EXPECT_FALSE(Answers(waiting.Port));
  EXPECT_FALSE(osutil::FileExists(merovant::aiOAuthStatePath()));

  // After an authorized sign-in: unchanged.
  t.svc->openURL = t.browser.Opener();
  ASSERT_EQ(t.svc->StartCodexOAuth().Status, "waiting");
  const aiOAuthSession authorized = t.Ended();
  ASSERT_EQ(authorized.Status, "authorized");
  s = t.svc->StopAIOAuth();
  EXPECT_EQ(s.Status, "authorized");
  EXPECT_EQ(s.FinishedAt, authorized.FinishedAt);
  EXPECT_EQ(s.Message, authorized.Message);
}

// A stop (or the window closing) while a callback hands its token over waits for it and leaves
// its real outcome: the token was stored and the account signed in, so the record says so.
TEST(BrowserSignin, StopDuringTheHandOverKeepsItsOutcome) {
  Signin t;
  std::mutex mu;
  std::condition_variable cv;
  bool fetching = false, release = false;
  t.platform.AddHook([&](const fakes::AIRequest& r) -> std::optional<fakes::AIAnswer> {
    if (r.path != "/api/v1/user/profile") return std::nullopt;
    std::unique_lock lock(mu);
    fetching = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    return std::nullopt;
  });
  t.svc->openURL = nullptr;
  const aiOAuthSession s = t.svc->StartCodexOAuth();
  ASSERT_EQ(s.Status, "waiting") << s.Error;
  t.platform.AcceptToken("tok-stop");
  fakes::BrowserVisit visit;
  std::thread browser(
      [&] { visit = fakes::FakeBrowser::Visit(s.CallbackURL + "?state=" + s.State + "&success=true&access_token=tok-stop"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return fetching; }));
  }
  aiOAuthSession stopped;
  std::thread stopper([&] { stopped = t.svc->StopAIOAuth(); });
  // The stop has taken the listener once the service holds none.
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard lock(t.svc->aiOAuthMu);
      if (!t.svc->aiOAuthServer) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  browser.join();
  EXPECT_EQ(visit.body, merovant::OAuthResultPage("授权完成", "Quillmere 已完成 Calverion AI 授权，可以关闭此页面并回到应用。"));
  EXPECT_EQ(stopped.Status, "authorized");
  EXPECT_FALSE(stopped.Running);
  const aiOAuthSession now = t.svc->GetAIOAuthState();
  EXPECT_EQ(now.Status, "authorized");
  EXPECT_EQ(now.Message, "登录成功，账户和用量已同步。");
  EXPECT_EQ(Value::parse(StateFile())["status"], "authorized");
  EXPECT_TRUE(merovant::DefaultAccountState().LoggedIn);
}

// A local client that sends a request header a line at a time.
struct SlowClient {
  SOCKET sock = INVALID_SOCKET;
  explicit SlowClient(int port) {
    sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
    else Send("GET /oauth/openai/callback?state=slow HTTP/1.1\r\n");
  }
  ~SlowClient() { Close(); }
  void Close() {
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    sock = INVALID_SOCKET;
  }
  bool Send(const std::string& s) { return ::send(sock, s.data(), static_cast<int>(s.size()), 0) == static_cast<int>(s.size()); }
  // One more header line, then a pause; false once the listener has closed the connection.
  bool Trickle(int pauseMs) {
    if (sock == INVALID_SOCKET || !Send("X-Slow: 1\r\n")) return false;
    fd_set r;
    FD_ZERO(&r);
    FD_SET(sock, &r);
    timeval tv{0, pauseMs * 1000};
    if (::select(0, &r, nullptr, nullptr, &tv) == 1) {
      char c;
      if (::recv(sock, &c, 1, 0) <= 0) return false;
    }
    return true;
  }
};

// Local connections that send their request header slowly, or nothing at all, cannot hold the
// browser's callback back, and none stays open past the limit on its whole header.
TEST(BrowserSignin, SlowLocalClientsHoldNothingBack) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  // Six clients keep sending while the callback comes; the limit is far away.
  {
    Signin t;
    t.svc->aiOAuthHeaderTimeout = std::chrono::minutes(5);
    t.svc->openURL = nullptr;
    const aiOAuthSession s = t.svc->StartCodexOAuth();
    ASSERT_EQ(s.Status, "waiting") << s.Error;
    std::atomic<bool> stop{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < 6; ++i)
      slow.emplace_back([&, port = s.Port] {
        SlowClient c(port);
        while (!stop && c.Trickle(200)) {
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // they are all connected by now, usually
    t.platform.AcceptToken("tok-slow");
    const auto v = fakes::FakeBrowser::Visit(s.CallbackURL + "?state=" + s.State + "&success=true&access_token=tok-slow");
    stop = true;
    for (auto& th : slow) th.join();
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.body, merovant::OAuthResultPage("授权完成", "Quillmere 已完成 Calverion AI 授权，可以关闭此页面并回到应用。"));
    EXPECT_EQ(t.Ended().Status, "authorized");
  }
  // With a short limit, a client that keeps sending header lines is cut off.
  {
    Signin t;
    t.svc->aiOAuthHeaderTimeout = std::chrono::milliseconds(300);
    t.svc->openURL = nullptr;
    const aiOAuthSession s = t.svc->StartCodexOAuth();
    ASSERT_EQ(s.Status, "waiting") << s.Error;
    SlowClient c(s.Port);
    ASSERT_NE(c.sock, INVALID_SOCKET);
    bool open = true;
    for (int i = 0; i < 600 && open; ++i) open = c.Trickle(50);
    EXPECT_FALSE(open) << "still open after 30 s of header lines";
    EXPECT_TRUE(t.svc->GetAIOAuthState().Running);  // the sign-in itself goes on waiting
  }
  ::WSACleanup();
}

// Connections opened before the browser's that send nothing, a byte, or a part of a request
// header: none holds a worker while it waits for the rest, the oldest make room for the newer,
// and a flood of them neither stops the listener nor keeps the browser out. A listener that let
// them hold its workers would answer nothing until a limit on their reads freed them; with the
// header limit ten minutes away, an answer within three minutes shows that nothing held it back,
// however busy the machine (the times are printed: at rest the flood's queue takes about 20 s to drain, on a
// machine running two checkouts' tests about 50 s; the callback's time includes the hand-over).
struct SigninCrowd {
  const char* what;
  int connections;
  std::function<std::string(int)> sends;
};

void CrowdKeepsNoCallbackOut(const SigninCrowd& crowd) {
  SCOPED_TRACE(crowd.what);
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const auto cleanup = core::ScopeExit([] { ::WSACleanup(); });
  constexpr auto headerLimit = std::chrono::minutes(10);
  constexpr auto answeredWithin = std::chrono::minutes(3);
  Signin t;
  t.svc->aiOAuthHeaderTimeout = headerLimit;
  t.svc->openURL = nullptr;
  const aiOAuthSession s = t.svc->StartCodexOAuth();
  ASSERT_EQ(s.Status, "waiting") << s.Error;
  testutil::LocalClients clients(s.Port, crowd.connections, crowd.sends);
  // A flood may find the system's sockets run out first; a thousand always connect.
  EXPECT_GE(clients.Connected(), std::min(crowd.connections, 1000));
  t.platform.AcceptToken("tok-crowd");
  // First the listener takes the connections the system queued before this one; then it
  // answers at once.
  const auto since = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
  };
  const auto probed = std::chrono::steady_clock::now();
  const auto probe = fakes::FakeBrowser::Visit("http://127.0.0.1:" + std::to_string(s.Port) + "/x", answeredWithin);
  const auto drained = since(probed);
  ASSERT_EQ(probe.status, 404) << probe.error;
  const auto began = std::chrono::steady_clock::now();
  const auto v = fakes::FakeBrowser::Visit(s.CallbackURL + "?state=" + s.State + "&success=true&access_token=tok-crowd",
                                           answeredWithin);
  const auto took = since(began);
  std::printf("[ measured ] %d %s connections (%d connected): first answer after %lld ms, callback answered in %lld ms\n",
              clients.Opened(), crowd.what, clients.Connected(), static_cast<long long>(drained.count()),
              static_cast<long long>(took.count()));
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.body, merovant::OAuthResultPage("授权完成", "Quillmere 已完成 Calverion AI 授权，可以关闭此页面并回到应用。"));
  EXPECT_LT(drained, answeredWithin);
  EXPECT_LT(took, answeredWithin);
  EXPECT_EQ(t.Ended().Status, "authorized");
}

TEST(BrowserSignin, IdleAndSlowCrowdsKeepNoCallbackOut) {
  ASSERT_NO_FATAL_FAILURE(CrowdKeepsNoCallbackOut({"idle", 1000, nullptr}));
  CrowdKeepsNoCallbackOut(
      {"slow", 1000, [](int i) -> std::string { return i % 2 ? "G" : "GET /oauth/openai/callback?state=slow HTTP/1.1\r\nHost: x\r\n"; }});
}

// On a test of its own: the flood's ten thousand connections take minutes to open, drain and
// close on a busy machine.
TEST(BrowserSignin, AFloodOfConnectionsKeepsNoCallbackOut) {
  CrowdKeepsNoCallbackOut({"flood", 10000, [](int i) -> std::string { return i % 2 ? "" : "G"; }});
}

TEST(BrowserSignin, SignInPageAddressForms) {
  Signin t;
  const std::string redirect = "http://127.0.0.1:1456/oauth/openai/callback/abc";
  const std::string endpoint = t.platform.URL() + "/api/v1/user/oauth/openai/auth-url";
  const std::string page = t.platform.URL() + "/fake/login?redirect_uri=" + core::QueryEscape(redirect);
  struct Case {
    const char* name;
    SigninArea::PageForm form;
    std::string want;  // "" = the error below
    const char* error;
  } cases[] = {
      {"envelope", SigninArea::PageForm::Envelope, page, ""},
      {"bare address", SigninArea::PageForm::Bare, page, ""},
      {"data.authUrl with blanks", SigninArea::PageForm::DataAuthUrl, page, ""},
      {"HTML page", SigninArea::PageForm::HTML, endpoint + "?redirect_uri=" + core::QueryEscape(redirect), ""},
      {"empty object", SigninArea::PageForm::EmptyObject, "", "授权地址响应中未找到 auth_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.platform.Signin().SetPageForm(c.form);
    auto got = t.svc->fetchAIOAuthURL(endpoint, redirect);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The endpoint's own query stays beside the redirect (sorted, re-encoded); no sign-in header.
  t.platform.Signin().SetPageForm(SigninArea::PageForm::Envelope);
  ASSERT_TRUE(t.svc->fetchAIOAuthURL(endpoint + "?z=1&a=b%20c", redirect));
  const auto last = t.platform.Requests().back();
  EXPECT_EQ(last.query, "a=b+c&redirect_uri=" + core::QueryEscape(redirect) + "&z=1");
  EXPECT_EQ(last.Header("Authorization"), "");
  // Another status.
  const int refusal =
      t.platform.Override("GET", "/api/v1/user/oauth/openai/auth-url", fakes::RefusalAnswer(404, "none"));
  auto refused = t.svc->fetchAIOAuthURL(endpoint, redirect);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "获取授权地址失败：404 Not Found");
  t.platform.RemoveHook(refusal);

  // A started sign-in on a platform address with a user name and password: the browser gets the
  // sign-in page's address whole, the record the page reads gets it without them, whichever form
  // named it.
  const std::string withUser = "http://dev:pa55word@127.0.0.1:" + std::to_string(t.platform.Port());
  testutil::EnvScope env;
  env.Set("QUILLMERE_MEROVANT_TEST_BASE_URL", withUser);
  struct Start {
    const char* name;
    SigninArea::PageForm form;
    std::string opened;  // the address the browser gets, up to the redirect's port
  } starts[] = {
      {"HTML page: the endpoint itself", SigninArea::PageForm::HTML,
       withUser + "/api/v1/user/oauth/openai/auth-url?redirect_uri=http%3A%2F%2F127.0.0.1%3A"},
      {"envelope: the platform's page", SigninArea::PageForm::Envelope,
       t.platform.URL() + "/fake/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A"},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.name);
    t.platform.Signin().SetPageForm(c.form);
    std::vector<std::string> opened;
    t.svc->openURL = [&opened](const std::string& u) { opened.push_back(u); };
    const aiOAuthSession s = t.svc->StartCodexOAuth();
    ASSERT_EQ(s.Status, "waiting") << s.Error;
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(core::HasPrefix(opened[0], c.opened)) << opened[0];
    EXPECT_EQ(s.AuthURL, core::WithoutUserinfo(opened[0]));
    for (const aiOAuthSession& r : {s, t.svc->GetAIOAuthState(), t.svc->StopAIOAuth()})
      EXPECT_EQ(r.AuthURL.find("pa55word"), std::string::npos) << r.AuthURL;
  }
}

// A start that fails keeps the earlier record, closes its listener and opens nothing; a sign-in
// page that is not a web address is never opened.
TEST(BrowserSignin, FailedStartsOpenNothing) {
  Signin t;
  t.svc->openURL = nullptr;
  ASSERT_EQ(t.svc->StartCodexOAuth().Status, "waiting");
  t.svc->openURL = t.browser.Opener();
  struct Case {
    const char* name;
    fakes::AIAnswer answer;
    const char* error;
  } cases[] = {
      {"no address", fakes::EnvelopeAnswer(Value::object()), "授权地址响应中未找到 auth_url"},
      {"a program", fakes::EnvelopeAnswer({{"auth_url", "file:///C:/Windows/System32/calc.exe"}}),
       "授权地址无效：只能打开 http 或 https 地址。"},
      {"no host", fakes::EnvelopeAnswer({{"url", "https:///login"}}), "授权地址无效：只能打开 http 或 https 地址。"},
      {"status", fakes::RefusalAnswer(503, "busy"), "获取授权地址失败：503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int hook = t.platform.Override("GET", "/api/v1/user/oauth/openai/auth-url", c.answer);
    const aiOAuthSession s = t.svc->StartCodexOAuth();
    t.platform.RemoveHook(hook);
    EXPECT_EQ(s.Status, "error");
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(s.Message, c.error);
    EXPECT_EQ(s.CallbackURL, CallbackOf(s.Port));
    EXPECT_FALSE(Answers(s.Port));
    // The record of before stays: the first start's, stopped by this one.
    EXPECT_EQ(t.svc->GetAIOAuthState().Status, "stopped");
  }
  EXPECT_TRUE(t.browser.Opened().empty());
}

TEST(BrowserSignin, ASignInWithoutCallbackEndsAfterItsTimeLimit) {
  Signin t;
  t.svc->aiOAuthTimeout = std::chrono::milliseconds(400);
  t.svc->openURL = nullptr;
  const aiOAuthSession s = t.svc->StartCodexOAuth();
  ASSERT_EQ(s.Status, "waiting") << s.Error;
  const aiOAuthSession end = t.Ended();
  EXPECT_EQ(end.Status, "error");
  EXPECT_EQ(end.Error, "timeout");
  EXPECT_EQ(end.Message, "授权等待超时，请重新发起授权。");
  EXPECT_FALSE(Answers(s.Port));
  EXPECT_EQ(Value::parse(StateFile())["status"], "error");
}

TEST(BrowserSignin, ResultPageEscapesItsTexts) {
  EXPECT_EQ(merovant::OAuthResultPage("a<b>", "x&'\"y"),
            "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>a&lt;b&gt;</title>"
            "<script>history.replaceState(null,'',location.pathname)</script></head>"
            "<body style=\"font-family:Segoe UI,Microsoft YaHei,sans-serif;padding:32px\"><h2>a&lt;b&gt;</h2>"
            "<p>x&amp;&#39;&#34;y</p></body></html>");
}

}  // namespace
