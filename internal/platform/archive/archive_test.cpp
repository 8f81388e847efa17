/*
 * Runs extraction and lookup on zip files built in memory, with entry fields such as CRC-32, size
 * and attributes set by hand to produce archives that are broken or hostile. Most tests follow one
 * path: describe the entries, write the archive into a fresh temporary folder, call the archive
 * functions, then inspect the disk and the error text. Failure tests also check what was extracted
 * before the error, since that is meant to stay. The last test carries one extracted tree on
 * through copying, renaming and removal.
 */
#include "internal/platform/archive/archive.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"

namespace {

using fakes::ZipEntry;
constexpr uint16_t kMadeByDos = fakes::kZipMadeByDos;
ZipEntry File(std::string name, std::string data) { return fakes::ZipFile(std::move(name), std::move(data)); }
ZipEntry Dir(std::string name) { return fakes::ZipDir(std::move(name)); }

// Returns the archive's full path, so that a call can stand directly as the argument of Unzip.
std::string WriteZip(const std::string& dir, const std::string& name, const std::vector<ZipEntry>& entries) {
  const std::string path = winpath::Join(dir, name);
  testutil::WriteTextFile(path, fakes::BuildZip(entries));
  return path;
}

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(core::Widen(path).c_str()); }
bool Exists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }
// INVALID_FILE_ATTRIBUTES has all bits set, so without the Exists check a missing path would pass
// as a folder, and likewise as read-only below.
bool IsDir(const std::string& path) { return Exists(path) && (Attributes(path) & FILE_ATTRIBUTE_DIRECTORY); }
bool IsReadOnly(const std::string& path) { return Exists(path) && (Attributes(path) & FILE_ATTRIBUTE_READONLY); }

// ---- Tests ----

TEST(Unzip, ExtractsFilesFoldersAndUnicodeNames) {
  const std::string root = testutil::MakeTempSubdir("zips 目录");
  ZipEntry deflated = File("docs/readme.md", std::string(5000, 'r') + "end");
  deflated.deflate = true;
  // The name has no final slash: only the DOS folder attribute 0x10 marks this entry as a folder.
  // madeBy has to say DOS for the attributes to be read that way.
  ZipEntry dosDir{"dosfolder", ""};
  dosDir.madeBy = kMadeByDos;
  dosDir.externalAttrs = 0x10;
  const std::string zip = WriteZip(root, "包.zip",
                                   {Dir("bin/"), File("bin/tool.exe", "MZtool"), deflated,
                                    File("deep/er/file.txt", "no folder entries"), File("中文/文件.txt", "你好"),
                                    Dir("empty/"), dosDir, File("a/../b.txt", "bee")});
  // Neither "out" nor "nested" exists yet, so Unzip has to create both levels.
  const std::string dest = winpath::Join(root, "out", "nested");
  ASSERT_TRUE(archive::Unzip(zip, dest).has_value());

  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "bin", "tool.exe")), "MZtool");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "docs", "readme.md")), std::string(5000, 'r') + "end");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "deep", "er", "file.txt")), "no folder entries");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "中文", "文件.txt")), "你好");
  EXPECT_TRUE(IsDir(winpath::Join(dest, "empty")));
  EXPECT_TRUE(IsDir(winpath::Join(dest, "dosfolder")));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "b.txt")), "bee");
  // "a/../b.txt" is resolved to "b.txt" before folders are made, so "a" is never created on the
  // way.
  EXPECT_FALSE(Exists(winpath::Join(dest, "a")));
  EXPECT_FALSE(IsReadOnly(winpath::Join(dest, "bin", "tool.exe")));

  // A relative destination is taken from the working folder.
  wchar_t cwd[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  // The working folder is shared by the whole process. It is put back right after the call, before
  // the next assertion can leave the test early.
  ASSERT_TRUE(::SetCurrentDirectoryW(core::Widen(root).c_str()));
  auto relative = archive::Unzip(zip, "rel");
  ::SetCurrentDirectoryW(cwd);
  ASSERT_TRUE(relative.has_value()) << relative.error().text;
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(root, "rel", "b.txt")), "bee");
}

TEST(Unzip, StopsAtAnEntryLeavingTheDestination) {
  const std::string root = testutil::MakeTempSubdir("evil");
  // All cases extract into this one folder, so from the second case on first.txt and
  // sub/second.txt replace the copies left by the case before.
  const std::string dest = winpath::Join(root, "out");
  struct Case {
    std::string name;
    const char* escapesTo;  // relative to root; "" when the target is not a sibling
  };
  const Case cases[] = {
      {"../evil.txt", "evil.txt"},
      {"..\\evil.txt", "evil.txt"},
      {"a/../../evil.txt", "evil.txt"},
      {"../out-evil/x.txt", "out-evil\\x.txt"},  // shares the destination's name as a prefix
      {"..", ""},
      // A drive or a stream in the name: the joined path stays below the destination as text,
      // but Windows reads the element as a drive or a stream (under Wine: a folder "C:").
      {"C:/x.txt", ""},
      {"C:x.txt", ""},
      {"sub/d:/x.txt", ""},
      {"x.txt:hidden", ""},
      // Written through "\\?\" paths these keep their names, but every other program reads them
      // the system's usual way: a device, or the name without its final dots and blanks.
      {"nul", ""},
      {"sub/COM1.txt", ""},
      {"Aux .log", ""},
      {"lpt\xC2\xB9", ""},
      {"dots./x.txt", ""},
      {"x.txt.", ""},
      {"blank /x.txt", ""},
      {"...", ""},
      // A Win32 path ends at a NUL, so the file opened would be "a.txt"; the other control
      // characters are no part of a Windows name.
      {std::string("a.txt\0.exe", 10), ""},
      {"bell\a.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip =
        WriteZip(root, "evil.zip", {File("first.txt", "1"), File("sub/second.txt", "2"), File(c.name, "evil"),
                                    File("after.txt", "3")});
    // The bad entry stands third of four. The two before it must be on disk and the one after it
    // must not, which shows that extraction runs in archive order and ends at the refusal.
    auto st = archive::Unzip(zip, dest);
    ASSERT_FALSE(st.has_value());
    // The error carries the name as stored, not the resolved path. Both sides are std::string, so
    // a NUL inside a name is compared too instead of ending the text.
    EXPECT_EQ(st.error().text, std::string("zip contains invalid path: ") + c.name);
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "first.txt")), "1");
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "sub", "second.txt")), "2");
    EXPECT_FALSE(Exists(winpath::Join(dest, "after.txt")));
    auto made = core::ReadDir(dest);
    ASSERT_TRUE(made);
    // Counting the folder's contents also catches leftovers under a name nobody thought to check,
    // such as a folder made for a refused entry.
    ASSERT_EQ(made->size(), 2u) << "only first.txt and sub, nothing of the refused entry";
    auto madeSub = core::ReadDir(winpath::Join(dest, "sub"));
    ASSERT_TRUE(madeSub);
    EXPECT_EQ(madeSub->size(), 1u);
    // For "../out-evil/x.txt" the path is root\out-evil\x.txt, which begins with the text of
    // root\out. A plain prefix comparison without the separator would take it for a path inside
    // the destination.
    if (*c.escapesTo) {
      EXPECT_FALSE(Exists(winpath::Join(root, c.escapesTo)));
    }
  }
  {
    SCOPED_TRACE("rooted names stay below the destination");
    // A leading separator is absorbed when the name is joined to the destination: "/rooted.txt"
    // becomes dest\rooted.txt and is not taken from the root of the drive.
    const std::string zip = WriteZip(root, "rooted.zip", {File("/rooted.txt", "r"), File("\\x\\y.txt", "y")});
    ASSERT_TRUE(archive::Unzip(zip, dest).has_value());
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "rooted.txt")), "r");
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "x", "y.txt")), "y");
  }
}

TEST(Unzip, AnEndedContextStopsTheExtraction) {
  const std::string root = testutil::MakeTempSubdir("stopped");
  const std::string zip = WriteZip(root, "a.zip", {File("a.txt", "a"), File("b/c.txt", "c")});
  auto stop = core::WithCancel(core::Context::Background());
  // Cancelled before the call, so the context check at the first entry already ends the
  // extraction. The destination folder may exist by then, which is why only the absence of a.txt
  // is checked.
  stop.cancel();
  auto st = archive::Unzip(stop.ctx, zip, winpath::Join(root, "out"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrCanceled()));
  EXPECT_FALSE(Exists(winpath::Join(root, "out", "a.txt")));
}

TEST(Unzip, CorruptedOrShortEntriesFailAfterTheirBytes) {
  const std::string root = testutil::MakeTempSubdir("corrupt");
  const std::string dest = winpath::Join(root, "out");
  {
    SCOPED_TRACE("wrong CRC-32 on a deflated entry");
    ZipEntry bad = File("bad.txt", "the bytes as they are");
    bad.deflate = true;
    // The data inflates correctly and only the recorded checksum is wrong. The checksum is
    // compared when the entry is closed, after its bytes were written, so bad.txt stays on disk in
    // full although the call fails.
    bad.crc = 0x12345678;
    const std::string zip = WriteZip(root, "crc.zip", {File("good.txt", "fine"), bad, File("later.txt", "x")});
    auto st = archive::Unzip(zip, dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "zip: checksum error");
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "good.txt")), "fine");
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "bad.txt")), "the bytes as they are");
    EXPECT_FALSE(Exists(winpath::Join(dest, "later.txt")));
  }
  {
    SCOPED_TRACE("wrong CRC-32 on a stored entry");
    ZipEntry bad = File("stored.txt", "stored bytes");
    // The same check without compression, as stored data takes a different way through the zip
    // reader.
    bad.crc = 1;
    auto st = archive::Unzip(WriteZip(root, "crc2.zip", {bad}), dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "zip: checksum error");
  }
  {
    SCOPED_TRACE("recorded size larger than the data");
    ZipEntry shortEntry = File("short.txt", "12345");
    // The header promises 10 bytes and the data ends after 5. CopyEntry compares its total with
    // the recorded size, and its error takes precedence over whatever closing the entry reports.
    shortEntry.size = 10;
    auto st = archive::Unzip(WriteZip(root, "short.zip", {shortEntry}), dest);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "unexpected EOF");
  }
}

TEST(Unzip, ReadOnlyEntriesExtractAgainOverThemselves) {
  const std::string root = testutil::MakeTempSubdir("readonly");
  const std::string dest = winpath::Join(root, "out");
  // Put there before the first extraction, to show at the end that unpacking adds to a folder and
  // does not empty it.
  testutil::WriteTextFile(winpath::Join(dest, "keep.txt"), "not in the archive");
  ZipEntry unixRo = File("bin/ro.exe", "v1");
  // The upper 16 bits hold the Unix mode: 0100555 is a regular file with read and execute but no
  // write permission.
  unixRo.externalAttrs = 0100555u << 16;
  ZipEntry dosRo = File("dos.txt", "v1");
  dosRo.madeBy = kMadeByDos;
  // For an entry made by DOS the low attribute bits count instead, and 0x01 is the read-only one.
  dosRo.externalAttrs = 0x01;
  ZipEntry flips = File("flips.txt", "v1");
  flips.externalAttrs = 0100444u << 16;

  ASSERT_TRUE(archive::Unzip(WriteZip(root, "v1.zip", {unixRo, dosRo, flips}), dest).has_value());
  for (const char* f : {"bin\\ro.exe", "dos.txt", "flips.txt"}) EXPECT_TRUE(IsReadOnly(winpath::Join(dest, f))) << f;

  // The next version of the same package: the same read-only files again, one of them writable now.
  unixRo.data = dosRo.data = flips.data = "v2";
  // Mode 0644 gives the owner write permission, so the file must lose its read-only attribute on
  // the second run.
  flips.externalAttrs = 0100644u << 16;
  // Every name is taken now, so creating each file as new fails and ExtractFile falls back to
  // replacing it whole. The attribute comes from the new entry and not from the file that was
  // there.
  auto again = archive::Unzip(WriteZip(root, "v2.zip", {unixRo, dosRo, flips}), dest);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "bin", "ro.exe")), "v2");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "dos.txt")), "v2");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "flips.txt")), "v2");
  EXPECT_TRUE(IsReadOnly(winpath::Join(dest, "bin", "ro.exe")));
  EXPECT_TRUE(IsReadOnly(winpath::Join(dest, "dos.txt")));
  EXPECT_FALSE(IsReadOnly(winpath::Join(dest, "flips.txt")));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, "keep.txt")), "not in the archive");
}

TEST(Unzip, OpeningErrorsComeBackUnchanged) {
  const std::string root = testutil::MakeTempSubdir("open");
  auto missing = archive::Unzip(winpath::Join(root, "none.zip"), winpath::Join(root, "out"));
  ASSERT_FALSE(missing.has_value());
  // This works because OpenZip first opens the path through the system and passes on that error;
  // the zip reader alone could not tell a missing file from a broken one.
  EXPECT_TRUE(core::IsNotFound(missing.error())) << missing.error().text;
  // The archive is opened before the destination is made, so a failed open leaves no empty folder
  // behind.
  EXPECT_FALSE(Exists(winpath::Join(root, "out")));

  const std::string text = winpath::Join(root, "notes.zip");
  testutil::WriteTextFile(text, "this is not a zip file at all");
  auto notZip = archive::Unzip(text, winpath::Join(root, "out"));
  ASSERT_FALSE(notZip.has_value());
  // Here the file itself opens, and the failure comes from the zip reader finding no archive in
  // it.
  EXPECT_EQ(notZip.error().text, "zip: not a valid zip file");

}

TEST(ZipContents, EntryNamesAndOneEntry) {
  const std::string root = testutil::MakeTempSubdir("look");
  ZipEntry packed = File("extension/package.json", R"({"name":"x","version":"1.2.3"})");
  packed.deflate = true;
  ZipEntry badCrc = File("extension/broken.txt", "broken");
  // Listing reads only the archive's directory, so this entry still shows up among the names; its
  // wrong checksum matters once its bytes are read.
  badCrc.crc = 1;
  const std::string zip = WriteZip(root, "x.vsix", {Dir("extension/"), packed, File("extension\\win.txt", "w"), badCrc});
  auto names = archive::EntryNames(zip);
  ASSERT_TRUE(names) << names.error().Text();
  // Names come back as stored: the backslash in "extension\win.txt" is not turned into a slash,
  // and folder entries keep their final one.
  EXPECT_EQ(*names, (std::vector<std::string>{"extension/", "extension/package.json", "extension\\win.txt",
                                              "extension/broken.txt"}));
  // The same answers from the file and from its bytes in memory.
  const std::string bytes = testutil::ReadTextFile(zip);
  using Reader = std::function<core::Result<std::optional<std::string>>(const std::string&, uint64_t)>;
  // Both readers share one signature, so each expectation below is run against the file and
  // against the bytes in memory.
  const std::pair<const char*, Reader> readers[] = {
      {"file", [&](const std::string& name, uint64_t limit) { return archive::ReadEntry(zip, name, limit); }},
      {"memory", [&](const std::string& name, uint64_t limit) { return archive::ReadEntryFromBytes(bytes, name, limit); }},
  };
  for (const auto& [how, read] : readers) {
    SCOPED_TRACE(how);
    auto manifest = read("extension/package.json", 1024);
    // Two layers are checked: the read succeeded, and the optional inside holds an entry. An
    // absent name succeeds with an empty optional, while a damaged entry is an error.
    ASSERT_TRUE(manifest && *manifest);
    EXPECT_EQ(**manifest, R"({"name":"x","version":"1.2.3"})");
    auto absent = read("extension/PACKAGE.json", 1024);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value()) << "names are compared exactly";
    EXPECT_FALSE(read("extension/broken.txt", 1024)) << "the checksum is checked";
    // The manifest is 30 bytes long, well above a limit of 4, and is refused rather than cut to
    // the limit.
    auto large = read("extension/package.json", 4);
    ASSERT_FALSE(large) << "an entry over the limit is refused";
    EXPECT_TRUE(large.error().Is(archive::ErrEntryTooLarge()));
  }
  // The third input is the good archive without its last 10 bytes. They belong to the closing
  // record through which a reader finds the directory, so the entries are out of reach although
  // their data is intact.
  for (const std::string& notZip : {std::string("not a zip"), std::string(), bytes.substr(0, bytes.size() - 10)}) {
    auto r = archive::ReadEntryFromBytes(notZip, "extension/package.json");
    ASSERT_FALSE(r) << notZip.size();
    EXPECT_EQ(r.error().text, "zip: not a valid zip file");
  }
  testutil::WriteTextFile(winpath::Join(root, "not.zip"), "not a zip");
  EXPECT_FALSE(archive::EntryNames(winpath::Join(root, "not.zip")));
  EXPECT_FALSE(archive::EntryNames(winpath::Join(root, "missing.zip")));
}

TEST(Unzip, LongPathsThroughExtractionCopyAndRemoval) {
  // A toolchain below the install root easily passes 260 characters; every step must take it.
  const std::string root = testutil::MakeTempSubdir("long");
  std::string deep;
  // Each segment is 35 characters with its slash, so the eight of them make 280, past the classic
  // 260 even before the destination is added.
  for (int i = 0; i < 8; ++i) deep += "segment-" + std::to_string(i) + "-of-a-deep-toolchain-tree/";
  ZipEntry readOnly = File(deep + "bin/gcc.exe", "MZgcc");
  readOnly.externalAttrs = 0100555u << 16;
  // 70,000 bytes are more than the 64 KiB buffer of the extraction, so libc.a takes more than one
  // read and write.
  const std::vector<ZipEntry> entries = {Dir(deep), File(deep + "lib/libc.a", std::string(70'000, 'c')), readOnly,
                                         File(deep + "中文/说明.txt", "深")};
  const std::string zip = WriteZip(root, "tool.zip", entries);
  const std::string dest = winpath::Join(root, "Quillmere", "Toolchain", "gcc");
  // Entry names use slashes; the paths checked on disk need backslashes.
  const std::string rel = winpath::FromSlash(deep);
  // Guards the test itself: with a shorter path everything below could pass without touching the
  // long path handling.
  ASSERT_GT(winpath::Join(dest, rel, "lib", "libc.a").size(), 300u);

  auto unzipped = archive::Unzip(zip, dest);
  ASSERT_TRUE(unzipped.has_value()) << unzipped.error().text;
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dest, rel, "lib", "libc.a")), std::string(70'000, 'c'));
  EXPECT_TRUE(IsReadOnly(winpath::Join(dest, rel, "bin", "gcc.exe")));

  const std::string copy = winpath::Join(root, "copy");
  auto copied = core::CopyDir(dest, copy);
  ASSERT_TRUE(copied.has_value()) << copied.error().text;
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(copy, rel, "bin", "gcc.exe")), "MZgcc");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(copy, rel, "中文", "说明.txt")), "深");
  EXPECT_FALSE(IsReadOnly(winpath::Join(copy, rel, "bin", "gcc.exe"))) << "attributes are not copied";

  // Copying again without overwriting keeps what is there.
  testutil::WriteTextFile(winpath::Join(copy, rel, "lib", "libc.a"), "changed");
  // The copy was changed just before, so the old content coming back would show that an existing
  // file was overwritten.
  ASSERT_TRUE(core::CopyDir(dest, copy, core::CopyExisting::Skip).has_value());
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(copy, rel, "lib", "libc.a")), "changed");

  const std::string moved = winpath::Join(root, "moved");
  // After the rename nothing is left at "copy", so the removal below deals with "dest" and "moved"
  // only.
  ASSERT_TRUE(core::Rename(copy, moved).has_value());
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(moved, rel, "bin", "gcc.exe")), "MZgcc");

  for (const std::string& tree : {dest, moved}) {
    auto removed = ownedtree::RemoveAll(tree);
    ASSERT_TRUE(removed.has_value()) << removed.error().text;  // the read-only file included
    EXPECT_FALSE(Exists(tree));
  }
  EXPECT_TRUE(ownedtree::RemoveAll(dest).has_value()) << "a missing tree is no error";
}

}  // namespace
