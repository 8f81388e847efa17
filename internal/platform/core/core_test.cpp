/*
 * Exercises the path, text, error, cancellation, time, encoding and file helpers against fixed
 * expectations. Pure functions are mostly driven by tables of inputs and wanted results, while the
 * file cases work on real files below a folder from testutil::MakeTempSubdir and the context and
 * background cases wait for real callbacks and tasks. EXPECT checks let a test go on; ASSERT
 * checks leave it at once, where the lines after them would have nothing valid to work on.
 * FinalPath is the one helper function defined here and shows where a link leads.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include "internal/platform/core/background.h"
#include "internal/platform/core/base64.h"
#include "internal/platform/core/cmdline.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/url.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "tests/support/testutil.h"

namespace {

// Clean resolves `.` and `..`, turns forward slashes into backslashes and drops doubled and
// trailing separators, but keeps the separator of a drive root. A bare `C:` means the current
// folder of that drive, so it cleans to `C:.` and not to the root.
TEST(WinPath, CleanDirBaseExtJoin) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
    const char* ext;
  };
  // In the third row `b/../` cancels out, which leaves `C:\Users\a\c.txt`. A `..` cannot climb
  // above a drive root, so `C:\..\x` becomes `C:\x`, while a relative path keeps its leading `..`.
  // Ext is the text from the last dot on: `.gz` for `f.tar.gz`, and `.` for the name `..`.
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
    // The `dir` column may be written uncleaned, so it goes through Clean first: `C:\Users\a\b\..`
    // stands for `C:\Users\a`, and `a\..` for `.`.
    EXPECT_EQ(winpath::Dir(c.in), winpath::Clean(c.dir));
    EXPECT_EQ(winpath::Base(c.in), c.base);
    EXPECT_EQ(winpath::Ext(c.in), c.ext);
  }
  EXPECT_EQ(winpath::Join("C:\\T\\", "make"), "C:\\T\\make");
  EXPECT_EQ(winpath::Join("", "AppData", "Local"), "AppData\\Local");
  // No separator goes in after a bare drive, because `C:\f` would name a file in the root instead
  // of one in the drive's current folder.
  EXPECT_EQ(winpath::Join("C:", "f"), "C:f");
  // Leading separators of a later part collapse into one, so the result stays below `C:\a`.
  EXPECT_EQ(winpath::Join("C:\\a", "\\\\b"), "C:\\a\\b");
  EXPECT_EQ(winpath::Join("", ""), "");
  EXPECT_TRUE(winpath::IsAbs("C:\\x"));
  // An absolute path needs both a drive or share and a root: `C:x` still depends on the drive's
  // current folder, and `\x` on the current drive.
  EXPECT_FALSE(winpath::IsAbs("C:x"));
  EXPECT_TRUE(winpath::IsAbs("\\\\h\\s\\x"));
  EXPECT_FALSE(winpath::IsAbs("\\x"));
  EXPECT_TRUE(winpath::Equal("C:\\t\\MAKE\\", "c:/T/make"));
  const struct {
    const char *path, *folder;
    bool within;
  } within[] = {
      {"C:\\Users\\Ada", "c:\\users\\ada\\", true},    {"C:\\Users\\Ada\\x", "C:\\Users\\ada", true},
      {"C:\\Users\\Adam", "C:\\Users\\Ada", false},      {"C:\\Users", "C:\\Users\\Ada", false},
      {"C:\\x", "C:\\", true},                            {"C:\\Users\\Ada\\..\\Bob", "C:\\Users\\Ada", false},
      {"D:\\x", "C:\\", false},
  };
  // Within compares whole path elements without regard to case: `C:\Users\Adam` begins with the
  // text of `C:\Users\Ada` but is another folder. The folder itself counts as within, and `..` is
  // resolved first, so `C:\Users\Ada\..\Bob` is outside.
  for (const auto& c : within) EXPECT_EQ(winpath::Within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

// Only the part before the first dot counts, less any spaces at its end, so `aux.tar.gz` and `CON
// .log` are devices. The digit after COM or LPT may be a superscript such as U+00B9 or U+00B3;
// U+00B4 is an accent and does not count. `COM10` and `COM` show that exactly one digit is needed.
TEST(WinPath, DeviceNames) {
  const std::pair<const char*, bool> cases[] = {
      {"NUL", true},        {"nul", true},          {"Com1.txt", true},  {"lpt9", true},
      {"CON .log", true},   {"aux.tar.gz", true},   {"CONOUT$", true},   {"COM\xC2\xB9", true},
      {"lpt\xC2\xB3.x", true}, {"COM10", false},      {"COM", false},      {"nul2", false},
      {" nul", false},      {"console", false},     {"", false},         {".nul", false},
      {"COM\xC2\xB4", false},
  };
  for (const auto& [name, device] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(winpath::IsDeviceName(name), device);
  }
}

TEST(WinPath, ExtendedLengthForTheFileFunctions) {
  // Only paths complete with a drive or share get the prefix, since the system takes prefixed text
  // literally and would not resolve a relative one. For a share, `\\?\UNC\` replaces the two
  // leading separators. A path that already starts with `\\?\` or `\\.\` comes back untouched,
  // even with a `..` in it.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\a\\f.txt", "\\\\?\\C:\\Users\\a\\f.txt"},
      {"c:/tools//gcc/./bin/../lib/", "\\\\?\\c:\\tools\\gcc\\lib"},  // the prefix turns off the system's cleaning
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\host\\share\\dir\\f.zip", "\\\\?\\UNC\\host\\share\\dir\\f.zip"},
      {"//host/share/x", "\\\\?\\UNC\\host\\share\\x"},
      {"relative\\f.txt", "relative\\f.txt"},
      {"..\\up", "..\\up"},
      {"\\rooted\\no-drive", "\\rooted\\no-drive"},
      {"C:drive-relative", "C:drive-relative"},
      {"", ""},
      {"NUL", "NUL"},
      {"\\\\?\\C:\\already\\..\\kept", "\\\\?\\C:\\already\\..\\kept"},
      {"\\\\?\\UNC\\h\\s\\x", "\\\\?\\UNC\\h\\s\\x"},
      {"\\\\.\\pipe\\quillmere", "\\\\.\\pipe\\quillmere"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(winpath::ExtendedLength(in), want) << in;
  EXPECT_EQ(core::FilePathW("D:\\中文"), L"\\\\?\\D:\\中文");
}

TEST(Utf, RoundTripsAndRepairs) {
  const std::string zh = "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80";  // 中文 😀
  EXPECT_EQ(core::Narrow(core::Widen(zh)), zh);
  EXPECT_TRUE(core::ValidUTF8(zh));
  EXPECT_FALSE(core::ValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(core::ValidUTF8("\xed\xa0\x80"));  // surrogate
  // `\xff` never occurs in UTF-8 and `\xe4\xb8` is a three-byte character cut short, so both go.
  // The literal is split because `\xffb` would be read as a single escape.
  EXPECT_EQ(core::DropInvalidUTF8("a\xff" "b\xe4\xb8"), "ab");
  // Half a surrogate pair has no valid UTF-8 form, so Narrow writes the replacement character
  // U+FFFD for it.
  EXPECT_EQ(core::Narrow(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
}

TEST(Strutil, QuoteTrimFold) {
  EXPECT_EQ(core::Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  // Valid UTF-8 stays readable inside the quotes; only a byte that is not part of valid UTF-8, as
  // in the next check, is written as an escape.
  EXPECT_EQ(core::Quote("\xe4\xb8\xad"), "\"\xe4\xb8\xad\"");
  EXPECT_EQ(core::Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(core::TrimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(core::TrimSpace("\xe3\x80\x80x\xe3\x80\x80"), "x");  // ideographic space
}

TEST(Strutil, SingleLineLeavesNoWayToStartALine) {
  // Each control character becomes one space, so two newlines leave two spaces, and so does
  // `\r\n`. U+0085, U+2028 and U+2029 count as well, though each takes several bytes. The row with
  // an embedded NUL passes its length, since a plain literal would end at the NUL.
  const struct {
    std::string in, want;
  } cases[] = {
      {"VeskR90AB\n\n## Forged", "VeskR90AB  ## Forged"},
      {"a\r\nb\tc\x01\x7f", "a  b c  "},
      {std::string("nul\0end", 7), "nul end"},
      {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", "nel ls ps "},
      {"\xe5\xb7\xa5\xe7\xa8\x8b \xc2\xa0ok", "\xe5\xb7\xa5\xe7\xa8\x8b \xc2\xa0ok"},  // a no-break space is no control
      {"gbk\xb9\xa4", "gbk\xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::SingleLine(c.in), c.want) << core::Quote(c.in);
    // HasLineControl must say yes exactly when SingleLine changes more than the UTF-8 repair does.
    // In the `gbk` row both sides are the repaired text, so the answer there is no.
    EXPECT_EQ(core::HasLineControl(c.in), core::SingleLine(c.in) != core::ReplaceInvalidUTF8(c.in)) << core::Quote(c.in);
  }
}

TEST(Strutil, EqualFoldAsTheSystemComparesNames) {
  // Case pairs lie at no fixed distance: U+0139 pairs with the next character, U+013A, but U+0178
  // pairs with U+00FF.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"Code.EXE", "code.exe", true},
      {"Code", "code.exe", false},
      {"", "", true},
      {"\xc4\xb9", "\xc4\xba", true},           // Ĺ ĺ
      {"\xc4\xba", "\xc4\xbb", false},          // ĺ Ļ: neighbours, not a case pair
      {"\xc5\xb8", "\xc3\xbf", true},           // Ÿ ÿ
      {"\xc5\xb8", "\xc5\xb9", false},          // Ÿ Ź
      {"\xc3\x84rger", "\xc3\xa4RGER", true},   // Ärger
      {"\xd0\x81\xd0\x96", "\xd1\x91\xd0\xb6", true},  // ЁЖ ёж
      {"\xce\xa9mega", "\xcf\x89MEGA", true},   // Ωmega
      {"stra\xc3\x9f" "e", "STRASSE", false},     // ordinal: ß is not SS
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87", true},
      {"a\xff", "A\xff", true},                   // invalid bytes compare alike
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(core::EqualFold(a, b), want) << a << " / " << b;
}

TEST(Error, WrapKeepsCauseAndCode) {
  const core::Error cancelled = core::Win32Error(1223);
  // The inner wrap puts `x` in its first placeholder and the cause's text in the last; the outer
  // one has a placeholder for the cause only. The chain is then three errors long, and Root has to
  // pass both wrappers.
  const core::Error wrapped = core::Wrapf(core::Wrapf(cancelled, "inner {}: {}", "x"), "保存设置失败：{}");
  EXPECT_EQ(wrapped.Text(), "保存设置失败：inner x: " + cancelled.Text());
  EXPECT_TRUE(wrapped.Is(core::Win32Error(1223)));
  EXPECT_FALSE(wrapped.Is(core::Win32Error(5)));
  EXPECT_EQ(wrapped.Root().Text(), cancelled.Text());
  // Wrapf copies an operating-system code to the wrapper but not the sentinel, so this match
  // depends on Is walking down to the cause.
  const core::Error ctxErr = core::Wrapf(core::ErrCanceled(), "download: {}");
  EXPECT_TRUE(ctxErr.Is(core::ErrCanceled()));
  EXPECT_FALSE(ctxErr.Is(core::ErrDeadlineExceeded()));
  EXPECT_FALSE(core::Errorf("context canceled").Is(core::ErrCanceled()));  // identity, not text
  EXPECT_EQ(core::Win32Error(2).Text().empty(), false);
  EXPECT_TRUE(core::IsNotFound(core::Wrapf(core::Win32Error(2), "open: {}")));
}

TEST(Context, CancelDeadlineParentAndCallbacks) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The child ends with its parent, so `cancel()` below reaches it without a call to
  // `childCancel`.
  auto [child, childCancel] = core::WithCancel(ctx);
  int called = 0;
  // Callbacks run on the thread that ends the context, here this one inside `cancel()`, so a plain
  // int is enough.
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
  // The deadline may end this context on another thread, so the flag is atomic, unlike `called`.
  std::atomic<bool> fired{false};
  timed.ctx->OnDone([&] { fired = true; });
  // WaitFor returns true only after the callbacks have run, so `fired` can be read right away.
  // Five seconds is just the upper limit; the context is due to end after 50 ms.
  EXPECT_TRUE(timed.ctx->WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(fired);
  EXPECT_EQ(timed.ctx->Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(timed.ctx->Err()->Is(core::ErrDeadlineExceeded()));

  auto removed = core::WithCancel(core::Context::Background());
  // The callback is removed before the context ends, so `called` stays at 2.
  const uint64_t token = removed.ctx->OnDone([&] { ++called; });
  removed.ctx->RemoveOnDone(token);
  removed.cancel();
  EXPECT_EQ(called, 2);
}

TEST(Background, EveryTaskRunsEvenWhenItsStarterMovesOnAtOnce) {
  // Detached threads of MinGW's thread library were lost about once in a few hundred starts, so
  // a task started here must be seen running before the next one starts.
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) {
    auto payload = std::make_shared<int>(i);
    // Storing `i + 1` tells the first task's result from the initial 0 and gives each round a new
    // value to wait for. The lambda holds its own reference to the payload, so the number lives on
    // whatever becomes of the local pointer.
    ASSERT_TRUE(core::Go([payload, &ran] { ran = *payload + 1; }));
    int waited = 0;
    // The poll stops after 10000 sleeps of a millisecond or more, so a task that never starts
    // fails the test instead of hanging it.
    while (ran.load() != i + 1 && waited < 10000) {
      ::Sleep(1);
      ++waited;
    }
    ASSERT_EQ(ran.load(), i + 1) << "task " << i << " never ran";
  }
}

// A query is read pair by pair and written sorted by name; an address is written back from its parts as read.
TEST(URL, QueryParseEncodeAndRebuild) {
  // A pair with a broken escape (`%zz`) or a semicolon is dropped and the others are still read.
  // `flag` without `=` gets an empty value, and `=e` has an empty name.
  const auto q = core::ParseQuery("b=2&a=x+y&a=%E4%B8%AD&bad=%zz&semi=1;2&flag&=e");
  EXPECT_EQ(q, (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "x y"}, {"a", "中"}, {"flag", ""}, {"", "e"}}));
  EXPECT_EQ(core::QueryValue(q, "a"), "x y");
  EXPECT_EQ(core::QueryValue(q, "missing"), "");
  // Sorted by name, the empty name comes first. The form is not always the one read: `flag` gains
  // an `=`.
  EXPECT_EQ(core::EncodeQuery(q), "=e&a=x+y&a=%E4%B8%AD&b=2&flag=");
  // In a path `+` stands for itself; QueryUnescape below turns it into a space. An escape cut
  // short, as in `abc%2`, gives no value rather than part of the text.
  EXPECT_EQ(core::PathUnescape("a+b%2Fc").value_or("?"), "a+b/c");
  EXPECT_FALSE(core::PathUnescape("abc%2"));
  EXPECT_EQ(core::QueryUnescape("a+b").value_or("?"), "a b");
  for (const char* url : {"https://h.example:8443/a%20b/c?x=1&y#frag", "http://u@h/", "mailto:a@b.example",
                          "https://h.example", "/rel/path?q"}) {
    auto u = core::ParseURL(url);
    ASSERT_TRUE(u) << url;
    // The text must come back unchanged, with `%20` still escaped and the query's `y` still
    // without an `=`.
    EXPECT_EQ(u->String(), url);
  }
  // An empty user part is an authority of its own: the path after it stays a path.
  auto odd = core::ParseURL("//@//@");
  // The text splits into `//`, the authority `@` with empty user and host, and the path `//@`. If
  // the empty user part were forgotten, the `@` could not be written back.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->host, "");
  EXPECT_EQ(odd->path, "//@");
  EXPECT_EQ(odd->String(), "//@//@");
}

TEST(TimeFormat, RFC3339WithOffset) {
  const int64_t t = 1772690829;  // 2026-03-05T06:07:09Z
  EXPECT_EQ(core::FormatRFC3339(t, 8 * 3600), "2026-03-05T14:07:09+08:00");
  EXPECT_EQ(core::FormatRFC3339(t, 0), "2026-03-05T06:07:09Z");
  // The offset only shifts the clock reading: 06:07:09 less 5:30 is 00:37:09.
  EXPECT_EQ(core::FormatRFC3339(t, -(5 * 3600 + 30 * 60)), "2026-03-05T00:37:09-05:30");
  // The local time is 3600 seconds before 1970, so the date has to roll back a day.
  EXPECT_EQ(core::FormatRFC3339(0, -3600), "1969-12-31T23:00:00-01:00");
  EXPECT_EQ(core::FormatLogStamp(t, 8 * 3600), "2026/03/05 14:07:09");
}

TEST(TimeFormat, ParsesRFC3339AsAnInstantWithItsOffset) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix;
    int32_t nanos;
    int offset;
  };
  // The first three rows are one instant seen from three offsets, so their seconds agree. A
  // fraction is scaled to nanoseconds: `.5` gives 500000000. Hour 24, second 60, lower-case `t` or
  // `z`, and text before or after the stamp are refused. Rows with `ok` false end at the first
  // check, so their zeros are filler.
  const Case cases[] = {
      {"2026-03-05T14:07:09+08:00", true, 1772690829, 0, 8 * 3600},
      {"2026-03-05T06:07:09Z", true, 1772690829, 0, 0},
      {"2026-03-05T00:37:09-05:30", true, 1772690829, 0, -(5 * 3600 + 30 * 60)},
      {"2026-03-05T06:07:09.5Z", true, 1772690829, 500000000, 0},
      {"2026-03-05T06:07:09,123456789123Z", true, 1772690829, 123456789, 0},  // past the ninth digit ignored
      {"2024-02-29T00:00:00Z", true, 1709164800, 0, 0},
      {"0001-01-01T00:00:00Z", true, -62135596800LL, 0, 0},
      {"2023-02-29T00:00:00Z", false, 0, 0, 0},  // no leap day that year
      {"2026-04-31T00:00:00Z", false, 0, 0, 0},
      {"2026-13-01T00:00:00Z", false, 0, 0, 0},
      {"2026-03-05T24:00:00Z", false, 0, 0, 0},
      {"2026-03-05T23:59:60Z", false, 0, 0, 0},
      {"2026-03-05 06:07:09Z", false, 0, 0, 0},
      {"2026-03-05t06:07:09Z", false, 0, 0, 0},
      {"2026-03-05T06:07:09z", false, 0, 0, 0},
      {"2026-03-05T06:07:09", false, 0, 0, 0},
      {"2026-03-05T06:07Z", false, 0, 0, 0},
      {"2026-03-05T06:07:09.Z", false, 0, 0, 0},
      {"2026-03-05T06:07:09+0800", false, 0, 0, 0},
      {"2026-03-05T06:07:09+24:00", false, 0, 0, 0},
      {" 2026-03-05T06:07:09Z", false, 0, 0, 0},
      {"2026-03-05T06:07:09Zx", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = core::ParseRFC3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->unixSeconds, c.unix);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offsetSeconds, c.offset);
    // The first 19 characters are the date and time without fraction and zone, so this shows that
    // seconds and offset together give back the clock reading of the input.
    EXPECT_EQ(core::FormatRFC3339(t->unixSeconds, t->offsetSeconds).substr(0, 19), std::string(c.text).substr(0, 19));
  }
  EXPECT_TRUE(core::ParseRFC3339("2026-03-05T14:07:09+08:00")->SameInstant(*core::ParseRFC3339("2026-03-05T06:07:09Z")));
  // Both stamps fall in the same second; the tenth of a second alone makes the first one later.
  EXPECT_TRUE(core::ParseRFC3339("2026-03-05T06:07:09.1Z")->After(*core::ParseRFC3339("2026-03-05T14:07:09+08:00")));
  // FILETIME counts from 1601: its epoch is 11644473600 seconds before 1970.
  EXPECT_EQ(core::UnixSecondsFromFileTime(116444736000000000LL), 0);
  // A tick is 100 ns, so 17726908299999999 ticks are 1772690829.9999999 seconds, and the fraction
  // is dropped.
  EXPECT_EQ(core::UnixSecondsFromFileTime(116444736000000000LL + 17726908299999999LL), 1772690829);
  // One tick before 1970 has to round down to -1; rounding towards zero would give 0.
  EXPECT_EQ(core::UnixSecondsFromFileTime(116444735999999999LL), -1);
}

TEST(Strutil, FieldsTrimCutsetAndUnicodeLower) {
  using V = std::vector<std::string>;
  EXPECT_EQ(core::Fields("  Tarvox series\tR90x,\r"), (V{"Tarvox", "series", "R90x,"}));
  EXPECT_EQ(core::Fields("a\xe3\x80\x80" "b\xc2\xa0" "c"), (V{"a", "b", "c"}));  // ideographic and no-break space
  EXPECT_EQ(core::Fields(" \n "), V{});
  EXPECT_EQ(core::Fields("x\xffy z"), (V{"x\xffy", "z"}));  // an invalid byte is part of its word
  // The cutset holds whole characters, not bytes. The text ends in a fullwidth comma and an
  // ideographic full stop, both in the set, so `R90x` is left.
  EXPECT_EQ(core::Trim("`*R90x\xef\xbc\x8c\xe3\x80\x82", "`*\xef\xbc\x9a:\xef\xbc\x8c,\xe3\x80\x82"), "R90x");
  EXPECT_EQ(core::Trim("**", "*"), "");
  EXPECT_EQ(core::Trim("a\xef\xbc\x9a" "b", "\xef\xbc\x9a"), "a\xef\xbc\x9a" "b");  // only the ends
  EXPECT_EQ(core::Trim("--a.b_-", "-._"), "a.b");
  EXPECT_EQ(core::ToLower("Beta"), "beta");
  EXPECT_EQ(core::ToLower("\xc3\x84rger \xd0\x96"), "\xc3\xa4rger \xd0\xb6");  // Ä Ж
  EXPECT_EQ(core::ToLower("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

TEST(CmdLine, QuotingRoundTripsThroughTheSystemParser) {
  struct Case {
    std::string in, quoted;
  };
  // Backslashes are plain text unless a quote follows. The two before the quote in `a\\"b c` are
  // doubled and one more escapes the quote, which makes five; the last one of `C:\Program
  // Files\X\` is doubled because the closing quote follows it. An empty argument needs `""`, or it
  // would vanish from the line.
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
    // The system parses the first word, the program name, by rules of its own, so the argument
    // under test has to come second. An `argc` other than 2 means it was lost or split.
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
  // The second write meets an existing file, so it tests replacement rather than creation.
  ASSERT_TRUE(core::WriteFileAtomic(path, "two"));
  EXPECT_EQ(core::ReadFile(path).value(), "two");
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(core::Widen(winpath::Join(dir, "sub", "*")).c_str(), &fd);
  int files = 0;
  // The first call has already filled `fd`, so the entry is counted before the next is fetched.
  // `.` and `..` are directories and add 0; a leftover temporary file would make the count 2.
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

// A folder renamed into place never takes the place of a file or folder already at the new name.
TEST(FileIO, RenameNoReplaceLeavesAnExistingTargetAlone) {
  const std::string dir = testutil::MakeTempSubdir("io");
  const std::string from = winpath::Join(dir, "work");
  ASSERT_TRUE(core::MakeDirs(from));
  testutil::WriteTextFile(winpath::Join(from, "f"), "new");
  testutil::WriteTextFile(winpath::Join(dir, "file-target"), "old");
  ASSERT_TRUE(core::MakeDirs(winpath::Join(dir, "dir-target")));
  // The folder target is empty, and even that must not be replaced. The source has to survive both
  // refusals, as the final rename to a free name moves it.
  for (const char* target : {"file-target", "dir-target"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(core::RenameNoReplace(from, winpath::Join(dir, target)));
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(from, "f")), "new");
  }
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dir, "file-target")), "old");
  ASSERT_TRUE(core::RenameNoReplace(from, winpath::Join(dir, "free")));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dir, "free", "f")), "new");
}

TEST(FileIO, MakeTempDirMakesANewFolderEachTime) {
  const std::string dir = testutil::MakeTempSubdir("io");
  auto a = core::MakeTempDir(dir, ".p-quillmere-");
  auto b = core::MakeTempDir(dir, ".p-quillmere-");
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_NE(*a, *b);
  for (const std::string& p : {*a, *b}) {
    EXPECT_EQ(winpath::Dir(p), dir);
    // What follows the prefix must be digits and nothing else, and at least one of them.
    const std::string suffix = winpath::Base(p).substr(std::string(".p-quillmere-").size());
    EXPECT_TRUE(core::HasPrefix(winpath::Base(p), ".p-quillmere-")) << p;
    EXPECT_TRUE(!suffix.empty() && suffix.find_first_not_of("0123456789") == std::string::npos) << p;
    EXPECT_TRUE(core::Stat(p) && core::Stat(p)->isDir);
  }
  // The parent folder has to exist already; it is not created on the way.
  EXPECT_FALSE(core::MakeTempDir(winpath::Join(dir, "missing"), "x-"));
}

// The file a path leads to, as the system resolves it (links followed), without "\\?\".
std::string FinalPath(const std::string& path) {
  // Access 0 is enough to ask for the path and needs no right to read the file.
  // FILE_FLAG_BACKUP_SEMANTICS lets the call open folders too, and full sharing lets others keep
  // the file open.
  HANDLE h = ::CreateFileW(core::FilePathW(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  wchar_t buf[2048];
  const DWORD n = ::GetFinalPathNameByHandleW(h, buf, 2048, 0);
  ::CloseHandle(h);
  // On success `n` is the length without the NUL; when the buffer is too small it is the size
  // needed, and 0 means failure. Either failure gives an empty string.
  std::string p = n > 0 && n < 2048 ? core::Narrow(std::wstring(buf, n)) : "";
  return core::HasPrefix(p, "\\\\?\\") ? p.substr(4) : p;
}

// A settings file that is a link into the user's dotfiles stays that link: the write replaces the
// file it leads to, in that file's folder.
TEST(FileIO, AtomicWriteThroughALinkReplacesWhatItLeadsTo) {
  const std::string dir = testutil::MakeTempSubdir("linked");
  const std::string target = winpath::Join(dir, "dotfiles", "settings.json");
  const std::string link = winpath::Join(dir, "home", "settings.json");
  testutil::WriteTextFile(target, "old");
  ASSERT_TRUE(core::MakeDirs(winpath::Dir(link)));
  // Making a link can need a privilege the account lacks, so the test is skipped then. The link's
  // target is relative and is resolved from the `home` folder.
  if (!testutil::MakeFileLink(link, "..\\dotfiles\\settings.json")) GTEST_SKIP() << "no file links can be made here";
  ASSERT_TRUE(winpath::Equal(FinalPath(link), target)) << FinalPath(link);

  ASSERT_TRUE(core::WriteFileAtomic(link, "new"));
  EXPECT_EQ(testutil::ReadTextFile(target), "new");
  // Had the write renamed its temporary file over the link, `home\settings.json` would now be a
  // plain file and FinalPath would return that path.
  EXPECT_TRUE(winpath::Equal(FinalPath(link), target)) << "the link was replaced by " << FinalPath(link);
  EXPECT_EQ(testutil::ReadTextFile(link), "new");
  for (const std::string& folder : {winpath::Dir(link), winpath::Dir(target)}) {
    auto entries = core::ReadDir(folder);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u) << folder << ": " << entries->back().name;  // no temporary file left
  }
}

TEST(Base64, StandardAlphabetRoundTripAndStrictDecoding) {
  // Three bytes make four characters, and `=` fills up a shorter last group: one byte takes two,
  // two bytes take one.
  const struct {
    std::string bytes, text;
  } pairs[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd", "//79"}, {std::string("a\0b", 3), "YQBi"}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(core::Base64Encode(p.bytes), p.text);
    EXPECT_EQ(core::Base64Decode(p.text).value(), p.bytes);
  }
  // `Zh==` has the right shape, but `h` sets a bit beyond the one byte that `Zg==` encodes, so it
  // is refused. Missing padding, a line break, the URL alphabet's `-` and text after the padding
  // are refused too.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zh==", "Zm-v", "Zg==Zg==", "=Zg="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(core::Base64Decode(bad));
  }
}

TEST(FileIO, RenameMovesAFolderThatIsThere) {
  const std::string dir = testutil::MakeTempSubdir("rm");
  ASSERT_TRUE(core::MakeDirs(winpath::Join(dir, "from")));
  ASSERT_TRUE(core::Rename(winpath::Join(dir, "from"), winpath::Join(dir, "to")));
  EXPECT_TRUE(osutil::DirExists(winpath::Join(dir, "to")));
  // The first rename took `from` away, so a second one has no source and must fail.
  EXPECT_FALSE(core::Rename(winpath::Join(dir, "from"), winpath::Join(dir, "to2")));
}

}  // namespace
