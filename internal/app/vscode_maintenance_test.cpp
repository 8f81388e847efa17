/*
 * Runs a maintenance job three times, with a body that succeeds, fails or throws, and expects the
 * same start and complete events each time. The body and the event callback record into one shared
 * Events object under its mutex, while the test thread waits for two events and then checks them
 * and the recorded flags.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "internal/app/app.h"
#include "tests/support/vscode_fixture.h"

namespace {

// The events sent, and what the service said while the body ran.
struct Events {
  // Guards the event list and both flags, which the body writes and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> sent;
  bool runningInBody = false;
  bool bodyHadDeadline = false;

  void Add(const std::string& event, const std::string& json) {
    std::lock_guard lock(mu);
    sent.emplace_back(event, json);
    cv.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    // The predicate covers events that arrived before the wait began. After 30 seconds the list
    // comes back as it is, so the caller must check its size.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent.size() >= n; });
    return sent;
  }
};

TEST(VSCodeMaintenance, StartAndCompleteEventsOnEveryWayOut) {
  enum Outcome { Succeeds, Fails, Throws };
  for (Outcome outcome : {Succeeds, Fails, Throws}) {
    SCOPED_TRACE(outcome);
    testutil::VSCodeFixture f;
    auto svc = f.Service();
    svc->recordMaintenanceNote("vscode-profile", "from an earlier run");
    // Shared ownership lets the callbacks outlive this iteration if an assertion leaves the test
    // early.
    auto events = std::make_shared<Events>();
    app::StartVSCodeMaintenance(
        svc,
        [svc, events, outcome](const core::Ctx& ctx) -> core::Status {
          {
            std::lock_guard lock(events->mu);
            events->runningInBody = svc->MaintenanceState().running;
            const auto left = *ctx->Deadline() - std::chrono::steady_clock::now();
            // The window accepts a 480 second limit of which up to 10 seconds have already passed.
            events->bodyHadDeadline = left > std::chrono::seconds(470) && left <= std::chrono::seconds(480);
          }
          svc->recordMaintenanceNote("vscode-profile", "Profile 配置已自动同步");
          if (outcome == Throws) throw std::runtime_error("broken");
          if (outcome == Fails) return core::Fail(core::NewError("no CLI"));
          return {};
        },
        [events](const std::string& event, const std::string& json) { events->Add(event, json); });
    const auto sent = events->WaitFor(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "quillmere:vscode-maintenance-start");
    EXPECT_EQ(sent[0].second, R"({"running":true,"message":"正在自动更新 VS Code 插件和 Profile。","notes":null})")
        << "the notes of an earlier run are gone";
    EXPECT_EQ(sent[1].first, "quillmere:vscode-maintenance-complete");
    EXPECT_EQ(sent[1].second,
              R"({"running":false,"message":"","notes":[{"itemId":"vscode-profile","message":"Profile 配置已自动同步"}]})");
    std::lock_guard lock(events->mu);
    EXPECT_TRUE(events->runningInBody);
    EXPECT_TRUE(events->bodyHadDeadline);
    EXPECT_FALSE(svc->MaintenanceState().running);
  }
}

}  // namespace
