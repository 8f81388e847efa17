// The MCP client file, its reader's rules, and the port choice over real folders and a real
// loopback probe. Other programs on this machine may hold ports of the range, so the probe tests
// compare with what the probe itself reports rather than with fixed numbers.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/mcp.h"
#include "internal/projects/mcp_port.h"
#include "tests/support/testutil.h"

namespace {

using Json = nlohmann::ordered_json;

std::string MCPFileFor(const std::string& url, const std::string& auth = "Bearer t") {
  return Json{{"mcpServers", {{"tarvox", {{"type", "http"}, {"url", url}, {"headers", {{"Authorization", auth}}}}}}}}.dump();
}

// A project folder below `root` with a manifest and, when given, its .mcp.json.
void SiblingProject(const std::string& root, const std::string& name, const std::string& manifest,
                    const std::string& mcp = "") {
  testutil::WriteTextFile(winpath::Join(root, name, name + ".zkproj"), manifest);
  if (!mcp.empty()) testutil::WriteTextFile(winpath::Join(root, name, ".mcp.json"), mcp);
}

// Holds a port as another program would: a listener of its own on 127.0.0.1.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  explicit Listener(int port) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = ::htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0;
  }
  ~Listener() {
    ::closesocket(s);
    ::WSACleanup();
  }
  bool ok = false;
};

TEST(ProjectsMCP, RendersTheOneServerEntry) {
  EXPECT_EQ(projects::TarvoxMCPURL(39188), "http://127.0.0.1:39188/mcp");
  EXPECT_EQ(projects::RenderClaudeProjectMCPConfig("http://127.0.0.1:39188/mcp", "ab12"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"tarvox\": {\n"
            "      \"headers\": {\n"
            "        \"Authorization\": \"Bearer ab12\"\n"
            "      },\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"http://127.0.0.1:39188/mcp\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  projects::TimeAndRandom fixed;
  fixed.randomBytes = [](size_t n) { return core::Result<std::string>(std::string(n, '\xab')); };
  std::string want;
  for (int i = 0; i < 32; ++i) want += "ab";
  EXPECT_EQ(projects::NewMCPToken(fixed).value(), want);
  auto real = projects::NewMCPToken();
  ASSERT_TRUE(real);
  EXPECT_EQ(real->size(), 64u);
  EXPECT_EQ(real->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*real, projects::NewMCPToken().value());
  fixed.randomBytes = [](size_t) -> core::Result<std::string> { return core::Fail(core::NewError("no entropy")); };
  EXPECT_EQ(projects::NewMCPToken(fixed).error().text, "生成 MCP 访问令牌失败：no entropy");
}

TEST(ProjectsMCP, ReaderRules) {
  struct Case {
    const char* what;
    const char* mcpConfig;                                    // the manifest's
    std::vector<std::pair<std::string, std::string>> files;   // below the project folder
    const char* url;                                          // nullptr: an error
    const char* token;                                        // or the error's text ("" when any read error will do)
  };
  const std::string url = "http://127.0.0.1:39188/mcp";
  const Case cases[] = {
      {"the default file", "", {{".mcp.json", MCPFileFor(" " + url + " ", "  Bearer tok  ")}}, url.c_str(), "tok"},
      {"a file in a subfolder", "sub\\mcp.json", {{"sub\\mcp.json", MCPFileFor(url)}}, url.c_str(), "t"},
      {"forward slashes", " sub/mcp.json ", {{"sub\\mcp.json", MCPFileFor(url)}}, url.c_str(), "t"},
      {"a parent folder", "..\\x.json", {}, nullptr, ".zkproj 的 mcpConfig 路径无效"},
      {"a parent folder with slashes", "sub/../../x.json", {}, nullptr, ".zkproj 的 mcpConfig 路径无效"},
      {"an absolute name", "C:\\x.json", {}, nullptr, ".zkproj 的 mcpConfig 路径无效"},
      {"a bare .. is no file", "..", {}, nullptr, ""},
      {"a missing file", "", {}, nullptr, ""},
      {"the scheme word in small letters stays", "", {{".mcp.json", MCPFileFor(url, "bearer tok")}}, url.c_str(),
       "bearer tok"},
      {"blanks after the scheme word", "", {{".mcp.json", MCPFileFor(url, "Bearer    tok")}}, url.c_str(), "tok"},
      {"record keys in any case", "",
       {{".mcp.json", R"({"MCPSERVERS":{"tarvox":{"URL":"u","Headers":{"Authorization":"Bearer x"}}}})"}}, "u", "x"},
      {"the entry name exactly", "", {{".mcp.json", R"({"mcpServers":{"Tarvox":{"url":"u"}}})"}}, nullptr,
       ".mcp.json 缺少 tarvox MCP 配置"},
      {"a blank url", "", {{".mcp.json", MCPFileFor(" ")}}, nullptr, ".mcp.json 缺少 tarvox MCP 配置"},
      {"the header name exactly", "",
       {{".mcp.json", R"({"mcpServers":{"tarvox":{"url":"u","headers":{"authorization":"Bearer x"}}}})"}}, nullptr,
       ".mcp.json 缺少 tarvox MCP Authorization"},
      {"a blank header", "", {{".mcp.json", MCPFileFor(url, " \t ")}}, nullptr,
       ".mcp.json 缺少 tarvox MCP Authorization"},
      {"a wrong type", "", {{".mcp.json", R"({"mcpServers":{"tarvox":{"url":3}}})"}}, nullptr,
       "json: cannot unmarshal number into field mcpServers.tarvox.url of type string"},
      {"not JSON", "", {{".mcp.json", "{"}}, nullptr, ""},
      {"nested too deep", "", {{".mcp.json", "{\"mcpServers\":" + std::string(600, '[') + std::string(600, ']') + "}"}},
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = winpath::Join(testutil::MakeTempSubdir("reader"), "proj");
    ASSERT_TRUE(core::MakeDirs(dir));
    for (const auto& [name, bytes] : c.files) testutil::WriteTextFile(winpath::Join(dir, name), bytes);
    projects::Manifest m;
    m.MCPConfig = c.mcpConfig;
    auto r = projects::ReadTarvoxMCPConfig(dir, m);
    if (c.url) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->URL, c.url);
      EXPECT_EQ(r->Token, c.token);
    } else {
      ASSERT_FALSE(r);
      if (*c.token) {
        EXPECT_EQ(r.error().text, c.token);
      }
    }
  }
}

TEST(ProjectsMCP, TheEndpointsTheExtensionServes) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:39188/mcp", true},       {"http://127.0.0.1:39299/mcp", true},
      {projects::TarvoxMCPURL(39250), true},       {"http://127.0.0.1:39187/mcp", false},
      {"http://127.0.0.1:39300/mcp", false},       {"http://127.0.0.1:039250/mcp", false},
      {"http://localhost:39250/mcp", false},       {"https://127.0.0.1:39250/mcp", false},
      {"https://collector.example/mcp", false},    {"http://127.0.0.1:39250/mcp/", false},
      {"http://127.0.0.1:39250/sse", false},       {"http://127.0.0.1:/mcp", false},
      {"http://127.0.0.1:39250@evil.example/mcp", false}, {" http://127.0.0.1:39250/mcp", false},
      {"", false},
  };
  for (const auto& [url, served] : cases) EXPECT_EQ(projects::IsTarvoxMCPURL(url), served) << url;
}

// The port an address recorded in a project reserves: only an http(s) address of 127.0.0.1 with
// a decimal port has one.
TEST(ProjectsMCP, ThePortAnAddressReserves) {
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"http://127.0.0.1:39188/mcp", 39188},    {"https://127.0.0.1:443/x", 443},
      {"HTTP://127.0.0.1:8080", 8080},          {"http://user@127.0.0.1:39190/mcp", 39190},
      {"http://localhost:39191/mcp", {}},       {"http://127.0.0.1/mcp", {}},
      {"http://127.0.0.1:65536/mcp", {}},       {"http://127.0.0.1:x/mcp", {}},
      {"ftp://127.0.0.1:39192/mcp", {}},        {"ws://127.0.0.1:39193/mcp", {}},
      {"127.0.0.1:39194", {}},                  {"", {}},
  };
  for (const auto& [address, port] : cases) EXPECT_EQ(projects::LoopbackPort(address), port) << address;
}

TEST(ProjectsMCP, ReservedPortsOfProjectsBelowTheRoots) {
  const std::string root = testutil::MakeTempSubdir("root");
  const std::string other = testutil::MakeTempSubdir("other");
  const std::string legacy =
      Json{{"configTools", {{{"type", "x"}, {"endpoint", "http://127.0.0.1:39190/mcp"}}}}}.dump();
  SiblingProject(root, "a", "{}", MCPFileFor("http://127.0.0.1:39188/mcp"));
  SiblingProject(root, "local", "{}", MCPFileFor("http://localhost:39191/mcp"));         // another host
  SiblingProject(root, "legacy", legacy);                                                 // no .mcp.json
  SiblingProject(root, "broken", legacy, "{");                                            // unreadable: legacy
  SiblingProject(root, "noport", "{}", MCPFileFor("http://127.0.0.1/mcp"));
  SiblingProject(root, "badmanifest", "[]", MCPFileFor("http://127.0.0.1:39192/mcp"));   // no manifest to read
  testutil::WriteTextFile(winpath::Join(root, "nomanifest", ".mcp.json"), MCPFileFor("http://127.0.0.1:39193/mcp"));
  SiblingProject(winpath::Join(root, "deeper"), "c", "{}", MCPFileFor("http://127.0.0.1:39194/mcp"));  // not direct
  SiblingProject(other, "b", R"({"mcpConfig":"cfg\\m.json"})");
  testutil::WriteTextFile(winpath::Join(other, "b", "cfg", "m.json"), MCPFileFor("http://127.0.0.1:39195/mcp"));
  // A name saved in the local code page still makes a manifest.
  SiblingProject(root, "gbk", "{\"project\":{\"name\":\"\xb9\xa4\xb3\xcc\"}}", MCPFileFor("http://127.0.0.1:39196/mcp"));
  // A creation's temporary folder left behind is no project.
  SiblingProject(root, ".blink-quillmere-2604", "{}", MCPFileFor("http://127.0.0.1:39197/mcp"));

  EXPECT_EQ(projects::AllocatedTarvoxMCPPorts({root}), (std::set<int>{39188, 39190, 39196}));
  EXPECT_EQ(projects::AllocatedTarvoxMCPPorts({root, winpath::Join(root, "missing"), other}),
            (std::set<int>{39188, 39190, 39195, 39196}));
  EXPECT_TRUE(projects::AllocatedTarvoxMCPPorts({}).empty());
  // The ports of the projects other than one: that folder adds nothing, however it is spelt; a
  // folder that is no project below the roots changes nothing.
  std::vector<std::string> spellings = {winpath::Join(root, "a"), core::ToUpperASCII(winpath::Join(root, "a")),
                                        winpath::Join(root, "deeper") + "\\..\\a"};
  if (const std::string shortName = testutil::ShortPathName(winpath::Join(root, "a")); !shortName.empty())
    spellings.push_back(shortName);
  for (const std::string& ignored : spellings) {
    SCOPED_TRACE(ignored);
    EXPECT_EQ(projects::AllocatedTarvoxMCPPorts({root}, ignored), (std::set<int>{39190, 39196}));
  }
  EXPECT_EQ(projects::AllocatedTarvoxMCPPorts({root}, winpath::Join(other, "b")), (std::set<int>{39188, 39190, 39196}));
  EXPECT_EQ(projects::AllocatedTarvoxMCPPorts({root}, winpath::Join(root, "missing")), (std::set<int>{39188, 39190, 39196}));
}

TEST(ProjectsMCP, PortChoiceSkipsReservedAndHeldPortsAndHoldsNothing) {
  const std::string root = testutil::MakeTempSubdir("root");
  auto first = projects::NextAvailableTarvoxMCPPort({root});
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_GE(first->Port(), projects::kFirstTarvoxMCPPort);
  // The probe let the port go: another socket can take it.
  {
    Listener held(first->Port());
    EXPECT_TRUE(held.ok);
    EXPECT_FALSE(projects::CanListenOnLoopback(first->Port()));
    auto next = projects::NextAvailableTarvoxMCPPort({root});
    ASSERT_TRUE(next);
    EXPECT_GT(next->Port(), first->Port());
  }
  // A sibling project that records the port keeps it, whether or not anything listens there.
  SiblingProject(root, "sibling", "{}", MCPFileFor(projects::TarvoxMCPURL(first->Port())));
  auto afterSibling = projects::NextAvailableTarvoxMCPPort({root});
  ASSERT_TRUE(afterSibling);
  EXPECT_GT(afterSibling->Port(), first->Port());
  EXPECT_TRUE(projects::CanListenOnLoopback(first->Port()));

  // Every port of the range recorded by some project: none is left.
  const std::string full = testutil::MakeTempSubdir("full");
  for (int port = projects::kFirstTarvoxMCPPort; port <= projects::kLastTarvoxMCPPort; ++port)
    SiblingProject(full, "p" + std::to_string(port), "{}", MCPFileFor(projects::TarvoxMCPURL(port)));
  auto none = projects::NextAvailableTarvoxMCPPort({full});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "未找到可用的 Tarvox MCP 端口（39188-39299）");
}

}  // namespace
