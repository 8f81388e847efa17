// The environment the end-to-end suites start from: the fake update server with the software
// folder and the extension mirror, the fakes that stand in for the Explorer and the installers,
// and the application object aimed at that server, as a full setup from an empty profile uses them.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/fakes/updateserver/software.h"
#include "tests/fakes/updateserver/vscode_extensions.h"
#include "tests/support/testutil.h"

namespace e2e {

using nlohmann::json;

inline json Call(const app::App& a, const std::string& method, const json& args) {
  const auto r = a.contract.Call(method, args.dump());
  EXPECT_TRUE(r.ok) << method << ": " << r.error;
  return r.ok ? json::parse(r.json) : json();
}

// Polls the job as the page does, once a second at most, until it has ended.
inline json WaitEnded(const app::App& a, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  json st;
  do {
    st = Call(a, "GetEnvSetupState", json::array());
    if (!st.value("running", true)) return st;
    ::Sleep(200);
  } while (std::chrono::steady_clock::now() < until);
  ADD_FAILURE() << "the job did not end:\n" << st.dump(2);
  return st;
}

// Wine on a busy machine now and then refuses to start a program before it has run at all
// ("Internal error.", error 1359). On Windows such a failure is real, so the program reports it and
// ends the job; these runs are about the whole job, not that refusal.
inline bool EndedOnARefusedStart(const json& st) {
  const std::string error = st.value("error", "");
  return st.value("exitCode", 0) != 0 && error.rfind("start ", 0) == 0 && error.ends_with(": Internal error.");
}

// Starts a job through `method` and waits for its end. A job that ended on nothing but a refused
// start is started again the same way, at most twice more, each time said; the state returned is
// the last run's, its log that of every run in turn.
inline json RunJob(const app::App& a, const std::string& method, const json& args, std::chrono::seconds limit) {
  constexpr int kRuns = 3;
  json logs = json::array();
  for (int run = 1;; ++run) {
    const json started = Call(a, method, args);
    EXPECT_TRUE(started.value("running", false)) << method << ": " << started.dump();
    json st = WaitEnded(a, limit);
    for (const auto& line : st["logs"]) logs.push_back(line);
    if (!EndedOnARefusedStart(st) || run == kRuns) {
      st["logs"] = logs;
      return st;
    }
    std::printf("[e2e] Wine refused a start (%s); %s runs again (%d of %d)\n", st.value("error", "").c_str(),
                method.c_str(), run + 1, kRuns);
    std::fflush(stdout);
  }
}

inline std::string Log(const json& st) {
  std::string out;
  for (const auto& l : st["logs"]) out += l.get<std::string>() + "\n";
  return out;
}

inline std::vector<std::string> NotOK(app::App& a) {
  std::vector<std::string> out;
  for (const auto& t : a.envService->DetectTools())
    if (t.Status != "OK") out.push_back(t.ID + " " + t.Status + ": " + t.Message);
  return out;
}

// The fake update server and the application object of a setup. The tools, the J-Link installer
// and the VS Code installer are copies of the multi-call fake, which register their
// installed-program entries as the real installers do.
struct SetupWorld {
  fakes::UpdateServer server;
  std::unique_ptr<app::App> app;

  SetupWorld() {
    EXPECT_TRUE(server.Start());
    fakes::PublishSoftwareFolder(server, fakes::SoftwareFolder{testutil::HelperProgram("qm_fake_tool"), false,
                                                              fakes::Sidecar::Match});
    fakes::PublishExtensionMirrorDemo(server);
    // Explorer of the tested process: a fake that starts the program it is handed.
    const std::string windir = testutil::MakeTempSubdir("Windows");
    EXPECT_TRUE(::CopyFileW(core::Widen(testutil::HelperProgram("qm_fake_tool")).c_str(),
                            core::Widen(winpath::Join(windir, "explorer.exe")).c_str(), FALSE));
    core::Setenv("WINDIR", windir);
    core::Setenv("QUILLMERE_FAKE_VSCODE_EXE", testutil::HelperProgram("fake_vscode"));
    core::Setenv("QUILLMERE_FAKE_START_CODE", "1");
    core::Setenv("QUILLMERE_FAKE_REGISTER", "1");

    app = app::NewAppWithBuildVersion("v1.0.0.0");
    const std::string base = server.URL() + "/download/software/";
    app->envService->softwareBaseURL = base;
    app->vscodeService->deps.SoftwareBaseURL = base;
  }
};

}  // namespace e2e
