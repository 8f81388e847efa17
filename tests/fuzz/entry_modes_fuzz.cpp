// The program's command line: the rows of its modes, tried in the program's order, and window mode
// for every command line no row takes. Input: a byte of the handlers' answers (whether the chip
// tool, uninstall and VS Code command-line handlers take the line they are given, whether the jobs
// fail, whether the build names its version), then the arguments, cut at NUL bytes. Beside no
// crash: a row runs its handler exactly when its switch is the first argument byte for byte and
// the count is the row's (2 for --ensure-tarvox, --uninstall-run and
// --quillmere-launch-vscode-installer, at least 4 for --quillmere-run-vscode-cli, 3 for
// --quillmere-install-jlink-devices, one argument that names a project file for the project-file
// mode), and no earlier row took the line; the exit code is the taking handler's, 0 for a job that
// did its work and 1, with one standard-error line "<time> <failure text><error>", for one that
// failed; a line no row takes opens the window, with the version the build or the executable
// names (resolved once), and its failure is the same one line and exit 1.
#include <chrono>

#include "internal/entry/entry.h"
#include "internal/platform/core/strutil.h"
#include "tests/fuzz/fuzz.h"

namespace {

struct Record {
  std::vector<std::string> handled;  // the rows whose handler ran, in order
  std::string stderrText;
  int versionReads = 0;
  std::optional<std::string> windowVersion;
};
Record g;

struct Answers {
  bool tarvoxTakes, uninstallTakes, cliTakes, jobsFail, buildVersion;
};

constexpr int kTarvoxCode = 17, kUninstallCode = 23;

bool ProjectFile(std::string_view path) { return core::HasSuffix(core::ToLowerASCII(path), ".zkproj"); }

entry::Entry MakeEntry(const Answers& a) {
  const auto fail = [a](const char* what) -> core::Status {
    if (a.jobsFail) return core::Fail(core::NewError(std::string(what) + " broke"));
    return {};
  };
  entry::Entry e;
  e.modes = {
      entry::EnsureTarvoxMode([a](const std::vector<std::string>&) {
        g.handled.push_back("ensure-tarvox");
        return entry::CodeOutcome{a.tarvoxTakes, kTarvoxCode};
      }),
      entry::UninstallRunMode([a](const std::vector<std::string>&) {
        g.handled.push_back("uninstall-run");
        return entry::CodeOutcome{a.uninstallTakes, kUninstallCode};
      }),
      entry::VSCodeInstallerLauncherMode([fail](const std::vector<std::string>&) {
        g.handled.push_back("launch-vscode-installer");
        return entry::ErrorOutcome{true, fail("setup")};
      }),
      entry::VSCodeCLIRunnerMode([a, fail](const std::vector<std::string>&) {
        g.handled.push_back("run-vscode-cli");
        return entry::ErrorOutcome{a.cliTakes, fail("cli")};
      }),
      entry::InstallJLinkDevicesMode([fail](const std::string&, const std::string&) {
        g.handled.push_back("install-jlink-devices");
        return fail("devices");
      }),
      entry::ProjectFileMode(ProjectFile, [fail](const std::string&, const std::string&) {
        g.handled.push_back("open-project-file");
        return fail("project");
      }),
  };
  e.window = [fail](const entry::WindowCall& call) {
    g.windowVersion = call.version;
    return fail("window");
  };
  e.buildVersion = a.buildVersion ? " v2.3.4.5 " : "";
  e.embeddedVersion = [] {
    ++g.versionReads;
    return std::string("v1.0.0.0\r\n");
  };
  e.localAppData = [] { return std::string("C:\\Users\\dev\\AppData\\Local"); };
  e.writeStderr = [](std::string_view bytes) { g.stderrText += bytes; };
  e.log = [](std::string_view) {};
  e.now = [] { return entry::SteadyClock::time_point{}; };
  e.wallNow = [] { return core::Clock::time_point{}; };
  return e;
}

// The row that takes the line, by the rules above; "" for window mode.
std::string Taker(const std::vector<std::string>& args, const Answers& a) {
  const auto is = [&](size_t count, std::string_view sw) { return args.size() == count && args[0] == sw; };
  if (is(2, "--ensure-tarvox") && a.tarvoxTakes) return "ensure-tarvox";
  if (is(2, "--uninstall-run") && a.uninstallTakes) return "uninstall-run";
  if (is(2, "--quillmere-launch-vscode-installer")) return "launch-vscode-installer";
  if (args.size() >= 4 && args[0] == "--quillmere-run-vscode-cli" && a.cliTakes) return "run-vscode-cli";
  if (is(3, "--quillmere-install-jlink-devices")) return "install-jlink-devices";
  if (args.size() == 1 && ProjectFile(args[0])) return "open-project-file";
  return "";
}

// The handlers that run on the way: every row whose switch and count match, up to the taker.
std::vector<std::string> Asked(const std::vector<std::string>& args, const std::string& taker) {
  std::vector<std::string> asked;
  const auto is = [&](size_t count, std::string_view sw) { return args.size() == count && args[0] == sw; };
  const std::pair<const char*, bool> rows[] = {
      {"ensure-tarvox", is(2, "--ensure-tarvox")},
      {"uninstall-run", is(2, "--uninstall-run")},
      {"launch-vscode-installer", is(2, "--quillmere-launch-vscode-installer")},
      {"run-vscode-cli", args.size() >= 4 && args[0] == "--quillmere-run-vscode-cli"},
      {"install-jlink-devices", is(3, "--quillmere-install-jlink-devices")},
      {"open-project-file", args.size() == 1 && ProjectFile(args[0])},
  };
  for (const auto& [row, matches] : rows) {
    if (matches) asked.push_back(row);
    if (row == taker) break;
  }
  return asked;
}

std::string Failure(const std::string& row) {
  if (row == "launch-vscode-installer") return "Could not launch VS Code setup: setup broke";
  if (row == "run-vscode-cli") return "Could not run VS Code CLI command: cli broke";
  if (row == "install-jlink-devices") return "Could not install J-Link devices: devices broke";
  if (row == "open-project-file") return "Could not open associated project: project broke";
  return "window broke";
}

void CheckStderr(const std::string& want, const std::string& shown) {
  if (want.empty()) {
    FUZZ_CHECK(g.stderrText.empty(), shown + " wrote " + core::Quote(g.stderrText));
    return;
  }
  const std::string tail = " " + want + "\n";
  FUZZ_CHECK(g.stderrText.size() > tail.size() && core::HasSuffix(g.stderrText, tail) &&
                 g.stderrText.find('\n') == g.stderrText.size() - 1,
             shown + " wrote " + core::Quote(g.stderrText));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Answers a{(data[0] & 1) != 0, (data[0] & 2) != 0, (data[0] & 4) != 0, (data[0] & 8) != 0, (data[0] & 16) != 0};
  std::vector<std::string> args = fuzz::Parts(fuzz::Text(data + 1, size - 1), 6);
  while (!args.empty() && args.back().empty()) args.pop_back();
  const std::string taker = Taker(args, a);
  std::string shown;
  for (const auto& arg : args) shown += core::Quote(arg) + " ";

  for (const bool whole : {false, true}) {
    g = Record{};
    const entry::Entry e = MakeEntry(a);
    std::optional<int> code;
    if (whole) code = entry::Run(e, args, entry::SteadyClock::time_point{});
    else code = entry::DispatchModes(e, args);
    FUZZ_CHECK(g.handled == Asked(args, taker), shown + "ran " + core::Join(g.handled, ","));
    FUZZ_CHECK(g.versionReads <= (a.buildVersion ? 0 : 1), shown);
    if (taker.empty()) {
      // Window mode: only the whole entry point opens it.
      FUZZ_CHECK(!g.windowVersion || whole, shown);
      if (!whole) {
        FUZZ_CHECK(!code.has_value(), shown);
        CheckStderr("", shown);
        continue;
      }
      FUZZ_CHECK(g.windowVersion == std::string(a.buildVersion ? "v2.3.4.5" : "v1.0.0.0"), shown);
      FUZZ_CHECK(code == (a.jobsFail ? 1 : 0), shown);
      CheckStderr(a.jobsFail ? Failure("") : "", shown);
      continue;
    }
    FUZZ_CHECK(!g.windowVersion.has_value() && code.has_value(), shown + "-> " + taker);
    if (taker == "ensure-tarvox" || taker == "uninstall-run") {
      FUZZ_CHECK(*code == (taker == "ensure-tarvox" ? kTarvoxCode : kUninstallCode), shown);
      CheckStderr("", shown);
      continue;
    }
    FUZZ_CHECK(*code == (a.jobsFail ? 1 : 0), shown + "-> " + taker);
    CheckStderr(a.jobsFail ? Failure(taker) : "", shown + "-> " + taker);
  }
  return 0;
}
