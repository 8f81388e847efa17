/*
 * Runs the service against HTTP servers started by the tests and against real files below the
 * install root. The fixture starts an update server, builds a service on its address and collects
 * the log lines; a test publishes a catalog and series files, calls the service, then checks the
 * result, the requests the servers saw and the folders left on disk. Answers can be overridden or
 * hooked to delay, cut or redirect a transfer; those callbacks run while an install is under way,
 * so state shared with them needs care. Tests outside the fixture mostly call the swap, the
 * program check and the download name rules directly.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/program_check.h"
#include "internal/tarvox/service.h"
#include "internal/tarvox/version.h"
#include "tests/fakes/mirror/fake_mirror.h"
#include "tests/fakes/updateserver/tarvox.h"
#include "tests/fakes/updateserver/update_server.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"

namespace {

using fakes::TarvoxFile;
using fakes::TarvoxSidecar;

// The default program carries version 1007 and plays the old tool; fake_drom_v1010 plays the newer
// one. A failed read gives an empty string, which tests that depend on real bytes, such as
// ACutDownloadNeverReplacesTheTool, rule out first.
std::string FakeDrom(const std::string& program = "fake_drom") {
  auto bytes = core::ReadFile(testutil::HelperProgram(program));
  return bytes ? *bytes : std::string();
}

// A series folder's leftovers besides Drom.exe, and the work folders below the install root.
std::vector<std::string> Listing(const std::string& dir) {
  // A folder that cannot be read gives an empty list, so a missing install root and an empty one
  // look the same to the checks.
  std::vector<std::string> out;
  if (auto entries = core::ReadDir(dir))
    for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

// Gives each test a running update server and a service pointed at it. The service's callbacks
// capture the fixture and read its members at call time.
class TarvoxService : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    base = server.URL() + fakes::kTarvoxDir;
    httpclient::Options o;
    o.timeout = std::chrono::seconds(60);
    // The trailing "/" is there to be trimmed: requests are later looked up under paths with a
    // single slash. The list function reads `ai` on each call, so a test may change the list after
    // the service is built.
    svc = tarvox::NewService(httpclient::Client(o), base + "/", [this] { return ai; },
                             [this](std::string_view line) {
                               // Some tests install on other threads, so lines may arrive while
                               // the test itself is reading them.
                               std::lock_guard lock(logMu);
                               logs.emplace_back(line);
                             },
                             nullptr);
    // Shorter than the service's default of 20 seconds, so a transfer that hangs fails the test
    // sooner.
    svc->noProgressTimeout = std::chrono::seconds(5);
  }

  // Searches the lines collected since the test began. Nothing clears them between rounds of a
  // loop, so a line from an earlier round still counts.
  bool Logged(const std::string& part) {
    std::lock_guard lock(logMu);
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  // Puts the 1007 tool in place as an earlier install would have. An ASSERT in here ends this
  // helper and not the calling test.
  void InstallOld(const std::string& series) {
    ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir(series)));
    ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom"), tarvox::ExePath(series)));
  }

  fakes::UpdateServer server;
  std::string base;
  std::vector<std::string> ai{"R90x"};
  std::mutex logMu;
  std::vector<std::string> logs;
  // Declared last so that it is destroyed first: its callbacks use the log, its mutex and the AI
  // list above.
  std::unique_ptr<tarvox::Service> svc;
};

// ---- The catalog ---------------------------------------------------------------------------------

TEST_F(TarvoxService, CatalogKeepsSafeNamesAndAnHTTPMirror) {
  // The key is in upper case and still read. " R90x " is trimmed, the later r90x and R90X are
  // dropped as repeats of it, and the names that could not be one plain folder disappear. The
  // mirror loses its blanks and all three trailing slashes.
  server.Put(std::string(fakes::kTarvoxDir) + "/series.json",
             R"({"SERIES":[" R90x ","..","a/b","r90x","x%y","M71x",".","","R90X"],"mirrorBaseUrl":"  http://mirror.example/t/// "})");
  auto c = svc->ReadCatalog();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->series, (std::vector<std::string>{"R90x", "M71x"}));
  EXPECT_EQ(c->mirror, "http://mirror.example/t");

  // Each of these addresses is dropped, the one with an upper-case scheme included, while the
  // catalog itself still reads without error.
  for (const char* mirror : {"ftp://mirror.example/t", "HTTPS://mirror.example/t", "mirror.example"}) {
    fakes::PublishTarvoxCatalog(server, {"R90x"}, mirror);
    auto d = svc->ReadCatalog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mirror, "") << mirror;
  }
}

TEST_F(TarvoxService, CatalogFallsBackToTheIndexPage) {
  // None of the three names is usable, so the file as a whole counts as failed. Its mirror goes
  // with it, which the empty mirror below confirms.
  fakes::PublishTarvoxCatalog(server, {"..", "a/b", "x%y"}, "http://mirror.example");
  // Only R90x/ survives. The parent link and the escaped blank are no series names, the
  // single-quoted link is not picked up, file.txt has no final slash, and r90X/ repeats the first
  // in another letter case.
  server.Put(std::string(fakes::kTarvoxDir) + "/",
             "<a href=\"R90x/\">R90x</a> <a href=\"../\">up</a> <a href=\"a%20b/\">x</a> <a href='M71x/'>y</a> "
             "<a href=\"file.txt\">f</a> <a href=\"r90X/\">again</a>");
  auto c = svc->ReadCatalog();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->series, (std::vector<std::string>{"R90x"}));
  EXPECT_EQ(c->mirror, "");
  EXPECT_TRUE(Logged("读取 series.json 失败，回退到目录页解析：series.json 未提供可用系列"));

  // Both ways failing: the index page's error.
  server.Remove(std::string(fakes::kTarvoxDir) + "/");
  auto d = svc->ReadCatalog();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "请求失败：404 Not Found");
  // A page that loads but lists no series has a message of its own, different from a failed
  // request.
  server.Put(std::string(fakes::kTarvoxDir) + "/", "<p>nothing</p>");
  EXPECT_EQ(svc->ReadCatalog().error().Text(), "未从更新服务器读取到系列列表");
}

// ---- Installs ------------------------------------------------------------------------------------

TEST_F(TarvoxService, IndexFromTheBaseAfterAMirrorFailureFilesStillFromTheMirrorFirst) {
  // The mirror lives under another path than the update server, so a request log shows which base
  // an address was built from.
  fakes::UpdateServer mirror;
  ASSERT_TRUE(mirror.Start());
  const std::string mirrorBase = mirror.URL() + "/mirror/tarvox";
  fakes::PublishTarvoxCatalog(server, {"R90x"}, mirrorBase);
  const std::vector<TarvoxFile> files = {{"Drom.exe", "", FakeDrom()}};
  fakes::PublishTarvoxSeries(server, "R90x", 1010, files);
  fakes::PublishTarvoxSeries(mirror, "R90x", 1010, files, "/mirror/tarvox");
  mirror.Remove("/mirror/tarvox/R90x/UpdateIndex.txt");

  ASSERT_TRUE(svc->EnsureSeries("R90x"));
  // Each index address is asked once, the mirror's first failure leading to the update server. The
  // file is then fetched from the mirror all the same: where the index came from does not settle
  // where the files come from.
  EXPECT_EQ(mirror.RequestsFor("/mirror/tarvox/R90x/UpdateIndex.txt").size(), 1u);
  EXPECT_EQ(server.RequestsFor("/update/tarvox/R90x/UpdateIndex.txt").size(), 1u);
  EXPECT_EQ(mirror.RequestsFor("/mirror/tarvox/R90x/1010/Drom.exe").size(), 1u);
  EXPECT_EQ(server.RequestsFor("/update/tarvox/R90x/1010/Drom.exe").size(), 0u);
  EXPECT_EQ(core::ReadFile(tarvox::ExePath("R90x")).value_or(""), FakeDrom());
  EXPECT_EQ(Listing(tarvox::InstallRoot()), (std::vector<std::string>{"R90x"}));  // no work folder left
  EXPECT_EQ(Listing(tarvox::SeriesDir("R90x")), (std::vector<std::string>{"Drom.exe"}));

  // A finished install clears the current file and the byte total, so the record no longer
  // describes the last transfer.
  const tarvox::ProgressState p = svc->Progress();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.stage, "completed");
  EXPECT_EQ(p.message, "安装完成");
  EXPECT_EQ(p.progressPct, 100);
  EXPECT_EQ(p.currentFile, "");
  EXPECT_EQ(p.totalBytes, 0);
}

TEST_F(TarvoxService, ZipPackagesAndDownloadNames) {
  const std::string drom = FakeDrom("fake_drom_v1010");
  // Each row publishes one set of files as version 1010 and installs it.
  struct Case {
    const char* name;
    std::vector<TarvoxFile> files;
    const char* error;  // nullptr: installed
    // The rows ask for R90x unless they say otherwise; one asks for r90X to test the spelling.
    const char* asked = "R90x";
  } cases[] = {
      {"zip with Drom.exe at the top, Value x;y",
       {{"pkg.ZIP", "x;y", fakes::BuildZip({fakes::ZipFile("Drom.exe", drom), fakes::ZipFile("data/a.txt", "a")})}},
       nullptr},
      {"plain file saved under its Value", {{"tool.bin", " Drom.exe;old ", drom}, {"notes.txt", "", "n"}}, nullptr},
      {"asked for in other letter case: the catalog's spelling names folder and files", {{"Drom.exe", "", drom}},
       nullptr, "r90X"},
      {"Drom.exe only in a subfolder",
       {{"pkg.zip", "", fakes::BuildZip({fakes::ZipFile("bin/Drom.exe", drom)})}},
       "安装包中未找到 Drom.exe"},
      {"unsafe local name",
       {{"tool.bin", "..\\Drom.exe", drom}},
       "R90x 的下载配置无效: 不安全的文件路径 Key=\"tool.bin\" Value=\"..\\\\Drom.exe\""},
      {"zip escaping its folder",
       {{"pkg.zip", "", fakes::BuildZip({fakes::ZipFile("../Drom.exe", drom)})}},
       "解压 pkg.zip 失败: zip contains invalid path: ../Drom.exe"},
      {"missing file", {}, "R90x 的 UpdateIndex.txt 没有下载文件列表"},
  };
  for (const Case& c : cases) {
    // Starts each row without a tool, so a Drom.exe from the row before cannot pass for this row's
    // result.
    testutil::RemoveTree(tarvox::InstallRoot());
    fakes::PublishTarvoxCatalog(server, {"R90x"});
    fakes::PublishTarvoxSeries(server, "R90x", 1010, c.files);
    auto st = svc->EnsureSeries(c.asked);
    if (!c.error) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(core::ReadFile(tarvox::ExePath("R90x")).value_or(""), drom) << c.name;
      // Only the executable reaches the series folder: neither data/a.txt from the archive nor the
      // downloaded notes.txt is copied there.
      EXPECT_EQ(Listing(tarvox::SeriesDir("R90x")), (std::vector<std::string>{"Drom.exe"})) << c.name;
      EXPECT_EQ(Listing(tarvox::InstallRoot()), (std::vector<std::string>{"R90x"})) << c.name;
      // The progress record uses the catalog's spelling, also for the row that asked for r90X.
      EXPECT_EQ(svc->Progress().series, "R90x") << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
      EXPECT_FALSE(core::ReadFile(tarvox::ExePath("R90x"))) << c.name;
      // A failure must be readable from the progress record too, in the same words as the returned
      // error.
      EXPECT_EQ(svc->Progress().stage, "error");
      EXPECT_EQ(svc->Progress().error, c.error);
    }
    // A failed first install must leave the root empty, with neither a work folder nor an empty
    // series folder behind.
    EXPECT_EQ(Listing(tarvox::InstallRoot()).size(), c.error ? 0u : 1u) << c.name << ": only the series folder";
  }
}

TEST_F(TarvoxService, DigestRules) {
  fakes::UpdateServer mirror;
  ASSERT_TRUE(mirror.Start());
  const std::string mirrorBase = mirror.URL() + "/m";
  const std::string fresh = FakeDrom("fake_drom_v1010");
  // The rule under test: a file from the mirror needs a matching digest, while the update server's
  // own file is accepted when no sidecar exists. A sidecar that exists but is wrong or holds no
  // digest is a failure on either.
  struct Case {
    const char* name;
    TarvoxSidecar onMirror;  // the mirror's sidecar, or nullopt-like: file absent from the mirror
    bool mirrorHasFile;
    TarvoxSidecar onBase;
    const char* error;
    // Looked at for successful rows only. When true, the update server must not have been asked
    // for the file.
    bool fromMirror;
  } cases[] = {
      {"mirror with digest", TarvoxSidecar::Match, true, TarvoxSidecar::Match, nullptr, true},
      {"mirror without digest is refused, base with digest used", TarvoxSidecar::None, true, TarvoxSidecar::Match,
       nullptr, false},
      {"base without digest is accepted", TarvoxSidecar::None, false, TarvoxSidecar::None, nullptr, false},
      {"mismatch everywhere keeps the old executable", TarvoxSidecar::Wrong, true, TarvoxSidecar::Wrong,
       "下载 Drom.exe 失败: 下载文件 SHA256 不匹配：", false},
      {"sidecar without a digest", TarvoxSidecar::NoDigest, false, TarvoxSidecar::NoDigest,
       "下载 Drom.exe 失败: ", false},
      {"mirror without digest and base without the file", TarvoxSidecar::None, true, TarvoxSidecar::None,
       "下载 Drom.exe 失败: 下载失败：404 Not Found", false},
  };
  for (const Case& c : cases) {
    testutil::RemoveTree(tarvox::InstallRoot());
    // Each row begins with the 1007 tool in place, so a failing row can show that it was kept.
    InstallOld("R90x");
    server.ClearRequests();
    mirror.ClearRequests();
    fakes::PublishTarvoxCatalog(server, {"R90x"}, mirrorBase);
    // Both servers publish the same bytes, so a row's outcome depends on the sidecars and on which
    // files are there.
    fakes::PublishTarvoxSeries(server, "R90x", 1010, {{"Drom.exe", "", fresh, c.onBase}});
    fakes::PublishTarvoxSeries(mirror, "R90x", 1010, {{"Drom.exe", "", fresh, c.onMirror}}, "/m");
    if (!c.mirrorHasFile) mirror.Remove("/m/R90x/1010/Drom.exe");
    // The row is recognised by its name: renaming it would leave the file on the update server and
    // change what is tested.
    if (std::string(c.name).find("base without the file") != std::string::npos) server.Remove("/update/tarvox/R90x/1010/Drom.exe");

    auto st = svc->EnsureSeries("R90x");
    const std::string exe = core::ReadFile(tarvox::ExePath("R90x")).value_or("");
    if (!c.error) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(exe, fresh) << c.name;
      EXPECT_EQ(server.RequestsFor("/update/tarvox/R90x/1010/Drom.exe").size(), c.fromMirror ? 0u : 1u) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(core::HasPrefix(st.error().Text(), c.error)) << c.name << ": " << st.error().Text();
      // The old bytes are compared in full, since a half-written replacement would also leave a
      // Drom.exe behind.
      EXPECT_EQ(exe, FakeDrom()) << c.name << ": the old executable stays";
    }
    if (c.mirrorHasFile) {
      // One request even when the mirror's file is then refused, which proves the order and that
      // it is not tried again.
      EXPECT_EQ(mirror.RequestsFor("/m/R90x/1010/Drom.exe").size(), 1u) << c.name << ": mirror first";
    }
    EXPECT_EQ(Listing(tarvox::SeriesDir("R90x")), (std::vector<std::string>{"Drom.exe"})) << c.name;
    EXPECT_EQ(Listing(tarvox::InstallRoot()), (std::vector<std::string>{"R90x"})) << c.name;
  }
  // Checked after the loop, as the lines of all rows are collected together: one about the missing
  // digest, one about moving on to the next source.
  EXPECT_TRUE(Logged("镜像未提供"));
  EXPECT_TRUE(Logged("尝试下一个源"));
}

TEST_F(TarvoxService, ACatalogNestedPastTheReadingLimitIsNotJSON) {
  // The outer object is a level of its own, so a depth of 512 needs 511 nested arrays inside it.
  const auto deep = [](const std::string& members, int depth) {
    const size_t arrays = static_cast<size_t>(depth - 1);
    return "{" + members + "\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The depth that can still be read must come first. The log is not cleared between rounds, so
  // the other order would find the failure line where none is expected.
  for (const int depth : {core::kMaxNestingDepth, core::kMaxNestingDepth + 1}) {
    SCOPED_TRACE(depth);
    server.Put(std::string(fakes::kTarvoxDir) + "/series.json", deep(R"("series":["R90x"],)", depth), "application/json");
    auto catalog = svc->ReadCatalog();  // past the limit: the folder's index page instead
    const bool readable = depth <= core::kMaxNestingDepth;
    EXPECT_EQ(Logged("读取 series.json 失败，回退到目录页解析：nested deeper than 512 levels"), !readable);
    // Past the limit only the log line is checked, because no index page is published here to fall
    // back on.
    if (readable) {
      ASSERT_TRUE(catalog) << catalog.error().Text();
      EXPECT_EQ(catalog->series, std::vector<std::string>{"R90x"});
    }
  }
}

TEST(TarvoxInstall, AnExceptionEndsTheProgressAsAFailure) {
  // The first log line of the install (no catalog at that address) throws.
  auto svc = tarvox::NewService(std::nullopt, "http://127.0.0.1:1/update/tarvox", nullptr,
                                [](std::string_view) { throw std::runtime_error("the log is gone"); }, nullptr);
  // The exception must come back as a failed status and not leave EnsureSeries.
  const core::Status st = svc->EnsureSeries("R90x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "安装异常结束：the log is gone");
  const tarvox::ProgressState p = svc->Progress();
  // If running stayed true, the record would go on showing an install that has already ended.
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.stage, "error");
  EXPECT_EQ(p.error, "安装异常结束：the log is gone");
}

// The update server may hand a file over to another host; without a digest, only bytes the update
// server itself answered with are used.
TEST_F(TarvoxService, AFileRedirectedToAnotherHostNeedsADigest) {
  // A second loopback address makes another host on the same machine, and port 0 lets the system
  // choose a free port.
  fakes::Mirror other("other host");
  ASSERT_TRUE(other.Start("127.0.0.2", 0));
  const std::string fresh = FakeDrom("fake_drom_v1010");
  other.SetFile("/elsewhere/Drom.exe", fresh);
  fakes::PublishTarvoxCatalog(server, {"R90x"});
  // The served bytes are the same in both rounds; only the sidecar on the update server differs.
  for (const bool sidecar : {false, true}) {
    SCOPED_TRACE(sidecar ? "digest on the update server" : "no digest");
    testutil::RemoveTree(tarvox::InstallRoot());
    InstallOld("R90x");
    fakes::PublishTarvoxSeries(server, "R90x", 1010,
                               {{"Drom.exe", "", fresh, sidecar ? TarvoxSidecar::Match : TarvoxSidecar::None}});
    fakes::UpdateAnswer moved;
    moved.status = 302;
    moved.headers = {{"Location", other.URL("/elsewhere/Drom.exe")}};
    // Only the file itself is redirected. Its sidecar is still answered by the update server,
    // which is why its digest can vouch for the other host's bytes.
    const int hook = server.Override("/update/tarvox/R90x/1010/Drom.exe", moved);
    auto st = svc->EnsureSeries("R90x");
    server.RemoveHook(hook);
    // Without this check, a client that refused to follow the redirect would pass the round
    // without a digest for the wrong reason.
    ASSERT_FALSE(other.Requests().empty()) << "the redirect was followed";
    const std::string exe = core::ReadFile(tarvox::ExePath("R90x")).value_or("");
    if (sidecar) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(exe, fresh);
    } else {
      ASSERT_FALSE(st);
      // The error names the host the bytes came from, so the refusal can be understood.
      EXPECT_NE(st.error().Text().find(other.BaseURL()), std::string::npos) << st.error().Text();
      EXPECT_EQ(exe, FakeDrom());
    }
    EXPECT_EQ(Listing(tarvox::InstallRoot()), (std::vector<std::string>{"R90x"}));
  }
}

// A transfer cut short without a length or a digest reads like a plain end (so WinHTTP reports it
// under Wine); what arrived must never take the place of a working Drom.exe. Data after the
// program's last section (an installer's payload) is named by no header, so a file cut inside it
// looks whole: without a digest or a declared length only a first install takes such a file.
TEST_F(TarvoxService, ACutDownloadNeverReplacesTheTool) {
  // This server can close or reset a connection at a chosen byte, so it takes the fixture server's
  // place as the update server.
  fakes::Mirror raw("update server");
  ASSERT_TRUE(raw.Start());
  const std::string fresh = FakeDrom("fake_drom_v1010");
  // The cuts at 50000 bytes must fall inside the program, and a failed read of the helper would
  // show here.
  ASSERT_GT(fresh.size(), 100000u);
  const std::string overlaid = fresh + std::string(200000, 'p');
  raw.SetFile("/t/R90x/UpdateIndex.txt", fakes::TarvoxUpdateIndexJSON(1010, {{"Drom.exe", "", fresh}}));
  // Set directly and so not trimmed; the address must not end in "/". This server has no
  // series.json, and the installs go on under the name asked for.
  svc->updateBaseURL = raw.URL("/t");
  const auto answer = [](bool chunked, fakes::Cut how, int64_t after) {
    fakes::Behavior b;
    b.chunked = chunked;
    b.cut = how;
    b.cutAfter = after;
    return b;
  };
  // Lands in the middle of the appended data: a program of N bytes becomes N + 200000, cut at N +
  // 100000. Everything the headers name has arrived by then, so the program check alone cannot
  // notice the loss.
  const int64_t inOverlay = static_cast<int64_t>(overlaid.size()) - 100000;
  const char* unverified = "下载的 Drom.exe 无法校验：服务器既未提供 SHA256 校验文件，也未声明文件长度，已保留现有版本。";
  // `published` refers to the strings above and is the whole file, whatever part of it the server
  // sends. `installs` is the expected outcome.
  struct Case {
    const char* name;
    const std::string& published;
    fakes::Behavior file;
    bool sidecar;
    bool installedBefore;
    bool installs;
    const char* error;  // part of the failure; nullptr for any
  } cases[] = {
      {"chunked, closed after 50000 bytes", fresh, answer(true, fakes::Cut::Graceful, 50000), false, true, false, nullptr},
      {"chunked, reset after 50000 bytes", fresh, answer(true, fakes::Cut::Reset, 50000), false, true, false, nullptr},
      {"with a length, closed after 50000 bytes", fresh, answer(false, fakes::Cut::Graceful, 50000), false, true, false,
       nullptr},
      {"chunked, closed, nothing installed yet", fresh, answer(true, fakes::Cut::Graceful, 50000), false, false, false,
       nullptr},
      {"chunked, cut inside data after the last section", overlaid, answer(true, fakes::Cut::Graceful, inOverlay),
       false, true, false, unverified},
      {"chunked and whole, but nothing proves it", fresh, answer(true, fakes::Cut::None, 0), false, true, false,
       unverified},
      {"chunked and whole, nothing installed yet", fresh, answer(true, fakes::Cut::None, 0), false, false, true,
       nullptr},
      {"chunked and whole with its digest", overlaid, answer(true, fakes::Cut::None, 0), true, true, true, nullptr},
      {"with a length and whole", overlaid, answer(false, fakes::Cut::None, 0), false, true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RemoveTree(tarvox::InstallRoot());
    if (c.installedBefore) InstallOld("R90x");
    raw.SetFile("/t/R90x/1010/Drom.exe", c.published);
    // The digest is that of the whole file and is set for each row; rows without a sidecar get a
    // 404 for it below.
    raw.SetFile("/t/R90x/1010/Drom.exe.sha256", fakes::UpdateServer::SHA256Hex(c.published) + "  Drom.exe\n");
    raw.SetPathBehavior("/t/R90x/1010/Drom.exe", c.file);
    fakes::Behavior sidecar;
    if (!c.sidecar) sidecar.status = 404;
    raw.SetPathBehavior("/t/R90x/1010/Drom.exe.sha256", sidecar);
    auto st = svc->EnsureSeries("R90x");
    EXPECT_EQ(static_cast<bool>(st), c.installs) << (st ? "" : st.error().Text());
    // Rows without an expected text only need to fail, as the wording may depend on how the broken
    // connection was noticed.
    if (!st && c.error) {
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    }
    // Three outcomes: the published file after an install, the old tool after a failure over one,
    // and nothing after a failed first install.
    const std::string want = c.installs ? c.published : c.installedBefore ? FakeDrom() : "";
    const std::string have = core::ReadFile(tarvox::ExePath("R90x")).value_or("");
    // Compares to a bool so that a failure prints two sizes instead of two programs' worth of
    // binary data.
    EXPECT_TRUE(have == want) << "Drom.exe holds " << have.size() << " bytes, not the " << want.size() << " expected";
    EXPECT_EQ(Listing(tarvox::InstallRoot()).size(), c.installedBefore || c.installs ? 1u : 0u) << "no work folder";
  }
}

// The division is in whole numbers: for file 1 of 2 the start is 5 + 75·1/2 = 5 + 37 = 42. Each
// span begins where the one before ends and the last ends at 80, so the bar neither jumps nor runs
// back between files.
TEST(TarvoxSpans, FileSpans) {
  EXPECT_EQ(tarvox::FileSpan(0, 1), std::make_pair(5, 80));
  EXPECT_EQ(tarvox::FileSpan(0, 2), std::make_pair(5, 42));
  EXPECT_EQ(tarvox::FileSpan(1, 2), std::make_pair(42, 80));
  EXPECT_EQ(tarvox::FileSpan(0, 3), std::make_pair(5, 30));
  EXPECT_EQ(tarvox::FileSpan(1, 3), std::make_pair(30, 55));
  EXPECT_EQ(tarvox::FileSpan(2, 3), std::make_pair(55, 80));
}

// Progress seen from the server's side: a snapshot after the first piece of each file, and at each
// file's sidecar request (after the body, so at verifying).
TEST_F(TarvoxService, ProgressSpansOverThreeFilesWithAndWithoutLength) {
  fakes::PublishTarvoxCatalog(server, {"R90x"});
  // Three pieces of 200 KiB, so the first snapshot is taken with most of the file still to come.
  const std::string body(600 * 1024, 'b');
  // Three files split 5..80 into steps of 25, which gives the 30, 55 and 80 expected below.
  fakes::PublishTarvoxSeries(server, "R90x", 1010,
                             {{"one.bin", "", body}, {"two.bin", "", body}, {"Drom.exe", "", FakeDrom()}});
  std::mutex mu;
  std::map<std::string, std::vector<tarvox::ProgressState>> seen;
  for (const char* name : {"one.bin", "two.bin"}) {
    const std::string path = std::string("/update/tarvox/R90x/1010/") + name;
    fakes::UpdateAnswer a;
    a.body = body;
    a.chunked = std::string(name) == "two.bin";  // no Content-Length
    a.chunkBytes = 200 * 1024;
    // Called after each piece; only the first is looked at. The wait in here holds back the next
    // piece, so the snapshot cannot show a later stage of the transfer.
    a.afterChunk = [&, name](size_t sent) {
      if (sent != 200 * 1024) return;
      // Wait until the client has recorded the first piece of this file: until it has started on
      // it, the progress still shows the file before, already complete.
      const auto recorded = [&] {
        const tarvox::ProgressState p = svc->Progress();
        return p.currentFile == name && p.stage == "downloading" && p.downloadedBytes > 0;
      };
      for (int i = 0; i < 3000 && !recorded(); ++i) ::Sleep(10);
      std::lock_guard lock(mu);
      seen[name].push_back(svc->Progress());
    };
    server.Override(path, a);
  }
  // Only observes: returning nullopt lets the usual answer through.
  server.AddHook([&](const fakes::UpdateRequest& r) -> std::optional<fakes::UpdateAnswer> {
    if (core::HasSuffix(r.path, ".sha256")) {
      std::lock_guard lock(mu);
      seen[r.path].push_back(svc->Progress());
    }
    return std::nullopt;
  });

  ASSERT_TRUE(svc->EnsureSeries("R90x"));
  // The callbacks wrote to `seen` under this mutex, and it is held for the remaining checks.
  std::lock_guard lock(mu);
  ASSERT_EQ(seen["one.bin"].size(), 1u);
  const tarvox::ProgressState a = seen["one.bin"][0];
  EXPECT_EQ(a.stage, "downloading");
  EXPECT_EQ(a.currentFile, "one.bin");
  EXPECT_EQ(a.message, "正在下载 one.bin...");
  EXPECT_EQ(a.totalBytes, 600 * 1024);
  EXPECT_GE(a.downloadedBytes, 1);
  // The first span is 25 wide. With 200 KiB of 600 KiB counted this is 5 + 8 = 13; the formula
  // uses the snapshot's own count because the client may have read only part of the piece.
  EXPECT_EQ(a.progressPct, 5 + static_cast<int>(a.downloadedBytes * 25 / (600 * 1024)));

  ASSERT_EQ(seen["two.bin"].size(), 1u);
  const tarvox::ProgressState b = seen["two.bin"][0];
  EXPECT_EQ(b.totalBytes, -1);
  EXPECT_EQ(b.progressPct, 30);  // stays at the span's start without a length
  EXPECT_GE(b.downloadedBytes, 1);

  // A path that was never requested gives an empty vector, so the size checks fail before an
  // element is touched.
  const auto verify = [&](const char* file) { return seen[std::string("/update/tarvox/R90x/1010/") + file + ".sha256"]; };
  ASSERT_EQ(verify("one.bin").size(), 1u);
  EXPECT_EQ(verify("one.bin")[0].stage, "verifying");
  EXPECT_EQ(verify("one.bin")[0].progressPct, 30);
  // No bytes move while a file is checked, so the speed must be back at zero and not keep the last
  // download's value.
  EXPECT_EQ(verify("one.bin")[0].speedBytesPerSecond, 0);
  EXPECT_EQ(verify("one.bin")[0].downloadedBytes, 600 * 1024);
  ASSERT_EQ(verify("two.bin").size(), 1u);
  EXPECT_EQ(verify("two.bin")[0].progressPct, 55);  // jumps to the span's end
  EXPECT_EQ(verify("two.bin")[0].totalBytes, -1);
  ASSERT_EQ(verify("Drom.exe").size(), 1u);
  // The last file's span ends at 80; what lies above that belongs to the steps after the
  // downloads.
  EXPECT_EQ(verify("Drom.exe")[0].progressPct, 80);
  EXPECT_EQ(verify("Drom.exe")[0].message, "正在校验 Drom.exe...");
}

TEST_F(TarvoxService, ConcurrentInstallsSerialise) {
  fakes::PublishTarvoxCatalog(server, {"R90x", "M71x"});
  fakes::PublishTarvoxSeries(server, "R90x", 1010, {{"Drom.exe", "", FakeDrom()}});
  fakes::PublishTarvoxSeries(server, "M71x", 1007, {{"Drom.exe", "", FakeDrom()}});
  // Holds the R90x transfer after its first 1024 bytes until the test lets it go on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked{false};
  fakes::UpdateAnswer slow;
  slow.body = FakeDrom();
  slow.chunkBytes = 1024;
  slow.afterChunk = [&, released](size_t sent) {
    if (sent != 1024) return;
    blocked = true;
    released.wait();
  };
  server.Override("/update/tarvox/R90x/1010/Drom.exe", slow);
  // Records the progress at the moment M71x's install asks for series.json. Requests made while
  // the record still names R90x are passed over, so an entry here means that the second install
  // had taken the record over.
  std::vector<int> secondStart;
  server.AddHook([&](const fakes::UpdateRequest& r) -> std::optional<fakes::UpdateAnswer> {
    if (r.path == "/update/tarvox/series.json" && svc->Progress().series == "M71x")
      secondStart.push_back(svc->Progress().progressPct);
    return std::nullopt;
  });

  auto first = std::async(std::launch::async, [&] { return svc->EnsureSeries("R90x"); });
  for (int i = 0; i < 6000 && !blocked; ++i) ::Sleep(10);  // a minute for the start of the transfer
  ASSERT_TRUE(blocked);
  auto second = std::async(std::launch::async, [&] { return svc->EnsureSeries("M71x"); });
  ::Sleep(300);
  // A wait of zero only asks whether the call has returned. The 300 ms before it gave the second
  // install time to run into the lock.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(svc->Progress().series, "R90x");
  EXPECT_EQ(svc->Progress().stage, "downloading");
  // Besides not returning, the waiting install must not have asked for anything of its own, nor
  // changed the record checked above.
  EXPECT_TRUE(server.RequestsFor("/update/tarvox/M71x/UpdateIndex.txt").empty());
  release.set_value();

  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  // A single 3 means one read of series.json, at the starting percentage and not at one carried
  // over from the first install.
  EXPECT_EQ(secondStart, (std::vector<int>{3}));  // the second began afresh after the first ended
  EXPECT_EQ(svc->Progress().series, "M71x");
  EXPECT_EQ(svc->Progress().stage, "completed");
  EXPECT_TRUE(osutil::FileExists(tarvox::ExePath("R90x")));
  EXPECT_TRUE(osutil::FileExists(tarvox::ExePath("M71x")));
}

TEST_F(TarvoxService, EarlyRefusals) {
  // Refused before anything is touched: no request goes out and the progress record keeps its
  // initial empty stage.
  for (const char* name : {"", "   ", "a\\b", "..", "."}) {
    server.ClearRequests();
    auto st = svc->EnsureSeries(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Text(), "系列名称不能为空。");
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(svc->Progress().stage, "") << "the progress is untouched";
    const tarvox::LauncherState s = svc->InstallSeries(name);
    // InstallSeries answers with the error alone. Building a full state would need the catalog,
    // and so a request.
    EXPECT_FALSE(s.catalog.has_value());
    EXPECT_EQ(s.error, "系列名称不能为空。");
    EXPECT_TRUE(server.Requests().empty());
  }

  fakes::PublishTarvoxCatalog(server, {"P50x"});
  // Version 0 stands for a series with nothing published yet.
  fakes::PublishTarvoxSeries(server, "P50x", 0, {});
  auto none = svc->EnsureSeries(" P50x ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "P50x 没有可用版本");
  // The version is checked before the work folder is made.
  EXPECT_TRUE(Listing(tarvox::InstallRoot()).empty()) << "no work folder";
  EXPECT_EQ(svc->Progress().stage, "error");
  // The percentage stays where the install stopped; 3 is the value set at its start.
  EXPECT_EQ(svc->Progress().progressPct, 3);
  EXPECT_EQ(svc->Progress().series, "P50x");

  server.Remove("/update/tarvox/P50x/UpdateIndex.txt");
  auto missing = svc->EnsureSeries("P50x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "请求失败：404 Not Found");
}

// Package downloads have no overall limit: only silence ends them.
TEST_F(TarvoxService, PackageDownloadsOutliveTheClientsOverallLimit) {
  httpclient::Options o;
  // The transfer takes longer than this limit while each pause stays below the silence limit of
  // 1200 ms, so it succeeds only if silence alone is timed.
  o.timeout = std::chrono::milliseconds(1500);
  svc->http = httpclient::Client(o);
  svc->noProgressTimeout = std::chrono::milliseconds(1200);
  fakes::PublishTarvoxCatalog(server, {"R90x"});
  fakes::PublishTarvoxSeries(server, "R90x", 1010, {{"Drom.exe", "", FakeDrom()}});
  fakes::UpdateAnswer slow;
  slow.body = FakeDrom();
  // The added byte rounds the piece size up, so the body takes six pieces at most; six pauses of
  // 500 ms make the three seconds.
  slow.chunkBytes = slow.body.size() / 6 + 1;
  slow.afterChunk = [](size_t) { ::Sleep(500); };  // about 3 s in all, never silent for long
  const int slowHook = server.Override("/update/tarvox/R90x/1010/Drom.exe", slow);
  ASSERT_TRUE(svc->EnsureSeries("R90x")) << svc->Progress().error;
  // Taken away before the stalled answer is set for the same path.
  server.RemoveHook(slowHook);

  fakes::UpdateAnswer stalled = slow;
  // Three seconds of silence after the first piece exceed the 1200 ms allowed.
  stalled.afterChunk = [](size_t sent) { ::Sleep(3000); };
  server.Override("/update/tarvox/R90x/1010/Drom.exe", stalled);
  auto st = svc->EnsureSeries("R90x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "下载 Drom.exe 失败: 下载源长时间无响应");
}

// A process ended during a download leaves its work folder behind; the next install of that series
// removes it, but never the work folder of an install that still runs (in another process).
TEST_F(TarvoxService, AnInstallRemovesStaleWorkFoldersOfItsSeries) {
  fakes::PublishTarvoxCatalog(server, {"R90x"});
  fakes::PublishTarvoxSeries(server, "R90x", 1010, {{"Drom.exe", "", FakeDrom("fake_drom_v1010")}});
  const std::string root = tarvox::InstallRoot();
  // The first two belong to R90x, one of them in another letter case, and must go. The third
  // belongs to another series and the last is held open below, so both must stay.
  for (const char* folder : {".R90x-install-dead", ".r90x-install-old", ".M71x-install-dead", ".R90x-install-live"})
    testutil::WriteTextFile(winpath::Join(root, folder, "Drom.exe"), "part of a download");
  // An install under way holds its work folder open, with no sharing of deletion.
  HANDLE live = ::CreateFileW(core::FilePathW(winpath::Join(root, ".R90x-install-live")).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it the handle would
  // be invalid here.
  ASSERT_NE(live, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(svc->EnsureSeries("R90x")) << svc->Progress().error;
  ::CloseHandle(live);
  EXPECT_EQ(Listing(root), (std::vector<std::string>{".M71x-install-dead", ".R90x-install-live", "R90x"}));
  // The file inside must survive as well: a removal that emptied the folder and then failed on the
  // folder itself would have ruined the running install.
  EXPECT_EQ(Listing(winpath::Join(root, ".R90x-install-live")), (std::vector<std::string>{"Drom.exe"}));
}

// Two installs of one series in two services (the window and the ensure-series command): the
// later one must not take the files of the one under way.
TEST_F(TarvoxService, AnInstallUnderWayKeepsItsWorkFolder) {
  fakes::PublishTarvoxCatalog(server, {"R90x"});
  fakes::PublishTarvoxSeries(server, "R90x", 1010, {{"Drom.exe", "", FakeDrom("fake_drom_v1010")}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Both services fetch the same path, so the count tells the first transfer from the second. It
  // goes up once per transfer, as the test for 1024 bytes comes first.
  std::atomic<int> answers{0};
  std::atomic<bool> blocked{false};
  fakes::UpdateAnswer slow;
  slow.body = FakeDrom("fake_drom_v1010");
  slow.chunkBytes = 1024;
  slow.afterChunk = [&, released](size_t sent) {
    if (sent != 1024 || answers++ != 0) return;  // only the first transfer waits
    blocked = true;
    released.wait();
  };
  server.Override("/update/tarvox/R90x/1010/Drom.exe", slow);
  // The first transfer is held for as long as the other install takes, which on a busy machine
  // has outlasted the fixture's five seconds of silence: only a hang may end it here.
  svc->noProgressTimeout = std::chrono::minutes(5);
  auto first = std::async(std::launch::async, [&] { return svc->EnsureSeries("R90x"); });
  for (int i = 0; i < 6000 && !blocked; ++i) ::Sleep(10);  // a minute for the start of the transfer
  ASSERT_TRUE(blocked);
  // Has an install lock of its own, so it does not wait for the first service the way two calls on
  // one service do. Only the rules for work folders keep the two apart.
  auto other = tarvox::NewService(svc->http, base, nullptr, nullptr, nullptr);
  // Has to finish completely, swap included, while the first transfer is still held.
  EXPECT_TRUE(other->EnsureSeries("R90x")) << other->Progress().error;
  release.set_value();
  // The first install then completes over the other's result, which requires its work folder to be
  // still there.
  auto st = first.get();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Listing(tarvox::InstallRoot()), (std::vector<std::string>{"R90x"}));
}

// A swap while the tool runs keeps the old executable as a backup (a running program cannot be
// deleted); once it has ended, the next launcher state or install removes it.
TEST_F(TarvoxService, BackupsOfARunningToolGoOnceItHasEnded) {
  fakes::PublishTarvoxCatalog(server, {"R90x"});
  fakes::PublishTarvoxSeries(server, "R90x", 1010, {{"Drom.exe", "", FakeDrom("fake_drom_v1010")}});
  // Puts a long-running helper in place of Drom.exe and starts it. The ready file of the round
  // before is removed first, or the wait below would end before the new process had started.
  const auto runOld = [&] {
    EXPECT_TRUE(core::MakeDirs(tarvox::SeriesDir("R90x")));
    EXPECT_TRUE(core::CopyFileContents(testutil::HelperProgram("qm_child"), tarvox::ExePath("R90x")));
    const std::string ready = winpath::Join(testutil::TestTempDir(), "ready.txt");
    (void)ownedtree::RemoveAll(ready);
    auto child = testutil::StartProgram(process::Command{tarvox::ExePath("R90x"), {"sleep", "60000", ready}});
    EXPECT_TRUE(child) << child.error().Text();
    // Waits up to ten seconds for the helper to report that it runs; a swap before that might
    // still find the file free.
    for (int i = 0; i < 1000 && !osutil::FileExists(ready); ++i) ::Sleep(10);
    return child;
  };
  for (const bool byInstall : {false, true}) {
    SCOPED_TRACE(byInstall ? "next install" : "launcher state");
    auto running = runOld();
    ASSERT_TRUE(running);
    core::ScopeExit end([&] { running->Kill(); });  // also when an assertion ends the test early
    ASSERT_TRUE(svc->EnsureSeries("R90x")) << svc->Progress().error;
    // The new Drom.exe and the renamed old one. Windows lets a running executable be renamed
    // though not deleted, which is what the swap builds on.
    ASSERT_EQ(Listing(tarvox::SeriesDir("R90x")).size(), 2u) << "the running executable stays as a backup";
    (void)svc->GetLauncherState();
    // The launcher state tries to remove the backup, fails because it is in use, and must leave it
    // without reporting trouble.
    EXPECT_EQ(Listing(tarvox::SeriesDir("R90x")).size(), 2u) << "still running";
    // The wait after the kill matters: the file can be deleted only once the process is really
    // gone.
    running->Kill();
    (void)running->Wait();
    if (byInstall) ASSERT_TRUE(svc->EnsureSeries("R90x"));
    else (void)svc->GetLauncherState();
    EXPECT_EQ(Listing(tarvox::SeriesDir("R90x")), (std::vector<std::string>{"Drom.exe"}));
  }
}

// ---- Swapping the executable ---------------------------------------------------------------------

TEST(TarvoxReplace, ReplacesAndRollsBack) {
  // The steps build on each other: each leaves a target behind that the next one starts from, so
  // their order cannot be changed freely.
  const std::string dir = testutil::MakeTempSubdir("series");
  const std::string target = winpath::Join(dir, "Drom.exe");
  const std::string fresh = winpath::Join(testutil::MakeTempSubdir("work"), "Drom.exe");

  // Into a folder that does not exist yet.
  testutil::WriteTextFile(fresh, "v1");
  // The swap has to create the missing folders itself, as on the first install of a series.
  const std::string newDir = winpath::Join(testutil::TestTempDir(), "new", "R90x");
  ASSERT_TRUE(tarvox::ReplaceExecutable(fresh, winpath::Join(newDir, "Drom.exe")));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(newDir, "Drom.exe")), "v1");

  testutil::WriteTextFile(target, "old");
  testutil::WriteTextFile(fresh, "new");
  ASSERT_TRUE(tarvox::ReplaceExecutable(fresh, target));
  EXPECT_EQ(testutil::ReadTextFile(target), "new");
  // Nothing was running the old file, so its backup is gone as soon as the swap has succeeded.
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"Drom.exe"}));

  // The final rename fails (nothing to move): the old executable is back under its name.
  auto st = tarvox::ReplaceExecutable(winpath::Join(dir, "missing.exe"), target);
  ASSERT_FALSE(st);
  // The target still holds "new" from the swap before: it had been moved aside and came back.
  EXPECT_EQ(testutil::ReadTextFile(target), "new");
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"Drom.exe"}));

  // A swap cut off between its renames left the tool only under backup names: the newest (by the
  // time it was written) is put back first, so a swap that fails still leaves a tool.
  const std::string older = winpath::Join(dir, ".Drom.exe.quillmere-backup-0000aaaa");
  const std::string newest = winpath::Join(dir, ".Drom.exe.quillmere-backup-ffff0000");
  // Moving the target to a backup name by hand recreates the state between the two renames.
  ASSERT_TRUE(core::Rename(target, newest));
  testutil::WriteTextFile(older, "older");
  // Sets only the last write time, the third time SetFileTime takes. FILETIME wants the 64-bit
  // value split into its lower and upper 32 bits.
  const auto written = [](const std::string& path, int64_t time) {
    HANDLE f = ::CreateFileW(core::FilePathW(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    FILETIME t{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    EXPECT_TRUE(::SetFileTime(f, nullptr, nullptr, &t));
    ::CloseHandle(f);
  };
  written(newest, 133500000000000000);  // 2024
  written(older, 132300000000000000);   // 2020
  st = tarvox::ReplaceExecutable(winpath::Join(dir, "missing.exe"), target);
  ASSERT_FALSE(st);
  // The recovery ran before the swap was tried, so "new" is back although there was nothing to
  // install.
  EXPECT_EQ(testutil::ReadTextFile(target), "new");
  // The older backup is gone as well, not just the one that was put back.
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"Drom.exe"}));

  // The new file is held open without delete sharing, so it cannot be moved.
  testutil::WriteTextFile(fresh, "newer");
  HANDLE h = ::CreateFileW(core::FilePathW(fresh).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The old file has already been moved aside when the move of the new one fails, so this takes
  // the rollback path with a new file that does exist.
  EXPECT_FALSE(tarvox::ReplaceExecutable(fresh, target));
  ::CloseHandle(h);
  EXPECT_EQ(testutil::ReadTextFile(target), "new");
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"Drom.exe"}));

  // Backups written at the same moment: the newer tool (by its version resource) is put back,
  // whichever of them the folder lists first.
  const std::string v1007 = FakeDrom(), v1010 = FakeDrom("fake_drom_v1010");
  ASSERT_FALSE(v1007.empty());
  ASSERT_FALSE(v1010.empty());
  // With equal times the version has to decide. When the newer tool has the later name, the name
  // rule would pick it as well; the other round is the one that proves the version is compared
  // first.
  for (const bool newerFirst : {false, true}) {
    SCOPED_TRACE(newerFirst ? "the newer listed first" : "the older listed first");
    // Recovery acts only when the target is missing, so the tool put back in the round before has
    // to go first.
    ASSERT_TRUE(::DeleteFileW(core::FilePathW(target).c_str()));
    testutil::WriteTextFile(older, newerFirst ? v1010 : v1007);
    testutil::WriteTextFile(newest, newerFirst ? v1007 : v1010);
    written(older, 133500000000000000);
    written(newest, 133500000000000000);
    EXPECT_TRUE(tarvox::RecoverInterruptedSwap(target));
    EXPECT_TRUE(testutil::ReadTextFile(target) == v1010) << "the older tool was put back";
    for (const std::string& b : {older, newest}) ::DeleteFileW(core::FilePathW(b).c_str());  // the one left
  }
}

// The bytes a new Drom.exe must hold are those its headers name: a cut before their end is
// refused, data after it is named by nothing and may be cut anywhere.
TEST(TarvoxNewProgram, TheHeadersNameTheBytesAProgramNeeds) {
  const std::string drom = FakeDrom("fake_drom_v1010");
  // The extent is how many bytes the headers lay claim to; the cuts below are measured from it.
  auto extent = tarvox::ProgramExtent(drom);
  ASSERT_TRUE(extent) << extent.error().Text();
  // May be smaller than the file, because data after the last section is not counted.
  ASSERT_LE(*extent, drom.size());
  ASSERT_GT(*extent, 1024u);
  const std::string overlaid = drom + std::string(1000, 'p');
  // The cuts go from the end of the program towards its start, each hitting another stage of the
  // check. A DOS header is 64 bytes long, so 63 bytes fall one short of it.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // part of the failure; nullptr: accepted
  } cases[] = {
      {"the whole program", drom, nullptr},
      {"with data after it", overlaid, nullptr},
      {"cut inside the data after it", overlaid.substr(0, *extent + 10), nullptr},
      {"cut one byte short", drom.substr(0, *extent - 1), "程序本身需要"},
      {"cut inside the section table", drom.substr(0, 400), "PE 文件头不完整"},
      {"cut inside the DOS header", drom.substr(0, 63), "没有 PE 文件头"},
      {"not a program", std::string(4096, 'x'), "没有 PE 文件头"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Status st = tarvox::CheckNewProgramBytes(c.bytes);
    EXPECT_EQ(st.has_value(), c.error == nullptr) << (st ? "" : st.error().Text());
    if (!st && c.error) {
      // All refusals share one opening that names Drom.exe; the particular reason follows it.
      EXPECT_TRUE(core::HasPrefix(st.error().Text(), "安装包中的 Drom.exe 不完整或不是有效的程序：")) << st.error().Text();
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    }
  }
}

TEST(TarvoxReplace, DownloadNames) {
  // The remote name is the trimmed key. The local name is the part of the value before the first
  // ";", trimmed, or the key when that part is blank: "Drom.exe;old" gives Drom.exe and " ; b"
  // gives a.dll. Null names mark a pair that is refused because either side is no plain file name.
  struct Case {
    const char* key;
    const char* value;
    const char* remote;
    const char* local;
  } cases[] = {{"pkg.zip", "x;y", "pkg.zip", "x"},      {" tool.bin ", "Drom.exe;old", "tool.bin", "Drom.exe"},
               {"a.dll", "", "a.dll", "a.dll"},         {"a.dll", " ; b", "a.dll", "a.dll"},
               {"a/b.dll", "", nullptr, nullptr},       {"a.dll", "c:d", nullptr, nullptr},
               {"", "x", nullptr, nullptr},             {"..", "", nullptr, nullptr},
               {"a.dll", "..\\x", nullptr, nullptr}};
  for (const Case& c : cases) {
    auto n = tarvox::UpdateDownloadNames(c.key, c.value);
    if (c.remote) {
      ASSERT_TRUE(n) << c.key;
      EXPECT_EQ(n->remote, c.remote);
      EXPECT_EQ(n->local, c.local);
    } else {
      ASSERT_FALSE(n) << c.key << " " << c.value;
      // The message quotes key and value as they were given, before trimming or splitting.
      EXPECT_EQ(n.error().Text(), "不安全的文件路径 Key=" + core::Quote(c.key) + " Value=" + core::Quote(c.value));
    }
  }
}

// ---- The page's operations -----------------------------------------------------------------------

TEST_F(TarvoxService, LauncherStateJoinsCatalogAndInstalls) {
  fakes::UpdateServer mirror;
  ASSERT_TRUE(mirror.Start());
  // R90x's index is only on the update server and M71x's only on the mirror, so the rows below
  // need both sources of ReadUpdateIndex. P50x has an index on neither.
  fakes::PublishTarvoxCatalog(server, {"R90x", "M71x", "P50x"}, mirror.URL() + "/m");
  fakes::PublishTarvoxSeries(server, "R90x", 1010, {});
  fakes::PublishTarvoxSeries(mirror, "M71x", 1007, {}, "/m");  // only the mirror knows it
  InstallOld("R90x");                                          // 1007
  InstallOld("M71x");                                          // 1007
  InstallOld("Z00x");                                          // not in the catalog
  // M71x's swap was cut off between its renames: its tool stands only under a backup name.
  ASSERT_TRUE(core::Rename(tarvox::ExePath("M71x"),
                           winpath::Join(tarvox::SeriesDir("M71x"), ".Drom.exe.quillmere-backup-1a2b3c4d")));
  // The list is in other spellings than the catalog and has an empty entry, which must not match
  // anything.
  ai = {" r90X ", "", "p50x"};

  const tarvox::LauncherState s = svc->GetLauncherState();
  EXPECT_EQ(s.installRoot, tarvox::InstallRoot());
  EXPECT_EQ(s.error, "");
  ASSERT_TRUE(s.catalog);
  // The installed Z00x is missing on purpose: with a catalog at hand only its series are shown, in
  // its order.
  ASSERT_EQ(s.catalog->size(), 3u);
  const auto& r = (*s.catalog)[0];
  EXPECT_EQ(r.name, "R90x");
  EXPECT_EQ(r.latestVersion, 1010);
  EXPECT_EQ(r.installedVersion, 1007);
  EXPECT_TRUE(r.installed);
  // Installed 1007 against 1010 on the server. M71x is at 1007 on both sides and so needs no
  // update.
  EXPECT_TRUE(r.needsUpdate);
  EXPECT_TRUE(r.aiEnabled);
  EXPECT_EQ(r.exePath, tarvox::ExePath("R90x"));
  const auto& m = (*s.catalog)[1];
  EXPECT_EQ(m.latestVersion, 1007);
  EXPECT_TRUE(m.installed) << "the interrupted swap's backup is back under its name";
  EXPECT_EQ(m.installedVersion, 1007);
  // The backup was renamed back, not copied, so no second file remains.
  EXPECT_EQ(Listing(tarvox::SeriesDir("M71x")), (std::vector<std::string>{"Drom.exe"}));
  EXPECT_FALSE(m.needsUpdate);
  EXPECT_FALSE(m.aiEnabled);
  const auto& p = (*s.catalog)[2];
  EXPECT_EQ(p.latestVersion, 0);  // no index anywhere
  EXPECT_FALSE(p.installed);
  // The flag depends on the name alone, not on the series being installed.
  EXPECT_TRUE(p.aiEnabled);

  const nlohmann::ordered_json j = s;
  // Pins the order of the members and shows that the empty install and executable paths are left
  // out for a series that is not installed.
  EXPECT_EQ(j["catalog"][2].dump(),
            R"({"name":"P50x","latestVersion":0,"installedVersion":0,"installed":false,"needsUpdate":false,"aiEnabled":true})");
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(TarvoxService, LauncherStateOnACatalogFailureShowsTheLocalScan) {
  // No catalog and no index page are published here, so both ways of ReadCatalog fail.
  InstallOld("R90x");
  // A series folder without a tool in it must not be listed as installed.
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir("M71x")));
  // A swap cut off between its renames: the tool is back under its name before the scan.
  ASSERT_TRUE(core::Rename(tarvox::ExePath("R90x"),
                           winpath::Join(tarvox::SeriesDir("R90x"), ".Drom.exe.quillmere-backup-1a2b3c4d")));
  const tarvox::LauncherState s = svc->GetLauncherState();
  // The rows of the local scan and the reason for it come together: the error does not empty the
  // list.
  EXPECT_EQ(s.error, "请求失败：404 Not Found");
  ASSERT_TRUE(s.catalog);
  ASSERT_EQ(s.catalog->size(), 1u);
  EXPECT_EQ((*s.catalog)[0].name, "R90x");
  EXPECT_TRUE((*s.catalog)[0].aiEnabled);
  EXPECT_EQ((*s.catalog)[0].installedVersion, 1007);
}

TEST_F(TarvoxService, DeleteSeries) {
  // Refused names never get as far as a folder. The answer still has the install root, while its
  // catalog is absent, not an empty list.
  for (const char* name : {"..", ".", "a\\b", "", "  ", "c:x"}) {
    const tarvox::LauncherState s = svc->DeleteSeries(name);
    EXPECT_EQ(s.error, "系列名称非法。") << name;
    EXPECT_FALSE(s.catalog.has_value()) << name;
    EXPECT_EQ(s.installRoot, tarvox::InstallRoot());
    const nlohmann::ordered_json j = s;
    // In JSON the key is there with a null value, which keeps "not read" apart from "no series".
    EXPECT_TRUE(j["catalog"].is_null());
  }
  InstallOld("R90x");
  // A file in a subfolder shows that the removal goes down the whole tree.
  testutil::WriteTextFile(winpath::Join(tarvox::SeriesDir("R90x"), "sub", "x.txt"), "x");
  fakes::PublishTarvoxCatalog(server, {"R90x"});
  const tarvox::LauncherState s = svc->DeleteSeries(" R90x ");
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(osutil::DirExists(tarvox::SeriesDir("R90x")));
  ASSERT_TRUE(s.catalog);
  // The series stays in the list, now as not installed, since the catalog still offers it.
  ASSERT_EQ(s.catalog->size(), 1u);
  EXPECT_FALSE((*s.catalog)[0].installed);

  // Another letter case names the catalog's series, listed once.
  InstallOld("R90x");
  // The same series in three spellings becomes one row under the first spelling, and that is also
  // the folder removed for "r90X".
  fakes::PublishTarvoxCatalog(server, {"R90x", "r90x", "R90X"});
  const tarvox::LauncherState other = svc->DeleteSeries("r90X");
  EXPECT_EQ(other.error, "");
  EXPECT_TRUE(Listing(tarvox::InstallRoot()).empty());
  ASSERT_TRUE(other.catalog);
  ASSERT_EQ(other.catalog->size(), 1u);
  EXPECT_EQ((*other.catalog)[0].name, "R90x");
  EXPECT_FALSE((*other.catalog)[0].installed);
}

// Names Windows rewrites in a full path would alias another series: "R90x." is R90x there, and
// CON a device. None of them may become a catalog entry, an install, a delete or a start.
TEST_F(TarvoxService, NamesWindowsRewritesNeverReachAFolderOrACommand) {
  // Besides trailing dots and device names, the list has a name with a tab and one with a leading
  // dot, the form that work folders and backups use.
  const std::vector<std::string> aliases = {"R90x.", "R90x..", "CON", "nul", "LPT1.txt", "...", "R9\t0x", ".R90x"};
  std::vector<std::string> listed = aliases;
  // One usable name among the aliases, to show that the bad ones are dropped singly and do not
  // fail the catalog.
  listed.push_back("R90x");
  fakes::PublishTarvoxCatalog(server, listed);
  auto c = svc->ReadCatalog();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->series, (std::vector<std::string>{"R90x"}));
  std::vector<std::string> links;
  for (const std::string& a : aliases) links.push_back(a + "/");
  links.push_back("M71x/");
  // A catalog without a usable name forces the index page, so the same aliases are tried there as
  // links.
  fakes::PublishTarvoxCatalog(server, {".."});
  fakes::PublishTarvoxIndexPage(server, links);
  c = svc->ReadCatalog();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->series, (std::vector<std::string>{"M71x"}));

  InstallOld("R90x");
  std::vector<process::Command> started;
  // Records the commands without starting anything, so a name that slipped through would be seen
  // in `started`.
  svc->start = [&](const process::Command& cmd) -> core::Status {
    started.push_back(cmd);
    return {};
  };
  for (const std::string& name : aliases) {
    SCOPED_TRACE(core::Quote(name));
    server.ClearRequests();
    EXPECT_EQ(svc->DeleteSeries(name).error, "系列名称非法。");
    EXPECT_EQ(svc->LaunchSeries(name), "系列名称非法。");
    EXPECT_EQ(svc->OpenInstallFolder(name), "系列名称非法。");
    auto st = svc->EnsureSeries(name);
    ASSERT_FALSE(st);
    // Installs word the refusal differently from the page's operations.
    EXPECT_EQ(st.error().Text(), "系列名称不能为空。");
    EXPECT_EQ(svc->InstallSeries(name).error, "系列名称不能为空。");
    // Covers all the calls above: none of them may ask the server before the name is checked.
    EXPECT_TRUE(server.Requests().empty());
  }
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(core::ReadFile(tarvox::ExePath("R90x")).value_or(""), FakeDrom()) << "R90x is left alone";
  EXPECT_EQ(Listing(tarvox::InstallRoot()), (std::vector<std::string>{"R90x"}));
}

// The index page is read whenever series.json fails: a long link must not exhaust the stack.
TEST_F(TarvoxService, TheIndexPageIsScannedWithoutRecursion) {
  fakes::PublishTarvoxCatalog(server, {".."});
  // The very long link has no final slash and is no folder. The broken link before R90x/ must not
  // swallow it, "" and "/" name nothing, and P50x/ lacks its closing quote, so it is not taken.
  server.Put(std::string(fakes::kTarvoxDir) + "/", "<a href=\"" + std::string(200000, 'a') + "\">long</a> " +
                                                       "<a href=\"x href=\"R90x/\">nested</a> <a href=\"\"> " +
                                                       "<a href=\"/\"> <a href=\"M71x/\"> <a href=\"P50x/");
  auto c = svc->ReadCatalog();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->series, (std::vector<std::string>{"R90x", "M71x"}));
}

// The catalog, the index page and the update indexes are small texts; one far larger is refused
// whole instead of being read into memory.
TEST_F(TarvoxService, SmallTextsAboveTheirLimitAreTooLarge) {
  // As long as the limit itself, so any text in front of it goes over. Blanks after the value
  // leave the JSON valid, which makes the size the only reason to refuse it.
  const std::string padding(tarvox::kSmallTextLimit, ' ');
  server.Put(std::string(fakes::kTarvoxDir) + "/series.json", R"({"series":["R90x"]})" + padding);
  fakes::PublishTarvoxIndexPage(server, {"M71x/"});
  auto c = svc->ReadCatalog();
  ASSERT_TRUE(c) << c.error().Text();
  // M71x stands only on the index page, so its presence shows which of the two texts was used.
  EXPECT_EQ(c->series, (std::vector<std::string>{"M71x"}));
  EXPECT_TRUE(Logged("过大")) << "the fallback names the reason";

  server.Put(std::string(fakes::kTarvoxDir) + "/R90x/UpdateIndex.txt",
             fakes::TarvoxUpdateIndexJSON(1010, {{"Drom.exe", "", "x"}}) + padding);
  // With an empty mirror the update server is the one source, so its error comes back directly.
  auto idx = svc->ReadUpdateIndex("R90x", "");
  ASSERT_FALSE(idx);
  EXPECT_TRUE(core::HasPrefix(idx.error().Text(), "响应内容过大")) << idx.error().Text();
  // Also when no length is announced and the body just runs on.
  fakes::UpdateAnswer endless;
  endless.body = fakes::TarvoxUpdateIndexJSON(1010, {{"Drom.exe", "", "x"}}) + padding;
  // No length is announced, so the check before reading cannot apply; it is the read of one byte
  // past the limit that finds the excess.
  endless.chunked = true;
  const int hook = server.Override(std::string(fakes::kTarvoxDir) + "/R90x/UpdateIndex.txt", endless);
  idx = svc->ReadUpdateIndex("R90x", "");
  server.RemoveHook(hook);
  ASSERT_FALSE(idx);
  EXPECT_TRUE(core::HasPrefix(idx.error().Text(), "响应内容过大")) << idx.error().Text();
  // Exactly at the limit is still read.
  const std::string atLimit = fakes::TarvoxUpdateIndexJSON(1010, {});
  // The padding makes up the difference between the index and the limit, so the body has exactly
  // kSmallTextLimit bytes.
  server.Put(std::string(fakes::kTarvoxDir) + "/R90x/UpdateIndex.txt",
             atLimit + std::string(tarvox::kSmallTextLimit - atLimit.size(), ' '));
  idx = svc->ReadUpdateIndex("R90x", "");
  ASSERT_TRUE(idx) << idx.error().Text();
  EXPECT_EQ(idx->index.NewVersion, 1010);
}

TEST_F(TarvoxService, LaunchAndOpenFolder) {
  // A valid name without an installed tool gives the expected path, unlike the names below, which
  // are refused before a path is built.
  EXPECT_EQ(svc->LaunchSeries("R90x"), "启动文件不存在：" + tarvox::ExePath("R90x"));
  EXPECT_EQ(svc->LaunchSeries("..\\x"), "系列名称非法。");
  EXPECT_EQ(svc->LaunchSeries(".."), "系列名称非法。");
  InstallOld("R90x");
  // Uses the service's own way of starting programs; the log the fake tool writes proves that a
  // process really ran.
  ASSERT_EQ(svc->LaunchSeries("R90x"), "");
  const std::string log = winpath::Join(tarvox::SeriesDir("R90x"), "drom-starts.log");
  std::string starts;
  for (int i = 0; i < 6000 && starts.empty(); ++i) {  // a program start on a busy Wine
    ::Sleep(20);
    starts = testutil::ReadTextFile(log);
  }
  EXPECT_EQ(starts, tarvox::SeriesDir("R90x") + "\r\n");  // its own folder, no arguments

  std::vector<process::Command> started;
  // From here on commands are recorded instead of run, and those for the M71x folder fail so that
  // the error path can be seen.
  svc->start = [&](const process::Command& cmd) -> core::Status {
    started.push_back(cmd);
    if (cmd.args.size() == 1 && core::HasSuffix(cmd.args[0], "M71x")) return core::Fail(core::NewError("boom"));
    return {};
  };
  EXPECT_EQ(svc->OpenInstallFolder("a/b"), "系列名称非法。");
  EXPECT_EQ(svc->OpenInstallFolder("P50x"), "安装目录不存在：" + tarvox::SeriesDir("P50x"));
  EXPECT_EQ(svc->OpenInstallFolder(" R90x "), "");
  // One command: neither the refused name nor the missing folder before it led to a start.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, osutil::WindowsExplorerExecutable());
  EXPECT_EQ(started[0].args, (std::vector<std::string>{tarvox::SeriesDir("R90x")}));
  // The folder has to exist, or the call would stop at its own check and not reach the failing
  // start.
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir("M71x")));
  EXPECT_EQ(svc->OpenInstallFolder("M71x"), "打开目录失败：boom");
  EXPECT_EQ(svc->LaunchSeries("R90x"), "");
  EXPECT_EQ(started.back().program, tarvox::ExePath("R90x"));
  // The chip tool is a program with a window, so it must not be started hidden.
  EXPECT_FALSE(started.back().hideWindow);
}

TEST_F(TarvoxService, InstallSeriesAnswersWithTheStateAndTheInstallError) {
  fakes::PublishTarvoxCatalog(server, {"R90x"});
  fakes::PublishTarvoxSeries(server, "R90x", 1010, {{"Drom.exe", "", FakeDrom("fake_drom_v1010")}});
  // The returned state is read after the install, so it already shows the version just put in
  // place.
  tarvox::LauncherState s = svc->InstallSeries("R90x");
  EXPECT_EQ(s.error, "");
  ASSERT_TRUE(s.catalog);
  EXPECT_TRUE((*s.catalog)[0].installed);
  EXPECT_EQ((*s.catalog)[0].installedVersion, 1010);
  EXPECT_FALSE((*s.catalog)[0].needsUpdate);

  // A newer release whose digest does not match: the server now offers 1011, but it cannot be
  // installed.
  fakes::PublishTarvoxSeries(server, "R90x", 1011, {{"Drom.exe", "", "bad", TarvoxSidecar::Wrong}});
  s = svc->InstallSeries("R90x");
  // The install's error takes the state's error field, while the catalog is still read and
  // returned with it.
  EXPECT_TRUE(core::HasPrefix(s.error, "下载 Drom.exe 失败: 下载文件 SHA256 不匹配：")) << s.error;
  ASSERT_TRUE(s.catalog);
  EXPECT_EQ((*s.catalog)[0].installedVersion, 1010);
  // 1010 is still installed and 1011 is on offer, so the failed update remains open in the list.
  EXPECT_TRUE((*s.catalog)[0].needsUpdate);
  // Checks the record in its JSON form, with the key names the page receives.
  const nlohmann::ordered_json p = svc->Progress();
  EXPECT_EQ(p["running"], false);
  EXPECT_EQ(p["stage"], "error");
  EXPECT_EQ(p["message"], "安装失败");
}

}  // namespace
