// The canned answers of the page tests' fake bridge come from here: this test drives the real
// services into the situations those tests need and writes each method's answers, as the pages
// receive them, to tests/fakes/bridge/fixtures/<Method>.json ({"situation": answer, ...}). A file
// is rewritten only when an answer changed, so a changed record shows in the diff and the page
// tests, which run after these, already see it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/devenv/devenv_json.h"
#include "internal/devenv/service.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/envjob.h"
#include "tests/support/testutil.h"

namespace {

using Json = nlohmann::ordered_json;

std::string FixturePath(const std::string& method) {
  return winpath::Join(testutil::SourceDir(), "tests", "fakes", "bridge", "fixtures", method + ".json");
}

void WriteFixture(const std::string& method, const Json& answers) {
  const std::string text = answers.dump(2) + "\n";
  const std::string path = FixturePath(method);
  if (testutil::ReadTextFile(path) == text) return;
  ASSERT_TRUE(core::MakeDirs(winpath::Dir(path)));
  ASSERT_TRUE(core::WriteFileAtomic(path, text)) << path;
}

// A job body that does its first steps, then waits until it is released or the job is stopped.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;

  core::Status Wait(const core::Ctx& ctx, std::optional<core::Error> outcome) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    while (!open && !ctx->Done()) cv.wait_for(lock, std::chrono::milliseconds(10));
    entered = false;
    open = false;
    if (outcome) return core::Fail(*outcome);
    return {};
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Every key the environment page reads of a job state; each must appear in some situation.
const char* const kSetupKeysThePageReads[] = {"running",  "currentStep", "progressText", "progressPct",
                                              "speedBytesPerSecond", "canRetry", "logs", "steps",
                                              "exitCode", "error", "startedAt", "finishedAt"};

TEST(PageFixtures, EnvironmentJob) {
  auto s = devenv::NewService(nullptr, nullptr, "http://127.0.0.1:1/download/software/", nullptr, nullptr,
                              [] { return std::string("C:\\Users\\dev\\AppData\\Local"); },
                              [] { return std::string("C:\\Users\\dev"); }, nullptr);
  s->vscodeFolder = [] { return std::string(); };
  s->isExecutableRunning = [](const std::string&) { return false; };
  // A fixed moment, so the files change only when a record does.
  s->now = [] { return core::Clock::time_point(std::chrono::seconds(1740963600)); };
  Gate gate;

  Json state = Json::object();
  state["idle"] = s->GetSetupState();

  // A full setup: the first step done, the second downloading.
  s->bodies.setup = [&](const core::Ctx& ctx, const std::string&) {
    s->setEnvSetupStep(1, "running", "准备目录");
    s->logEnvSetup("[目录] C:\\Users\\dev\\AppData\\Local\\Quillmere\\Toolchain");
    s->setEnvSetupStep(1, "done");
    s->setEnvSetupStep(2, "running", "安装 Arm GCC");
    s->setEnvSetupDownloadProgress(50, "下载 Arm GCC 12.0 MB / 24.0 MB", 2621440);
    return gate.Wait(ctx, std::nullopt);
  };
  s->StartSetup("");
  gate.WaitEntered();
  state["running"] = s->GetSetupState();
  gate.Release();
  state["done"] = testutil::WaitJobEnded(*s);

  // A repair whose download fails, then its retry, stopped while it runs.
  Json repair = Json::object(), retry = Json::object(), stop = Json::object();
  s->bodies.repair = [&](const core::Ctx& ctx, const std::string&, const std::vector<std::string>&) {
    s->setEnvSetupStep(1, "running", "安装 Arm GCC");
    return gate.Wait(ctx, core::NewError("下载失败：404 Not Found"));
  };
  repair["started"] = s->RepairHealthItems({"arm-gcc", "file-association"});
  gate.WaitEntered();
  gate.Release();
  state["failed"] = testutil::WaitJobEnded(*s);
  retry["started"] = s->RetrySetup();
  gate.WaitEntered();
  stop["running"] = s->StopSetup();
  state["stopped"] = testutil::WaitJobEnded(*s);

  Json path = Json::object();
  s->bodies.path = [](const core::Ctx&, const std::string&) { return core::Status{}; };
  path["started"] = s->ConfigureUserToolchainPath();
  testutil::WaitJobEnded(*s);

  std::set<std::string> seen;
  for (const auto& [situation, answer] : state.items())
    for (const auto& [key, value] : answer.items()) seen.insert(key);
  for (const char* key : kSetupKeysThePageReads) EXPECT_TRUE(seen.count(key)) << key;
  EXPECT_EQ(state["failed"]["exitCode"], 1);
  EXPECT_EQ(state["failed"]["canRetry"], true);
  EXPECT_EQ(state["stopped"]["exitCode"], 130);

  WriteFixture("GetEnvSetupState", state);
  WriteFixture("RepairHealthItems", repair);
  WriteFixture("RetryEnvSetup", retry);
  WriteFixture("StopEnvSetup", stop);
  WriteFixture("ConfigureUserToolchainPath", path);
}

}  // namespace
