/*
 * Checks VS Code's command-line handling, from phrase tests on fixed strings up to whole runs. The
 * first tests call free functions on literals and temporary files. The later ones go through the
 * service against a fake VS Code, whose scenario sets output, exit code and delay and which logs
 * the calls it receives. Those tests compare the returned output and error with the logged calls
 * and with what is left in the result folder. Fixture fields such as installRoot are set before
 * f.Service() is called, and a test that changes one asks for the service again.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/entry/entry.h"
#include "internal/platform/core/base64.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/process/process.h"
#include "internal/vscode/cli_runner.h"
#include "internal/vscode/service.h"
#include "tests/fakes/vscode/fake_vscode.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using testutil::VSCodeFixture;

TEST(VSCodeOutput, Classifiers) {
  enum Test { Install, Uninstall, Restart, ProfileDenied, ExtractDenied, ProfileMissing };
  const struct {
    Test test;
    const char* output;
    // Passed to the install and uninstall tests only; the other four look at the output alone.
    const char* id;
    bool want;
  } cases[] = {
      {Install, "Extension 'x.y' v1.2.3 was successfully installed.", "", true},
      {Install, "Extension 'x.y' v1.2.3 is already installed. Use '--force'", "x.y", true},
      {Install, "Installing extensions...\nExtension 'X.Y' INSTALLED", "x.y", true},  // id in capitals
      {Install, "x.y installed", "", false},                                            // no id given
      {Install, "Failed Installing Extensions: x.y", "x.y", false},
      // Failure words win over the id and the bare word "installed".
      {Install, "Extension 'x.y' is not installed.", "x.y", false},
      {Install, "Failed to install x.y: a newer version is installed", "x.y", false},
      {Install, "successfully installe", "", false},
      // An output that reads as "not installed" is never also "installed".
      {Install, "Extension 'x.y' was successfully uninstalled!", "x.y", false},
      {Install, "Extension 'x.y' v1.2.3 was successfully installed.\nExtension 'a.b' not found.", "x.y", false},
      {Uninstall, "Extension 'x.y' was successfully uninstalled!", "", true},
      {Uninstall, "Extension 'x.y' is not installed.", "x.y", true},
      {Uninstall, "Extension 'x.y' not found", "", true},
      {Uninstall, "Cannot uninstall x.y: it is a built-in extension and cannot be uninstalled", "", true},
      {Uninstall, "builtin extension", "", false},  // without "cannot be uninstalled"
      {Uninstall, "x.y: uninstalled", "x.y", true},
      {Uninstall, "x.y: uninstall failed", "x.y", false},
      {Restart, "Please restart VS Code before reinstalling x.y.", "", true},
      {Restart, "please restart vscode before reinstalling", "", true},
      {Restart, "restart VS Code to finish", "", false},
      {ProfileDenied, "Error: EPERM: vscode-userdata:/c:/Users/u/AppData/Roaming/Code/User/profiles", "", true},
      {ProfileDenied, "Unable to write file 'vscode-userdata:/x' (NoPermissions (FileSystemError))", "", true},
      {ProfileDenied, "EPERM: operation not permitted, open 'C:\\x'", "", false},  // not user data
      {ExtractDenied,
       "Failed Installing Extensions: EPERM: operation not permitted, rename 'C:\\Users\\u\\.vscode\\extensions\\.x'", "",
       true},
      {ExtractDenied, "Error while extracting: EPERM, open 'C:\\Users\\u\\.vscode\\extensions\\x\\ucrtbase.dll'", "", true},
      // EPERM below .vscode\extensions while renaming, but neither "extract" nor "failed installing".
      {ExtractDenied, "EPERM: operation not permitted, rename 'C:\\Users\\u\\.vscode\\extensions\\.x'", "", false},
      {ExtractDenied, "Failed Installing Extensions: EPERM, rename 'C:\\Temp\\x'", "", false},  // not the folder
      {ExtractDenied, "Failed Installing Extensions: EPERM in .vscode\\extensions", "", false},  // no file detail
      {ProfileMissing, "Profile 'Quillmere' not found", "", true},
      {ProfileMissing, "Extension 'x' not found", "", false},
  };
  for (const auto& c : cases) {
    // The comparison below shows only two booleans, so the trace is what names the failing row.
    SCOPED_TRACE(c.output);
    // Starts as false, so a new Test value without a case below would pass its rows that want
    // false without calling a classifier.
    bool got = false;
    switch (c.test) {
      case Install: got = vscode::InstallOutputSucceeded(c.output, c.id); break;
      case Uninstall: got = vscode::UninstallOutputSucceeded(c.output, c.id); break;
      case Restart: got = vscode::ExtensionRestartRequiredOutput(c.output); break;
      case ProfileDenied: got = vscode::ProfilePermissionDeniedOutput(c.output); break;
      case ExtractDenied: got = vscode::ExtensionExtractPermissionDeniedOutput(c.output); break;
      case ProfileMissing: got = vscode::ProfileNotFoundOutput(c.output); break;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(VSCodeOutput, CleanerAndMessages) {
  // Three things happen here: the deprecation line and the blank line go, and the kept line loses
  // its indentation and its carriage return.
  EXPECT_EQ(vscode::cleanVSCodeInstallOutput("(node:1) [DEP0005] DeprecationWarning: Buffer()\n\n  Installed x.y\r\n"),
            "Installed x.y");
  // The hint line is dropped although it lacks the word DeprecationWarning. The kept lines are
  // joined by one line feed, with none at the end.
  EXPECT_EQ(vscode::cleanVSCodeInstallOutput(" a \n(Use `node --trace-deprecation ...`)\n b\n"), "a\nb");
  // An empty result matters to callers: Detail in ensure.cpp then shows the run's error text
  // instead.
  EXPECT_EQ(vscode::cleanVSCodeInstallOutput(" \n\n"), "");
  // A quotation mark inside the name is escaped, so the quoted name in the message stays
  // unambiguous.
  EXPECT_EQ(vscode::VSCodeProfilePermissionDeniedError("Quill\"mere").text,
            "无法写入 VS Code Profile \"Quill\\\"mere\"。请用当前 Windows 用户启动 Quillmere，不要跨管理员/普通用户混用");
  EXPECT_EQ(vscode::VSCodeExtensionExtractPermissionDeniedError("  ").text,
            "VS Code 插件 安装失败：安全软件或系统权限阻止 VS Code 解压插件。请信任 Quillmere/VS Code，或放行后点击“重试”");
  // A blank profile name must drop both the switch and its value; a lone "--profile" would swallow
  // the next argument.
  EXPECT_EQ(vscode::InstallExtensionArgs(" ", "t.vsix", true),
            (std::vector<std::string>{"--install-extension", "t.vsix", "--force"}));
  EXPECT_EQ(vscode::InstallExtensionArgs("Quillmere", "x.y", false),
            (std::vector<std::string>{"--profile", "Quillmere", "--install-extension", "x.y"}));
}

// The files are empty because only their presence is tested; nothing is run here.
TEST(VSCodeCLI, ExecutableToRun) {
  const std::string withScript = testutil::MakeTempSubdir("with");
  testutil::WriteTextFile(winpath::Join(withScript, "Code.exe"), "");
  testutil::WriteTextFile(winpath::Join(withScript, "bin", "code.cmd"), "");
  const std::string without = testutil::MakeTempSubdir("without");
  testutil::WriteTextFile(winpath::Join(without, "Code.exe"), "");
  (void)core::MakeDirs(winpath::Join(without, "bin", "code.cmd"));  // a folder does not count
  // The rows cover a match, a match in other letter case, a missing script, a path that is already
  // the script, and a bare command name, which passes through for lack of the name Code.exe.
  const struct {
    std::string in, want;
  } cases[] = {
      {winpath::Join(withScript, "Code.exe"), winpath::Join(withScript, "bin", "code.cmd")},
      {winpath::Join(withScript, "CODE.EXE"), winpath::Join(withScript, "bin", "code.cmd")},
      {winpath::Join(without, "Code.exe"), winpath::Join(without, "Code.exe")},
      {winpath::Join(withScript, "bin", "code.cmd"), winpath::Join(withScript, "bin", "code.cmd")},
      {"code", "code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(vscode::CLIExecutable(c.in), c.want);
  }
}

// The "empty-file" row is the state newVSCodeCLIResultPath leaves behind, so a runner that ends
// without writing reads as a failure and not as a successful run with no output. "with-error"
// shows that the output survives next to a recorded error, and "blank-error" that spaces alone do
// not count as one.
TEST(VSCodeCLI, ResultFileReading) {
  const std::string dir = testutil::MakeTempSubdir("results");
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    std::string output;
    // Only the start is compared, as the rest holds the path and the reason.
    std::string error;    // "" for none; a prefix otherwise
  } cases[] = {
      {"empty-output", R"({"outputBase64":""})", "", ""},
      {"blank-error", R"({"outputBase64":"aGk=","error":"  "})", "hi", ""},
      {"with-error", R"({"outputBase64":"aGk=","error":"exit status 3"})", "hi", "exit status 3"},
      {"no-members", R"({})", "", ""},
      {"empty-file", "", "", "read VS Code CLI result"},
      {"not-object", "[1]", "", "read VS Code CLI result"},
      {"bad-base64", R"({"outputBase64":"a?=="})", "", "read VS Code CLI result"},
      {"missing", nullptr, "", "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = winpath::Join(dir, std::string(c.name) + ".json");
    if (c.content) testutil::WriteTextFile(path, c.content);
    const vscode::CLIOutput got = vscode::readVSCodeCLIResult(path);
    EXPECT_EQ(got.output, c.output);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.ErrorText();
    } else {
      // rfind with position 0 can match only at the start, so a result of 0 means the text begins
      // with the expected prefix.
      EXPECT_EQ(got.ErrorText().rfind(c.error, 0), 0u) << got.ErrorText();
    }
  }
  // The runner's own form: compact, outputBase64 first, error left out when empty.
  const std::string written = winpath::Join(dir, "new", "sub", "r.json");
  // The byte 0xFF is not valid UTF-8 and could not stand in JSON as it is. The bytes 61 FF become
  // "Yf8=" and so pass unharmed.
  ASSERT_TRUE(vscode::writeVSCodeCLIResult(written, core::Base64Encode("a\xff"), "exit status 1").has_value());
  EXPECT_EQ(testutil::ReadTextFile(written), R"({"outputBase64":"Yf8=","error":"exit status 1"})");
  // The second text is shorter than the first, so a write that did not replace the whole file
  // would leave a visible tail.
  ASSERT_TRUE(vscode::writeVSCodeCLIResult(written, "", "").has_value());
  EXPECT_EQ(testutil::ReadTextFile(written), R"({"outputBase64":""})");
}

// Covers a success, a command that fails with output, and a command that cannot start, all through
// the real sequence of result file, runner copy and read-back.
TEST(VSCodeCLI, RunsThroughTheHiddenRunner) {
  VSCodeFixture f;
  const auto* fake = f.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  // 安装失败：拒绝访问 in code page 936, between a line on standard output and one on standard error.
  ASSERT_TRUE(fake->SetScenario({{"rules",
                                  {{{"verb", "install"},
                                    {"id", "bad.ext"},
                                    {"output", {{{"out", "Installing...\n"}},
                                                {{"err", "first error line\n"}},
                                                {{"outHex", "b0b2d7b0caa7b0dca3babedcbef8b7c3ceca0a"}}}},
                                    {"exit", 3}}}}}));
  auto service = f.Service();
  const std::string cli = service->FindCLICommand();
  // The finder gives Code.exe; the change to code.cmd happens later, inside runVSCodeCLICommand.
  ASSERT_EQ(cli, fake->CodeExe());

  // No rule names good.ext, so the fake answers with its ordinary success and creates the
  // extension's folder, which is checked below.
  const vscode::CLIOutput ok =
      service->runVSCodeCLICommand(core::Context::Background(), cli, vscode::InstallExtensionArgs("", "good.ext", true));
  EXPECT_TRUE(ok.ok()) << ok.ErrorText();
  EXPECT_NE(ok.output.find("Extension 'good.ext' v1.0.0 was successfully installed."), std::string::npos) << ok.output;
  EXPECT_TRUE(osutil::DirExists(winpath::Join(vscode::ExtensionsDirectory(f.home), "good.ext-1.0.0")));

  const vscode::CLIOutput failed =
      service->runVSCodeCLICommand(core::Context::Background(), cli, {"--install-extension", "bad.ext"});
  // This is the exit code of VS Code's command, carried in the result file; the runner copy itself
  // ended normally.
  EXPECT_EQ(failed.ErrorText(), "exit status 3");
  // The standard error line sits between the two standard output lines, which shows that both
  // streams are captured together in order. The last line shows that code page 936 bytes come back
  // as UTF-8 text.
  EXPECT_EQ(failed.output, "Installing...\nfirst error line\n安装失败：拒绝访问\n");

  // Both calls went through code.cmd with the arguments unchanged, from the result folder.
  const auto calls = fake->Calls();
  // The call log is checked before the third run, which never reaches the fake.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], nlohmann::json({"--install-extension", "good.ext", "--force"}));
  EXPECT_EQ(calls[1]["args"], nlohmann::json({"--install-extension", "bad.ext"}));
  EXPECT_TRUE(winpath::Equal(calls[0]["cwd"].get<std::string>(), f.ResultDir()));
  EXPECT_TRUE(f.ResultFiles().empty()) << "result files are removed after each run";

  // A command that cannot start: the system's reason, no output.
  const vscode::CLIOutput missing = service->runVSCodeCLICommand(
      core::Context::Background(), winpath::Join(f.home, "nowhere", "code.exe"), {"--list-extensions"});
  // The name matches Code.exe when case is ignored, but no script lies beside it, so the path is
  // kept. The copy then fails to start it and sends the reason back in the result file.
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.output, "");
  EXPECT_TRUE(f.ResultFiles().empty());
}

// Checks both ends of the same problem: the copy that cannot store its result, and the parent that
// cannot create the file in the first place.
TEST(VSCodeCLI, ResultThatCannotBeWritten) {
  VSCodeFixture f;
  // The runner copy: handled, with the write's error, which the entry point reports and exits 1.
  const std::string blocker = winpath::Join(testutil::TestTempDir(), "a-file");
  // A file where a folder is needed makes folder creation fail for any user, with no need to
  // change permissions.
  testutil::WriteTextFile(blocker, "x");
  // The child is asked to exit with 0, so the failing status below can come only from writing the
  // result.
  const std::vector<std::string> args = {"--quillmere-run-vscode-cli", winpath::Join(blocker, "sub", "r.json"), "",
                                         testutil::HelperProgram("qm_child"), "exit", "0"};
  const vscode::RunnerOutcome out = vscode::HandleVSCodeCLIRunner(args);
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(out.status.has_value());
  // One argument short: the executable is missing, so the program must carry on as if no runner
  // had been asked for.
  EXPECT_FALSE(vscode::HandleVSCodeCLIRunner({"--quillmere-run-vscode-cli", "r.json", ""}).handled);
  // Enough arguments, but the switch is compared with regard to case.
  EXPECT_FALSE(vscode::HandleVSCodeCLIRunner({"--Quillmere-Run-VSCode-CLI", "r", "", "x"}).handled);

  entry::Entry e = entry::NewEntry();
  std::string stderrText;
  e.writeStderr = [&](std::string_view bytes) { stderrText += bytes; };
  // Exit code 1 is how the parent learns of the failure, since the result file cannot tell it.
  EXPECT_EQ(entry::DispatchModes(e, args), 1);
  EXPECT_NE(stderrText.find(" Could not run VS Code CLI command: mkdir "), std::string::npos) << stderrText;

  // The parent: an install root below a file leaves no place for the result file; nothing starts.
  f.installRoot = winpath::Join(blocker, "Quillmere");
  auto fake = f.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  const vscode::CLIOutput run =
      f.Service()->runVSCodeCLICommand(core::Context::Background(), fake->CodeExe(), {"--list-extensions"});
  EXPECT_FALSE(run.ok());
  // newVSCodeCLIResultPath fails before the runner is started, so the fake logs no call.
  EXPECT_TRUE(fake->Calls().empty());
}

// Three things are checked after a cancel: the caller gets the cancel error, the result file is
// gone, and it does not come back later.
TEST(VSCodeCLI, CancelEndsTheRunnerAndRemovesTheResult) {
  VSCodeFixture f;
  auto fake = f.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  // Long enough for the cancel to arrive while the command is still asleep.
  const int sleepMs = 4000;
  ASSERT_TRUE(fake->SetScenario(
      {{"rules", {{{"verb", "install"}, {"output", {{{"out", "late"}}}}, {"sleepMs", sleepMs}}}}}));
  auto service = f.Service();
  auto cancel = core::WithCancel(core::Context::Background());
  // Waits for the first logged call, for at most 600 steps of 50 ms, about 30 seconds, so a fake
  // that never starts cannot hang the test.
  std::thread canceller([&] {
    // Cancel once VS Code's command is running, however long the runner took to start it.
    for (int i = 0; i < 600 && fake->Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const vscode::CLIOutput run = service->runVSCodeCLICommand(cancel.ctx, fake->CodeExe(), {"--install-extension", "x.y"});
  // Joined before the first assertion that can leave the test, because destroying a thread that is
  // still joinable ends the whole process.
  canceller.join();
  // Confirms that the cancel met a running command and did not come from the loop running out.
  ASSERT_EQ(fake->Calls().size(), 1u);
  ASSERT_TRUE(run.error.has_value());
  EXPECT_TRUE(run.error->Is(core::ErrCanceled())) << run.ErrorText();
  // The runner was ended before it wrote, so the file was still empty when the parent read it.
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(f.ResultFiles().empty());
  // Had the runner lived on, it would write its result once VS Code's command ends.
  const auto until = started + std::chrono::milliseconds(sleepMs + 3000);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // By now at least 7000 ms have passed since the start, 4000 for the sleep and 3000 to spare, so
  // a surviving runner would have had time to write.
  EXPECT_TRUE(f.ResultFiles().empty()) << "the runner copy wrote its result after the cancel";
  f.KillLoggedCalls(*fake);  // VS Code's command itself is left running by design
}

// code.cmd is run by cmd.exe, which gives characters such as & and | a meaning of their own. Paths
// and arguments holding them must arrive unchanged or not at all.
TEST(VSCodeCLI, InstallRootWithCmdMetacharacters) {
  VSCodeFixture f;
  // VS Code and the install root both lie below this folder, so the script's path, the working
  // folder, the result path and the target all carry the special characters.
  const std::string root = winpath::Join(testutil::TestTempDir(), "A&B C (x)^");
  f.installRoot = winpath::Join(root, "Quillmere");
  auto fake = f.InstallVSCode(winpath::Join(root, "Microsoft VS Code"));
  ASSERT_NE(fake, nullptr);
  ASSERT_TRUE(fake->SetScenario({{"rules", {{{"verb", "install"}, {"output", {{{"out", "done"}}}}}}}}));
  const std::string target = winpath::Join(f.installRoot, "temp", "a&b.vsix");
  // This file would appear only if cmd.exe ran the text after the & as a command of its own.
  const std::string probe = winpath::Join(root, "injected.txt");
  auto service = f.Service();
  // Used for the refused call further down. Unlike the arguments of the first call, the last one
  // contains quotation marks.
  const std::vector<std::string> args = {"--install-extension", target, "--label", "x & echo injected > \"" + probe + "\""};
  const vscode::CLIOutput run = service->runVSCodeCLICommand(core::Context::Background(), fake->CodeExe(),
                                                             {"--install-extension", target, "--note", "x & y | z"});
  EXPECT_TRUE(run.ok()) << run.ErrorText();
  EXPECT_EQ(run.output, "done");
  ASSERT_EQ(fake->CLICalls().size(), 1u);
  // The note with & and | arrives as one argument, neither split nor cut short.
  EXPECT_EQ(fake->CLICalls()[0], (std::vector<std::string>{"--install-extension", target, "--note", "x & y | z"}));
  // An argument that cmd.exe would still expand is refused, not passed.
  const vscode::CLIOutput refused = service->runVSCodeCLICommand(core::Context::Background(), fake->CodeExe(), args);
  EXPECT_FALSE(refused.ok());
  // Still one call, the earlier one: the refusal comes before the fake is started.
  EXPECT_EQ(fake->CLICalls().size(), 1u);
  EXPECT_FALSE(osutil::FileExists(probe));
}

// Walks through the fallbacks in order: first for the working folder, then for the executable,
// from nothing found to the install folder and finally PATH.
TEST(VSCodeCLI, WorkingFolderAndFinding) {
  VSCodeFixture f;
  auto service = f.Service();
  EXPECT_TRUE(winpath::Equal(service->vscodeCLIWorkingDirectory(), f.ResultDir()));
  f.installRoot = "\\\\server\\share\\Quillmere";
  // The UNC root rules out the result folder, which leaves SystemRoot as the next choice.
  EXPECT_EQ(f.Service()->vscodeCLIWorkingDirectory(), core::TrimSpace(core::Getenv("SystemRoot")));
  f.installRoot = winpath::Join(testutil::TestTempDir(), "local", "Quillmere");

  // No VS Code anywhere: nothing found, and the service says why.
  f.vscodeDir = "";
  // PATH is replaced so that a VS Code installed on the test machine cannot be found.
  core::Setenv("PATH", winpath::Join(testutil::TestTempDir(), "empty-path"));
  EXPECT_EQ(f.Service()->FindCLICommand(), "");
  EXPECT_EQ(f.LogLines().back(), "[VS Code] no executable candidate found");

  // Only bin\code.cmd in the install folder.
  const std::string onlyScript = testutil::MakeTempSubdir("only-script");
  testutil::WriteTextFile(winpath::Join(onlyScript, "bin", "code.cmd"), "");
  f.vscodeDir = onlyScript;
  // Without Code.exe the second candidate in the install folder is taken, before PATH is
  // consulted.
  EXPECT_EQ(f.Service()->FindCLICommand(), winpath::Join(onlyScript, "bin", "code.cmd"));

  // The PATH fallback with PATHEXT.
  f.vscodeDir = "";
  core::Setenv("PATH", winpath::Join(onlyScript, "bin"));
  // Compared in lower case because the extension may be spelled as PATHEXT has it, for example
  // ".CMD".
  EXPECT_EQ(core::ToLowerASCII(f.Service()->FindCLICommand()),
            core::ToLowerASCII(winpath::Join(onlyScript, "bin", "code.cmd")));
  EXPECT_EQ(f.LogLines().back().rfind("[VS Code] Code.exe not found; using PATH fallback: \"", 0), 0u);
}

}  // namespace
