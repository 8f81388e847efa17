#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/devenv/service.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "tests/fakes/mirror/fake_mirror.h"
#include "tests/fakes/updateserver/software.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"

namespace {

using fakes::Sidecar;

// The update server and a service that fetches from its software folder.
struct Fixture {
  fakes::UpdateServer server;
  std::shared_ptr<devenv::Service> svc;
  std::string dir;

  Fixture() {
    EXPECT_TRUE(server.Start());
    svc = devenv::NewService(nullptr, nullptr, server.URL() + "/download/software/", nullptr, nullptr, nullptr, nullptr,
                             nullptr);
    dir = testutil::MakeTempSubdir("dl");
  }
  std::string URL(const std::string& name) const { return server.URL() + fakes::SoftwarePath(name); }
  std::string Target(const std::string& name) const { return winpath::Join(dir, name); }

  // Runs `body` as the job (the setters record only while one runs); returns the error text ("" on
  // success) and leaves the job's log in `log`.
  std::string Job(const std::function<core::Status(const core::Ctx&)>& body) {
    svc->bodies.setup = [body](const core::Ctx& ctx, const std::string&) { return body(ctx); };
    svc->StartSetup("");
    devenv::SetupState st;
    for (int i = 0; i < 6000; ++i) {
      st = svc->GetSetupState();
      if (!st.Running) break;
      ::Sleep(10);
    }
    EXPECT_FALSE(st.Running);
    log = st.Logs ? core::Join(*st.Logs, "\n") : "";
    return st.Error;
  }
  std::string Download(const std::string& url, const std::string& target) {
    return Job([&](const core::Ctx& ctx) { return svc->DownloadFile(ctx, url, target); });
  }
  bool Logged(const std::string& text) const { return log.find(text) != std::string::npos; }
  size_t Gets(const std::string& name) const { return server.RequestsFor(fakes::SoftwarePath(name)).size(); }

  std::string log;
};

TEST(Downloads, FixedAddressDigestRules) {
  struct Case {
    const char* name;
    Sidecar sidecar;
    bool otherHost;
    const char* error;  // "" for success
    const char* logged;
  };
  const Case cases[] = {
      {"sidecar", Sidecar::Match, false, "", "[校验] SHA256 通过：tool.exe"},
      {"upper-case sidecar", Sidecar::UpperCase, false, "", "[校验] SHA256 通过：tool.exe"},
      {"no sidecar, update server", Sidecar::None, false, "", "[校验] 更新源暂未提供 SHA256；已使用临时文件原子提交：tool.exe"},
      {"refused sidecar, update server", Sidecar::Forbidden, false, "", "已使用临时文件原子提交"},
      {"no sidecar, another host", Sidecar::None, true, "没有可校验的 SHA256，且不是来自更新服务器", "[下载] http"},
      {"sidecar mismatch", Sidecar::Mismatch, false, "下载文件 SHA256 不匹配", "[下载] http"},
      {"sidecar without digest", Sidecar::NoDigest, false, "未包含有效 SHA256", "[下载] http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.SetManifestMode(fakes::ManifestMode::Off);
    const std::string bytes(300 * 1024, 'x');
    std::string url = f.URL("tool.exe");
    fakes::Mirror other;
    if (c.otherHost) {
      ASSERT_TRUE(other.Start("127.0.0.5", 0));
      other.SetFile("/download/software/tool.exe", bytes);
      url = other.URL("/download/software/tool.exe");
    } else {
      fakes::PutSoftware(f.server, "tool.exe", bytes, c.sidecar);
    }
    const std::string target = f.Target("tool.exe");
    const std::string err = f.Download(url, target);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(err.empty(), std::string(c.error).empty()) << err;
    EXPECT_TRUE(f.Logged(c.logged)) << f.log;
    EXPECT_TRUE(f.Logged("[下载] 源清单不存在，使用固定下载地址。"));
    EXPECT_EQ(osutil::FileExists(target), err.empty());
    if (err.empty()) {
      EXPECT_EQ(testutil::ReadTextFile(target).size(), bytes.size());
      EXPECT_TRUE(f.Logged("[下载] tool.exe 100%"));
    }
    // Nothing is left beside the target.
    auto entries = core::ReadDir(f.dir);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), err.empty() ? 1u : 0u);
  }
}

TEST(Downloads, CachedFilesAreReusedOnlyWithAMatchingDigest) {
  struct Case {
    const char* name;
    bool listed;
    Sidecar sidecar;
    std::string cached;
    bool fetched;
    const char* logged;
  };
  const std::string bytes = "the archive's bytes";
  const Case cases[] = {
      {"manifest digest matches", true, Sidecar::None, bytes, false, "[下载] 已存在，SHA256 通过：a.zip"},
      {"manifest digest differs", true, Sidecar::None, "planted", true, "[校验] 缓存 SHA256 不匹配，重新下载：a.zip"},
      {"sidecar matches", false, Sidecar::Match, bytes, false, "[下载] 已存在，复用缓存：a.zip"},
      {"no digest anywhere", false, Sidecar::None, "planted", true, "[校验] 更新源暂未提供 SHA256，不复用现有缓存：a.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fakes::PutSoftware(f.server, "a.zip", bytes, c.sidecar);
    if (c.listed) fakes::ListSoftwareArtifact(f.server, "a.zip", bytes);
    else f.server.SetManifestMode(fakes::ManifestMode::Off);
    testutil::WriteTextFile(f.Target("a.zip"), c.cached);
    EXPECT_EQ(f.Download(f.URL("a.zip"), f.Target("a.zip")), "");
    EXPECT_TRUE(f.Logged(c.logged)) << f.log;
    EXPECT_EQ(testutil::ReadTextFile(f.Target("a.zip")), bytes);
    EXPECT_EQ(f.Gets("a.zip") > 0, c.fetched);
  }
}

TEST(Downloads, ManifestRouteFallsBackAndKeepsItsDigest) {
  const std::string bytes(2 * 1024 * 1024 + 17, 'g');
  // A mirror that fails every request: the downloader turns to the fallback URL.
  {
    Fixture f;
    fakes::Mirror broken;
    ASSERT_TRUE(broken.Start());
    broken.SetSequence({}, fakes::Behavior{500});
    fakes::PutSoftware(f.server, "gcc.zip", bytes, Sidecar::None);
    fakes::ListSoftwareArtifact(f.server, "gcc.zip", bytes,
                                {{{"name", "broken"}, {"url", broken.URL("/gcc.zip")}, {"kind", "range"}}});
    EXPECT_EQ(f.Download(f.URL("gcc.zip"), f.Target("gcc.zip")), "");
    EXPECT_TRUE(f.Logged("[下载] 已加载源清单：" + f.server.URL() + "/download/software/software-sources.manifest.json"));
    EXPECT_TRUE(f.Logged("[下载] 使用源清单：gcc.zip")) << f.log;
    EXPECT_TRUE(f.Logged("[下载] 使用兜底源完成：Calverion 兜底源")) << f.log;
    EXPECT_EQ(testutil::ReadTextFile(f.Target("gcc.zip")).size(), bytes.size());
    // The manifest is fetched once per service.
    EXPECT_EQ(f.Download(f.URL("gcc.zip"), f.Target("gcc.zip")), "");
    EXPECT_EQ(f.server.RequestsFor(fakes::UpdateServer::kManifestPath).size(), 1u);
  }
  // The whole manifest route fails: the fixed address must still deliver the manifest's bytes.
  for (const bool sameBytes : {true, false}) {
    SCOPED_TRACE(sameBytes ? "fixed address serves the listed bytes" : "fixed address serves other bytes");
    Fixture f;
    fakes::PutSoftware(f.server, "gcc.zip", sameBytes ? bytes : "a substitute", Sidecar::None);
    fakes::ListSoftwareArtifact(f.server, "gcc.zip", bytes, {}, f.server.URL() + "/nowhere/gcc.zip");
    const std::string err = f.Download(f.URL("gcc.zip"), f.Target("gcc.zip"));
    EXPECT_TRUE(f.Logged("[下载] 源清单下载失败，回退固定地址：")) << f.log;
    if (sameBytes) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(f.Logged("[校验] SHA256 通过：gcc.zip"));
    } else {
      EXPECT_NE(err.find("下载文件 SHA256 不匹配"), std::string::npos) << err;
      EXPECT_FALSE(osutil::FileExists(f.Target("gcc.zip")));
    }
  }
  // A manifest that does not parse counts as none, and a failed fetch is not remembered.
  {
    Fixture f;
    f.server.SetManifestMode(fakes::ManifestMode::Invalid);
    fakes::PutSoftware(f.server, "m.exe", "make", Sidecar::Match);
    EXPECT_EQ(f.Download(f.URL("m.exe"), f.Target("m.exe")), "");
    EXPECT_TRUE(f.Logged("[下载] 源清单解析失败：")) << f.log;
    f.Download(f.URL("m.exe"), f.Target("m2.exe"));
    EXPECT_EQ(f.server.RequestsFor(fakes::UpdateServer::kManifestPath).size(), 2u);
  }
}

TEST(Downloads, EntryLookupByPath) {
  Fixture f;
  f.server.EditManifest([](nlohmann::ordered_json& m) {
    m["artifacts"].push_back({{"file", "tools\\Make.EXE"}, {"sha256", std::string(64, 'a')}, {"size", 1},
                              {"fallbackUrl", "http://x/make.exe"}});
    m["extensions"].push_back({{"id", "a.b"}, {"file", "a.vsix"}, {"sha256", std::string(64, 'b')}, {"size", 1},
                               {"fallbackUrl", "http://x/a.vsix"}});
  });
  const auto ctx = core::Context::Background();
  EXPECT_EQ(f.svc->sourceManifestDownloadEntry(ctx, f.URL("tools/make.exe"))->file, "tools\\Make.EXE");
  EXPECT_EQ(f.svc->sourceManifestDownloadEntry(ctx, "https://cdn.example/download/software/vscode-extensions/a.vsix")->file,
            "vscode-extensions/a.vsix");
  EXPECT_FALSE(f.svc->sourceManifestDownloadEntry(ctx, "https://cdn.example/other/a.vsix"));
  EXPECT_EQ(f.svc->softwareRelativePath("https://cdn.example/x/y/a%20b.zip"), "a b.zip");
}

TEST(Downloads, AnAnswerWithoutLengthReportsBytesOnly) {
  Fixture f;
  f.server.SetManifestMode(fakes::ManifestMode::Off);
  fakes::Mirror chunked;
  ASSERT_TRUE(chunked.Start());
  const std::string bytes(200 * 1024, 'c');
  chunked.SetFile("/c.bin", bytes);
  chunked.SetFile("/c.bin.sha256", fakes::UpdateServer::SHA256Hex(bytes) + "  c.bin\n");
  fakes::Behavior b;
  b.chunked = true;
  chunked.SetPathBehavior("/c.bin", b);
  EXPECT_EQ(f.Download(chunked.URL("/c.bin"), f.Target("c.bin")), "");
  // Reports come every 700 ms only, so a quick transfer logs its first chunk: a byte count.
  const size_t at = f.log.find("[下载] c.bin ");
  ASSERT_NE(at, std::string::npos) << f.log;
  const std::string line = f.log.substr(at, f.log.find('\n', at) - at);
  EXPECT_TRUE(core::HasSuffix(line, "iB") || core::HasSuffix(line, " B")) << line;
}

// An artifact takes longer than the shared client's overall limit on an ordinary connection; the
// download runs without it (on both routes), and two downloads of one target at once each write a
// temporary file of their own.
TEST(Downloads, ArtifactsOutlastTheSharedClientsOverallLimit) {
  const std::string bytes(128 * 1024, 's');
  fakes::Mirror slow;
  ASSERT_TRUE(slow.Start());
  slow.SetFile("/slow.bin", bytes);
  slow.SetFile("/slow.bin.sha256", fakes::UpdateServer::SHA256Hex(bytes) + "  slow.bin\n");
  // Shared by all connections: about 5 s per transfer, beyond the limit; the limit still leaves a
  // loaded machine time for the small requests that keep it (the manifest, the digest).
  slow.SetRate(24 * 1024);
  const httpclient::Client limited(httpclient::Options{std::chrono::seconds(3)});

  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "manifest route" : "fixed route");
    Fixture f;
    f.svc->httpClient = limited;
    if (listed) {
      // No mirrors: the fallback address is the slow one, and the update server has no copy.
      fakes::ListSoftwareArtifact(f.server, "slow.bin", bytes, {}, slow.URL("/slow.bin"));
    } else {
      f.server.SetManifestMode(fakes::ManifestMode::Off);
    }
    const std::string url = listed ? f.URL("slow.bin") : slow.URL("/slow.bin");
    EXPECT_EQ(f.Download(url, f.Target("slow.bin")), "");
    EXPECT_TRUE(testutil::ReadTextFile(f.Target("slow.bin")) == bytes) << "the whole file";
    if (listed) EXPECT_TRUE(f.Logged("[下载] 使用兜底源完成")) << f.log;
  }

  // Two downloads of one target: side by side, and the second starting while the first waits for
  // the digest beside its file (the second's sweep of files that ended transfers left must leave
  // the first's alone).
  fakes::Mirror gate;
  ASSERT_TRUE(gate.Start());
  gate.SetFile("/slow.bin", bytes);
  gate.SetFile("/slow.bin.sha256", fakes::UpdateServer::SHA256Hex(bytes) + "  slow.bin\n");
  std::atomic<int> sidecars{0};
  gate.SetScript([&](const fakes::RequestRecord& r) {
    fakes::Behavior b;
    if (r.path == "/slow.bin.sha256" && sidecars++ == 0) b.stall = fakes::Stall::BeforeHeaders;
    return b;
  });
  for (const bool whileChecking : {false, true}) {
    SCOPED_TRACE(whileChecking ? "the second starts while the first waits for its digest" : "side by side");
    Fixture f;
    if (!whileChecking) f.svc->httpClient = limited;
    f.server.SetManifestMode(fakes::ManifestMode::Off);
    const std::string url = whileChecking ? gate.URL("/slow.bin") : slow.URL("/slow.bin");
    std::string errors[2];
    EXPECT_EQ(f.Job([&](const core::Ctx& ctx) {
                const auto download = [&](std::string& error) {
                  auto st = f.svc->DownloadFile(ctx, url, f.Target("t.bin"));
                  if (!st) error = st.error().Text();
                };
                std::thread first([&] { download(errors[0]); });
                // The first one's body has arrived and its sidecar is asked for (and held).
                if (whileChecking && !gate.WaitForRequest(2, std::chrono::seconds(60))) errors[1] = "no sidecar request";
                if (errors[1].empty()) download(errors[1]);
                gate.ReleaseStalls();
                first.join();
                return core::Status{};
              }),
              "");
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    EXPECT_TRUE(testutil::ReadTextFile(f.Target("t.bin")) == bytes) << "the whole file";
    auto entries = core::ReadDir(f.dir);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u) << "no temporary file is left";
  }
}

TEST(Downloads, ZippedToolsLandInTheNormalisedLayout) {
  const std::string gcc = "gcc bytes";
  struct Case {
    const char* name;
    std::string archive;
    const char* error;
  };
  const Case cases[] = {
      {"one top folder of another name", fakes::ToolArchive("arm-gnu-toolchain-13.2", "arm-none-eabi-gcc.exe", gcc), ""},
      {"top folder of the tool's own name", fakes::ToolArchive("gcc-arm-none-eabi", "arm-none-eabi-gcc.exe", gcc), ""},
      {"bin at the top", fakes::ToolArchive("", "arm-none-eabi-gcc.exe", gcc), ""},
      {"no executable", fakes::ToolArchive("x", "other.exe", gcc), "Arm GCC 解压后未找到验证文件："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.SetManifestMode(fakes::ManifestMode::Off);
    fakes::PutSoftware(f.server, "gcc-arm-none-eabi.zip", c.archive);
    const std::string toolchain = winpath::Join(f.dir, "Toolchain");
    const std::string check = winpath::Join(toolchain, "gcc-arm-none-eabi", "bin", "arm-none-eabi-gcc.exe");
    const auto install = [&] {
      return f.Job([&](const core::Ctx& ctx) {
        return f.svc->downloadAndExtractEnvTool(ctx, "Arm GCC", f.URL("gcc-arm-none-eabi.zip"),
                                                winpath::Join(f.dir, "dl", "gcc-arm-none-eabi.zip"), toolchain,
                                                "gcc-arm-none-eabi", check);
      });
    };
    const std::string err = install();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    auto left = core::ReadDir(toolchain);
    ASSERT_TRUE(left);
    if (*c.error) {
      EXPECT_TRUE(left->empty()) << "the unpack folder is gone";
      continue;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(testutil::ReadTextFile(check), gcc);
    EXPECT_TRUE(osutil::FileExists(winpath::Join(toolchain, "gcc-arm-none-eabi", "share", "licence.txt")));
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].name, "gcc-arm-none-eabi");
    EXPECT_EQ(install(), "");
    EXPECT_TRUE(f.Logged("[跳过] Arm GCC 已存在：" + check));
  }
}

TEST(Downloads, AToolFolderInUseIsLeftAsItWas) {
  Fixture f;
  f.server.SetManifestMode(fakes::ManifestMode::Off);
  fakes::PutSoftware(f.server, "openocd.zip", fakes::ToolArchive("openocd-0.12", "openocd.exe", "new"));
  // The program's own toolchain folder, where a tool folder without its tool is a damaged install.
  const std::string toolchain = f.svc->DefaultToolchainDir();
  testutil::WriteTextFile(winpath::Join(toolchain, "openocd", "scripts", "keep.cfg"), "old");
  f.svc->renamePath = [](const ownedtree::Folder& in, const std::string& from, const ownedtree::Folder& dest,
                         const std::string& to) -> core::Status {
    if (core::HasSuffix(to, ".backup")) return core::Fail(core::NewError("the process cannot access the file"));
    return in.Move(from, dest, to);
  };
  const std::string err = f.Job([&](const core::Ctx& ctx) {
    return f.svc->downloadAndExtractEnvTool(ctx, "OpenOCD", f.URL("openocd.zip"), winpath::Join(f.dir, "openocd.zip"),
                                            toolchain, "openocd", winpath::Join(toolchain, "openocd", "bin", "openocd.exe"));
  });
  EXPECT_EQ(err, "无法替换正在使用的 OpenOCD：the process cannot access the file");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(toolchain, "openocd", "scripts", "keep.cfg")), "old");
  auto left = core::ReadDir(toolchain);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u) << "only the old tool folder";
}

// A tool folder is replaced as a damaged install of ours only in the program's own toolchain
// folder as the system resolves it: a Toolchain link, or a tool folder link in it, leads to a
// folder of the user's, whose things stay; the step says why it installed nothing.
TEST(Downloads, AToolFolderBehindALinkIsNeverReplaced) {
  struct Case {
    const char* what;
    const char* link;  // below the local app data folder, made a link to the user's MyTools ("" none)
    bool replaced;     // the tool folder without its tool is replaced as ours
  } cases[] = {
      {"the own toolchain folder", "", true},
      {"the toolchain folder a link to the user's tools", "Quillmere\\Toolchain", false},
      {"the tool folder in the toolchain folder a link", "Quillmere\\Toolchain\\openocd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.server.SetManifestMode(fakes::ManifestMode::Off);
    fakes::PutSoftware(f.server, "openocd.zip", fakes::ToolArchive("xpack-openocd-0.12.0", "openocd.exe", "ours"));
    const std::string toolchain = f.svc->DefaultToolchainDir();
    ASSERT_TRUE(winpath::Equal(toolchain, winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere", "Toolchain")));
    const std::string myTools = testutil::MakeTempSubdir("MyTools");
    const bool toolLink = core::HasSuffix(c.link, "openocd");
    const std::string board = winpath::Join(myTools, toolLink ? "" : "openocd", "scripts", "board.cfg");
    testutil::WriteTextFile(board, "the user's board");
    std::string link;
    if (*c.link) {
      link = winpath::Join(core::Getenv("LOCALAPPDATA"), c.link);
      testutil::RemoveTree(link);
      ASSERT_TRUE(core::MakeDirs(winpath::Dir(link)));
      ASSERT_TRUE(testutil::MakeDirectoryLink(link, myTools));
    } else {
      testutil::WriteTextFile(winpath::Join(toolchain, "openocd", "scripts", "board.cfg"), "a damaged install of ours");
    }
    const std::string check = winpath::Join(toolchain, "openocd", "bin", "openocd.exe");
    const std::string err = f.Job([&](const core::Ctx& ctx) {
      return f.svc->downloadAndExtractEnvTool(ctx, "OpenOCD", f.URL("openocd.zip"), winpath::Join(f.dir, "openocd.zip"),
                                              toolchain, "openocd", check);
    });
    EXPECT_EQ(testutil::ReadTextFile(board), "the user's board");
    if (c.replaced) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(testutil::ReadTextFile(check), "ours");
      EXPECT_FALSE(osutil::FileExists(winpath::Join(toolchain, "openocd", "scripts", "board.cfg")));
    } else {
      EXPECT_NE(err.find("为免改动其中的文件，未安装 OpenOCD"), std::string::npos) << err;
      EXPECT_FALSE(osutil::FileExists(winpath::Join(myTools, toolLink ? "" : "openocd", "bin", "openocd.exe")));
      EXPECT_EQ(f.Gets("openocd.zip"), 0u);
    }
    if (!link.empty()) testutil::RemoveDirectoryLink(link);
  }
}

// What an install that was cut off left (its unpack folder with the first files of the archive,
// the backup of a swap) is never taken for the tool: the next install unpacks the whole archive.
TEST(Downloads, ACutOffInstallIsNeverTakenForTheTool) {
  Fixture f;
  f.server.SetManifestMode(fakes::ManifestMode::Off);
  fakes::PutSoftware(f.server, "openocd.zip", fakes::ToolArchive("xpack-openocd-0.12.0", "openocd.exe", "whole"));
  const std::string toolchain = f.svc->DefaultToolchainDir();
  testutil::WriteTextFile(winpath::Join(toolchain, ".openocd-install-4711", "openocd", "bin", "openocd.exe"), "part");
  testutil::WriteTextFile(winpath::Join(toolchain, "openocd.backup", "bin", "openocd.exe"), "old");
  const std::string check = winpath::Join(toolchain, "openocd", "bin", "openocd.exe");
  EXPECT_EQ(f.Job([&](const core::Ctx& ctx) {
              return f.svc->downloadAndExtractEnvTool(ctx, "OpenOCD", f.URL("openocd.zip"),
                                                      winpath::Join(f.dir, "openocd.zip"), toolchain, "openocd", check);
            }),
            "");
  EXPECT_FALSE(f.Logged("[跳过]")) << f.log;
  EXPECT_TRUE(f.Logged("[安装] OpenOCD 已安装。"));
  EXPECT_EQ(testutil::ReadTextFile(check), "whole");
  EXPECT_TRUE(osutil::FileExists(winpath::Join(toolchain, "openocd", "share", "licence.txt")));
  auto left = core::ReadDir(toolchain);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u) << "the leftovers are gone";
  EXPECT_EQ((*left)[0].name, "openocd");
}

// A folder the caller chose may hold the user's own things: nothing in it is searched for the
// tool or moved, and a tool folder there that holds something else is left alone.
TEST(Downloads, AChosenFolderKeepsTheUsersThings) {
  Fixture f;
  f.server.SetManifestMode(fakes::ManifestMode::Off);
  fakes::PutSoftware(f.server, "openocd.zip", fakes::ToolArchive("xpack-openocd-0.12.0", "openocd.exe", "ours"));
  const std::string projects = winpath::Join(f.dir, "Projects");
  const std::string users = winpath::Join(projects, "board-x", "tools", "openocd-custom", "bin", "openocd.exe");
  testutil::WriteTextFile(users, "the user's");
  const std::string check = winpath::Join(projects, "openocd", "bin", "openocd.exe");
  const auto install = [&] {
    return f.Job([&](const core::Ctx& ctx) {
      return f.svc->downloadAndExtractEnvTool(ctx, "OpenOCD", f.URL("openocd.zip"), winpath::Join(f.dir, "openocd.zip"),
                                              projects, "openocd", check);
    });
  };
  // Anything of that name but an empty folder stays as it is, and the install says why: a folder
  // with the user's notes in it, and a file of the user's.
  const std::string notes = winpath::Join(projects, "openocd", "my-notes.txt");
  testutil::WriteTextFile(notes, "notes");
  std::string err = install();
  EXPECT_NE(err.find("请移走或清空该文件夹后重试：" + winpath::Join(projects, "openocd")), std::string::npos) << err;
  EXPECT_EQ(testutil::ReadTextFile(notes), "notes");
  ASSERT_TRUE(ownedtree::RemoveAll(winpath::Join(projects, "openocd")));
  testutil::WriteTextFile(winpath::Join(projects, "openocd"), "the user's file named openocd");
  err = install();
  EXPECT_EQ(err, "安装目录中已有名为 openocd 的文件；为免改动它，未安装 OpenOCD。请移走或改名该文件后重试：" +
                     winpath::Join(projects, "openocd"));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(projects, "openocd")), "the user's file named openocd");
  EXPECT_FALSE(osutil::FileExists(winpath::Join(projects, "openocd.backup")));
  EXPECT_EQ(testutil::ReadTextFile(users), "the user's");
  EXPECT_EQ(f.Gets("openocd.zip"), 0u);

  // Without it the tool is installed beside the user's things, which stay where they are: their
  // own openocd.backup as well, with or without an empty openocd folder to set aside first.
  const std::string backup = winpath::Join(projects, "openocd.backup", "scripts", "board.cfg");
  testutil::WriteTextFile(backup, "the user's board");
  for (const bool emptyToolFolder : {true, false}) {
    SCOPED_TRACE(emptyToolFolder ? "an empty openocd folder there" : "no openocd folder there");
    ASSERT_TRUE(ownedtree::RemoveAll(winpath::Join(projects, "openocd")));
    if (emptyToolFolder) {
      ASSERT_TRUE(core::MakeDirs(winpath::Join(projects, "openocd")));
    }
    EXPECT_EQ(install(), "");
    EXPECT_EQ(testutil::ReadTextFile(check), "ours");
    EXPECT_EQ(testutil::ReadTextFile(users), "the user's");
    EXPECT_EQ(testutil::ReadTextFile(backup), "the user's board");
    auto left = core::ReadDir(projects);
    ASSERT_TRUE(left);
    std::vector<std::string> names;
    for (const auto& e : *left) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"board-x", "openocd", "openocd.backup"})) << "nothing of ours stays beside";
  }
}

// Another program of the user renames a folder of the install and puts a link to the user's tools
// at its name, as such a program could: the install folder (the program's own toolchain folder),
// the unpack folder in it, or the unpack folder's tool folder, at each moment of the install (the
// archive there, its first entry, midway through it, the layout step, the commit, the end). The
// install goes on only in the folders it made and holds, and every such row ends with the one
// message; the user's tools are neither moved aside nor replaced nor written, and nothing of the
// install lands among them.
TEST(Downloads, AToolchainSwappedDuringTheInstallKeepsTheUsersTools) {
  enum class Swapped { InstallFolder, UnpackFolder, UnpackedToolFolder };
  struct Case {
    Swapped folder;
    const char* moment;  // as Service::installMoment names it
  };
  const Case cases[] = {
      {Swapped::InstallFolder, "downloaded"},      {Swapped::InstallFolder, "entry 0"},      {Swapped::InstallFolder, "entry 6"},
      {Swapped::InstallFolder, "layout"},          {Swapped::InstallFolder, "commit"},       {Swapped::InstallFolder, "committed"},
      {Swapped::UnpackFolder, "entry 0"},          {Swapped::UnpackFolder, "entry 6"},       {Swapped::UnpackFolder, "layout"},
      {Swapped::UnpackFolder, "commit"},           {Swapped::UnpackedToolFolder, "entry 0"}, {Swapped::UnpackedToolFolder, "entry 6"},
      {Swapped::UnpackedToolFolder, "layout"},     {Swapped::UnpackedToolFolder, "commit"},
  };
  // One top folder of another name, so the layout step lifts it; names the user's tools have too.
  std::vector<fakes::ZipEntry> entries = {fakes::ZipDir("xpack-openocd-0.12.0/"),
                                          fakes::ZipFile("xpack-openocd-0.12.0/bin/openocd.exe", "ours"),
                                          fakes::ZipFile("xpack-openocd-0.12.0/scripts/board.cfg", "our board"),
                                          fakes::ZipFile("xpack-openocd-0.12.0/scripts/interface.cfg", "our interface")};
  for (int i = 0; i < 8; ++i)
    entries.push_back(fakes::ZipFile(fmt::format("xpack-openocd-0.12.0/scripts/target/t{}.cfg", i), "target"));
  entries.push_back(fakes::ZipFile("xpack-openocd-0.12.0/share/licence.txt", "licence"));
  Fixture f;
  f.server.SetManifestMode(fakes::ManifestMode::Off);
  fakes::PutSoftware(f.server, "openocd.zip", fakes::BuildZip(entries));
  int row = 0;
  for (const auto& c : cases) {
    const char* what = c.folder == Swapped::InstallFolder  ? "the install folder"
                       : c.folder == Swapped::UnpackFolder ? "the unpack folder"
                                                           : "the unpack folder's tool folder";
    SCOPED_TRACE(fmt::format("{} at {}", what, c.moment));
    const std::string toolchain = f.svc->DefaultToolchainDir();
    testutil::RemoveTree(toolchain);
    testutil::RemoveTree(toolchain + "-moved");
    // A damaged install of ours, which the install replaces.
    testutil::WriteTextFile(winpath::Join(toolchain, "openocd", "scripts", "old.cfg"), "ours, damaged");
    const std::string myTools = testutil::MakeTempSubdir(fmt::format("MyTools-{}", row++));
    testutil::WriteTextFile(winpath::Join(myTools, "openocd", "scripts", "board.cfg"), "the user's board");
    testutil::WriteTextFile(winpath::Join(myTools, "openocd", "scripts", "interface.cfg"), "the user's interface");
    testutil::WriteTextFile(winpath::Join(myTools, "notes.txt"), "the user's notes");
    const auto before = testutil::FilesBelow(myTools);
    std::optional<testutil::FolderSwap> swap;
    bool swapped = false;
    f.svc->installMoment = [&](const std::string& moment) {
      if (moment != c.moment || swap) return;
      std::string folder = toolchain;
      if (c.folder != Swapped::InstallFolder) {
        auto inside = core::ReadDir(toolchain);
        ASSERT_TRUE(inside);
        for (const auto& e : *inside)
          if (core::HasPrefix(e.name, ".openocd-install-")) folder = winpath::Join(toolchain, e.name);
        ASSERT_NE(folder, toolchain) << "no unpack folder";
        if (c.folder == Swapped::UnpackedToolFolder) folder = winpath::Join(folder, "openocd");
      }
      // The folder is there: the swap comes at once, and is done when Finish returns.
      swap.emplace(testutil::SwapTrigger::Appears(folder), folder, folder + "-moved",
                   c.folder == Swapped::UnpackedToolFolder ? winpath::Join(myTools, "openocd") : myTools);
      swapped = swap->Finish();
    };
    const std::string err = f.Job([&](const core::Ctx& ctx) {
      return f.svc->downloadAndExtractEnvTool(ctx, "OpenOCD", f.URL("openocd.zip"), winpath::Join(f.dir, "openocd.zip"), toolchain,
                                              "openocd", winpath::Join(toolchain, "openocd", "bin", "openocd.exe"));
    });
    EXPECT_TRUE(swap.has_value()) << "the install never came to the moment";
    EXPECT_EQ(testutil::FilesBelow(myTools), before) << "the user's tools changed";
    auto mine = core::ReadDir(myTools);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->size(), 2u) << "nothing of ours was put among the user's tools";
    if (swapped) {
      EXPECT_TRUE(core::HasPrefix(err, "安装目录在安装过程中被改名或换成了指向其他位置的链接，未安装 OpenOCD：")) << err;
    } else {
      // Where a held folder cannot be renamed, the swap never happens and the install completes.
      EXPECT_EQ(err, "");
    }
  }
}

// A transfer that could not be put in place leaves no temporary file; one that a program ended
// during its transfer left is removed by the next download of that target.
TEST(Downloads, NoTemporaryDownloadStaysBehind) {
  Fixture f;
  f.server.SetManifestMode(fakes::ManifestMode::Off);
  fakes::PutSoftware(f.server, "t.bin", "bytes", Sidecar::Match);
  // A folder in the target's place: the final rename fails.
  ASSERT_TRUE(core::MakeDirs(winpath::Join(f.Target("t.bin"), "in the way")));
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_NE(f.Download(f.URL("t.bin"), f.Target("t.bin")), "");
  auto left = core::ReadDir(f.dir);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u) << "only the folder in the way";

  ASSERT_TRUE(ownedtree::RemoveAll(f.Target("t.bin")));
  testutil::WriteTextFile(f.Target("t.bin.download-1234"), "cut off");
  testutil::WriteTextFile(f.Target("other.bin.download-1234"), "another target's");
  EXPECT_EQ(f.Download(f.URL("t.bin"), f.Target("t.bin")), "");
  EXPECT_EQ(testutil::ReadTextFile(f.Target("t.bin")), "bytes");
  EXPECT_FALSE(osutil::FileExists(f.Target("t.bin.download-1234")));
  EXPECT_TRUE(osutil::FileExists(f.Target("other.bin.download-1234")));
}

TEST(Downloads, MakeAndHeldFiles) {
  Fixture f;
  f.server.SetManifestMode(fakes::ManifestMode::Off);
  fakes::PutSoftware(f.server, "make.exe", "MZ make");
  const std::string folder = winpath::Join(f.dir, "make");
  EXPECT_EQ(f.Job([&](const core::Ctx& ctx) { return f.svc->downloadMake(ctx, f.URL("make.exe"), folder); }), "");
  EXPECT_TRUE(f.Logged("[安装] Make 已下载：" + winpath::Join(folder, "make.exe")));
  EXPECT_EQ(f.Job([&](const core::Ctx& ctx) { return f.svc->downloadMake(ctx, f.URL("make.exe"), folder); }), "");
  EXPECT_TRUE(f.Logged("[跳过] Make 已存在："));

  // A delivered file is held against changes until released; one changed before is refused.
  const std::string exe = winpath::Join(folder, "make.exe");
  {
    auto held = f.svc->HoldDownloadedFile(exe);
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_FALSE(core::WriteFileAtomic(exe, "swapped"));
    HANDLE w = ::CreateFileW(core::Widen(exe).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
  }
  ASSERT_TRUE(core::WriteFileAtomic(exe, "swapped"));
  EXPECT_FALSE(f.svc->HoldDownloadedFile(exe));
  EXPECT_FALSE(f.svc->HoldDownloadedFile(winpath::Join(f.dir, "never-downloaded.exe")));
}

}  // namespace
