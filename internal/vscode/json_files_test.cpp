// VS Code's own JSON files as the program reads, changes and writes them back: nesting to the
// reading limit and past it, and numbers the parser cannot hold.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/vscode/service.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using testutil::ReadTextFile;
using testutil::VSCodeFixture;
using testutil::WriteTextFile;

// Nested(3) gives "[[[]]]": the count is the number of nesting levels, with the innermost array
// empty, and 0 gives an empty string.
std::string Nested(int arrays) {
  return std::string(static_cast<size_t>(arrays), '[') + std::string(static_cast<size_t>(arrays), ']');
}

// One read-modify-write of each file: its path in the fixture, a document of that file holding
// `value` in a member of its own, and the change.
struct File {
  // Shown in failure traces, and compared by text in the nesting test to pick the member's depth,
  // so a renamed case needs that comparison changed too.
  const char* name;
  std::function<std::string(const VSCodeFixture&)> path;
  // The value goes in as raw JSON text, unquoted and unescaped, so it has to be valid JSON by
  // itself.
  std::function<std::string(const std::string& value)> document;
  // Folds the differing results of the calls into one status, so that the tests can treat every
  // file alike.
  std::function<core::Status(const VSCodeFixture&, vscode::ProfileService&)> change;
};

// The cases hold no reference to locals of this function: the only capture, extensionFolder, is
// taken by copy, so the returned functions stay usable after it ends.
std::vector<File> Files() {
  const auto extensionFolder = [](const VSCodeFixture& f) {
    const std::string dir = winpath::Join(vscode::ExtensionsDirectory(f.home), "ms-vscode.cpptools-1.2.3-win32-x64");
    EXPECT_TRUE(core::MakeDirs(dir).has_value());
    WriteTextFile(winpath::Join(dir, "package.json"), R"({"name":"cpptools","version":"1.2.3"})");
  };
  return {
      {"profile settings.json",
       [](const VSCodeFixture& f) { return winpath::Join(f.appData, "p", "settings.json"); },
       [](const std::string& v) { return "{\"mine\":" + v + "}"; },
       [](const VSCodeFixture& f, vscode::ProfileService&) {
         auto changed = vscode::configureProfileSettings(winpath::Join(f.appData, "p", "settings.json"),
                                                         vscode::TerminalEnvironment(R"(C:\Q\Toolchain)", ""));
         return changed ? core::Status() : core::Status(core::Fail(changed.error()));
       }},
      {"storage.json",
       [](const VSCodeFixture& f) { return vscode::VSCodeProfileStoragePath(f.appData); },
       [](const std::string& v) { return "{\"mine\":" + v + ",\"userDataProfiles\":[]}"; },
       [](const VSCodeFixture&, vscode::ProfileService& s) {
         // The planted document has an empty profile list, so the profile is not registered yet
         // and the call has something to add.
         auto dir = s.ensureVSCodeProfileDir("Quillmere");
         return dir ? core::Status() : core::Status(core::Fail(dir.error()));
       }},
      {"profile extensions.json",
       [](const VSCodeFixture& f) {
         // The folder has to be the one the service uses for the profile named Quillmere, or the
         // change would never read the planted file.
         return winpath::Join(vscode::VSCodeProfilesDir(f.appData), "-da0d49a8", "extensions.json");
       },
       [](const std::string& v) { return "[{\"identifier\":{\"id\":\"a.b\"},\"mine\":" + v + "}]"; },
       [extensionFolder](const VSCodeFixture& f, vscode::ProfileService& s) {
         // The extension's folder and its package.json are put on disk before the service is asked
         // to enable it.
         extensionFolder(f);
         return s.enableExtensionForProfileFile("Quillmere", "ms-vscode.cpptools");
       }},
  };
}

// Both sides of the boundary are tried on each file: the deepest document that is still read must
// survive a change, and one level more must be refused without touching the file.
TEST(VSCodeJSONFiles, NestingAtTheLimitIsWrittenBackAndPastItLeftAlone) {
  for (const File& file : Files()) {
    // The member sits one level (two in the extension list) below the top.
    const int own = std::string(file.name) == "profile extensions.json" ? 2 : 1;
    for (const int depth : {core::kMaxNestingDepth, core::kMaxNestingDepth + 1}) {
      SCOPED_TRACE(std::string(file.name) + " nested " + std::to_string(depth));
      VSCodeFixture f;
      auto s = f.Service();
      const std::string path = file.path(f);
      // The document's own levels count towards the limit. At 512, an object member gets 511
      // arrays (1 + 511), and a member of an extension entry gets 510, below the list and the
      // entry object.
      const std::string before = file.document(Nested(depth - own));
      WriteTextFile(path, before);
      const core::Status changed = file.change(f, *s);
      if (depth <= core::kMaxNestingDepth) {
        EXPECT_TRUE(changed) << changed.error().Text();
        // The file may have been written indented, so it is parsed and dumped compactly before the
        // unbroken run of brackets is searched for.
        auto after = core::ParseJSON(ReadTextFile(path));
        ASSERT_TRUE(after.has_value()) << after.error().Text();
        EXPECT_NE(after->dump().find(Nested(depth - own)), std::string::npos) << "the deep member is kept";
      } else {
        // An assertion that ends the test, since the next line reads the error, which exists only
        // on failure.
        ASSERT_FALSE(changed);
        EXPECT_NE(changed.error().Text().find("nested deeper than 512 levels"), std::string::npos) << changed.error().Text();
        // Byte for byte the planted text: a refused file must not even be reformatted.
        EXPECT_EQ(ReadTextFile(path), before);
      }
      ASSERT_TRUE(ownedtree::RemoveAll(path));  // the cases share the test's folders
    }
  }
}

// Four blanks at every level would make each array below five hundred others a megabyte of
// blanks: a rewrite keeps the member and stays near the file's own size.
TEST(VSCodeJSONFiles, DeepMembersDoNotGrowTheFile) {
  std::string arrays;
  // Each array is 508 deep, leaving room for the levels around it: the extension list adds three
  // (list, entry, outer array), which makes 511 of 512. One array is 1016 characters, so the fifty
  // with their commas come to 50849.
  for (int i = 0; i < 50; ++i) arrays += (i ? "," : "") + Nested(core::kMaxNestingDepth - 4);
  for (const File& file : Files()) {
    SCOPED_TRACE(file.name);
    VSCodeFixture f;
    auto s = f.Service();
    const std::string path = file.path(f);
    const std::string before = file.document("[" + arrays + "]");
    WriteTextFile(path, before);
    const core::Status changed = file.change(f, *s);
    ASSERT_TRUE(changed) << changed.error().Text();
    const std::string after = ReadTextFile(path);
    // The slack of one more file size also has to hold whatever the change itself adds, such as
    // the managed settings.
    EXPECT_LT(after.size(), 2 * before.size()) << "grown from " << before.size();
    auto read = core::ParseJSON(after);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_NE(read->dump().find("[" + arrays + "]"), std::string::npos) << "the deep member is kept";
  }
}

// The samples cover values too large for a double (1.5e999), integers beyond 64 bits, and
// spellings that a conversion to a number and back could alter, such as 1.0, 1e2 and 0.10.
TEST(VSCodeJSONFiles, NumbersKeepTheirTextThroughAChange) {
  const char* numbers[] = {"1.5e999", "-1e999", "12345678901234567890123", "-0", "1.0", "1e2", "0.10", "7", "-2.5"};
  for (const File& file : Files()) {
    for (const char* n : numbers) {
      SCOPED_TRACE(std::string(file.name) + " holding " + n);
      VSCodeFixture f;
      auto s = f.Service();
      const std::string path = file.path(f);
      WriteTextFile(path, file.document(std::string("[") + n + "]"));
      const core::Status changed = file.change(f, *s);
      ASSERT_TRUE(changed) << changed.error().Text();
      const std::string after = ReadTextFile(path);
      const std::string compact = "\"mine\":[" + std::string(n) + "]";
      // With four blanks a level, a top-level member's array has its element at eight blanks and
      // its closing bracket at four.
      const std::string indented = "\"mine\": [\n        " + std::string(n) + "\n    ]";
      // Either layout passes, because the files differ in whether they are written indented or
      // compact.
      EXPECT_TRUE(after.find(compact) != std::string::npos || after.find(indented) != std::string::npos) << after;
      ASSERT_TRUE(ownedtree::RemoveAll(path));
    }
  }
}

}  // namespace
