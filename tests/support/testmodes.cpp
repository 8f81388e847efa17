#include "tests/support/testmodes.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/entry/entry.h"
#include "internal/window/assets.h"
#include "internal/window/window.h"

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

}  // namespace

std::optional<int> Dispatch(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--test-window-host") return WindowHost();
  // The program's own mode table: a test program started as "a hidden copy of the program"
  // answers exactly the modes the program answers. Window mode is never entered here.
  return entry::DispatchModes(entry::NewEntry(), args);
}

}  // namespace testmodes
