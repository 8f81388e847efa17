#include <windows.h>
#include <shellapi.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/core/base64.h"
#include "internal/platform/core/cmdline.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace {

TEST(WinPath, CleanDirBaseExtJoin) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
    const char* ext;
  };
  const Case cases[] = {
      {"", ".", ".", ".", ""},
      {"C:\\Users\\a\\", "C:\\Users\\a", "C:\\Users\\a", "a", ""},
      {"C:/Users//a/./b/../c.txt", "C:\\Users\\a\\c.txt", "C:\\Users\\a\\b\\..", "c.txt", ".txt"},
      {"C:\\", "C:\\", "C:\\", "\\", ""},
      {"C:", "C:.", "C:.", "\\", ""},
      {"C:\\..\\x", "C:\\x", "C:\\..", "x", ""},
      {"..\\..\\a", "..\\..\\a", "..\\..", "a", ""},
      {"a\\..\\..", "..", "a\\..", "..", "."},
      {"\\\\host\\share\\dir\\f.tar.gz", "\\\\host\\share\\dir\\f.tar.gz", "\\\\host\\share\\dir", "f.tar.gz", ".gz"},
      {"\\\\host\\share", "\\\\host\\share", "\\\\host\\share", "\\", ""},
      {"rel\\path\\", "rel\\path", "rel\\path", "path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(winpath::Clean(c.in), c.clean);
    EXPECT_EQ(winpath::Dir(c.in), winpath::Clean(c.dir));
    EXPECT_EQ(winpath::Base(c.in), c.base);
    EXPECT_EQ(winpath::Ext(c.in), c.ext);
  }
  EXPECT_EQ(winpath::Join("C:\\T\\", "make"), "C:\\T\\make");
  EXPECT_EQ(winpath::Join("", "AppData", "Local"), "AppData\\Local");
  EXPECT_EQ(winpath::Join("C:", "f"), "C:f");
  EXPECT_EQ(winpath::Join("C:\\a", "\\\\b"), "C:\\a\\b");
  EXPECT_EQ(winpath::Join("", ""), "");
  EXPECT_TRUE(winpath::IsAbs("C:\\x"));
  EXPECT_FALSE(winpath::IsAbs("C:x"));
  EXPECT_TRUE(winpath::IsAbs("\\\\h\\s\\x"));
  EXPECT_FALSE(winpath::IsAbs("\\x"));
  EXPECT_TRUE(winpath::Equal("C:\\t\\MAKE\\", "c:/T/make"));
}

TEST(Utf, RoundTripsAndRepairs) {
  const std::string zh = "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80";  // 中文 😀
  EXPECT_EQ(core::Narrow(core::Widen(zh)), zh);
  EXPECT_TRUE(core::ValidUTF8(zh));
  EXPECT_FALSE(core::ValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(core::ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(core::DropInvalidUTF8("a\xff" "b\xe4\xb8"), "ab");
  EXPECT_EQ(core::Narrow(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
}

TEST(Strutil, QuoteTrimFold) {
  EXPECT_EQ(core::Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(core::Quote("\xe4\xb8\xad"), "\"\xe4\xb8\xad\"");
  EXPECT_EQ(core::Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(core::TrimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(core::TrimSpace("\xe3\x80\x80x\xe3\x80\x80"), "x");  // ideographic space
  EXPECT_TRUE(core::EqualFold("Code.EXE", "code.exe"));
  EXPECT_FALSE(core::EqualFold("Code", "code.exe"));
}

TEST(Error, WrapKeepsCauseAndCode) {
  const core::Error cancelled = core::Win32Error(1223);
  const core::Error wrapped = core::Wrapf(core::Wrapf(cancelled, "inner {}: {}", "x"), "保存设置失败：{}");
  EXPECT_EQ(wrapped.Text(), "保存设置失败：inner x: " + cancelled.Text());
  EXPECT_TRUE(wrapped.Is(core::Win32Error(1223)));
  EXPECT_FALSE(wrapped.Is(core::Win32Error(5)));
  EXPECT_EQ(wrapped.Root().Text(), cancelled.Text());
  const core::Error ctxErr = core::Wrapf(core::ErrCanceled(), "download: {}");
  EXPECT_TRUE(ctxErr.Is(core::ErrCanceled()));
  EXPECT_FALSE(ctxErr.Is(core::ErrDeadlineExceeded()));
  EXPECT_FALSE(core::Errorf("context canceled").Is(core::ErrCanceled()));  // identity, not text
  EXPECT_EQ(core::Win32Error(2).Text().empty(), false);
  EXPECT_TRUE(core::IsNotFound(core::Wrapf(core::Win32Error(2), "open: {}")));
}

TEST(Context, CancelDeadlineParentAndCallbacks) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto [child, childCancel] = core::WithCancel(ctx);
  int called = 0;
  child->OnDone([&] { ++called; });
  EXPECT_FALSE(child->Done());
  cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->Text(), "context canceled");
  EXPECT_EQ(called, 1);
  cancel();  // harmless twice
  EXPECT_EQ(called, 1);
  child->OnDone([&] { ++called; });  // runs at once on an ended context
  EXPECT_EQ(called, 2);

  auto timed = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
  std::atomic<bool> fired{false};
  timed.ctx->OnDone([&] { fired = true; });
  EXPECT_TRUE(timed.ctx->WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(fired);
  EXPECT_EQ(timed.ctx->Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(timed.ctx->Err()->Is(core::ErrDeadlineExceeded()));

  auto removed = core::WithCancel(core::Context::Background());
  const uint64_t token = removed.ctx->OnDone([&] { ++called; });
  removed.ctx->RemoveOnDone(token);
  removed.cancel();
  EXPECT_EQ(called, 2);
}

TEST(TimeFormat, RFC3339WithOffset) {
  const int64_t t = 1772690829;  // 2026-03-05T06:07:09Z
  EXPECT_EQ(core::FormatRFC3339(t, 8 * 3600), "2026-03-05T14:07:09+08:00");
  EXPECT_EQ(core::FormatRFC3339(t, 0), "2026-03-05T06:07:09Z");
  EXPECT_EQ(core::FormatRFC3339(t, -(5 * 3600 + 30 * 60)), "2026-03-05T00:37:09-05:30");
  EXPECT_EQ(core::FormatRFC3339(0, -3600), "1969-12-31T23:00:00-01:00");
  EXPECT_EQ(core::FormatLogStamp(t, 8 * 3600), "2026/03/05 14:07:09");
}

TEST(CmdLine, QuotingRoundTripsThroughTheSystemParser) {
  struct Case {
    std::string in, quoted;
  };
  const Case cases[] = {
      {"add", "add"},
      {"HKCU\\Environment", "HKCU\\Environment"},
      {"C:\\Tools\\bin;%PATH%", "C:\\Tools\\bin;%PATH%"},
      {"C:\\Program Files\\X\\", "\"C:\\Program Files\\X\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"", "\"\""},
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
      {"tab\there", "\"tab\there\""},
      {"\xe4\xb8\xad \xe6\x96\x87", "\"\xe4\xb8\xad \xe6\x96\x87\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(core::QuoteWindowsArg(c.in), c.quoted);
    int argc = 0;
    const std::wstring line = L"prog.exe " + core::Widen(core::QuoteWindowsArg(c.in));
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(core::Narrow(argv[1]), c.in);
    ::LocalFree(argv);
  }
  EXPECT_EQ(core::QuoteWindowsArgs({"add", "HKCU\\Environment", "/d", "C:\\Tools\\bin;%PATH%"}),
            "add HKCU\\Environment /d C:\\Tools\\bin;%PATH%");
}

TEST(FileIO, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  const std::string dir = testutil::MakeTempSubdir("io");
  const std::string path = winpath::Join(dir, "sub", "f.json");
  ASSERT_TRUE(core::MakeDirs(winpath::Dir(path)));
  ASSERT_TRUE(core::WriteFileAtomic(path, "one"));
  ASSERT_TRUE(core::WriteFileAtomic(path, "two"));
  EXPECT_EQ(core::ReadFile(path).value(), "two");
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(core::Widen(winpath::Join(dir, "sub", "*")).c_str(), &fd);
  int files = 0;
  do files += (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : 1;
  while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  EXPECT_EQ(files, 1);
  auto missing = core::ReadFile(winpath::Join(dir, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotFound(missing.error()));
  // A target in a folder that does not exist fails and leaves nothing behind.
  EXPECT_FALSE(core::WriteFileAtomic(winpath::Join(dir, "no-such", "f"), "x"));
}

TEST(Base64, StandardAlphabetRoundTripAndStrictDecoding) {
  const struct {
    std::string bytes, text;
  } pairs[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd", "//79"}, {std::string("a\0b", 3), "YQBi"}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(core::Base64Encode(p.bytes), p.text);
    EXPECT_EQ(core::Base64Decode(p.text).value(), p.bytes);
  }
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zh==", "Zm-v", "Zg==Zg==", "=Zg="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(core::Base64Decode(bad));
  }
}

// A junction (mount point) at `link` to the folder `target`, as mklink /J makes it.
bool MakeJunction(const std::string& link, const std::string& target) {
  if (!::CreateDirectoryW(core::Widen(link).c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(core::Widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + core::Widen(target), print = core::Widen(target);
  const size_t subBytes = substitute.size() * 2, printBytes = print.size() * 2;
  std::vector<uint8_t> buf(8 + 8 + subBytes + 2 + printBytes + 2, 0);
  const auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<uint8_t>(v & 0xff);
    buf[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);  // data length
  put16(8, 0);               // substitute name offset
  put16(10, subBytes);
  put16(12, subBytes + 2);   // print name offset
  put16(14, printBytes);
  std::memcpy(buf.data() + 16, substitute.data(), subBytes);
  std::memcpy(buf.data() + 16 + subBytes + 2, print.data(), printBytes);
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                    &got, nullptr);
  ::CloseHandle(h);
  const DWORD attrs = ::GetFileAttributesW(core::Widen(link).c_str());
  if (ok && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  ::RemoveDirectoryW(core::Widen(link).c_str());  // no junction here: leave no plain folder behind
  return false;
}

TEST(FileIO, ListDirAndRemoveAllStayInsideTheTree) {
  const std::string root = testutil::MakeTempSubdir("tree");
  const std::string outside = testutil::MakeTempSubdir("outside");
  testutil::WriteTextFile(winpath::Join(outside, "keep.txt"), "keep");
  testutil::WriteTextFile(winpath::Join(root, "a.txt"), "a");
  testutil::WriteTextFile(winpath::Join(root, "sub", "deep", "b.txt"), "b");
  const std::string readOnly = winpath::Join(root, "sub", "ro.txt");
  testutil::WriteTextFile(readOnly, "ro");
  ASSERT_TRUE(::SetFileAttributesW(core::Widen(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
  const bool linked = MakeJunction(winpath::Join(root, "link"), outside);

  auto entries = core::ListDir(root);
  ASSERT_TRUE(entries) << entries.error().Text();
  std::set<std::string> names;
  for (const auto& e : *entries) {
    names.insert(e.name + (e.isDir ? "/" : ""));
    EXPECT_NE(e.modified, 0u);
    EXPECT_EQ(e.isReparsePoint, e.name == "link");
  }
  std::set<std::string> want = {"a.txt", "sub/"};
  if (linked) want.insert("link/");
  EXPECT_EQ(names, want);
  auto missing = core::ListDir(winpath::Join(root, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotFound(missing.error())) << missing.error().Text();

  ASSERT_TRUE(core::RemoveAll(root)) << "read-only files inside do not stop the removal";
  EXPECT_EQ(::GetFileAttributesW(core::Widen(root).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(outside, "keep.txt")), "keep") << "the link was not followed";
  EXPECT_TRUE(core::RemoveAll(root)) << "a missing path is success";
  // Wine 8 makes no junctions (FSCTL_SET_REPARSE_POINT fails); there the link case is left out.
  RecordProperty("junction_case", linked ? "run" : "not supported here");
}

}  // namespace
