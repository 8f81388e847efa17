#include "tests/support/testmodes.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/app/app.h"
#include "internal/entry/entry.h"
#include "internal/platform/core/base64.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/vscode/cli_runner.h"
#include "internal/window/assets.h"
#include "internal/window/window.h"
#include "tests/support/testutil.h"

namespace testmodes {
namespace {

// The window layer with a table of test methods, for the browser tests: it prints its address like
// the program does with QUILLMERE_BROWSER=none and ends when its page has gone.
//   Slow(ms)      answers "slow <ms>" after ms milliseconds
//   Poll()        answers at once with a counter
//   Emit(name)    sends the named event with {"from":"test"} and answers nothing
//   DropStreams() ends the open event streams from the server's side, as a lost connection would
int WindowHost() {
  window::Options o;
  o.preferredPort = 0;
  o.firstConnectTimeoutMs = 0;
  o.asset = window::PageAsset;
  o.native = window::DefaultNative();
  auto ctx = std::make_shared<window::Context>();
  auto polls = std::make_shared<std::atomic<int>>(0);
  o.onStartup = [ctx](const window::Context& c) { *ctx = c; };
  o.bound = {{"Slow", "Poll", "Emit", "DropStreams"}, [ctx, polls](const std::string& method, const std::string& args) {
               if (method == "Slow") {
                 const int ms = std::stoi(args.substr(1));
                 std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                 return window::CallOutcome{true, "\"slow " + std::to_string(ms) + "\""};
               }
               if (method == "Poll") return window::CallOutcome{true, std::to_string(++*polls)};
               if (method == "DropStreams") {
                 window::DropEventStreams(*ctx);
                 return window::CallOutcome{};
               }
               window::EmitEvent(*ctx, args.substr(2, args.size() - 4), R"({"from":"test"})");
               return window::CallOutcome{};
             }};
  ::SetEnvironmentVariableW(L"QUILLMERE_BROWSER", L"none");
  return window::Run(std::move(o)) ? 0 : 1;
}

// The program's self-update as its window runs it, for the whole-run test: the update server is
// the one at the manifest address, the page asks for the install through the bound object, and the
// window quits the way that call makes it quit. Prints the call's record on one line.
int InstallAppUpdate(const std::string& manifestURL) {
  // As in the program, the object outlives the window: the quit timer may still be using it.
  app::App* self = app::NewAppWithBuildVersion("v1.0.0").release();
  self->settingsService.softwareManifestURL = manifestURL;
  window::Options o;
  o.preferredPort = 0;
  o.firstConnectTimeoutMs = 0;
  o.bound = self->contract.Binding();
  o.native.openWindow = [](const std::string&, const window::Options&) -> core::Result<uint32_t> { return 0u; };
  o.onStartup = [self](const window::Context& ctx) {
    self->Startup(ctx);
    app::App::Go("install", [self] {
      const window::CallOutcome r = self->contract.Call("InstallAppUpdate", "[]");
      const std::string line = (r.ok ? r.json : r.error) + "\n";
      DWORD n = 0;
      ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
      // Without a hand-over nothing else ends the window.
      if (r.json.find("\"restarting\":true") == std::string::npos) self->Quit();
    });
  };
  o.onShutdown = [self](const window::Context& ctx) { self->Shutdown(ctx); };
  const bool ran = window::Run(std::move(o)).has_value();
  ::ExitProcess(ran ? 0 : 1);  // no static destructors under a task that may still run
}

// Whether a run of VS Code's command line ended on nothing but the Wine the tests run under refusing
// a start on a busy machine, before the command itself had run at all: either the batch file
// (VS Code's code.cmd) did not start ("Internal error.", no output), or its cmd.exe then failed to
// find the program the script calls, which is there (exit 9009 with cmd's one line saying so).
bool WineRefusedTheStart(const vscode::CLIOutput& run) {
  if (!run.error) return false;
  if (run.output.empty()) return run.error->Is(core::Win32Error(ERROR_INTERNAL_ERROR));
  constexpr std::string_view kHead = "Can't recognize '\"";
  const std::string said = core::TrimSpace(run.output);
  if (run.ErrorText() != "exit status 9009" || said.find('\n') != std::string::npos || !core::HasPrefix(said, kHead) ||
      !core::HasSuffix(said, "' as an internal or external command, or batch script."))
    return false;
  // The program cmd names first, in the quotes the script gives it: a refusal only when it is there.
  const size_t end = said.find('"', kHead.size());
  return end != std::string::npos && osutil::FileExists(said.substr(kHead.size(), end - kHead.size()));
}

// The VS Code command-line runner copy as the program runs it, but for the refusals of Wine above:
// only such a start is tried again, a few times and each time said on standard error; the program
// itself never retries, on Windows such a failure is real.
vscode::RunnerOutcome VSCodeCLIRunnerRetryingRefusedStarts(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[0] != vscode::kCLIRunnerSwitch) return vscode::RunnerOutcome{false, {}};
  const std::vector<std::string> commandArgs(args.begin() + 4, args.end());
  vscode::CLIOutput run;
  for (int attempt = 1;; ++attempt) {
    run = vscode::runVSCodeCLICommandDirect(core::Context::Background(), args[2], args[3], commandArgs);
    const std::string said = core::TrimSpace(run.output);
    if (!testutil::TryStartAgain(args[3], WineRefusedTheStart(run),
                                 run.ErrorText() + (said.empty() ? "" : ": " + said), attempt))
      break;
  }
  return vscode::RunnerOutcome{true, vscode::writeVSCodeCLIResult(args[1], core::Base64Encode(run.output), run.ErrorText())};
}

}  // namespace

std::optional<int> Dispatch(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--test-window-host") return WindowHost();
  if (args.size() == 2 && args[0] == "--test-install-app-update") return InstallAppUpdate(args[1]);
  // The program's own mode table: a test program started as "a hidden copy of the program"
  // answers exactly the modes the program answers, its VS Code runner row being the one above.
  // Window mode is never entered here.
  entry::Entry e = entry::NewEntry();
  for (auto& mode : e.modes) {
    if (mode.name != "run-vscode-cli") continue;
    mode = entry::VSCodeCLIRunnerMode([](const std::vector<std::string>& a) {
      vscode::RunnerOutcome out = VSCodeCLIRunnerRetryingRefusedStarts(a);
      return entry::ErrorOutcome{out.handled, std::move(out.status)};
    });
  }
  return entry::DispatchModes(e, args);
}

}  // namespace testmodes
