/*
 * Checks the digest functions on real temporary files and against a fake HTTP server. The local
 * tests overwrite one file with known contents and compare digests. The remote tests publish a
 * sidecar for each case, run the check on a local file holding "abc", and compare both the checked
 * flag and the exact error text. The server's request log is read afterwards, and the server is
 * stopped last because the final check needs it unreachable.
 */
#include "internal/platform/download/checksum.h"

#include <gtest/gtest.h>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "tests/fakes/mirror/fake_mirror.h"
#include "tests/support/testutil.h"

namespace {

const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(FileSHA256, MatchesKnownDigests) {
  const std::string dir = testutil::MakeTempSubdir("sha");
  struct Case {
    const char* name;
    std::string content;
    std::string digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", kAbc},
      {"a million a (crosses the read buffer)", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Each case overwrites the same f.bin, so a digest that came from the previous contents would
  // show up as a mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = winpath::Join(dir, "f.bin");
    testutil::WriteTextFile(path, c.content);
    auto d = download::FileSHA256(path);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(*d, c.digest);
  }
  // A file that cannot be opened must give an error, not the digest of empty input that the first
  // case expects.
  EXPECT_FALSE(download::FileSHA256(winpath::Join(dir, "missing.bin")));
}

TEST(VerifyRemoteSHA256, ReadsTheSidecarBesideTheFile) {
  fakes::Mirror server;
  ASSERT_TRUE(server.Start());
  const std::string dir = testutil::MakeTempSubdir("verify");
  const std::string local = winpath::Join(dir, "gcc.zip");
  testutil::WriteTextFile(local, "abc");
  // Well-formed as a digest, since 'e' is a hexadecimal digit, but not that of "abc": it gets past
  // the parser and fails only in the comparison.
  const std::string other(64, 'e');

  fakes::Behavior forbidden;
  forbidden.status = 403;
  fakes::Behavior failing;
  failing.status = 500;
  struct Case {
    const char* name;
    std::optional<std::string> sidecar;  // none: the server has no such file
    std::optional<fakes::Behavior> behavior;
    bool checked;
    std::string error;  // "" = none; "NODIGEST" = the no-digest text; "MISMATCH" = the mismatch text
  } cases[] = {
      {"upper-case digest, two blanks and the name", core::ToUpperASCII(kAbc) + "  gcc.zip\r\n", {}, true, ""},
      {"digest after a label", "SHA256 (gcc.zip) = " + kAbc + "\n", {}, true, ""},
      {"65-digit run holds no digest", kAbc + "0  gcc.zip\n", {}, false, "NODIGEST"},
      {"digest glued to a word holds no digest", "x" + kAbc + "\n", {}, false, "NODIGEST"},
      {"no digest at all", "not a checksum file\n", {}, false, "NODIGEST"},
      {"digest past the first 4096 bytes", std::string(5000, ' ') + kAbc + "\n", {}, false, "NODIGEST"},
      {"another digest", other + "  gcc.zip\n", {}, true, "MISMATCH"},
      {"403: no digest to be had", kAbc, forbidden, false, ""},
      {"500: no digest to be had", kAbc, failing, false, ""},
      {"404: no sidecar", std::nullopt, {}, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a path of its own, /f0, /f1 and so on, so no sidecar or status set for one
    // case can answer another.
    const std::string path = "/f" + std::to_string(n++) + "/gcc.zip";
    if (c.sidecar) server.SetFile(path + ".sha256", *c.sidecar);
    if (c.behavior) server.SetPathBehavior(path + ".sha256", *c.behavior);
    const std::string url = server.URL(path);
    auto r = download::VerifyRemoteSHA256(core::Context::Background(), httpclient::Client(), url, local);
    EXPECT_EQ(r.checked, c.checked);
    std::string want = c.error;
    // The placeholders are expanded here because the real texts contain the case's URL or the
    // local path.
    if (want == "NODIGEST") want = url + ".sha256 未包含有效 SHA256";
    if (want == "MISMATCH") want = "下载文件 SHA256 不匹配：" + local;
    EXPECT_EQ(r.error ? r.error->text : std::string(), want);
  }

  // The request is a plain GET of URL + ".sha256" with no headers of the program's own.
  const auto log = server.Requests();
  // Stops the test before log[0] is read from an empty log.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/f0/gcc.zip.sha256");
  EXPECT_FALSE(log[0].hasUserAgent);
  EXPECT_FALSE(log[0].hasAccept);

  // A good sidecar but no local file: a definite failure.
  server.SetFile("/g/gcc.zip.sha256", kAbc);
  auto missing = download::VerifyRemoteSHA256(core::Context::Background(), httpclient::Client(),
                                              server.URL("/g/gcc.zip"), winpath::Join(dir, "missing.zip"));
  // The sidecar was good, yet checked stays false, because no comparison took place.
  EXPECT_FALSE(missing.checked);
  EXPECT_TRUE(missing.error.has_value());

  // No server at all: nothing to check against, and no error.
  const std::string gone = server.URL("/f0/gcc.zip");
  // The URL is built before the stop, so it names an address where the server did answer earlier.
  server.Stop();
  auto unreachable = download::VerifyRemoteSHA256(core::Context::Background(), httpclient::Client(), gone, local);
  EXPECT_FALSE(unreachable.checked);
  EXPECT_FALSE(unreachable.error.has_value());
}

}  // namespace
