/*
 * Drives the profile service's choice of an install target for a VS Code extension: a package path
 * in the cache, or a bare marketplace id. Most tests start a fake update server, publish or
 * override versions.json, call ExtensionInstallTarget and compare the result with the downloads
 * and log lines the fixture saw. The download step is pluggable: a stub records the request and
 * writes a tiny package, while the digest and end-to-end tests plug in the environment service's
 * real downloader. Other tests call the Windows program check and the old cache's migration
 * directly, working on files they wrote themselves.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "internal/devenv/service.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/vscode/service.h"
#include "tests/fakes/mirror/fake_mirror.h"
#include "tests/fakes/updateserver/vscode_extensions.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using testutil::VSCodeFixture;

const vscode::vscodeExtensionSpec kCppTools = vscode::ExtensionSpecForID("ms-vscode.cpptools");
const vscode::vscodeExtensionSpec kClaude = vscode::ExtensionSpecForID("anthropic.claude-code");

// The update server, and a profile service whose downloads go to `downloads` (url, target) and
// write a small package at the target, unless a real downloader is given.
struct MirrorFixture {
  // Declaration order matters: svc comes last and so is released first, while the server and the
  // downloads list that the stub writes to still exist.
  VSCodeFixture vs;
  fakes::UpdateServer server;
  std::vector<std::pair<std::string, std::string>> downloads;
  std::shared_ptr<vscode::ProfileService> svc;

  // The server must be running before its URL goes into the dependencies, and both settings must
  // be in place before d is moved into the service. The stub captures this, so a fixture must stay
  // where it was built and not be copied or moved. EXPECT is used because a fatal gtest assertion
  // cannot return from a constructor.
  explicit MirrorFixture(vscode::ProfileDependencies d = {}) {
    EXPECT_TRUE(server.Start());
    d.SoftwareBaseURL = server.URL() + fakes::UpdateServer::kSoftwareDir;
    if (!d.DownloadFile) {
      d.DownloadFile = [this](const core::Ctx&, const std::string& url, const std::string& target) -> core::Status {
        // Recorded before anything is written, so a download whose write fails still counts as
        // requested. The bytes are an x.y package whatever the URL names; tests using this stub
        // can therefore judge paths and choices, not the published contents.
        downloads.emplace_back(url, target);
        if (auto st = core::MakeDirs(winpath::Dir(target)); !st) return st;
        return core::WriteFileAtomic(target, fakes::VSIXPackage("x.y", "1.0.0"));
      };
    }
    svc = vs.Service(std::move(d));
  }
  std::string CacheDir() const { return winpath::Join(vs.installRoot, "temp", "downloads", "vscode-extensions"); }
  std::string MirrorURL(const std::string& file) const { return server.URL() + fakes::VSCodeExtensionPath(file); }
  // A plain substring search over the collected lines, so callers can pass just the telling part
  // of a message.
  bool Logged(const std::string& text) const {
    for (const auto& l : vs.LogLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// The version is fixed because these cases differ by id, platform, file and position in the list.
nlohmann::json Entry(const std::string& id, const std::string& platform, const std::string& file) {
  return {{"id", id}, {"version", "1.2.3"}, {"targetPlatform", platform}, {"file", file}};
}

// Each row is served as versions.json, and one call to ExtensionInstallTarget must end in one of
// three ways: an error without a download, the marketplace id without a download, or exactly one
// download whose target path is returned.
TEST(ExtensionMirror, VersionListChoosesThePackage) {
  const std::string cpp = "ms-vscode.cpptools";
  struct Case {
    const char* name;
    int status;        // of versions.json
    std::string body;  // of versions.json
    std::string file;  // the package fetched (below vscode-extensions/); "" for none
    std::string cached;  // the cache file below the cache folder
    std::string error;   // part of the error; "" for success
    bool marketplace = false;  // the id comes back instead of a package
  };
  // Wraps the entries as the server's document, so one entry gives {"extensions":[{...}]}. Rows
  // needing a null, broken or wrongly typed list write their text by hand instead.
  const auto list = [](std::initializer_list<nlohmann::json> entries) {
    return nlohmann::json{{"extensions", nlohmann::json(entries)}}.dump();
  };
  // The selection rows fit a scan that stops at the first win32-x64 entry and otherwise keeps the
  // last universal one, ignoring case in ids and platforms. With u.vsix (universal), w.vsix
  // (WIN32-X64) and w2.vsix (win32-x64), the answer is w.vsix; with u1.vsix and u2.vsix both
  // universal, it is u2.vsix. A 404 differs from a list lacking the extension: the first leads to
  // a guess at <id>.vsix on the mirror, the second to the marketplace id, and a 500 is an error.
  const Case cases[] = {
      {"universal listed before win32-x64", 200,
       list({Entry(cpp, "universal", "u.vsix"), Entry(cpp, "WIN32-X64", "w.vsix"), Entry(cpp, "win32-x64", "w2.vsix")}),
       "w.vsix", "w.vsix", ""},
      {"win32-x64 listed before universal", 200,
       list({Entry(cpp, "win32-x64", "w.vsix"), Entry(cpp, "universal", "u.vsix")}), "w.vsix", "w.vsix", ""},
      {"two universals: the later", 200,
       list({Entry(cpp, "universal", "u1.vsix"), Entry(cpp, "Universal", "u2.vsix"), Entry("x.y", "universal", "x.vsix")}),
       "u2.vsix", "u2.vsix", ""},
      {"blank file ignored, other ids and platforms ignored", 200,
       list({Entry(cpp, "win32-x64", "  "), Entry("MS-VSCODE.CPPTOOLS", "universal", "u.vsix"),
             Entry(cpp, "linux-x64", "l.vsix"), Entry("ms-vscode.cpptools-themes", "win32-x64", "t.vsix")}),
       "u.vsix", "u.vsix", ""},
      {"leading slash dropped, subfolder kept", 200, list({Entry(cpp, "win32-x64", "/pkgs/ms-vscode.cpptools-1.2.3.vsix")}),
       "pkgs/ms-vscode.cpptools-1.2.3.vsix", "pkgs\\ms-vscode.cpptools-1.2.3.vsix", ""},
      {"backslashes and capitals kept as the list has them", 200, list({Entry(cpp, "win32-x64", "Pkgs\\CppTools.VSIX")}),
       "Pkgs/CppTools.VSIX", "Pkgs\\CppTools.VSIX", ""},
      {"parent folder refused", 200, list({Entry(cpp, "win32-x64", "pkgs/../../evil.vsix")}), "", "",
       "插件镜像清单包含无效文件路径：\"pkgs/../../evil.vsix\""},
      {"parent folder in capitals refused", 200, list({Entry(cpp, "win32-x64", "..\\EVIL.VSIX")}), "", "",
       "插件镜像清单包含无效文件路径：\"../EVIL.VSIX\""},
      {"not a package refused", 200, list({Entry(cpp, "win32-x64", "TOOLS.ZIP")}), "", "", "插件镜像清单包含无效文件路径"},
      {"drive path refused", 200, list({Entry(cpp, "win32-x64", "C:/x.vsix")}), "", "", "插件镜像清单包含无效文件路径"},
      // Written below the cache through "\\?\" paths these keep their names, but VS Code would
      // open a device, or a folder without the final dot.
      {"device name refused", 200, list({Entry(cpp, "win32-x64", "com2/x.vsix")}), "", "",
       "插件镜像清单包含无效文件路径：\"com2/x.vsix\""},
      {"device name with an extension refused", 200, list({Entry(cpp, "win32-x64", "Nul.vsix")}), "", "",
       "插件镜像清单包含无效文件路径"},
      {"folder ending in a dot refused", 200, list({Entry(cpp, "win32-x64", "pkgs./x.vsix")}), "", "",
       "插件镜像清单包含无效文件路径"},
      {"no entry: the marketplace id", 200, list({Entry(cpp, "linux-x64", "l.vsix")}), "", "", "", true},
      {"empty list: the marketplace id", 200, R"({"extensions":null})", "", "", "", true},
      {"no list on the server (404)", 404, "", "ms-vscode.cpptools.vsix", "ms-vscode.cpptools.vsix", ""},
      {"server error", 500, "oops", "", "", "读取 VS Code 插件镜像清单失败：500 Internal Server Error"},
      {"not JSON", 200, "{\"extensions\": [", "", "", "读取 VS Code 插件镜像清单失败："},
      {"blank body", 200, "", "", "", "读取 VS Code 插件镜像清单失败："},
      {"wrong member type", 200, R"({"extensions":[{"id":"ms-vscode.cpptools","file":7}]})", "", "",
       "读取 VS Code 插件镜像清单失败："},
  };
  MirrorFixture f;  // one server for all: each one's stop waits for the client's idle connection
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows, so the record must be emptied for the count of one below
    // to refer to this row.
    f.downloads.clear();
    const int answer = f.server.Override(fakes::VSCodeExtensionPath("versions.json"),
                                         fakes::UpdateAnswer{c.status, c.body, "application/json"});
    auto target = f.svc->ExtensionInstallTarget(core::Context::Background(), kCppTools);
    // Removed straight after the call, because the error and marketplace branches leave the
    // iteration early and would otherwise leave this answer in place for the next row.
    f.server.RemoveHook(answer);
    // Matched as a part of the message, since the rows for unparsable lists give just the fixed
    // prefix and not the parser's own words. The streamed *target is evaluated only if the
    // assertion fails, which is when it holds a value.
    if (!c.error.empty()) {
      ASSERT_FALSE(target) << *target;
      EXPECT_NE(target.error().text.find(c.error), std::string::npos) << target.error().text;
      EXPECT_TRUE(f.downloads.empty());
      continue;
    }
    ASSERT_TRUE(target) << target.error().text;
    if (c.marketplace) {
      EXPECT_EQ(*target, cpp);
      EXPECT_TRUE(f.Logged("[VS Code] mirror has no ms-vscode.cpptools package yet; using Marketplace extension id fallback"));
      EXPECT_TRUE(f.downloads.empty());
      continue;
    }
    // Fatal, because the next lines index the first element.
    ASSERT_EQ(f.downloads.size(), 1u);
    // The URL and the cache path come from the same entry but use different separators:
    // Pkgs\CppTools.VSIX is fetched as Pkgs/CppTools.VSIX and stored under Pkgs\CppTools.VSIX.
    EXPECT_EQ(f.downloads[0].first, f.MirrorURL(c.file));
    EXPECT_EQ(f.downloads[0].second, winpath::Join(f.CacheDir(), c.cached));
    EXPECT_EQ(*target, f.downloads[0].second);
  }
}

// The list is read into memory whole, so a server that answers with far more than any list holds
// is refused rather than read to its end (valid JSON padded with blanks to just over 16 MB here).
TEST(ExtensionMirror, VersionListOverItsSizeLimitIsRefused) {
  MirrorFixture f;
  const std::string list = nlohmann::json{{"extensions", {Entry("ms-vscode.cpptools", "win32-x64", "w.vsix")}}}.dump();
  // The limit is inclusive. 16u << 20 is 16,777,216 bytes: the first row pads the list to exactly
  // that and is accepted, the second reaches 16,777,217 and is refused. Trailing blanks are legal
  // JSON, so size is the one difference between the rows.
  struct Case {
    size_t padding;
    bool refused;
  } cases[] = {{(16u << 20) - list.size(), false}, {(16u << 20) - list.size() + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding);
    f.downloads.clear();
    const int answer = f.server.Override(fakes::VSCodeExtensionPath("versions.json"),
                                         fakes::UpdateAnswer{200, list + std::string(c.padding, ' '), "application/json"});
    auto target = f.svc->ExtensionInstallTarget(core::Context::Background(), kCppTools);
    f.server.RemoveHook(answer);
    if (c.refused) {
      ASSERT_FALSE(target);
      // Compared whole, so a parse error behind the same prefix would not pass for the size
      // refusal.
      EXPECT_EQ(target.error().text, "读取 VS Code 插件镜像清单失败：清单超过 16 MB");
      EXPECT_TRUE(f.downloads.empty());
    } else {
      ASSERT_TRUE(target) << target.error().text;
      EXPECT_EQ(*target, winpath::Join(f.CacheDir(), "w.vsix"));
    }
  }
}

TEST(ExtensionMirror, IdsAndMissingDownloader) {
  MirrorFixture withDownloader;
  // The message shows the id trimmed and lowercased, so " Evil/../Id " is reported as evil/../id:
  // normalising happens before the check, and the check before versions.json is requested.
  auto bad = withDownloader.svc->downloadVSCodeExtensionVSIX(core::Context::Background(), " Evil/../Id ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "无效的 VS Code 插件标识：evil/../id");
  EXPECT_TRUE(withDownloader.server.Requests().empty()) << "an invalid id never reaches the server";

  // Assembled by hand because MirrorFixture fills in a stub whenever DownloadFile is empty, which
  // is the very state wanted here.
  VSCodeFixture vs;
  fakes::UpdateServer server;
  ASSERT_TRUE(server.Start());
  // A package is published so that the mirror gives no other reason to fail.
  fakes::PublishExtensionMirror(server, fakes::ExtensionMirror{{{"ms-vscode.cpptools"}}});
  vscode::ProfileDependencies d;
  d.SoftwareBaseURL = server.URL() + fakes::UpdateServer::kSoftwareDir;
  auto target = vs.Service(std::move(d))->ExtensionInstallTarget(core::Context::Background(), kCppTools);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().text, "VS Code extension downloader is not configured");
}

TEST(ExtensionMirror, OwnExtensionNeverTouchesTheMirror) {
  MirrorFixture f;
  const auto own = vscode::ExtensionSpecForID(vscode::kQuillmereExtensionID);
  // A non-null pointer to an empty package is needed: with a null pointer, carriedExtension()
  // falls back to the package embedded in the program. Its empty bytes make
  // writeQuillmereVSIXBytes fail with the text expected below.
  f.svc->carriedPackage = std::make_shared<const vscode::CarriedExtension>();
  auto none = f.svc->ExtensionInstallTarget(core::Context::Background(), own);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, vscode::kNoCarriedVSIXText);
  const std::string vsix = fakes::VSIXPackage(std::string(vscode::kQuillmereExtensionID), "1.0.0");
  // The version is read out of the package's own manifest, so bytes and version cannot disagree.
  f.svc->carriedPackage = std::make_shared<const vscode::CarriedExtension>(vscode::CarriedExtensionFromVSIX(vsix));
  auto target = f.svc->ExtensionInstallTarget(core::Context::Background(), own);
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(*target, winpath::Join(f.vs.installRoot, "vscode", "quillmere-vscode.vsix"));
  EXPECT_EQ(testutil::ReadTextFile(*target), vsix);
  // Checked at the end to cover both calls, the failed one as well as the successful one.
  EXPECT_TRUE(f.server.Requests().empty());
  EXPECT_TRUE(f.downloads.empty());
}

TEST(ExtensionMirror, ClaudeCodeNeedsItsWindowsProgram) {
  const std::string dir = testutil::MakeTempSubdir("claude");
  // Only an entry at extension/resources/native-binary/claude.exe counts, with case and slash
  // direction ignored. The two bytes "MZ" are enough as content, and a file that is no ZIP gives
  // false rather than an error.
  const struct {
    const char* name;
    std::string bytes;
    bool want;
  } packages[] = {
      {"mirrored package", fakes::VSIXPackage("anthropic.claude-code", "2.0.1", true), true},
      {"backslashes and capitals",
       fakes::BuildZip({fakes::ZipFile("Extension\\Resources\\Native-Binary\\CLAUDE.EXE", "MZ")}), true},
      {"universal package", fakes::VSIXPackage("anthropic.claude-code", "2.0.1", false), false},
      {"program elsewhere", fakes::BuildZip({fakes::ZipFile("extension/claude.exe", "MZ")}), false},
      {"not a zip", "MZ not a zip", false},
  };
  for (const auto& p : packages) {
    SCOPED_TRACE(p.name);
    const std::string path = winpath::Join(dir, "claude.vsix");
    testutil::WriteTextFile(path, p.bytes);
    EXPECT_EQ(vscode::claudeCodeVSIXSupportsWindowsX64(path), p.want);
  }
  EXPECT_FALSE(vscode::claudeCodeVSIXSupportsWindowsX64(winpath::Join(dir, "missing.vsix")));

  // An installed extension: the program must be a file.
  const std::string installed = winpath::Join(dir, "anthropic.claude-code-2.0.1-win32-x64");
  const std::string program = winpath::Join(installed, "resources", "native-binary", "claude.exe");
  // Creates a folder at the program's own path, and its parents with it. It has to be removed
  // before a file of that name can be written there.
  ASSERT_TRUE(core::MakeDirs(program));
  EXPECT_FALSE(vscode::ClaudeCodeExtensionSupportsWindowsX64(installed)) << "a folder named claude.exe";
  ASSERT_TRUE(ownedtree::RemoveAll(program));
  testutil::WriteTextFile(program, "MZ");
  EXPECT_TRUE(vscode::ClaudeCodeExtensionSupportsWindowsX64(installed));

  // A mirrored Claude Code package without the program gives way to the marketplace's own.
  MirrorFixture f;
  // The published entry makes the list resolve, but the stub still writes its x.y package, and
  // that downloaded file is what gets inspected. The marketplace id is therefore chosen after the
  // download, not from the "universal" label.
  fakes::PublishExtensionMirror(f.server, fakes::ExtensionMirror{{{"anthropic.claude-code", "2.0.1", "universal"}}});
  auto target = f.svc->ExtensionInstallTarget(core::Context::Background(), kClaude);
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(*target, "anthropic.claude-code");
  EXPECT_TRUE(f.Logged("mirrored Claude Code VSIX has no Windows x64 binary; using the platform-aware marketplace package"));
}

// The environment job's downloader decides what a mirrored package may be: VS Code runs it.
TEST(ExtensionMirror, PackagesOnlyWithADigestOrFromTheUpdateServer) {
  struct Case {
    const char* name;
    bool listed;            // in the source manifest with its digest
    fakes::Sidecar sidecar;  // beside the package on the update server
    bool elsewhere;         // the update server sends the client to another host for it
    std::string error;      // "" for success
  };
  // Either a matching digest or the update server as the source is enough; a package from another
  // host needs the digest. A digest that is present but wrong refuses the package even when it
  // comes from the update server.
  const Case cases[] = {
      {"listed with its digest", true, fakes::Sidecar::None, false, ""},
      {"from the update server, no digest", false, fakes::Sidecar::None, false, ""},
      {"elsewhere with a digest file", false, fakes::Sidecar::Match, true, ""},
      {"elsewhere without any digest", false, fakes::Sidecar::None, true, "没有可校验的 SHA256，且不是来自更新服务器"},
      {"digest does not match", false, fakes::Sidecar::Mismatch, false, "SHA256 不匹配"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Breaks a circle: the downloader needs the server's URL, and the server is created inside the
    // fixture that receives the downloader. The lambda holds a reference to this still empty
    // pointer, so env must be assigned before the first download, and it is declared before the
    // fixture so that it outlives the service.
    std::shared_ptr<devenv::Service> env;
    vscode::ProfileDependencies d;
    d.DownloadFile = [&env](const core::Ctx& ctx, const std::string& url, const std::string& target) {
      return env->DownloadFile(ctx, url, target);
    };
    MirrorFixture f(std::move(d));
    testutil::RemoveTree(f.CacheDir());  // the cases share the test's folders
    env = devenv::NewService(nullptr, nullptr, f.server.URL() + fakes::UpdateServer::kSoftwareDir, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    fakes::MirroredExtension ext{"ms-vscode.cpptools", "1.2.3"};
    fakes::PublishExtensionMirror(f.server, fakes::ExtensionMirror{{ext}, c.listed, c.sidecar});
    const std::string file = fakes::MirroredExtensionFile(ext);
    fakes::Mirror other;
    if (c.elsewhere) {
      // Another loopback address makes the redirect lead to a different host on the same machine;
      // port 0 lets the system pick a free one.
      ASSERT_TRUE(other.Start("127.0.0.5", 0));
      other.SetFile("/x/" + file, fakes::VSIXPackage(ext.id, ext.version));
      f.server.Override(fakes::VSCodeExtensionPath(file),
                        fakes::UpdateAnswer{302, "", "text/plain", {{"Location", other.URL("/x/" + file)}}});
    }
    auto target = f.svc->ExtensionInstallTarget(core::Context::Background(), kCppTools);
    const std::string cached = winpath::Join(f.CacheDir(), file);
    if (c.error.empty()) {
      ASSERT_TRUE(target) << target.error().text;
      EXPECT_EQ(*target, cached);
      EXPECT_EQ(testutil::ReadTextFile(cached), fakes::VSIXPackage(ext.id, ext.version));
      continue;
    }
    ASSERT_FALSE(target);
    // rfind with position 0 and result 0 means "starts with". The message names the mirror's URL
    // even when the package was redirected elsewhere.
    EXPECT_EQ(target.error().text.rfind("下载 ms-vscode.cpptools 离线插件包失败（请确认已上传 " + f.MirrorURL(file) + "）：", 0), 0u)
        << target.error().text;
    EXPECT_NE(target.error().text.find(c.error), std::string::npos) << target.error().text;
    // A refused package must leave nothing under its final name, where it could be taken for a
    // good cached copy.
    EXPECT_FALSE(osutil::FileExists(cached));
  }
}

// Runs the whole path with the real downloader: mirror list, digest check, cache file, VS Code's
// command line, then the installed extension read back.
TEST(ExtensionMirror, VSCodeInstallsTheMirroredPackage) {
  std::shared_ptr<devenv::Service> env;
  vscode::ProfileDependencies d;
  // Captures env by reference before it is set, as in the digest test, because the server's URL is
  // known only once the fixture exists.
  d.DownloadFile = [&env](const core::Ctx& ctx, const std::string& url, const std::string& target) {
    return env->DownloadFile(ctx, url, target);
  };
  MirrorFixture f(std::move(d));
  env = devenv::NewService(nullptr, nullptr, f.server.URL() + fakes::UpdateServer::kSoftwareDir, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
  fakes::PublishExtensionMirror(f.server, fakes::ExtensionMirror{{{"anthropic.claude-code", "2.0.1"}}, true});
  const auto* fake = f.vs.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  auto target = f.svc->ExtensionInstallTarget(core::Context::Background(), kClaude);
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(*target, winpath::Join(f.CacheDir(), "anthropic.claude-code-2.0.1-win32-x64.vsix"));
  // The command line gets the cached file's path, not the id, so version 2.0.1 below can be traced
  // to the mirrored package.
  auto run = f.svc->RunInstallExtensionCommon(core::Context::Background(), f.svc->FindCLICommand(), kClaude, *target);
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_EQ(f.svc->InstalledExtensionVersion(kClaude.ID), "2.0.1");
  EXPECT_TRUE(vscode::ClaudeCodeExtensionSupportsWindowsX64(f.svc->InstalledExtensionPath(kClaude.ID)));
}

TEST(ExtensionMirror, LegacyCacheMovesOnce) {
  MirrorFixture f;
  const std::string legacyParent = winpath::Join(f.vs.installRoot, "downloads");
  const std::string legacy = winpath::Join(legacyParent, "vscode-extensions");
  // Placed in a subfolder because list entries may name one, and the move has to keep that
  // relative path.
  testutil::WriteTextFile(winpath::Join(legacy, "pkgs", "old.vsix"), "old");
  f.svc->migrateLegacyVSIXCache();
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(f.CacheDir(), "pkgs", "old.vsix")), "old");
  EXPECT_FALSE(osutil::DirExists(legacyParent)) << "the emptied downloads folder goes too";

  // A second old cache, with the new one in place: left alone; so is a downloads folder with more.
  testutil::WriteTextFile(winpath::Join(legacy, "again.vsix"), "again");
  testutil::WriteTextFile(winpath::Join(legacyParent, "other.zip"), "other");
  f.svc->migrateLegacyVSIXCache();
  EXPECT_TRUE(osutil::FileExists(winpath::Join(legacy, "again.vsix")));
  EXPECT_FALSE(osutil::FileExists(winpath::Join(f.CacheDir(), "again.vsix")));
  // What blocks the move is the presence of the new cache folder, not a marker of an earlier run:
  // once it is gone, the same call moves again.vsix.
  ASSERT_TRUE(ownedtree::RemoveAll(f.CacheDir()));
  f.svc->migrateLegacyVSIXCache();
  EXPECT_TRUE(osutil::FileExists(winpath::Join(f.CacheDir(), "again.vsix")));
  // The old downloads folder is removed only when the move leaves it empty; here other.zip keeps
  // it.
  EXPECT_TRUE(osutil::FileExists(winpath::Join(legacyParent, "other.zip")));
}

}  // namespace
