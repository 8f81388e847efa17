/*
 * Tests the manifest solely through DecodeSourceManifest, so each input passes through parsing and
 * decoding before validation can see it. Two table-driven tests cover the order of the validation
 * rules and the strictness of the decoder; a third checks decoded values and the manifest attached
 * to a validation error. Validation messages in the first table are compared in full, while the
 * decoder table looks only for a fragment of the text.
 */
#include "internal/platform/download/manifest.h"

#include <gtest/gtest.h>

#include "internal/platform/core/strutil.h"

namespace {

using download::DecodeSourceManifest;
using download::SourceManifest;

// A valid artifact entry with one field replaced; the replacement is raw JSON.
std::string Artifact(const std::string& file = "\"gcc.zip\"", const std::string& extra = "") {
  // `file` must bring its own JSON quotes, and `extra` must start with a comma. Because `extra`
  // lands behind the standard keys, a key repeated there overrides the earlier one: with
  // ,"size":-1 the object holds size 10 and then -1, and -1 is what gets validated.
  return R"({"file":)" + file + R"(,"sha256":"ab","size":10,"fallbackUrl":"https://u/gcc.zip")" + extra + "}";
}

// Folds both outcomes into one string, so a table row can state "" for a manifest that decodes and
// validates.
std::string DecodeError(const std::string& json) {
  auto m = DecodeSourceManifest(json);
  return m ? std::string() : m.error().text;
}

TEST(SourceManifest, ValidationStopsAtTheFirstFailureInOrder) {
  // Must end in its closing brace with nothing after it: the "archive ZIP is zip" row cuts off the
  // last character to append an archive key and then closes the object again.
  const std::string goodApp = R"({"id":"quillmere","version":"v1.0.0.1","file":"q.zip","sha256":"cd","size":5,"fallbackUrl":"https://u/q.zip"})";
  // Leaves out version and targetPlatform on purpose of being valid without them; neither is
  // required of an extension.
  const std::string goodExt = R"({"id":"pub.ext","file":"e.vsix","sha256":"ef","size":7,"fallbackUrl":"https://u/e.vsix"})";
  // Many rows break several rules at once, and the expected text shows which one is checked first.
  // For example, an application with both id and version empty must report the id, and one with
  // archive "tar" and a blank version must report the version.
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // "" = valid
  } cases[] = {
      {"schema 0", R"({"schema":0})", "manifest schema is required"},
      {"schema before broken entries", R"({"artifacts":[{"file":""}]})", "manifest schema is required"},
      {"schema 1 and nothing else", R"({"schema":1})", ""},
      {"blank file", R"({"schema":1,"artifacts":[)" + Artifact("\"  \"") + "]}", "manifest file is required"},
      {"blank sha256", R"({"schema":1,"artifacts":[{"file":"gcc.zip","sha256":" ","size":10,"fallbackUrl":"u"}]})",
       "gcc.zip sha256 is required"},
      {"size 0 with all else present",
       R"({"schema":1,"artifacts":[{"file":"gcc.zip","sha256":"ab","size":0,"fallbackUrl":"u"}]})",
       "gcc.zip size must be positive"},
      {"sha256 form is not checked", R"({"schema":1,"artifacts":[{"file":"a","sha256":"x","size":1,"fallbackUrl":"u"}]})",
       ""},
      {"empty source url", R"({"schema":1,"artifacts":[)" + Artifact("\"gcc.zip\"", R"(,"sources":[{"url":" "}])") + "]}",
       "gcc.zip contains an empty source url"},
      {"kind trimmed and lower-cased",
       R"({"schema":1,"artifacts":[)" + Artifact("\"gcc.zip\"", R"(,"sources":[{"url":"m","kind":" Range "},{"url":"n","kind":"DIRECT"}])") + "]}",
       ""},
      {"unsupported kind quoted as written",
       R"({"schema":1,"artifacts":[)" + Artifact("\"gcc.zip\"", R"(,"sources":[{"url":"m","kind":"ftp"}])") + "]}",
       "gcc.zip contains unsupported source kind \"ftp\""},
      {"mirrors do not replace the fallback",
       R"({"schema":1,"artifacts":[{"file":"gcc.zip","sha256":"ab","size":10,"sources":[{"url":"m1"},{"url":"m2"}]}]})",
       "gcc.zip fallbackUrl is required"},
      {"first failing artifact wins",
       R"({"schema":1,"artifacts":[)" + Artifact() + "," + Artifact("\"b.zip\"", R"(,"size":-1)") + "," +
           Artifact("\"\"") + "]}",
       "b.zip size must be positive"},
      {"artifacts before extensions",
       R"({"schema":1,"extensions":[{"id":""}],"artifacts":[)" + Artifact("\"\"") + "]}", "manifest file is required"},
      {"extension id", R"({"schema":1,"extensions":[{"id":" ","file":""}]})", "extension id is required"},
      {"extension entry", R"({"schema":1,"extensions":[{"id":"x","file":"e.vsix","sha256":"ab","size":1}]})",
       "e.vsix fallbackUrl is required"},
      {"extensions before applications",
       R"({"schema":1,"applications":[{"id":""}],"extensions":[{"id":""}]})", "extension id is required"},
      {"application id", R"({"schema":1,"applications":[{"id":"","version":""}]})", "application id is required"},
      {"application version", R"({"schema":1,"applications":[{"id":"quillmere","version":" ","archive":"tar"}]})",
       "quillmere version is required"},
      {"archive ZIP is zip", R"({"schema":1,"extensions":[)" + goodExt + R"(],"applications":[)" +
                                 goodApp.substr(0, goodApp.size() - 1) + R"(,"archive":" ZIP "}]})",
       ""},
      {"archive tar", R"({"schema":1,"applications":[{"id":"quillmere","version":"v1","archive":"tar","file":""}]})",
       "quillmere contains unsupported archive \"tar\""},
      {"application entry", R"({"schema":1,"applications":[{"id":"quillmere","version":"v1","file":"q.zip","sha256":"c"}]})",
       "q.zip size must be positive"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as all rows share the same assertion.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one failing row does not keep the later rows from running.
    EXPECT_EQ(DecodeError(c.json), c.want) << c.json;
  }
}

// Rows with ok = false cover type errors and syntax errors, but also input that decodes and then
// fails validation. A null document, for instance, leaves every field at its zero value and is
// refused for its schema. Likewise, [null] for the applications yields one empty application,
// which is refused for its id. The integer 9223372036854775808 is one more than an int64_t can
// hold.
TEST(SourceManifest, DecodesLikeATypedJSONDecoder) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    std::string errorHas;
  } cases[] = {
      {"data after the first value is not read", R"({"schema":1} {"schema":0} garbage)", true, ""},
      {"unknown keys ignored", R"({"schema":1,"future":{"x":[1,{"y":null}]},"artifacts":[]})", true, ""},
      {"null leaves zero values", R"({"schema":1,"generatedAt":null,"notes":null,"artifacts":null,"applications":[null]})",
       false, "application id is required"},
      {"keys match ignoring case", R"({"SCHEMA":3})", true, ""},
      {"1.5 is no integer", R"({"schema":1.5})", false, "cannot unmarshal number into field schema of type int"},
      {"exponent is no integer", R"({"schema":1,"minimumBytesPerSecond":1e3})", false, "minimumBytesPerSecond"},
      {"string for an integer", R"({"schema":1,"artifacts":[{"file":"a","size":"10"}]})", false,
       "cannot unmarshal string into field artifacts[0].size of type int64"},
      {"integer out of range", R"({"schema":9223372036854775808})", false, "schema"},
      {"number for a string", R"({"schema":1,"artifacts":[{"file":"a","sources":[{"url":5}]}]})", false,
       "artifacts[0].sources[0].url"},
      {"string for a list", R"({"schema":1,"notes":"one note"})", false, "cannot unmarshal string into field notes"},
      {"number for a bool", R"({"schema":1,"artifacts":[{"officialDownloads":[{"supportsRange":1}]}]})", false,
       "supportsRange"},
      {"object for a list element", R"({"schema":1,"notes":[{"a":1}]})", false, "notes[0]"},
      {"array at the top", R"([{"schema":1}])", false, "cannot unmarshal array"},
      {"null document", "null", false, "manifest schema is required"},
      {"empty input", "", false, ""},
      {"broken JSON", R"({"schema":)", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeSourceManifest(c.json);
    // On a mismatch this prints the error text, or "decoded" when the input was accepted against
    // expectation.
    EXPECT_EQ(m.has_value(), c.ok) << (m ? std::string("decoded") : m.error().text);
    if (!m) {
      // For rows with an empty errorHas this is the check that counts, since searching for ""
      // succeeds in any string.
      EXPECT_FALSE(m.error().text.empty());
      EXPECT_NE(m.error().text.find(c.errorHas), std::string::npos) << m.error().text;
    }
  }
}

TEST(SourceManifest, DecodesEveryFieldAndKeepsTheManifestOfAValidationError) {
  // Neighbouring fields mostly hold different values, so a setter wired to the wrong member would
  // show up. The artifact size 123456789012 does not fit in 32 bits (4294967296 is already too
  // large), which proves that sizes keep their full width.
  const std::string json = R"({
    "schema": 2, "generatedAt": "2025-01-02T03:04:05Z", "minimumBytesPerSecond": 1048576,
    "slowSourceMinSeconds": 10, "slowSourceMaxSeconds": 40, "fallbackPolicy": "mirrors first",
    "notes": ["a", null, "b"],
    "artifacts": [{"file": "tools/gcc.zip", "sha256": "AB12", "size": 123456789012,
                   "sources": [{"name": "m1", "url": "https://m1/gcc.zip", "kind": "range"}],
                   "fallbackUrl": "https://u/gcc.zip",
                   "officialDownloads": [{"name": "arm", "url": "https://arm", "version": "13", "kind": "zip",
                                          "supportsRange": true, "size": 9, "sha256": "ff", "note": "n"}]}],
    "extensions": [{"id": "pub.ext", "version": "1.2.3", "targetPlatform": "win32-x64", "file": "e.vsix",
                    "sha256": "cd", "size": 7, "fallbackUrl": "https://u/e.vsix"}],
    "applications": [{"id": "quillmere", "name": "Quillmere", "version": "v1.0.0.2", "releaseNotes": "fixes",
                      "file": "q.zip", "archive": "zip", "sha256": "ef", "size": 5, "fallbackUrl": "https://u/q.zip"}]
  })";
  auto m = DecodeSourceManifest(json);
  // ASSERT, because everything up to the second decoding dereferences `m`.
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Schema, 2);
  EXPECT_EQ(m->GeneratedAt, "2025-01-02T03:04:05Z");
  EXPECT_EQ(m->MinimumBytesPerSecond, 1048576);
  EXPECT_EQ(m->SlowSourceMinSeconds, 10);
  EXPECT_EQ(m->SlowSourceMaxSeconds, 40);
  EXPECT_EQ(m->FallbackPolicy, "mirrors first");
  // The null note keeps its position as an empty string instead of being dropped.
  EXPECT_EQ(m->Notes, (std::vector<std::string>{"a", "", "b"}));
  // The list sizes are asserted before indexing, so a missing entry ends the test rather than
  // reading past the end of a vector.
  ASSERT_EQ(m->Artifacts.size(), 1u);
  const auto& a = m->Artifacts[0];
  EXPECT_EQ(a.File, "tools/gcc.zip");
  // The digest keeps its upper case: decoding stores the text as written.
  EXPECT_EQ(a.SHA256, "AB12");
  EXPECT_EQ(a.Size, 123456789012);
  ASSERT_EQ(a.Sources.size(), 1u);
  EXPECT_EQ(a.Sources[0].Name, "m1");
  EXPECT_EQ(a.Sources[0].URL, "https://m1/gcc.zip");
  EXPECT_EQ(a.Sources[0].Kind, "range");
  EXPECT_EQ(a.FallbackURL, "https://u/gcc.zip");
  ASSERT_EQ(a.OfficialDownloads.size(), 1u);
  // Covers the one boolean key; the member starts as false, so true can only have come from the
  // JSON.
  EXPECT_TRUE(a.OfficialDownloads[0].SupportsRange);
  EXPECT_EQ(a.OfficialDownloads[0].Size, 9);
  EXPECT_EQ(a.OfficialDownloads[0].Note, "n");
  ASSERT_EQ(m->Extensions.size(), 1u);
  EXPECT_EQ(m->Extensions[0].ID, "pub.ext");
  EXPECT_EQ(m->Extensions[0].TargetPlatform, "win32-x64");
  ASSERT_EQ(m->Applications.size(), 1u);
  EXPECT_EQ(m->Applications[0].ReleaseNotes, "fixes");
  EXPECT_EQ(m->Applications[0].Archive, "zip");

  // File and sha256 are present and the size is missing, so decoding succeeds and validation fails
  // on a size of 0. That is the kind of failure that carries a payload.
  auto invalid = DecodeSourceManifest(R"({"schema":1,"generatedAt":"x","artifacts":[{"file":"gcc.zip","sha256":"ab"}]})");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, "gcc.zip size must be positive");
  const SourceManifest* kept = core::FindPayload<SourceManifest>(invalid.error());
  // A null pointer would mean that the error carries no SourceManifest; the lines below
  // dereference the pointer, hence ASSERT.
  ASSERT_NE(kept, nullptr);
  // Shows that the payload is the decoded manifest and not an empty one. The value "x" also gets
  // through as a time, since validation does not examine generatedAt.
  EXPECT_EQ(kept->GeneratedAt, "x");
  ASSERT_EQ(kept->Artifacts.size(), 1u);
  EXPECT_EQ(kept->Artifacts[0].File, "gcc.zip");
}

}  // namespace
