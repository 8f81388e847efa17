/*
 * Drives the PATH step and the install snapshot through a real service object whose outside
 * contacts are replaced by lambdas. The two PATH tests seed a scratch registry key, run the step
 * as a job, then compare the value left behind with the job's error, log and progress. One works
 * through a table of stored values and runs the step twice on many of them; the other lets a real
 * cmd.exe search the resulting PATH. Both change the process-wide PATH and the scratch key, so
 * each restores the one and deletes the other when it ends. The last test runs the snapshot step
 * three times against temporary folders and checks the file byte for byte.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/devenv/service.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"
#include "internal/platform/toolchain/toolchain.h"
#include "tests/support/envjob.h"
#include "tests/support/testutil.h"

namespace {

// One registry value as raw as the checks need it: the name in its stored case, the type, and the
// UTF-16 units without any conversion to UTF-8.
struct Stored {
  std::wstring name;  // "" when there is no PATH value
  DWORD type = 0;
  std::wstring data;
};

// HKCU\Environment is shared by every test of the prefix, which run side by side: the PATH read
// and written here lives in a scratch key of this process instead.
const std::wstring kKey = L"Software\\QuillmereTests\\userpath-" + std::to_wstring(::GetCurrentProcessId());
// The same scratch key in the spelling the registry reader takes, so that the service reads
// exactly what WriteStored wrote.
const std::string kKeyPath = "HKCU\\" + core::Narrow(kKey);

// Finds the value by enumerating the key, because a lookup by name ignores case and would not tell
// "Path" from "PATH". A key that cannot be opened and a key without the value both give an empty
// name with type 0.
Stored ReadStored() {
  Stored s;
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kKey.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return s;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLen = 256, type = 0;
    // Filled with zeros, so the data ends in a NUL even if the stored value has none. It holds
    // 65536 units, against 32767 plus the NUL for the longest value here.
    std::vector<wchar_t> data(1 << 16);  // past the longest value a case writes
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    // Any failure ends the loop, the normal end of the list included. Both lengths are in-out
    // arguments, which is why they are set anew in each round.
    if (::RegEnumValueW(k, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
      break;
    // A REG_DWORD lands here too, and its bytes then read as meaningless text; callers must look
    // at the type before the data.
    if (_wcsicmp(name, L"path") == 0) s = Stored{std::wstring(name, nameLen), type, std::wstring(data.data())};
  }
  ::RegCloseKey(k);
  return s;
}

// Replaces the PATH value completely, name and type included. An empty name only deletes, which is
// how a row starts without a PATH. The ASSERT leaves this function alone, not the test that called
// it.
void WriteStored(const Stored& s) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // Registry names ignore case, so a value left by the previous row would still be there under its
  // old spelling. Deleting it first lets the new spelling take hold.
  for (const wchar_t* n : {L"Path", L"PATH", L"path"}) ::RegDeleteValueW(k, n);
  if (!s.name.empty()) {
    if (s.type == REG_DWORD) {
      // The number itself does not matter: the type alone makes the value unreadable as a PATH.
      const DWORD v = 5;
      ::RegSetValueExW(k, s.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    } else {
      ::RegSetValueExW(k, s.name.c_str(), 0, s.type, reinterpret_cast<const BYTE*>(s.data.c_str()),
                       static_cast<DWORD>((s.data.size() + 1) * sizeof(wchar_t)));
    }
  }
  ::RegCloseKey(k);
}

// The local data folder given to the service. The toolchain root lies below it, and so does the
// stale folder put into the process PATH, which the sync is expected to drop.
const std::string kLocal = "C:\\L";
const std::string kRoot = "C:\\L\\Quillmere\\Toolchain";

TEST(UserPath, SyncTable) {
  // The step looks up how the real PATH value is named, and so does each row's check.
  const testutil::UserEnvironmentLock environment;
  // Read before any row changes it. The guard below puts it back and deletes the scratch key even
  // when an ASSERT leaves the test early; being declared after the lock, it runs before the lock
  // is released.
  const std::string processPath = core::Getenv("PATH");
  struct Restore {
    std::string path;
    ~Restore() {
      ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey.c_str());
      ::SetEnvironmentVariableW(L"PATH", core::Widen(path).c_str());
    }
  } restore{processPath};

  // Written out by hand instead of taken from toolchain::PathEntries, so the table also pins the
  // folders and their order. The last one is the folder configureToolchainPath always passes for
  // removal.
  const std::wstring make = L"C:\\L\\Quillmere\\Toolchain\\make", gcc = L"C:\\L\\Quillmere\\Toolchain\\gcc-arm-none-eabi\\bin",
                     ocd = L"C:\\L\\Quillmere\\Toolchain\\openocd\\bin", segger = L"C:\\L\\Quillmere\\Toolchain\\SEGGER\\J-Link";
  // One long entry that the three tool folders bring to exactly 32767 characters.
  const std::wstring tools = L";" + make + L";" + gcc + L";" + ocd;
  // The tools take 114 characters with their three semicolons (1+29, 1+46, 1+36), so this entry
  // has 32653: three for the drive and 32650 letters. One letter more gives the 32768 of the
  // refused row.
  const std::wstring fill = L"X:\\" + std::wstring(32767 - tools.size() - 3, L'a');
  // The entry named in the message stops at the first ";", although a command line reads on to the
  // end of the value.
  const std::string openQuoteWhy = "PATH 中“\"C:\\x”的双引号未配对，命令行会把它之后的内容都读作同一个路径";
  // One row: the stored value before the step, how the step is called, and what must be found
  // afterwards in the registry, the log, the job state and the PATH of this process.
  struct Case {
    const char* what;
    Stored before;
    // Empty when there is no J-Link folder to add.
    std::string jlink;
    // Makes the replaced registry write fail with "access denied".
    bool refuseWrite;
    std::wstring wantName;  // the PATH value afterwards
    DWORD wantType;
    std::wstring wantData;
    // Lines that must appear in the log; others may appear as well, so a row need not list its
    // whole log.
    std::vector<std::string> wantLogs;
    std::string wantError;  // prefix; "" for success
    // The first entries of this process's PATH after the run. Empty means the PATH must not have
    // changed at all. A write that adds no folder still clears the stale one, so such a row names
    // "Q:\outside" here.
    std::vector<std::string> wantProcessHead;
  };
  // A written row ends as REG_EXPAND_SZ, the type the replaced writer stores, so a row that still
  // expects REG_SZ or REG_DWORD is one where nothing was written. In the second row the old J-Link
  // folder, the repeated %userprofile%\BIN and the blank entry go, make stays where it is, and gcc
  // and openocd are appended.
  const Case cases[] = {
      {"everything present in other case or with a trailing backslash: nothing written",
       {L"Path", REG_SZ, L"c:\\l\\quillmere\\toolchain\\MAKE\\;" + gcc + L";" + ocd + L"\\;D:\\JLink"},
       "D:\\JLink", false, L"Path", REG_SZ,
       L"c:\\l\\quillmere\\toolchain\\MAKE\\;" + gcc + L";" + ocd + L"\\;D:\\JLink",
       {"[PATH] 用户环境变量 PATH 已包含所需工具路径。"}, "", {}},
      {"the old J-Link entry goes, the stored name and odd entries stay as written",
       {L"PATH", REG_SZ, L"\"C:\\Quoted Dir\";%USERPROFILE%\\bin;" + segger + L";%userprofile%\\BIN;  ;" + make},
       "", false, L"PATH", REG_EXPAND_SZ,
       L"\"C:\\Quoted Dir\";%USERPROFILE%\\bin;" + make + L";" + gcc + L";" + ocd,
       {"[PATH] 移除旧的 Quillmere J-Link 路径：" + core::Narrow(segger), "[PATH] 添加：" + core::Narrow(gcc),
        "[PATH] 添加：" + core::Narrow(ocd), "[PATH] 用户环境变量 PATH 已写入。新打开的终端会生效。"},
       "", {core::Narrow(gcc), core::Narrow(ocd)}},
      {"J-Link found at the old place moves to the end",
       {L"Path", REG_EXPAND_SZ, segger + L";X:\\a"}, core::Narrow(segger), false, L"Path", REG_EXPAND_SZ,
       L"X:\\a;" + make + L";" + gcc + L";" + ocd + L";" + segger,
       {"[PATH] 移除旧的 Quillmere J-Link 路径：" + core::Narrow(segger), "[PATH] 添加：" + core::Narrow(segger)}, "",
       {core::Narrow(make), core::Narrow(gcc), core::Narrow(ocd), core::Narrow(segger)}},
      {"a \";\" between quotes belongs to the entry, and a quoted entry is kept as it is",
       {L"Path", REG_EXPAND_SZ, L"\"C:\\Program Files\\a;b\";\"" + make + L"\";C:\\c"}, "", false, L"Path",
       REG_EXPAND_SZ, L"\"C:\\Program Files\\a;b\";\"" + make + L"\";C:\\c;" + gcc + L";" + ocd,
       {"[PATH] 添加：" + core::Narrow(gcc)}, "", {core::Narrow(gcc), core::Narrow(ocd)}},
      {"a quote left open runs to the end for a new command line, so no folder appended after it would be found: "
       "nothing is written, and the step fails naming the folders and the entry, on its own: the PATH is to be "
       "mended, no security software is to blame",
       {L"Path", REG_EXPAND_SZ, L"\"C:\\x;C:\\y"}, "", false, L"Path", REG_EXPAND_SZ, L"\"C:\\x;C:\\y",
       {"[PATH] 未添加 " + core::Narrow(make) + "：" + openQuoteWhy + "。",
        "[PATH] 未添加 " + core::Narrow(ocd) + "：" + openQuoteWhy + "。"},
       "未能添加 " + core::Narrow(make) + "、" + core::Narrow(gcc) + "、" + core::Narrow(ocd) + "：" + openQuoteWhy +
           "。未写入，原有 PATH 保持不变；请先补全或删除这个双引号",
       {}},
      {"the folders before a quote left open are found: nothing is written",
       {L"Path", REG_EXPAND_SZ, make + L";" + gcc + L";" + ocd + L";\"C:\\x;C:\\y"}, "", false, L"Path", REG_EXPAND_SZ,
       make + L";" + gcc + L";" + ocd + L";\"C:\\x;C:\\y", {"[PATH] 用户环境变量 PATH 已包含所需工具路径。"}, "", {}},
      {"a lone quote before the folders hides them from a command line: the value is written without it",
       {L"Path", REG_SZ, L"C:\\a;\";" + make + L";" + gcc + L";" + ocd}, "", false, L"Path", REG_EXPAND_SZ,
       L"C:\\a;" + make + L";" + gcc + L";" + ocd, {"[PATH] 用户环境变量 PATH 已写入。新打开的终端会生效。"}, "",
       {"Q:\\outside"}},
      {"a J-Link folder holding a \";\" goes in between quotes, so the next sync finds it",
       {L"Path", REG_EXPAND_SZ, L"X:\\a"}, "D:\\To;ols\\JLink", false, L"Path", REG_EXPAND_SZ,
       L"X:\\a;" + make + L";" + gcc + L";" + ocd + L";\"D:\\To;ols\\JLink\"",
       {"[PATH] 添加：\"D:\\To;ols\\JLink\""}, "",
       {core::Narrow(make), core::Narrow(gcc), core::Narrow(ocd), "\"D:\\To", "ols\\JLink\""}},
      {"after a quote left open a folder holding \";\" is not added either (its quotes would pair with that one)",
       {L"Path", REG_EXPAND_SZ, L"\"C:\\x;C:\\y"}, "D:\\To;ols\\JLink", false, L"Path", REG_EXPAND_SZ,
       L"\"C:\\x;C:\\y", {"[PATH] 未添加 D:\\To;ols\\JLink：" + openQuoteWhy + "。"},
       "未能添加 " + core::Narrow(make) + "、" + core::Narrow(gcc) + "、" + core::Narrow(ocd) + "、D:\\To;ols\\JLink：",
       {}},
      {"folders already there after a quote left open are hidden as well: the same refusal",
       {L"Path", REG_EXPAND_SZ, L"\"C:\\x;" + make + L";" + gcc + L";" + ocd}, "", false, L"Path",
       REG_EXPAND_SZ, L"\"C:\\x;" + make + L";" + gcc + L";" + ocd,
       {"[PATH] 未添加 " + core::Narrow(gcc) + "：" + openQuoteWhy + "。"},
       "未能添加 " + core::Narrow(make) + "、" + core::Narrow(gcc) + "、" + core::Narrow(ocd) + "：" + openQuoteWhy, {}},
      {"a PATH of exactly 32767 characters, Windows' limit for an environment value, is written",
       {L"Path", REG_SZ, fill}, "", false, L"Path", REG_EXPAND_SZ, fill + tools, {"[PATH] 添加：" + core::Narrow(make)}, "",
       {core::Narrow(make), core::Narrow(gcc), core::Narrow(ocd)}},
      {"one more is refused before anything is written, and the old value stays (the refusal on its own)",
       {L"Path", REG_SZ, fill + L"b"}, "", false, L"Path", REG_SZ, fill + L"b",
       {"[PATH] 用户环境变量 PATH 过长：写入后将有 32768 个字符，超过 Windows 环境变量 32767 个字符的上限。未写入，原有 "
        "PATH 保持不变；请先删除 PATH 中不再需要的路径。"},
       "用户环境变量 PATH 过长：写入后将有 32768 个字符", {}},
      {"a lone quote between two entries is a blank entry",
       {L"Path", REG_EXPAND_SZ, L"C:\\a;\";C:\\b"}, "", false, L"Path", REG_EXPAND_SZ,
       L"C:\\a;C:\\b;" + make + L";" + gcc + L";" + ocd, {"[PATH] 添加：" + core::Narrow(make)}, "",
       {core::Narrow(make), core::Narrow(gcc), core::Narrow(ocd)}},
      {"letters beyond ASCII match in any case",
       {L"Path", REG_SZ, make + L";" + gcc + L";" + ocd + L";D:\\\u00c4RGER\\J-LINK"}, "D:\\\u00e4rger\\J-Link", false,
       L"Path", REG_SZ, make + L";" + gcc + L";" + ocd + L";D:\\\u00c4RGER\\J-LINK",
       {"[PATH] 用户环境变量 PATH 已包含所需工具路径。"}, "", {}},
      {"a value that would not come back as stored (an unpaired surrogate) is not written",
       {L"Path", REG_SZ, L"X:\\a\xD800-z;X:\\c"}, "", false, L"Path", REG_SZ, L"X:\\a\xD800-z;X:\\c", {},
       "用户环境变量 PATH 写入失败，请关闭或放行 360/安全软件后重试：读取用户环境变量 PATH 失败：", {}},
      {"no PATH value yet", {}, "", false, L"Path", REG_EXPAND_SZ, make + L";" + gcc + L";" + ocd,
       {"[PATH] 添加：" + core::Narrow(make)}, "", {core::Narrow(make)}},
      {"a PATH that cannot be read is left untouched", {L"Path", REG_DWORD, L""}, "", false, L"Path", REG_DWORD, L"",
       {}, "用户环境变量 PATH 写入失败，请关闭或放行 360/安全软件后重试：读取用户环境变量 PATH 失败：", {}},
      {"a refused write, also refused elevated", {L"Path", REG_SZ, L"X:\\a"}, "", true, L"Path", REG_SZ, L"X:\\a",
       {"[PATH] 添加：" + core::Narrow(make), "[PATH] 写入失败。360 或其他安全软件可能拦截了用户环境变量修改。"},
       "用户环境变量 PATH 写入失败，请关闭或放行 360/安全软件后重试：write user PATH through registry API: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteStored(c.before);
    // One entry that must survive and one tool folder below the local data folder that must go
    // once the step has written.
    const std::string startPath = "Q:\\outside;" + kLocal + "\\Old\\openocd\\bin";
    ::SetEnvironmentVariableW(L"PATH", core::Widen(startPath).c_str());
    auto svc = devenv::NewService(nullptr, nullptr, "", nullptr, nullptr, [] { return kLocal; }, [] { return std::string("C:\\H"); },
                                  nullptr);
    // Counted instead of sent, so no running program hears of a PATH that exists only in the
    // scratch key.
    int broadcasts = 0;
    svc->userPathSetter.broadcastChange = [&] { ++broadcasts; };
    // Always fails, so the row with the refused write ends in an error and starts no elevated
    // process.
    svc->userPathSetter.runElevated = [](const core::Ctx&, const std::string&, const std::vector<std::string>&) {
      return core::Status(core::Fail(core::NewError("elevated process exited with code 1")));
    };
    // The lookup ignores case and so finds the value under each row's spelling.
    svc->readUserPath = [] { return winregistry::ReadValueChecked(kKeyPath, "Path"); };
    std::vector<std::string> names;
    // The key handle is ignored, which keeps the write away from the user's own environment. The
    // name is noted before the refusal, so a refused attempt counts as an attempt too.
    svc->userPathSetter.setValue = [&](HKEY__*, const std::string& name, const std::string& value) -> core::Status {
      names.push_back(name);
      if (c.refuseWrite) return core::Fail(core::Win32Error(ERROR_ACCESS_DENIED));
      const Stored before = ReadStored();
      // Keeps the spelling the scratch value already has. The name passed in follows the real key
      // and is checked separately below.
      WriteStored(Stored{before.name.empty() ? L"Path" : before.name, REG_EXPAND_SZ, core::Widen(value)});
      return {};
    };
    const auto out = testutil::RunAsJob(
        *svc, [&](const core::Ctx& ctx) { return svc->configureUserToolchainPathSteps(ctx, kRoot, c.jlink); });

    const Stored after = ReadStored();
    EXPECT_EQ(core::Narrow(after.name), core::Narrow(c.wantName));
    EXPECT_EQ(after.type, c.wantType);
    // The data of a REG_DWORD is no text, so only its name and type are compared.
    if (c.wantType != REG_DWORD) {
      EXPECT_EQ(core::Narrow(after.data), core::Narrow(c.wantData));
      // UTF-8 has no form for an unpaired surrogate, so the narrowed comparison, useful for its
      // readable message, cannot prove that the units are unchanged.
      EXPECT_TRUE(after.data == c.wantData) << "every UTF-16 unit as stored";
    }
    for (const auto& line : c.wantLogs) EXPECT_TRUE(out.Logged(line)) << line << "\n" << out.log;
    // Derived from the row: a write leaves REG_EXPAND_SZ and different data. A row where only the
    // type changed would count as not written and need a field of its own.
    const bool wrote = c.wantType == REG_EXPAND_SZ && c.before.data != c.wantData;
    EXPECT_EQ(broadcasts, wrote ? 1 : 0) << "running programs are told after a write, and only then";
    for (const auto& n : names) EXPECT_EQ(n, winregistry::ReadPathValueName("HKCU\\Environment")) << "the stored name";
    if (c.wantError.empty()) {
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.state.ProgressPct, 100);
    } else {
      // A prefix is enough, as the end of some messages comes from the system or from the reader.
      EXPECT_TRUE(core::HasPrefix(out.error, c.wantError)) << out.error;
      EXPECT_NE(out.state.ProgressPct, 100);
      for (const auto& step : out.state.Steps)
        if (step.ID == 1) {
          // The step method returns its failure with step 1 still "running"; the job around it has
          // to turn that into "error".
          EXPECT_EQ(step.Status, "error") << "the step does not end as done";
        }
    }
    // Split at each ";" without regard to quotes, so the quoted folder D:\To;ols\JLink shows up as
    // two pieces in its row.
    const std::vector<std::string> now = core::Split(core::Getenv("PATH"), ";");
    if (c.wantProcessHead.empty()) {
      EXPECT_EQ(core::Getenv("PATH"), startPath) << "the program's PATH changes only after a write";
    } else {
      ASSERT_GE(now.size(), c.wantProcessHead.size());
      EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + c.wantProcessHead.size()), c.wantProcessHead);
      EXPECT_EQ(now.back(), "Q:\\outside") << "stale tool folders of the install go, others stay";
    }

    // A second sync of what the first left finds every folder in place and writes nothing.
    bool leftOut = false;
    // Tells the refusals over an open quote, which must repeat exactly, from the other failures.
    // Those (too long, unreadable, write refused) end the row here.
    for (const auto& line : c.wantLogs) leftOut = leftOut || core::HasPrefix(line, "[PATH] 未添加 ");
    if (!c.wantError.empty() && !leftOut) continue;
    names.clear();
    // This matters most where the J-Link folder is also the one to be removed: the step must
    // settle on one value instead of moving the entry at each run.
    const auto again = testutil::RunAsJob(
        *svc, [&](const core::Ctx& ctx) { return svc->configureUserToolchainPathSteps(ctx, kRoot, c.jlink); });
    EXPECT_EQ(again.error, out.error) << "a folder left out fails the step again";
    EXPECT_TRUE(names.empty()) << "the second sync wrote the PATH again";
    EXPECT_TRUE(ReadStored().data == after.data) << core::Narrow(ReadStored().data);
    // A folder the first sync could not add is reported again, and still not written.
    std::string expected = "[PATH] 用户环境变量 PATH 已包含所需工具路径。";
    for (const auto& line : c.wantLogs)
      if (core::HasPrefix(line, "[PATH] 未添加 ")) expected = line;
    EXPECT_TRUE(again.Logged(expected)) << again.log;
  }
}

// The user PATH as a new command line searches it. cmd reads a ";" between double quotes as part
// of the entry (Windows' cmd, and Wine's, which is the oracle here): a quote left open runs to the
// end of the value, and no folder after it is found. Whenever the step succeeds, cmd with the PATH
// the step leaves finds a program in each tool folder; when it fails, the PATH stays as it was.
TEST(UserPath, ANewCommandLineFindsEveryToolWhereTheStepSucceeds_WineCmdAsOracle) {
  // Takes the PATH when it is constructed, before the first service runs.
  struct Restore {
    std::string path = core::Getenv("PATH");
    ~Restore() {
      ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey.c_str());
      ::SetEnvironmentVariableW(L"PATH", core::Widen(path).c_str());
    }
  } restore;
  const std::string local = testutil::MakeTempSubdir("local");
  const std::string root = winpath::Join(local, "Quillmere", "Toolchain");
  const std::vector<std::string> folders = toolchain::PathEntries(root, "");
  // Each folder gets a probe with a number of its own, so finding probe 1 proves that folder 1 is
  // searched and not merely some tool folder.
  for (size_t i = 0; i < folders.size(); ++i)
    testutil::WriteTextFile(winpath::Join(folders[i], "qm-probe-" + std::to_string(i) + ".cmd"),
                            "@echo found " + std::to_string(i) + "\r\n");
  const std::string tools = core::Join(folders, ";");
  // cmd looks in the current directory before the PATH. Running from a folder without probes
  // leaves the PATH as the only way to find one.
  const std::string elsewhere = testutil::MakeTempSubdir("elsewhere");
  const struct {
    const char* what;
    std::string stored;
    // Whether the step must succeed; only then does every probe have to be found.
    bool succeeds;
  } cases[] = {
      {"no quotes", "C:\\a;C:\\b", true},
      {"a quoted entry holding a \";\"", "\"C:\\Program Files\\a;b\";C:\\c", true},
      {"a lone quote between two entries", "C:\\a;\";C:\\b", true},
      {"the tools before a quote left open", tools + ";\"C:\\x;C:\\y", true},
      {"a quote left open", "\"C:\\x;C:\\y", false},
      {"the tools after a quote left open", "\"C:\\x;" + tools, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteStored(Stored{L"Path", REG_EXPAND_SZ, core::Widen(c.stored)});
    auto svc = devenv::NewService(nullptr, nullptr, "", nullptr, nullptr, [local] { return local; },
                                  [] { return std::string("C:\\H"); }, nullptr);
    svc->userPathSetter.broadcastChange = [] {};
    svc->readUserPath = [] { return winregistry::ReadValueChecked(kKeyPath, "Path"); };
    // The name passed in is ignored, so the outcome does not depend on how the real PATH value is
    // spelled.
    svc->userPathSetter.setValue = [](HKEY__*, const std::string&, const std::string& value) -> core::Status {
      WriteStored(Stored{L"Path", REG_EXPAND_SZ, core::Widen(value)});
      return {};
    };
    const auto out = testutil::RunAsJob(
        *svc, [&](const core::Ctx& ctx) { return svc->configureUserToolchainPathSteps(ctx, root, ""); });
    const std::string after = core::Narrow(ReadStored().data);
    EXPECT_EQ(out.error.empty(), c.succeeds) << out.error << "\n" << out.log;
    if (!out.error.empty()) {
      EXPECT_EQ(after, c.stored) << "a refusal leaves the PATH as it was";
    }

    // A complete environment, not an addition to the test's own, so no other PATH can help. The
    // stored text goes in unexpanded, which means a row here must not rely on %NAME% entries.
    std::vector<std::string> env = {"PATH=" + after};
    // cmd needs PATHEXT to get from "qm-probe-0" to the .cmd file; the others let it run as in a
    // normal session.
    for (const char* name : {"SystemRoot", "windir", "ComSpec", "PATHEXT"})
      env.push_back(std::string(name) + "=" + core::Getenv(name));
    for (size_t i = 0; i < folders.size(); ++i) {
      // "/d" skips the AutoRun commands of the registry, which could change the PATH or print
      // text; "/c" ends cmd after the probe.
      process::Command cmd{winpath::Join(core::Getenv("SystemRoot"), "system32", "cmd.exe"),
                           {"/d", "/c", "qm-probe-" + std::to_string(i)}};
      cmd.dir = elsewhere;
      cmd.env = env;
      process::HideWindow(&cmd);
      const auto ran = process::Run(cmd);
      ASSERT_TRUE(ran.has_value()) << ran.error().text;
      // Only standard output counts, since cmd reports an unknown command on standard error. With
      // three folders no probe's text is contained in another's.
      const bool found = ran->stdoutBytes.find("found " + std::to_string(i)) != std::string::npos;
      // After a refusal nothing is claimed about the probes: the PATH is the user's unchanged
      // value, and that it stayed so was checked above.
      if (out.error.empty()) {
        EXPECT_TRUE(found) << folders[i] << " with PATH " << after << ": " << ran->stdoutBytes << ran->stderrBytes;
      }
    }
  }
}

// Runs the step three times: the first writes the file, the second must leave foreign content
// alone, and the third writes again after the file was deleted.
TEST(InstallSnapshot, WrittenOnceWithTheWritersEscapes) {
  const std::string root = testutil::MakeTempSubdir("Q&A root");
  const std::string home = testutil::MakeTempSubdir("home");
  const std::string toolchain = testutil::MakeTempSubdir("tool&chain");
  // Extension folders are named by id and version. The copilot folder must count for
  // github.copilot only, and not for github.copilot-chat, which shares its beginning.
  testutil::WriteTextFile(winpath::Join(home, ".vscode", "extensions", "marus25.cortex-debug-1.12.1", "package.json"), "{}");
  testutil::WriteTextFile(winpath::Join(home, ".vscode", "extensions", "github.copilot-1.2.3", "package.json"), "{}");
  auto svc = devenv::NewService(nullptr, nullptr, "", [] { return std::string("Quill<mere>"); }, [root] { return root; },
                                [] { return std::string("C:\\L"); }, [home] { return home; }, nullptr);
  // A folder that does not exist, for the one "had" flag that is expected to be false.
  svc->tarvoxRoot = [] { return std::string("C:\\nowhere\\Tarvox"); };
  // A fixed time makes createdAt predictable; it has to stay equal to t below.
  svc->now = [] { return core::Clock::time_point(std::chrono::seconds(1765800000)); };

  auto first = testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) { return svc->ensureEnvInstallSnapshot(ctx, toolchain); });
  ASSERT_EQ(first.error, "");
  const std::string path = devenv::InstallSnapshotPath(root);
  EXPECT_EQ(path, winpath::Join(root, "config", "env-install-snapshot.json"));
  EXPECT_TRUE(first.Logged("[快照] 保存安装前环境：" + path));
  const std::string text = testutil::ReadTextFile(path);
  // Repeats the writer's escaping for what the toolchain path can contain. A quote or control
  // character would need more, but Windows paths hold neither.
  const auto esc = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '\\') out += "\\\\";
      else if (c == '&') out += "\\u0026";
      else if (c == '<') out += "\\u003c";
      else if (c == '>') out += "\\u003e";
      else out += c;
    }
    return out;
  };
  const int64_t t = 1765800000;
  // The whole text is compared, so key order, indentation, the sorted ids and the final line break
  // are fixed as well. The offset is worked out for the same instant, which keeps the test
  // independent of the time zone. userPath is empty because the step never fills it in.
  const std::string want = "{\n  \"schema\": 1,\n  \"createdAt\": \"" + core::FormatRFC3339(t, core::LocalOffsetSeconds(t)) +
                           "\",\n  \"installDir\": \"" + esc(toolchain) +
                           "\",\n  \"userPath\": \"\",\n  \"hadToolchainRoot\": true,\n  \"hadTarvoxRoot\": false,\n"
                           "  \"vscodeProfile\": \"Quill\\u003cmere\\u003e\",\n  \"extensions\": {\n"
                           "    \"anthropic.claude-code\": false,\n    \"github.copilot\": true,\n"
                           "    \"github.copilot-chat\": false,\n    \"marus25.cortex-debug\": true,\n"
                           "    \"mcu-debug.debug-tracker-vscode\": false,\n    \"mcu-debug.memory-view\": false,\n"
                           "    \"mcu-debug.peripheral-viewer\": false,\n    \"mcu-debug.rtos-views\": false,\n"
                           "    \"ms-vscode.cpptools\": false,\n    \"quillmere.quillmere-vscode\": false\n  }\n}\n";
  EXPECT_EQ(text, want);
  // Proves that the temporary folder kept its "&"; without one the comparison above would pass
  // without testing that escape.
  EXPECT_NE(text.find("\\u0026"), std::string::npos);

  // Present: left as it is, whatever it holds.
  testutil::WriteTextFile(path, "kept");
  // Another folder than in the first run, so a rewrite would be visible in the content.
  auto second = testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) { return svc->ensureEnvInstallSnapshot(ctx, "C:\\other"); });
  EXPECT_EQ(second.error, "");
  EXPECT_TRUE(second.Logged("[快照] 已存在安装前环境快照。"));
  EXPECT_EQ(testutil::ReadTextFile(path), "kept");
  // Deleted: the next run writes a new one.
  ASSERT_TRUE(::DeleteFileW(core::Widen(path).c_str()));
  auto third = testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) { return svc->ensureEnvInstallSnapshot(ctx, "C:\\other"); });
  EXPECT_EQ(third.error, "");
  // The backslash is doubled once for JSON and once more for the C++ literal; the file holds
  // C:\\other.
  EXPECT_NE(testutil::ReadTextFile(path).find("C:\\\\other"), std::string::npos);
}

}  // namespace
