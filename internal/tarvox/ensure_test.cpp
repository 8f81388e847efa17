/*
 * Tests the command-line mode at two levels. The first two tests call the handler in this process
 * with a captured output callback, one for argument lists it must leave alone and one for the
 * exact line and exit code against a fake update server. The last starts the real program and
 * reads its line through a pipe.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/process/process.h"
#include "internal/tarvox/ensure.h"
#include "internal/tarvox/paths.h"
#include "tests/fakes/updateserver/tarvox.h"
#include "tests/fakes/updateserver/update_server.h"
#include "tests/support/testutil.h"

namespace {

struct EnsureRun {
  tarvox::EnsureCommandOutcome out;
  std::string printed;
};

EnsureRun Ensure(const std::vector<std::string>& args, const std::string& base) {
  EnsureRun r;
  tarvox::EnsureCommandOptions opts;
  opts.updateBaseURL = base;
  // Captures r by reference, which holds because the handler calls it before returning; appending
  // would reveal a second line.
  opts.writeStdout = [&r](std::string_view bytes) { r.printed += bytes; };
  r.out = tarvox::HandleEnsureSeriesCommand(args, opts);
  return r;
}

TEST(TarvoxEnsure, OnlyExactlyTwoArgumentsWithTheSwitch) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--ensure-tarvox"},
                                                                {"--ensure-tarvox", "R90x", "extra"},
                                                                {"--Ensure-Tarvox", "R90x"},
                                                                {"R90x", "--ensure-tarvox"},
                                                                {}}) {
    // An unhandled call must leave the default outcome and print nothing, so the caller can go on
    // with its normal start.
    const EnsureRun r = Ensure(args, "http://127.0.0.1:1");
    EXPECT_FALSE(r.out.handled);
    EXPECT_EQ(r.out.exitCode, 0);
    EXPECT_EQ(r.printed, "");
  }
}

TEST(TarvoxEnsure, LinesAndExitCodes) {
  fakes::UpdateServer server;
  ASSERT_TRUE(server.Start());
  const std::string base = server.URL() + fakes::kTarvoxDir;
  fakes::PublishTarvoxCatalog(server, {"R90x", "P50x"});
  // A real executable is needed, because the install checks the program's headers and version
  // resource before swapping it in.
  auto drom = core::ReadFile(testutil::HelperProgram("fake_drom"));
  ASSERT_TRUE(drom);
  fakes::PublishTarvoxSeries(server, "R90x", 1010, {{"Drom.exe", "", *drom}});
  // In the catalog but with version 0, which the install reports as no available version, after it
  // has contacted the server.
  fakes::PublishTarvoxSeries(server, "P50x", 0, {});

  struct Case {
    std::string arg;
    std::string line;
    int code;
    // Whether the case should reach the server; names refused by the check must not.
    bool requests;
  } cases[] = {
      {"", "{\"ok\":false,\"series\":\"\",\"error\":\"Tarvox 系列名称无效。\"}\n", 1, false},
      {"   ", "{\"ok\":false,\"series\":\"\",\"error\":\"Tarvox 系列名称无效。\"}\n", 1, false},
      {"R90x extra", "{\"ok\":false,\"series\":\"R90x extra\",\"error\":\"Tarvox 系列名称无效。\"}\n", 1, false},
      {"a/b", "{\"ok\":false,\"series\":\"a/b\",\"error\":\"Tarvox 系列名称无效。\"}\n", 1, false},
      // Within the character set, but no name a folder keeps as written: refused before any request.
      {"..", "{\"ok\":false,\"series\":\"..\",\"error\":\"Tarvox 系列名称无效。\"}\n", 1, false},
      {"R90x.", "{\"ok\":false,\"series\":\"R90x.\",\"error\":\"Tarvox 系列名称无效。\"}\n", 1, false},
      {"CON", "{\"ok\":false,\"series\":\"CON\",\"error\":\"Tarvox 系列名称无效。\"}\n", 1, false},
      {" R90x ", "{\"ok\":true,\"series\":\"R90x\"}\n", 0, true},
      {"P50x", "{\"ok\":false,\"series\":\"P50x\",\"error\":\"P50x 没有可用版本\"}\n", 1, true},
  };
  for (const Case& c : cases) {
    // Without this, requests from an earlier case would count for the next.
    server.ClearRequests();
    const EnsureRun r = Ensure({"--ensure-tarvox", c.arg}, base);
    EXPECT_TRUE(r.out.handled) << c.arg;
    EXPECT_EQ(r.out.exitCode, c.code) << c.arg;
    EXPECT_EQ(r.printed, c.line) << c.arg;
    EXPECT_EQ(!server.Requests().empty(), c.requests) << c.arg;
  }
  // The successful case must have installed the published bytes; a missing file reads as "" and
  // fails here.
  EXPECT_EQ(core::ReadFile(tarvox::ExePath("R90x")).value_or(""), *drom);
}

// The program itself: the mode is tried first and the line reaches the caller's pipe.
TEST(TarvoxEnsure, TheProgramPrintsTheLineOnItsStandardOutput) {
  // The pipe's ends are created inheritable so the child can take the write end; the read end is
  // then made private to this process.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readOut = nullptr, writeOut = nullptr;
  ASSERT_TRUE(::CreatePipe(&readOut, &writeOut, &sa, 0));
  ::SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
  // The space makes the name invalid, so the program fails before any network access and needs no
  // server.
  process::Command cmd{testutil::HelperProgram("Quillmere"), {"--ensure-tarvox", "R90x extra"}};
  // This process closes its own write end right after the start. If it stayed open, the read loop
  // would never see the end of the pipe.
  auto child = process::StartWithHandles(cmd, nullptr, writeOut, nullptr);
  ::CloseHandle(writeOut);
  ASSERT_TRUE(child) << child.error().Text();
  // Read to the end before waiting for the exit, as a child blocked on a full pipe would never
  // finish.
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (::ReadFile(readOut, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(readOut);
  auto code = child->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1u);
  EXPECT_EQ(out, "{\"ok\":false,\"series\":\"R90x extra\",\"error\":\"Tarvox 系列名称无效。\"}\n");
}

}  // namespace
