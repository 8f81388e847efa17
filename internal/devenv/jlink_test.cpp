#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "internal/devenv/jlink_support.h"
#include "internal/devenv/paths.h"
#include "internal/devenv/service.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/process/process.h"
#include "tests/fakes/updateserver/software.h"
#include "tests/support/testutil.h"

namespace {

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(JLinkSupport, VersionRule) {
  const std::pair<const char*, bool> cases[] = {{"V7.62", true}, {"V7.58", true}, {"7.7", true},   {"7.10", true},
                                                {"8.10", true},  {"V8", true},    {"6.80", false}, {"7.6", false},
                                                {"6.98", false}, {"", false},     {"V7", false}};
  for (const auto& [v, want] : cases) EXPECT_EQ(devenv::JLinkVersionAtLeast77(v), want) << v;
}

TEST(JLinkSupport, MergeReplacesTheVendorsEntriesOnce) {
  const std::string merovant =
      "<DataBase><Device><ChipInfo Vendor=\"Merovant\" Name=\"VK1\"/></Device>"
      "<Group><Device><ChipInfo Vendor=\"Merovant\" Name=\"nested\"/></Device></Group></DataBase>";
  const std::string calverion = "<DataBase>\n  <Device><ChipInfo Vendor=\"Calverion\" Name=\"CV1\"></ChipInfo></Device>\n</DataBase>";
  const std::string stock = fakes::StockJLinkDevicesXML();
  auto once = devenv::MergeJLinkDevicesText(stock, merovant, calverion, "S");
  ASSERT_TRUE(once) << once.error().Text();
  EXPECT_EQ(*once,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!-- J-Link device list: vendors' own entries -->\n"
            "<DataBase>\n"
            "  <Device>\n"
            "    <ChipInfo Vendor=\"ST\" Name=\"STM32F103C8\" Core=\"JLINK_CORE_CORTEX_M3\" />\n"
            "  </Device>\n"
            "  <Device>\n"
            "    <ChipInfo Vendor=\"Nordic Semi\" Name=\"nRF52832_xxAA\" Core=\"JLINK_CORE_CORTEX_M4\" />\n"
            "  </Device>\n"
            "  <Device><ChipInfo Vendor=\"Merovant\" Name=\"VK1\"></ChipInfo></Device>\n"
            "  <Device><ChipInfo Vendor=\"Calverion\" Name=\"CV1\"></ChipInfo></Device>\n"
            "</DataBase>\n");
  // A second merge gives the same list, not a second copy of the devices.
  auto twice = devenv::MergeJLinkDevicesText(*once, merovant, calverion, "S");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *once);
  // An entry that names its vendor in a Vendor element is replaced too.
  auto element = devenv::MergeJLinkDevicesText(
      "<DataBase><Device><Vendor> Merovant </Vendor><Name>old</Name></Device></DataBase>", merovant, "", "S");
  ASSERT_TRUE(element);
  EXPECT_EQ(Count(*element, "old"), 0u);
  EXPECT_EQ(Count(*element, "VK1"), 1u);

  EXPECT_EQ(devenv::MergeJLinkDevicesText(stock, "", "", "S").error().Text(), "no Merovant or Calverion devices found in S");
  EXPECT_TRUE(core::HasPrefix(devenv::MergeJLinkDevicesText(stock, "<DataBase><Device>", "", "S").error().Text(),
                              "parse S\\Merovant-JLinkDevices.xml: "));

  // A device list that does not parse is left byte for byte.
  const std::string dir = testutil::MakeTempSubdir("broken");
  testutil::WriteTextFile(winpath::Join(dir, "JLinkDevices.xml"), "<DataBase><Device>");
  testutil::WriteTextFile(winpath::Join(dir, "support", "Merovant-JLinkDevices.xml"), merovant);
  EXPECT_FALSE(devenv::MergeJLinkXML(dir, winpath::Join(dir, "support")));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dir, "JLinkDevices.xml")), "<DataBase><Device>");
  EXPECT_EQ(devenv::MergeJLinkXML(winpath::Join(dir, "none"), dir).error().Text(),
            "JLinkDevices.xml not found: " + winpath::Join(dir, "none", "JLinkDevices.xml"));
}

// What is not the vendors' entries comes out byte for byte, wherever the root's end tag is and
// whatever the comments around it say; the result is always one well-formed device list.
TEST(JLinkSupport, MergeKeepsTheRestOfTheFileAsItWas) {
  const std::string pkg = "<DataBase><Device><ChipInfo Vendor=\"Merovant\" Name=\"VK1\"/></Device></DataBase>";
  const std::string vk = "<Device><ChipInfo Vendor=\"Merovant\" Name=\"VK1\"></ChipInfo></Device>";
  const std::string st = "<Device><ChipInfo Vendor=\"ST\" Name=\"S1\"/></Device>";
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"a comment after the root names the end tag",
       "<DataBase>\n  " + st + "\n</DataBase>\n<!-- end of </DataBase> -->\n",
       "<DataBase>\n  " + st + "\n  " + vk + "\n</DataBase>\n<!-- end of </DataBase> -->\n"},
      {"a comment before an empty-element root names the end tag",
       "<!-- </DataBase> -->\n<DataBase/>\n",
       "<!-- </DataBase> -->\n<DataBase>\n  " + vk + "\n</DataBase>\n"},
      {"a comment after an empty-element root", "<DataBase Version=\"2\" />\n<!-- c -->\n<?pi x?>\n",
       "<DataBase Version=\"2\" >\n  " + vk + "\n</DataBase>\n<!-- c -->\n<?pi x?>\n"},
      {"entity references and a tab in an attribute",
       "<!DOCTYPE DataBase [<!ENTITY v \"Vesk\">]>\n<DataBase>\n  <Device><ChipInfo Vendor=\"ST\" Name=\"a\tb\"/><Note>&v; &amp; &#65;</Note></Device>\n</DataBase>",
       "<!DOCTYPE DataBase [<!ENTITY v \"Vesk\">]>\n<DataBase>\n  <Device><ChipInfo Vendor=\"ST\" Name=\"a\tb\"/><Note>&v; &amp; &#65;</Note></Device>\n  " +
           vk + "\n</DataBase>"},
      {"a byte-order mark, CR LF line ends and an old entry in the middle",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<DataBase>\r\n\t" + st +
           "\r\n\t<Device><ChipInfo Vendor=\"Merovant\" Name=\"old\"/></Device>\r\n\t<!-- x < y -->\r\n</DataBase>\r\n",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<DataBase>\r\n\t" + st + "\r\n\t<!-- x < y -->\r\n\t" + vk +
           "\r\n</DataBase>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = devenv::MergeJLinkDevicesText(c.in, pkg, "", "S");
    ASSERT_TRUE(merged) << merged.error().Text();
    EXPECT_EQ(*merged, c.want);
  }
  // A list the parser takes although it has two roots is no list to change.
  EXPECT_FALSE(devenv::MergeJLinkDevicesText("<DataBase/><DataBase/>", pkg, "", "S"));
}

struct JLinkFixture {
  fakes::UpdateServer server;
  std::shared_ptr<devenv::Service> svc;
  std::string jlink, downloads;
  std::vector<std::vector<std::string>> elevated;

  JLinkFixture() {
    EXPECT_TRUE(server.Start());
    server.SetManifestMode(fakes::ManifestMode::Off);
    svc = devenv::NewService(nullptr, nullptr, server.URL() + "/download/software/", nullptr, nullptr, nullptr, nullptr,
                             [] { return core::Result<std::string>(std::string("C:\\Q\\Quillmere.exe")); });
    svc->jlinkVersion = [] { return std::string("V7.94e"); };
    svc->runElevated = [this](const core::Ctx&, const std::string& exe, const std::vector<std::string>& args) {
      std::vector<std::string> call{exe};
      call.insert(call.end(), args.begin(), args.end());
      elevated.push_back(call);
      return core::Status(core::Fail(core::NewError("elevated process exited with code 1")));
    };
    jlink = testutil::MakeTempSubdir("SEGGER\\JLink");
    downloads = devenv::DownloadDir(core::Getenv("LOCALAPPDATA"));
    (void)ownedtree::RemoveAll(downloads);  // each case downloads its own package
    testutil::WriteTextFile(winpath::Join(jlink, "JLink.exe"), "MZ");
    testutil::WriteTextFile(winpath::Join(jlink, "JLinkDevices.xml"), fakes::StockJLinkDevicesXML());
  }
  std::string Sync(std::string* log = nullptr) {
    svc->bodies.setup = [this](const core::Ctx& ctx, const std::string&) {
      return svc->syncJLinkDevices(ctx, downloads, jlink);
    };
    svc->StartSetup("");
    devenv::SetupState st;
    for (int i = 0; i < 6000 && (st = svc->GetSetupState()).Running; ++i) ::Sleep(10);
    if (log) *log = core::Join(*st.Logs, "\n");
    return st.Error;
  }
};

TEST(JLinkSupport, SyncCopiesAndMergesOnceWithOrWithoutTheTopFolder) {
  for (const bool top : {true, false}) {
    SCOPED_TRACE(top ? "package with its own top folder" : "version folders at the top");
    JLinkFixture f;
    fakes::PutSoftware(f.server, devenv::kJLinkSupportPackage, fakes::JLinkSupportPackageZip({top, true, true}));
    // A file the user already has in the vendor folder is never changed.
    testutil::WriteTextFile(winpath::Join(f.jlink, "Devices", "Merovant", "VK32F1.FLM"), "user's own");
    EXPECT_EQ(devenv::MissingJLinkMerovantSupport(f.jlink).size(), 4u);
    std::string log;
    EXPECT_EQ(f.Sync(&log), "");
    EXPECT_NE(log.find("[J-Link] 使用芯片支持包目录：JLinkV7.7 and above"), std::string::npos) << log;
    EXPECT_NE(log.find("[完成] J-Link Merovant 芯片支持安装完成。"), std::string::npos);
    EXPECT_TRUE(devenv::MissingJLinkMerovantSupport(f.jlink).empty());
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(f.jlink, "Devices", "Merovant", "VK32F1.FLM")), "user's own");
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(f.jlink, "Devices", "Calverion", "CV32F1.FLM")),
              "calverion flash loader for JLinkV7.7 and above\n");
    const std::string merged = testutil::ReadTextFile(winpath::Join(f.jlink, "JLinkDevices.xml"));
    EXPECT_EQ(Count(merged, "Merovant-VK32F103"), 1u);
    EXPECT_EQ(Count(merged, "STM32F103C8"), 1u);
    EXPECT_TRUE(f.elevated.empty());

    // Complete now: the next sync downloads nothing.
    const size_t gets = f.server.RequestsFor(fakes::SoftwarePath(devenv::kJLinkSupportPackage)).size();
    EXPECT_EQ(f.Sync(&log), "");
    EXPECT_NE(log.find("[跳过] J-Link Merovant 芯片支持已完整安装。"), std::string::npos);
    EXPECT_EQ(f.server.RequestsFor(fakes::SoftwarePath(devenv::kJLinkSupportPackage)).size(), gets);

    // An entry of an earlier install is still there but the other vendor's are gone: the merge
    // replaces the old entry instead of adding a second one.
    std::string partial = fakes::StockJLinkDevicesXML();
    partial.insert(partial.find("</DataBase>"),
                   "  <Device>\n    <ChipInfo Vendor=\"Merovant\" Name=\"Merovant-VK32F103\" />\n  </Device>\n");
    testutil::WriteTextFile(winpath::Join(f.jlink, "JLinkDevices.xml"), partial);
    f.svc->jlinkVersion = [] { return std::string("6.80"); };
    EXPECT_EQ(f.Sync(&log), "");
    EXPECT_NE(log.find("JLinkV6.4 to V7.6"), std::string::npos);
    const std::string again = testutil::ReadTextFile(winpath::Join(f.jlink, "JLinkDevices.xml"));
    EXPECT_EQ(Count(again, "Merovant-VK32F103"), 1u);
    EXPECT_EQ(Count(again, "Calverion-VK32F407"), 1u);
  }
}

TEST(JLinkSupport, SyncFailures) {
  struct Case {
    const char* name;
    fakes::SupportPackage package;
    bool devicesIsAFile;
    const char* error;
  };
  const Case cases[] = {
      {"only the Calverion list", {true, false, true}, false,
       "J-Link Merovant 芯片支持仍不完整：JLinkDevices.xml: Merovant"},
      {"neither list", {true, false, false}, false, "no Merovant or Calverion devices found in "},
      {"a folder that cannot be written", {}, true, "管理员授权安装失败或已取消：elevated process exited with code 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JLinkFixture f;
    fakes::PutSoftware(f.server, devenv::kJLinkSupportPackage, fakes::JLinkSupportPackageZip(c.package));
    if (c.devicesIsAFile) testutil::WriteTextFile(winpath::Join(f.jlink, "Devices"), "not a folder");
    const std::string err = f.Sync();
    EXPECT_TRUE(core::HasPrefix(err, c.error)) << err;
    if (c.devicesIsAFile) {
      ASSERT_EQ(f.elevated.size(), 1u);
      const std::string support =
          winpath::Join(f.downloads, "JLink_tool_adds_Merovant_chip", "JLink_tool_adds_Merovant_chip", "JLinkV7.7 and above");
      EXPECT_EQ(f.elevated[0], (std::vector<std::string>{"C:\\Q\\Quillmere.exe", "--quillmere-install-jlink-devices",
                                                         f.jlink, support}));
    }
  }
  JLinkFixture f;
  f.jlink = winpath::Join(f.jlink, "missing");
  EXPECT_EQ(f.Sync(), "J-Link 安装目录不存在：" + f.jlink);
}

TEST(JLinkSupport, DeviceListsNestedPastTheLimitEndTheJobAndStayAsTheyAre) {
  // DataBase > Device > Group... > ChipInfo: the entry of an earlier install, its vendor deep inside.
  const auto deepEntry = [](int depth) {
    const size_t groups = static_cast<size_t>(depth - 3);
    std::string open, close;
    for (size_t i = 0; i < groups; ++i) {
      open += "<G>";
      close += "</G>";
    }
    return "  <Device>" + open + "<ChipInfo Vendor=\"Merovant\" Name=\"deep-old\"/>" + close + "</Device>\n";
  };
  for (const int depth : {core::kMaxNestingDepth, core::kMaxNestingDepth + 1}) {
    SCOPED_TRACE(depth);
    JLinkFixture f;
    fakes::PutSoftware(f.server, devenv::kJLinkSupportPackage, fakes::JLinkSupportPackageZip({true, true, true}));
    std::string list = fakes::StockJLinkDevicesXML();
    list.insert(list.find("</DataBase>"), deepEntry(depth));
    const std::string listPath = winpath::Join(f.jlink, "JLinkDevices.xml");
    testutil::WriteTextFile(listPath, list);
    const std::string err = f.Sync();
    EXPECT_FALSE(f.svc->GetSetupState().Running);
    if (depth <= core::kMaxNestingDepth) {
      EXPECT_EQ(err, "");
      const std::string merged = testutil::ReadTextFile(listPath);
      EXPECT_EQ(Count(merged, "deep-old"), 0u) << "the old entry is found however deep its vendor sits";
      EXPECT_EQ(Count(merged, "Merovant-VK32F103"), 1u);
    } else {
      EXPECT_EQ(err, "parse JLinkDevices.xml: elements nested deeper than 512 levels");
      EXPECT_EQ(testutil::ReadTextFile(listPath), list);
    }
  }
}

TEST(JLinkSupport, WaitForAFreshInstall) {
  const std::string dir = testutil::MakeTempSubdir("fresh");
  testutil::WriteTextFile(winpath::Join(dir, "JLink.exe"), "MZ");
  const auto none = [](const std::vector<std::string>&) -> core::Result<std::string> { return std::string(); };
  auto timedOut = devenv::WaitForJLinkInstall(core::Context::Background(), dir, winpath::Join(dir, "tc"),
                                              std::chrono::milliseconds(300), std::chrono::milliseconds(50), none);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Text(), "J-Link 安装完成后未找到 JLink.exe 和 JLinkDevices.xml，请检查安装器是否成功");
  auto cancelled = core::WithCancel(core::Context::Background());
  cancelled.cancel();
  auto stopped = devenv::WaitForJLinkInstall(cancelled.ctx, dir, "", std::chrono::seconds(30),
                                             std::chrono::milliseconds(500), none);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(core::ErrCanceled()));
  testutil::WriteTextFile(winpath::Join(dir, "JLinkDevices.xml"), "<DataBase/>");
  EXPECT_EQ(devenv::WaitForJLinkInstall(core::Context::Background(), dir, "", std::chrono::seconds(30),
                                        std::chrono::milliseconds(500), none)
                .value_or(""),
            dir);
}

// Runs the program's elevated copy mode (here the test program, which answers the same modes).
core::Result<process::Output> RunCopyMode(const std::string& jlink, const std::string& support) {
  process::Command cmd{winpath::Join(testutil::ProgramDir(), "devenv_tests.exe"),
                       {"--quillmere-install-jlink-devices", jlink, support}};
  process::HideWindow(&cmd);
  return testutil::RunProgram(cmd);
}

// The elevated copy mode: only into a J-Link installation the machine lists, only from below the
// install root; a refusal is one standard-error line and exit code 1.
TEST(JLinkSupport, TheCopyModeChecksItsFolders) {
  const std::string local = core::Getenv("LOCALAPPDATA");
  const std::string installRoot = winpath::Join(local, "Quillmere");
  const std::string support = winpath::Join(installRoot, "temp", "downloads", "pkg", "JLinkV7.7 and above");
  testutil::WriteTextFile(winpath::Join(support, "Devices", "Merovant", "a.FLM"), "a");
  testutil::WriteTextFile(winpath::Join(support, "Merovant-JLinkDevices.xml"),
                          "<DataBase><Device><ChipInfo Vendor=\"Merovant\" Name=\"A\"/></Device></DataBase>");
  const std::string jlink = testutil::MakeTempSubdir("JLink");
  testutil::WriteTextFile(winpath::Join(jlink, "JLinkDevices.xml"), fakes::StockJLinkDevicesXML());
  const std::string notJLink = testutil::MakeTempSubdir("Windows");
  const std::string outside = testutil::MakeTempSubdir("elsewhere");
  testutil::WriteTextFile(winpath::Join(outside, "Merovant-JLinkDevices.xml"), "<DataBase/>");
  // Everything a J-Link installation holds, in a folder no installed-program list names.
  const std::string unlisted = testutil::MakeTempSubdir("SEGGER-JLink");
  testutil::WriteTextFile(winpath::Join(unlisted, "JLink.exe"), "MZ");
  testutil::WriteTextFile(winpath::Join(unlisted, "JLinkDevices.xml"), fakes::StockJLinkDevicesXML());

  // As the program runs it, with the machine's own lists.
  struct ModeCase {
    std::string jlink, stderrHas;
  };
  const ModeCase modeCases[] = {
      {notJLink, "Could not install J-Link devices: not a J-Link folder: " + notJLink},
      {unlisted, "Could not install J-Link devices: not a J-Link installation this machine lists: " + unlisted},
  };
  for (const auto& c : modeCases) {
    SCOPED_TRACE(c.jlink);
    auto out = RunCopyMode(c.jlink, support);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->exitCode, 1u) << out->stderrBytes;
    EXPECT_NE(out->stderrBytes.find(c.stderrHas), std::string::npos) << out->stderrBytes;
    // The local date and time, a blank and the message.
    ASSERT_GE(out->stderrBytes.size(), 20u);
    EXPECT_EQ(out->stderrBytes.substr(4, 1) + out->stderrBytes.substr(7, 1) + out->stderrBytes.substr(19, 1), "// ");
  }
  EXPECT_FALSE(osutil::DirExists(winpath::Join(notJLink, "Devices")));
  EXPECT_FALSE(osutil::DirExists(winpath::Join(unlisted, "Devices"))) << "nothing was copied";
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(unlisted, "JLinkDevices.xml")), fakes::StockJLinkDevicesXML());

  // The body of the mode, with the installations the machine lists given.
  struct Case {
    const char* name;
    std::string support;
    std::vector<std::string> installations;
    std::string error;  // part of the failure; "" for success
  };
  const Case cases[] = {
      {"a listed installation, another spelling of its folder", support,
       {core::ToUpperASCII(jlink) + "\\", unlisted + "-gone"}, ""},
      {"the package from outside the install root", outside, {jlink}, "device support folder is not below"},
      {"the package named through \"..\"", winpath::Join(local, "Quillmere", "..", "..", "elsewhere"), {jlink},
       "is not below"},
      {"no installation listed", support, {}, "not a J-Link installation this machine lists: " + jlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Status st = devenv::InstallJLinkDevicesChecked(jlink, c.support, installRoot, c.installations);
    EXPECT_EQ(st.has_value(), c.error.empty()) << (st ? "" : st.error().Text());
    if (!st) {
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    }
  }
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(jlink, "Devices", "Merovant", "a.FLM")), "a");
}

// Links cannot lead the elevated copy anywhere else: neither a Devices link in a folder the user
// may write (the writes would land where it points) nor a link below the download folder as the
// package folder (it would copy what only an administrator may read into the user's folder).
TEST(JLinkSupport, TheCopyModeGoesThroughNoLink) {
  const std::string local = core::Getenv("LOCALAPPDATA");
  const std::string installRoot = winpath::Join(local, "Quillmere");
  const std::string downloads = winpath::Join(installRoot, "temp", "downloads");
  const std::string support = winpath::Join(downloads, "pkg", "JLinkV7.7 and above");
  testutil::WriteTextFile(winpath::Join(support, "Devices", "Merovant", "a.FLM"), "a");
  testutil::WriteTextFile(winpath::Join(support, "Merovant-JLinkDevices.xml"),
                          "<DataBase><Device><ChipInfo Vendor=\"Merovant\" Name=\"A\"/></Device></DataBase>");
  const std::string secret = testutil::MakeTempSubdir("admin-only");
  testutil::WriteTextFile(winpath::Join(secret, "Devices", "Merovant", "secret.FLM"), "secret");
  testutil::WriteTextFile(winpath::Join(secret, "Samples", "JFlash", "ProjectFiles", "Merovant", "secret.jflash"), "secret");
  testutil::WriteTextFile(winpath::Join(secret, "Merovant-JLinkDevices.xml"),
                          "<DataBase><Device><ChipInfo Vendor=\"Merovant\" Name=\"S\"/></Device></DataBase>");
  const std::string outside = testutil::MakeTempSubdir("system-folder");
  // Packages below the install root whose own Devices or Samples folder is a link; the other
  // folder is a real one, which is not copied either.
  const std::string devicesLinked = winpath::Join(downloads, "devices-linked", "JLinkV7.7 and above");
  const std::string samplesLinked = winpath::Join(downloads, "samples-linked", "JLinkV7.7 and above");
  for (const std::string& pkg : {devicesLinked, samplesLinked})
    testutil::WriteTextFile(winpath::Join(pkg, "Merovant-JLinkDevices.xml"),
                            "<DataBase><Device><ChipInfo Vendor=\"Merovant\" Name=\"A\"/></Device></DataBase>");
  testutil::WriteTextFile(winpath::Join(devicesLinked, "Samples", "JFlash", "ProjectFiles", "Merovant", "a.jflash"), "a");
  testutil::WriteTextFile(winpath::Join(samplesLinked, "Devices", "Merovant", "a.FLM"), "a");

  const std::string userJLink = testutil::MakeTempSubdir("user-jlink");
  testutil::WriteTextFile(winpath::Join(userJLink, "JLinkDevices.xml"), fakes::StockJLinkDevicesXML());
  const std::string jlink = testutil::MakeTempSubdir("JLink");
  testutil::WriteTextFile(winpath::Join(jlink, "JLinkDevices.xml"), fakes::StockJLinkDevicesXML());
  const std::string linkedSupport = winpath::Join(downloads, "linked");
  // A listed J-Link installation and the install root, each named through a link on the way to it
  // (a junction the user made, say): the path leads elsewhere, and the refusal says so.
  const std::string via = winpath::Join(testutil::MakeTempSubdir("via"), "link");
  const std::string jlinkVia = winpath::Join(via, winpath::Base(jlink));
  const std::string rootVia = winpath::Join(testutil::MakeTempSubdir("root-via"), "link");
  if (!testutil::MakeFolderLink(winpath::Join(userJLink, "Devices"), outside) ||
      !testutil::MakeFolderLink(linkedSupport, secret) ||
      !testutil::MakeFolderLink(winpath::Join(devicesLinked, "Devices"), winpath::Join(secret, "Devices")) ||
      !testutil::MakeFolderLink(winpath::Join(samplesLinked, "Samples"), winpath::Join(secret, "Samples")) ||
      !testutil::MakeFolderLink(via, winpath::Dir(jlink)) || !testutil::MakeFolderLink(rootVia, installRoot))
    GTEST_SKIP() << "no folder links on this system";
  const std::string supportVia = winpath::Join(rootVia, "temp", "downloads", "pkg", "JLinkV7.7 and above");

  // The program's own mode never takes a folder the user made, whatever it holds.
  {
    auto out = RunCopyMode(userJLink, support);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->exitCode, 1u) << out->stderrBytes;
    EXPECT_NE(out->stderrBytes.find("not a J-Link installation this machine lists: " + userJLink), std::string::npos)
        << out->stderrBytes;
  }
  // Listed installations (as one the user may write could be) are still written through no link.
  struct Case {
    const char* name;
    std::string jlink, support, error, root;  // root: the install root given ("" the real one)
  };
  const Case cases[] = {
      {"a Devices link in the J-Link folder", userJLink, support, "nothing is changed through it"},
      {"the package folder a link", jlink, linkedSupport,
       "the device support folder " + linkedSupport + " is a link (to " + secret + "); nothing is copied through it"},
      {"the package's Devices folder is a link", jlink, devicesLinked, "refusing a link"},
      {"the package's Samples folder is a link", jlink, samplesLinked, "refusing a link"},
      {"a listed J-Link installation named through a link", jlinkVia, support,
       "the J-Link folder " + jlinkVia + " leads to " + jlink + " through a link on its way; nothing is copied through it"},
      {"the install root named through a link", jlink, supportVia,
       "the device support folder " + supportVia + " leads to " + support + " through a link on its way; nothing is copied through it",
       rootVia},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Status st =
        devenv::InstallJLinkDevicesChecked(c.jlink, c.support, c.root.empty() ? installRoot : c.root, {userJLink, jlink});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
  }
  auto written = core::ReadDir(outside);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->empty()) << "nothing was written through the link";
  EXPECT_FALSE(osutil::DirExists(winpath::Join(jlink, "Devices"))) << "nothing was copied";
  EXPECT_FALSE(osutil::DirExists(winpath::Join(jlink, "Samples"))) << "nothing was copied";
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(jlink, "JLinkDevices.xml")), fakes::StockJLinkDevicesXML());

  // Another process of the user swaps a folder of the copy for a link once the copy is inside it
  // (its first file has arrived): on the package's side a link to a folder only an administrator
  // may read, on J-Link's a link to a system folder. The copy goes through neither link: it reads
  // nothing behind the first and writes nothing behind the second.
  const std::string system = testutil::MakeTempSubdir("System32");
  testutil::WriteTextFile(winpath::Join(system, "kernel32.dll"), "MZ");
  const std::string vault = testutil::MakeTempSubdir("admin-only-devices");
  const int kFiles = 400;  // many more than the copy needs after its first until the swap is done
  const auto fileName = [](int i) { return fmt::format("f{:03}.FLM", i); };
  for (int i = 0; i < kFiles; ++i) testutil::WriteTextFile(winpath::Join(vault, fileName(i)), "secret");
  const std::string vaultList = winpath::Join(vault, "Merovant-JLinkDevices.xml");
  testutil::WriteTextFile(vaultList, "<DataBase><Device><ChipInfo Vendor=\"Merovant\" Name=\"secret\"/></Device></DataBase>");
  enum class Swapped { PackageFolder, JLinkFolder, PackageList };
  struct SwapCase {
    const char* name;
    Swapped what;
  };
  const SwapCase swapCases[] = {{"the package's folder swapped", Swapped::PackageFolder},
                                {"J-Link's folder swapped", Swapped::JLinkFolder},
                                {"the package's list swapped", Swapped::PackageList}};
  int round = 0;
  for (const auto& c : swapCases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = winpath::Join(downloads, fmt::format("swap-{}", round), "JLinkV7.7 and above");
    const std::string into = testutil::MakeTempSubdir(fmt::format("JLink-swap-{}", round++));
    testutil::WriteTextFile(winpath::Join(pkg, "Merovant-JLinkDevices.xml"),
                            "<DataBase><Device><ChipInfo Vendor=\"Merovant\" Name=\"A\"/></Device></DataBase>");
    for (int i = 0; i < kFiles; ++i) testutil::WriteTextFile(winpath::Join(pkg, "Devices", "d0000", fileName(i)), "package");
    testutil::WriteTextFile(winpath::Join(into, "JLinkDevices.xml"), fakes::StockJLinkDevicesXML());
    // J-Link's side already holds most of the folder from an earlier copy but its first file: the
    // copy passes over those after the first arrives, so the swap meets it between two writes.
    if (c.what == Swapped::JLinkFolder)
      for (int i = 1; i < kFiles / 2; ++i) testutil::WriteTextFile(winpath::Join(into, "Devices", "d0000", fileName(i)), "earlier");
    const std::string swapped = c.what == Swapped::PackageFolder ? winpath::Join(pkg, "Devices", "d0000")
                                : c.what == Swapped::JLinkFolder ? winpath::Join(into, "Devices", "d0000")
                                                                 : winpath::Join(pkg, "Merovant-JLinkDevices.xml");
    testutil::FolderSwap swap(winpath::Join(into, "Devices", "d0000", fileName(0)), swapped, swapped + "-moved",
                              c.what == Swapped::PackageFolder ? vault : c.what == Swapped::JLinkFolder ? system : vaultList);
    const core::Status st = devenv::InstallJLinkDevicesChecked(into, pkg, installRoot, {into});
    if (swap.Finish()) {
      EXPECT_FALSE(st) << "the copy went on through the link";
    } else {
      // Where a folder held by the copy cannot be renamed, the swap never happens.
      EXPECT_TRUE(st) << st.error().Text();
    }
    for (const auto& [name, bytes] : testutil::FilesBelow(into)) {
      EXPECT_NE(bytes, "secret") << name << " was read through the link";
      EXPECT_EQ(bytes.find("\"secret\""), std::string::npos) << name << " took a list read through the link";
    }
    EXPECT_EQ(testutil::FilesBelow(system), (std::map<std::string, std::string>{{"kernel32.dll", "MZ"}}))
        << "written through the link";
  }

  // Another process of the user exchanges a PARENT of a root with a link, in one step, at the
  // mode's first open of the package folder: on J-Link's side the folder that holds the listed
  // installation (a link to a stand-in protected folder with a J-Link of its own), on the
  // package's side the folder that holds the package (a link to a stand-in folder only an
  // administrator may read). The mode fails, and neither stand-in gains or gives anything.
  enum class Parent { OfJLink, OfPackage };
  struct ParentCase {
    const char* name;
    Parent which;
  };
  const ParentCase parentCases[] = {{"the parent of the J-Link folder exchanged", Parent::OfJLink},
                                    {"the parent of the package folder exchanged", Parent::OfPackage}};
  for (const auto& c : parentCases) {
    SCOPED_TRACE(c.name);
    const std::string tools = testutil::MakeTempSubdir(fmt::format("Tools-{}", round));
    const std::string into = winpath::Join(tools, "JLink");
    testutil::WriteTextFile(winpath::Join(into, "JLink.exe"), "MZ");
    testutil::WriteTextFile(winpath::Join(into, "JLinkDevices.xml"), fakes::StockJLinkDevicesXML());
    const std::string pkgParent = winpath::Join(downloads, fmt::format("parent-{}", round++));
    const std::string pkg = winpath::Join(pkgParent, "JLinkV7.7 and above");
    testutil::WriteTextFile(winpath::Join(pkg, "Merovant-JLinkDevices.xml"),
                            "<DataBase><Device><ChipInfo Vendor=\"Merovant\" Name=\"A\"/></Device></DataBase>");
    for (int i = 0; i < kFiles; ++i) testutil::WriteTextFile(winpath::Join(pkg, "Devices", "Merovant", fileName(i)), "package");
    // The stand-ins: what the exchanged parent's link leads to, shaped like what it replaces.
    const std::string standIn = testutil::MakeTempSubdir(fmt::format("stand-in-{}", round));
    if (c.which == Parent::OfJLink) {
      testutil::WriteTextFile(winpath::Join(standIn, "JLink", "JLink.exe"), "MZ protected");
      testutil::WriteTextFile(winpath::Join(standIn, "JLink", "JLinkDevices.xml"), fakes::StockJLinkDevicesXML());
    } else {
      testutil::WriteTextFile(winpath::Join(standIn, "JLinkV7.7 and above", "Devices", "AdminOnly", "secret.FLM"), "secret");
      testutil::WriteTextFile(winpath::Join(standIn, "JLinkV7.7 and above", "Merovant-JLinkDevices.xml"),
                              "<DataBase><Device><ChipInfo Vendor=\"Merovant\" Name=\"secret\"/></Device></DataBase>");
    }
    const auto standInBefore = testutil::FilesBelow(standIn);
    const std::string parent = c.which == Parent::OfJLink ? tools : pkgParent;
    testutil::FolderSwap swap(testutil::SwapTrigger::Opened(pkg), parent, parent + "-moved", standIn);
    const core::Status st = devenv::InstallJLinkDevicesChecked(into, pkg, installRoot, {into});
    const bool swapped = swap.Finish();
    EXPECT_TRUE(swapped) << "the parent was exchanged";
    if (swapped) {
      EXPECT_FALSE(st) << "the mode went on after its root's parent was exchanged";
    }
    EXPECT_EQ(testutil::FilesBelow(standIn), standInBefore) << "the stand-in changed";
    const std::string jlinkNow = swapped && c.which == Parent::OfJLink ? winpath::Join(tools + "-moved", "JLink") : into;
    for (const auto& [name, bytes] : testutil::FilesBelow(jlinkNow)) {
      EXPECT_NE(bytes, "secret") << name << " was read through the link";
      EXPECT_EQ(bytes.find("\"secret\""), std::string::npos) << name << " took a list read through the link";
    }
  }

  // The folder copy itself refuses a source that is a link, as it refuses such a target.
  const std::string copied = testutil::MakeTempSubdir("copy-target");
  const core::Status st = devenv::CopyDirSkipExisting(winpath::Join(devicesLinked, "Devices"), copied);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("is a link"), std::string::npos) << st.error().Text();
  auto left = core::ReadDir(copied);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// At no moment of a copy does a file stand short under its real name: a process that ends
// during the copy (or a write that fails) would leave it so, and since files present are never
// copied again, the device support would keep the short file for ever.
TEST(JLinkSupport, ACopyNeverShowsAShortFile) {
  const std::string src = testutil::MakeTempSubdir("support"), dst = testutil::MakeTempSubdir("jlink-devices");
  const std::string big(32 << 20, 'f');  // many writes of the copy
  testutil::WriteTextFile(winpath::Join(src, "Merovant", "big.FLM"), big);
  const std::wstring target = core::Widen(winpath::Join(dst, "Merovant", "big.FLM"));
  std::atomic<bool> done{false};
  uint64_t shortestSeen = UINT64_MAX;
  auto look = [&] {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (::GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &a))
      shortestSeen = std::min(shortestSeen, (uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow);
  };
  std::thread watch([&] {
    while (!done) look();
  });
  const core::Status copied = devenv::CopyDirSkipExisting(src, dst);
  done = true;
  watch.join();
  look();  // the copy may end before the watcher first sees the file
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_EQ(shortestSeen, big.size()) << "the file showed up short while it was copied";
  auto left = core::ReadDir(winpath::Join(dst, "Merovant"));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u) << "no temporary file stays";
}

}  // namespace
