// A temporary world for the AI account tests: the fake AI platform on a free port as the current
// base address, a credential-manager entry of the test's own, and the service built the way the
// application builds it.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/merovant/service.h"
#include "internal/platform/core/env.h"
#include "internal/platform/credentials/credentials.h"
#include "tests/fakes/aiplatform/account.h"
#include "tests/fakes/aiplatform/ai_platform.h"
#include "tests/fakes/aiplatform/keys.h"
#include "tests/support/local_clients.h"

namespace merovanttest {

inline httpclient::Client SharedClient() {
  httpclient::Options o;
  o.timeout = std::chrono::seconds(60);
  return httpclient::Client(o);
}

/// A sign-in port range of this test process's own. A callback a test sends after its sign-in has
/// ended (a replay, a redirect that arrives late) would otherwise reach the listener a test beside
/// it has just opened on the same port, and end that sign-in with a state mismatch. Process ids
/// cannot tell the ranges apart (under Wine threads take ids from the same numbers, so they grow
/// past any range count, and another checkout's run counts from the same start): the process
/// holds its range machine-wide by keeping the range's last port, which its sign-ins take only
/// when all the others are busy.
inline int OwnOAuthFirstPort() {
  // The ranges stay below the ports the system hands out for outgoing connections.
  constexpr int kRanges = 280, kFirst = 10000;
  const auto first = [](int slot) { return kFirst + slot * merovant::kOAuthPortCount; };
  const int slot = testutil::HoldLoopbackSlot("oauth-ports", kRanges, static_cast<int>(::GetCurrentProcessId() / 4),
                                              [&](int s) { return first(s) + merovant::kOAuthPortCount - 1; });
  EXPECT_GE(slot, 0) << "every sign-in port range is held by another test process";
  return first(slot < 0 ? 0 : slot);
}

struct Sandbox {
  fakes::AIPlatform platform;
  std::string token = "signin-token-1";
  /// The test's own credential target: test programs run side by side in one Wine prefix.
  std::string target;
  std::unique_ptr<merovant::Service> svc;

  Sandbox() {
    EXPECT_TRUE(platform.Start());
    core::Setenv("QUILLMERE_MEROVANT_TEST_BASE_URL", platform.URL());
    core::Setenv("QUILLMERE_MEROVANT_TEST", "");
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    target = std::string("QuillmereTests/merovant/") + std::to_string(::GetCurrentProcessId()) + "/" +
             (info ? info->name() : "none");
    (void)credentials::Delete(target, "oauth");
    const std::string t = target;
    svc = merovant::NewService(SharedClient(), nullptr, nullptr, nullptr, std::make_shared<merovant::CredentialManagerStore>(),
                               [t] { return t; }, nullptr, nullptr);
    svc->aiOAuthFirstPort = OwnOAuthFirstPort();
  }
  ~Sandbox() {
    (void)credentials::Delete(target, "oauth");
    core::Setenv("QUILLMERE_MEROVANT_TEST_BASE_URL", "");
    platform.Stop();
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// The platform accepts the token and the credential manager holds it.
  void StoreToken() {
    platform.AcceptToken(token);
    ASSERT_TRUE(credentials::Store(target, "oauth", token).has_value());
  }
  merovant::Client Client() const {
    merovant::Client c;
    c.BaseURL = platform.URL();
    c.HTTP = SharedClient();
    return c;
  }
};

}  // namespace merovanttest
