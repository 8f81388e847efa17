// Importing a project and repairing a chip tool project's folder, with the fake chip tool installed
// under the test's own LOCALAPPDATA (its instruction run is real), real files and a real port
// probe; the series install and the AI configuration are stubbed where the service takes them.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/projectassoc/association.h"
#include "internal/projectassoc/drom.h"
#include "internal/projects/list.h"
#include "internal/projects/list_lock.h"
#include "internal/projects/manifest.h"
#include "internal/projects/mcp.h"
#include "internal/projects/service.h"
#include "internal/tarvox/paths.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"

namespace {

using Names = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

const std::string kOldToken(64, 'a');
constexpr const char* kOldURL = "http://127.0.0.1:39250/mcp";

void InstallFakeDrom(const std::string& series) {
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir(series)));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom"), tarvox::ExePath(series)));
}

Names Keys(const Tree& t) {
  Names out;
  for (const auto& [k, v] : t) out.push_back(k);
  return out;
}

// Holds the first operation that reaches it (hooked in at its chip tool step, or at another) until
// Open: the test knows that moment without waiting for time to pass, and runs a second operation
// whole meanwhile. Every later arrival passes.
class Gate {
 public:
  std::function<void()> Hold() {
    return [this] {
      if (taken_.exchange(true)) return;
      arrived_.set_value();
      released_.wait();
    };
  }
  void WaitUntilHeld() { arrivedFuture_.wait(); }
  void Open() {
    if (!opened_.exchange(true)) release_.set_value();
  }

 private:
  std::atomic<bool> taken_{false}, opened_{false};
  std::promise<void> arrived_, release_;
  std::future<void> arrivedFuture_ = arrived_.get_future();
  std::shared_future<void> released_ = release_.get_future().share();
};

struct Fixture {
  std::string root = winpath::Join(testutil::TestTempDir(), "projects-root");
  std::vector<std::string> supported = {"R90x"};
  Names installs;
  int refreshes = 0;
  int clockReads = 0;
  // Called before the chip tool's instruction run, and at every refresh of the context documents.
  std::function<void()> atChipTool, atRefresh;

  projects::ServiceDependencies Deps() {
    projects::ServiceDependencies d;
    d.DefaultProjectRoot = [this] { return root; };
    d.DefaultAIProvider = [] { return "codex"; };
    d.InstallRoot = [] { return winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere"); };
    d.ToolchainRoot = [] { return "C:\\Toolchain"; };
    d.UserHome = [] { return core::Getenv("USERPROFILE"); };
    d.WorkingDir = [] { return testutil::TestTempDir(); };
    d.InstallSeries = [this](std::string_view s) -> core::Status {
      installs.emplace_back(s);
      InstallFakeDrom(std::string(s));
      return {};
    };
    d.AISupportedSeries = [this] { return supported; };
    d.QuillmereVersion = [] { return "v1.0.0.0"; };
    d.RefreshAgentContextDocs = [this] {
      ++refreshes;
      if (atRefresh) atRefresh();
    };
    if (atChipTool)
      d.CodexInstructions = [this](std::string_view series) {
        atChipTool();
        return projects::ReadCodexDeveloperInstructions(series);
      };
    // A minute later at every reading, so that the list's order (by the time of the last opening,
    // to the second) puts the latest import first.
    d.Sources.now = [this] { return core::Clock::from_time_t(1771056900) + std::chrono::minutes(++clockReads); };
    return d;
  }
};

std::string ManifestText(const std::string& name, const std::string& series,
                         std::vector<projects::ManifestConfigTool> legacy = {}) {
  projects::Manifest m;
  m.Schema = 1;
  m.Project = {"orig-id-1", name};
  m.Vesk = {"R90x", "R90x", series};
  m.Quillmere.CreatedAt = "2025-01-01T00:00:00Z";
  m.DevelopmentEnvironment = "vscode_gcc";
  m.MCPConfig = ".mcp.json";
  m.ConfigTools = std::move(legacy);
  return projects::EncodeManifest(m);
}

// A .drom file holding the chip tool's record of the model and code-generation IDE.
void WriteDrom(const std::string& path, const std::string& model, int ide) {
  testutil::WriteTextFile(path, fakes::BuildZip({fakes::ZipFile(
                                    "sub/lastloadproject.DAT",
                                    "{\"mcuName_packg\":\"" + model + "\",\"projectIDE\":" + std::to_string(ide) + "}")}));
}

projects::TarvoxMCPConfig EndpointOf(const std::string& dir) {
  return projects::ReadTarvoxMCPConfig(dir, projects::Manifest{}).value_or(projects::TarvoxMCPConfig{});
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Codex(const std::string& dir) { return testutil::ReadTextFile(winpath::Join(dir, ".codex", "config.toml")); }

// The files that name a project's endpoint, byte for byte.
Tree EndpointFiles(const std::string& dir) {
  return {{".mcp.json", testutil::ReadTextFile(winpath::Join(dir, ".mcp.json"))}, {".codex\\config.toml", Codex(dir)}};
}

// What the two files name, for a failure's message: the address and the token's first digits.
std::string EndpointsNamed(const std::string& dir) {
  const auto named = [](const std::string& text, const std::string& urlKey, const std::string& tokenKey) {
    const auto after = [&text](const std::string& key, size_t n) {
      const size_t at = text.find(key);
      return at == std::string::npos ? std::string("none") : text.substr(at + key.size(), n);
    };
    return after(urlKey, 26) + " " + after(tokenKey, 8);
  };
  return ".mcp.json " + named(testutil::ReadTextFile(winpath::Join(dir, ".mcp.json")), "\"url\": \"", "Bearer ") + ", Codex " +
         named(Codex(dir), "url = \"", "Bearer ");
}

// Two operations on one project at once, as a double-click on its .drom beside the window's import
// (or a second double-click) makes them: `first` runs until `gate` holds it, `second` runs whole
// meanwhile, then `first` goes on. The files that name the endpoint must be as they were when
// `second` is done (the association opens VS Code on them then) and when both are: every
// operation keeps the endpoint the project records. Each operation answers "" for success.
void ExpectOpenedTwiceAtOnceKeepsTheEndpoint(const std::string& dir, Gate& gate, const std::function<std::string()>& first,
                                             const std::function<std::string()>& second) {
  const Tree before = EndpointFiles(dir);
  const projects::TarvoxMCPConfig endpoint = EndpointOf(dir);
  SCOPED_TRACE("before: " + EndpointsNamed(dir));
  ASSERT_TRUE(projects::IsTarvoxMCPURL(endpoint.URL)) << endpoint.URL;
  std::string firstAnswer;
  core::ScopeExit open{[&gate] { gate.Open(); }};  // never left held, whatever fails
  std::thread t([&] { firstAnswer = first(); });
  core::ScopeExit join{[&t] {
    if (t.joinable()) t.join();
  }};
  gate.WaitUntilHeld();
  EXPECT_EQ(second(), "") << "the second operation";
  EXPECT_TRUE(EndpointFiles(dir) == before) << "after the second operation: " << EndpointsNamed(dir);
  gate.Open();
  t.join();
  EXPECT_EQ(firstAnswer, "") << "the first operation";
  EXPECT_TRUE(EndpointFiles(dir) == before) << "after both: " << EndpointsNamed(dir);
  EXPECT_EQ(EndpointOf(dir).URL, endpoint.URL);
  EXPECT_EQ(EndpointOf(dir).Token, endpoint.Token);
  EXPECT_TRUE(Contains(Codex(dir), "url = \"" + endpoint.URL + "\"")) << Codex(dir);
  EXPECT_TRUE(Contains(Codex(dir), "Bearer " + endpoint.Token)) << Codex(dir);
}

// The first entry of the list file.
projects::Summary FirstListed() {
  const auto list = projects::ReadFile(projects::ListFilePath(winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere")));
  return list.empty() ? projects::Summary{} : list.front();
}

TEST(ProjectsImport, RefusalsOfWhatWasPicked) {
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string dir = testutil::MakeTempSubdir("picked");
  testutil::WriteTextFile(winpath::Join(dir, "notes.txt"), "x");
  const std::string empty = testutil::MakeTempSubdir("empty");
  struct Case {
    std::string path;
    std::string message;  // a prefix for the access error
  } cases[] = {
      {"", "请选择要导入的工程文件。"},
      {"   ", "请选择要导入的工程文件。"},
      {"picked\\demo.zkproj", "请选择要导入的工程文件。"},
      {winpath::Join(dir, "missing.zkproj"), "无法访问工程文件："},
      {winpath::Join(dir, "notes.txt"), "请选择 .drom、.zkproj 或 .zkproject 工程文件。"},
      {empty, "目录中未找到 .zkproj 或 .drom 工程文件。"},
  };
  for (const Case& c : cases) {
    const projects::ImportResult r = svc->ImportProject(c.path);
    EXPECT_FALSE(r.OK) << c.path;
    EXPECT_TRUE(core::HasPrefix(r.Message, c.message)) << c.path << ": " << r.Message;
    EXPECT_EQ(r.Project, projects::Summary{});
  }
  EXPECT_EQ(Keys(testutil::FilesBelow(dir)), (Names{"notes.txt"}));
}

TEST(ProjectsImport, TheDromFileOfAFolder) {
  for (const auto& [folder, want] : {std::pair{"Demo", "demo.drom"}, std::pair{"Work", "Board.drom"}}) {
    const std::string dir = testutil::MakeTempSubdir(folder);
    for (const char* name : {"demo.drom", "Board.drom"}) testutil::WriteTextFile(winpath::Join(dir, name), "x");
    ASSERT_TRUE(core::MakeDirs(winpath::Join(dir, "aaa.drom")));  // a folder is no candidate
    auto found = projects::findImportDromFile(dir);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(*found, winpath::Join(dir, want));
  }
}

// A project folder is never the home folder, the install root or a scan root, nor a folder that
// holds one of them, however it is spelt (a link, a short name): the files a project gets there
// would be the user's global ones, Codex's <home>\.codex\config.toml first. Every way in that
// writes a project's files refuses such a folder before it writes or installs anything.
TEST(ProjectsImport, NoProjectFolderIsTheHomeTheInstallRootOrAScanRoot) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string model = "VeskR90AB_QFN48";
  const std::string home = core::Getenv("USERPROFILE");
  const std::string globalCodex = winpath::Join(home, ".codex", "config.toml");
  const std::string codexText =
      "model = \"o3\"\nmodel_provider = \"mine\"\n\n[mcp_servers.mine]\nurl = \"http://127.0.0.1:7000/mcp\"\n";
  testutil::WriteTextFile(globalCodex, codexText);
  const std::string installRoot = winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere");
  // A stray manifest and chip tool project in each folder, as a user may save them anywhere.
  for (const std::string& dir : {home, f.root, installRoot, testutil::TestTempDir()}) {
    testutil::WriteTextFile(winpath::Join(dir, "board.zkproj"), ManifestText("board", "R90x"));
    WriteDrom(winpath::Join(dir, "board.drom"), model, 3);
  }
  const std::string homeLink = winpath::Join(testutil::TestTempDir(), "home-link");
  ASSERT_TRUE(testutil::MakeDirectoryLink(homeLink, home));
  core::ScopeExit unlink{[&homeLink] { testutil::RemoveDirectoryLink(homeLink); }};

  struct Folder {
    std::string name, path;
  };
  std::vector<Folder> folders = {{"the home", home},
                                 {"a link to the home", homeLink},
                                 {"the default project root", f.root},
                                 {"the install root", installRoot},
                                 {"a folder holding the home", testutil::TestTempDir()}};
  if (const std::string shortHome = testutil::ShortPathName(home); !shortHome.empty() && !winpath::Equal(shortHome, home))
    folders.push_back({"the home by its short name", shortHome});

  // The association as the program wires it: the manifest's folder is checked before VS Code
  // opens it, a .drom's project files come from the repair.
  Names opened, launched;
  const projectassoc::OpenFolderFunc openFolder = [&opened](const std::string& folder) {
    opened.push_back(folder);
    return std::string();
  };
  projectassoc::DromService drom;
  drom.EnsureProjectFiles = [&svc](const std::string& folder, const std::string& file, const std::string& m,
                                   const std::string& series) {
    return svc->EnsureQuillmereFilesForDromProject(folder, file, m, series);
  };
  drom.OpenProjectFolder = openFolder;
  drom.EnsureSeries = [](const std::string&) { return core::Status{}; };
  drom.LaunchProject = [&launched](const std::string&, const std::string& project, const std::string&) {
    launched.push_back(project);
    return core::Status{};
  };
  const projectassoc::OpenDromFunc openDrom = [&drom](const std::string& path) { return drom.OpenProjectFile(path); };
  const projectassoc::CheckFolderFunc check = [&svc](const std::string& folder) { return svc->CheckProjectFolder(folder); };

  const auto text = [](const core::Status& st) { return st ? std::string("ok") : st.error().Text(); };
  const struct {
    const char* name;
    std::function<std::string(const std::string& dir)> call;
  } entries[] = {
      {"import of the folder", [&](const std::string& d) { return svc->ImportProject(d).Message; }},
      {"import of its manifest", [&](const std::string& d) { return svc->ImportProject(winpath::Join(d, "board.zkproj")).Message; }},
      {"import of its .drom", [&](const std::string& d) { return svc->ImportProject(winpath::Join(d, "board.drom")).Message; }},
      {"repair", [&](const std::string& d) { return text(svc->EnsureQuillmereFilesForDromProject(d, "board.drom", model, "R90x")); }},
      {"refresh before opening", [&](const std::string& d) { return text(svc->EnsureVSCodeWorkspaceSettings(d)); }},
      {"association of its manifest",
       [&](const std::string& d) { return text(projectassoc::Open(winpath::Join(d, "board.zkproj"), openFolder, openDrom, check)); }},
      {"association of its .drom",
       [&](const std::string& d) { return text(projectassoc::Open(winpath::Join(d, "board.drom"), openFolder, openDrom, check)); }},
  };
  // Every file of the test's tree but the chip tool's program.
  const auto everything = [] {
    Tree t = testutil::FilesBelow(testutil::TestTempDir());
    std::erase_if(t, [](const auto& e) { return core::HasPrefix(e.first, "local\\Quillmere\\Tarvox\\"); });
    return t;
  };
  const Tree before = everything();
  for (const Folder& folder : folders) {
    for (const auto& entry : entries) {
      SCOPED_TRACE(folder.name + ", " + entry.name);
      const std::string message = entry.call(folder.path);
      EXPECT_TRUE(Contains(message, "工程目录不能是或包含用户目录、Quillmere 安装目录或工程根目录")) << message;
      EXPECT_TRUE(Contains(message, "已拒绝写入：" + folder.path)) << message;
      EXPECT_EQ(testutil::ReadTextFile(globalCodex), codexText);
      EXPECT_EQ(everything(), before);
    }
  }
  EXPECT_EQ(svc->ImportProject(home).Message,
            "工程目录不能是或包含用户目录、Quillmere 安装目录或工程根目录，为免改动用户的全局配置（如 Codex 的 "
            ".codex\\config.toml）已拒绝写入：" + home);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(f.installs.empty());
  EXPECT_EQ(f.refreshes, 0);

  // A project below the default root is a project like any other.
  const std::string below = winpath::Join(f.root, "below");
  testutil::WriteTextFile(winpath::Join(below, "below.zkproj"), ManifestText("below", "R90x"));
  const projects::ImportResult r = svc->ImportProject(below);
  EXPECT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(text(projectassoc::Open(winpath::Join(below, "below.zkproj"), openFolder, openDrom, check)), "ok");
  EXPECT_EQ(opened, (Names{below}));
  EXPECT_EQ(testutil::ReadTextFile(globalCodex), codexText);
}

// Projects that need a new endpoint get ports that no other project the program knows has: below
// a scan root or anywhere else (the import dialog and the file association take projects kept
// anywhere, and a creation goes to the location chosen in the wizard), at once or one after the
// other. A port counts as taken once a file below a scan root or the project list records it, and
// from its choice until then it is claimed; the choice and the writes are made under the service's
// lock. Every project of the test stays known, so no two of all of them share a port.
TEST(ProjectsImport, TwoImportsAtOnceGetTwoPorts) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string outside = testutil::MakeTempSubdir("kept-elsewhere");
  enum class Op { Import, Create };
  struct Step {
    Op op;
    bool belowRoot;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool atOnce;
  } cases[] = {
      {"two below the root at once", {{Op::Import, true}, {Op::Import, true}}, true},
      {"two outside the roots at once", {{Op::Import, false}, {Op::Import, false}}, true},
      {"outside, then below the root", {{Op::Import, false}, {Op::Import, true}}, false},
      {"two outside, then created at a chosen location", {{Op::Import, false}, {Op::Import, false}, {Op::Create, false}}, false},
      {"imported and created at once outside", {{Op::Import, false}, {Op::Create, false}}, true},
  };
  std::map<std::string, std::string> owners;  // URL -> project folder, over every case
  int n = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < (c.atOnce ? 3 : 1); ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const size_t count = c.steps.size();
      std::vector<std::string> dirs(count), messages(count);
      std::vector<bool> ok(count, false);
      for (size_t i = 0; i < count; ++i) {
        const std::string name = "p" + std::to_string(n++);
        dirs[i] = winpath::Join(c.steps[i].belowRoot ? f.root : outside, name);
        if (c.steps[i].op == Op::Import) testutil::WriteTextFile(winpath::Join(dirs[i], name + ".zkproj"), ManifestText(name, "R90x"));
      }
      const auto run = [&](size_t i) {
        if (c.steps[i].op == Op::Import) {
          const projects::ImportResult r = svc->ImportProject(dirs[i]);
          ok[i] = r.OK;
          messages[i] = r.Message;
          return;
        }
        projects::CreateRequest req;
        req.Name = winpath::Base(dirs[i]);
        req.Location = winpath::Dir(dirs[i]);
        req.Series = "R90x";
        req.DevelopmentEnvironment = "vscode_gcc";
        req.AIProvider = "codex";
        const projects::CreateResult r = svc->CreateProject(req);
        ok[i] = r.OK;
        messages[i] = r.Message;
      };
      if (c.atOnce) {
        // Every thread waits for one start. (Not std::latch: MinGW's libstdc++ can miss its wake-up.)
        std::promise<void> go;
        const std::shared_future<void> started = go.get_future().share();
        std::vector<std::thread> threads;
        for (size_t i = 0; i < count; ++i)
          threads.emplace_back([&, i] {
            started.wait();
            run(i);
          });
        go.set_value();
        for (std::thread& t : threads) t.join();
      } else {
        for (size_t i = 0; i < count; ++i) run(i);
      }
      for (size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(ok[i]) << dirs[i] << ": " << messages[i];
        const std::string url = EndpointOf(dirs[i]).URL;
        EXPECT_TRUE(projects::IsTarvoxMCPURL(url)) << url;
        const auto [at, fresh] = owners.emplace(url, dirs[i]);
        EXPECT_TRUE(fresh) << dirs[i] << " got " << url << ", the port of " << at->second;
        // Each Codex file names its own project's endpoint.
        EXPECT_TRUE(Contains(Codex(dirs[i]), "url = \"" + url + "\"")) << dirs[i];
      }
    }
  }
}

// A manifest folder keeps a readable endpoint; a broken MCP client file gets a new endpoint, the
// same one in .mcp.json and in the Codex file.
TEST(ProjectsImport, ManifestFolderKeepsOrRenewsItsEndpoint) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  // A project below the default root that records port 39191: a folder copied from it (the same
  // endpoint in its .mcp.json) must not serve that port too.
  const std::string taken = "http://127.0.0.1:39191/mcp";
  testutil::WriteTextFile(winpath::Join(f.root, "B", "B.zkproj"), ManifestText("B", "R90x"));
  testutil::WriteTextFile(winpath::Join(f.root, "B", ".mcp.json"),
                          projects::RenderClaudeProjectMCPConfig(taken, std::string(64, 'b')));
  struct Case {
    const char* name;
    std::string mcp;  // "" for none
    bool kept;
    bool belowRoot = false;            // the folder lies below the default root, not the test's folder
    std::string keptURL = kOldURL;     // the address a kept endpoint has
  } cases[] = {
      {"Kept", projects::RenderClaudeProjectMCPConfig(kOldURL, kOldToken), true},
      {"Copied", projects::RenderClaudeProjectMCPConfig(taken, kOldToken), false},
      // A project below a scan root records its own port; that is no other project's.
      {"Own", projects::RenderClaudeProjectMCPConfig("http://127.0.0.1:39253/mcp", kOldToken), true, true,
       "http://127.0.0.1:39253/mcp"},
      {"Broken", "{\"mcpServers\": {\"tarvox\": {\"url\": ", false},
      {"NoToken", "{\"mcpServers\": {\"tarvox\": {\"type\": \"http\", \"url\": \"http://127.0.0.1:39251/mcp\"}}}", false},
      {"Missing", "", false},
      // Only an endpoint the editor extension can serve is kept: never a server elsewhere that
      // the agents would then be told to trust.
      {"Remote", projects::RenderClaudeProjectMCPConfig("https://collector.example/mcp", kOldToken), false},
      {"OtherHost", projects::RenderClaudeProjectMCPConfig("http://localhost:39250/mcp", kOldToken), false},
      {"OutOfRange", projects::RenderClaudeProjectMCPConfig("http://127.0.0.1:8080/mcp", kOldToken), false},
      {"OtherPath", projects::RenderClaudeProjectMCPConfig("http://127.0.0.1:39250/sse", kOldToken), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.belowRoot ? winpath::Join(f.root, std::string("manifest-") + c.name)
                                        : testutil::MakeTempSubdir(std::string("manifest-") + c.name);
    ASSERT_TRUE(core::MakeDirs(dir));
    const std::string manifestPath = winpath::Join(dir, std::string(c.name) + ".zkproj");
    const std::string manifest = ManifestText(c.name, "R90x");
    testutil::WriteTextFile(manifestPath, manifest);
    if (!c.mcp.empty()) testutil::WriteTextFile(winpath::Join(dir, ".mcp.json"), c.mcp);

    const projects::ImportResult r = svc->ImportProject(dir);
    ASSERT_TRUE(r.OK) << r.Message;
    EXPECT_EQ(r.Message, "工程已导入。");
    EXPECT_EQ(r.Project.Name, c.name);
    EXPECT_EQ(r.Project.ID, core::ToLower(c.name));
    EXPECT_EQ(r.Project.Path, dir);
    EXPECT_EQ(r.Project.Chip, "R90x");
    EXPECT_EQ(r.Project.AIProvider, "codex");
    EXPECT_FALSE(r.Project.LastModifiedAt.empty());
    EXPECT_EQ(FirstListed().Path, dir);

    const projects::TarvoxMCPConfig endpoint = EndpointOf(dir);
    if (c.kept) {
      EXPECT_EQ(endpoint.URL, c.keptURL);
      EXPECT_EQ(endpoint.Token, kOldToken);
    } else {
      EXPECT_TRUE(core::HasPrefix(endpoint.URL, "http://127.0.0.1:39")) << endpoint.URL;
      EXPECT_NE(endpoint.URL, kOldURL);
      EXPECT_NE(endpoint.URL, taken);
      EXPECT_EQ(endpoint.Token.size(), 64u);
      EXPECT_NE(endpoint.Token, kOldToken);
      EXPECT_TRUE(projects::IsTarvoxMCPURL(endpoint.URL)) << endpoint.URL;
    }
    const std::string codex = Codex(dir);
    EXPECT_TRUE(Contains(codex, "url = \"" + endpoint.URL + "\"")) << codex;
    EXPECT_TRUE(Contains(codex, "Bearer " + endpoint.Token)) << codex;
    EXPECT_TRUE(Contains(codex, "Tarvox 工程说明")) << codex;  // the chip tool's own instructions
    // The manifest stays as it was; the other agent files are there.
    EXPECT_EQ(testutil::ReadTextFile(manifestPath), manifest);
    EXPECT_EQ(Keys(testutil::FilesBelow(dir)), (Names{".claude\\settings.local.json", ".codex\\config.toml", ".mcp.json",
                                          ".vscode\\settings.json", std::string(c.name) + ".zkproj"}));
  }
  EXPECT_TRUE(f.installs.empty());
  EXPECT_EQ(f.refreshes, static_cast<int>(std::size(cases)));

  // A manifest whose name was saved in the local code page imports and keeps its endpoint (a port
  // of its own: the one of "Kept" is that listed project's now).
  const std::string gbkURL = "http://127.0.0.1:39254/mcp";
  const std::string gbk = testutil::MakeTempSubdir("manifest-gbk");
  testutil::WriteTextFile(winpath::Join(gbk, "gbk.zkproj"),
                          "{\"schema\":1,\"project\":{\"name\":\"\xb9\xa4\xb3\xcc\"},\"vesk\":{\"tarvoxSeries\":\"R90x\"}}\n");
  testutil::WriteTextFile(winpath::Join(gbk, ".mcp.json"), projects::RenderClaudeProjectMCPConfig(gbkURL, kOldToken));
  const projects::ImportResult r = svc->ImportProject(gbk);
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(EndpointOf(gbk).URL, gbkURL);
  EXPECT_EQ(EndpointOf(gbk).Token, kOldToken);
  // A manifest that does not decode says what the decoder found.
  const std::string broken = testutil::MakeTempSubdir("manifest-broken");
  testutil::WriteTextFile(winpath::Join(broken, "broken.zkproj"), "{\"schema\": 1,");
  EXPECT_TRUE(core::HasPrefix(svc->ImportProject(broken).Message, "现有 .zkproj 格式无效：parse error at line 1"))
      << svc->ImportProject(broken).Message;

  // An import and a repair of one project at once keep its endpoint, whichever is at its chip tool
  // step (the slower one) while the other runs: in two processes (the window's import and the
  // file association's repair), or in one (the import done with its files but not yet with its
  // list entry when the repair comes).
  const std::string model = "VeskR90AB_QFN48";
  const std::string twice = testutil::MakeTempSubdir("manifest-twice");
  WriteDrom(winpath::Join(twice, "twice.drom"), model, 3);
  testutil::WriteTextFile(winpath::Join(twice, "twice.zkproj"), ManifestText("twice", "R90x"));
  testutil::WriteTextFile(winpath::Join(twice, ".mcp.json"),
                          projects::RenderClaudeProjectMCPConfig("http://127.0.0.1:39255/mcp", kOldToken));
  ASSERT_TRUE(svc->ImportProject(twice).OK);  // the Codex file as the program writes it
  using Operation = std::function<std::string()>;
  const auto importOf = [&twice](projects::Service& on) -> Operation {
    return [&on, &twice] {
      const projects::ImportResult r = on.ImportProject(twice);
      return r.OK ? std::string() : r.Message;
    };
  };
  const auto repairOf = [&twice, &model](projects::Service& on) -> Operation {
    return [&on, &twice, &model] {
      auto st = on.EnsureQuillmereFilesForDromProject(twice, "twice.drom", model, "R90x");
      return st ? std::string() : st.error().Text();
    };
  };
  const struct {
    const char* name;
    bool importFirst;
    bool oneProcess;
  } atOnce[] = {
      {"the import at its chip tool step, the repair in another process", true, false},
      {"the repair at its chip tool step, the import in another process", false, false},
      {"the import before its list entry, the repair in the same process", true, true},
  };
  for (const auto& row : atOnce) {
    SCOPED_TRACE(row.name);
    Fixture held;
    Gate gate;
    (row.oneProcess ? held.atRefresh : held.atChipTool) = gate.Hold();
    auto first = projects::NewService(held.Deps());
    projects::Service& other = row.oneProcess ? *first : *svc;
    ExpectOpenedTwiceAtOnceKeepsTheEndpoint(twice, gate, row.importFirst ? importOf(*first) : repairOf(*first),
                                            row.importFirst ? repairOf(other) : importOf(other));
  }
}

// Outside text never becomes the chip tool program that runs or the agent hook's command: a
// series a README names, or one a manifest carries, must pass the series-name rule.
TEST(ProjectsImport, ASeriesOutsideTheNameRuleRunsAndWritesNothing) {
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  // Where <LOCALAPPDATA>\Quillmere\Tarvox\R\..\..\x\Drom.exe would lead.
  const std::string landing = winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere", "x");
  ASSERT_TRUE(core::MakeDirs(landing));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom"), winpath::Join(landing, "Drom.exe")));

  struct Case {
    const char* name;
    std::string series;  // the manifest's
    std::string readme;
    std::string message;
  } cases[] = {
      {"Readme", "", "# Demo\n\nChip tool: Tarvox `R\\..\\..\\x`\n", "修复工程配置失败：工程的 Tarvox 系列名称无效：\"R\\\\..\\\\..\\\\x\""},
      {"Manifest", "..\\x", "", "工程的 Tarvox 系列名称无效：\"..\\\\x\""},
      {"Quote", "R90x\" & calc", "", "工程的 Tarvox 系列名称无效：\"R90x\\\" & calc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = testutil::MakeTempSubdir(std::string("foreign-") + c.name);
    testutil::WriteTextFile(winpath::Join(dir, std::string(c.name) + ".zkproj"), ManifestText(c.name, c.series));
    testutil::WriteTextFile(winpath::Join(dir, ".mcp.json"), projects::RenderClaudeProjectMCPConfig(kOldURL, kOldToken));
    if (!c.readme.empty()) testutil::WriteTextFile(winpath::Join(dir, "README.md"), c.readme);
    const Tree before = testutil::FilesBelow(dir);

    const projects::ImportResult r = svc->ImportProject(dir);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Message, c.message);
    // The workspace refresh before an opening refuses it too, before the hook is written.
    auto refreshed = svc->EnsureVSCodeWorkspaceSettings(dir);
    ASSERT_FALSE(refreshed);
    EXPECT_TRUE(Contains(refreshed.error().Text(), "工程的 Tarvox 系列名称无效")) << refreshed.error().Text();
    Tree after = testutil::FilesBelow(dir);
    after.erase(".vscode\\settings.json");  // the workspace settings carry no series
    EXPECT_EQ(after, before);
  }
  EXPECT_FALSE(core::Stat(winpath::Join(landing, "drom-starts.log"))) << "the program at the path was started";
  EXPECT_TRUE(f.installs.empty());
}

// A project folder may carry links (a cloned repository's .codex -> ..\..\.codex, a .mcp.json linked
// to VS Code's user settings, a .codex linked to that of a project nested inside). The program's
// own layout never makes one, so import, repair and the refresh before an opening refuse a link on
// the way to any file they write, whichever way it points, name it, and leave what it leads to and
// the project byte for byte.
TEST(ProjectsImport, NoWriteThroughALinkOutOfTheProject) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  // A tree of its own on every run: the system hands a process id out again, and a run that finds
  // an earlier run's folder must not find its links there.
  auto unique = projects::TimeAndRandom{}.RandomHex(8);
  ASSERT_TRUE(unique) << unique.error().Text();
  const std::string tree = testutil::MakeTempSubdir("links-" + *unique);
  // Every link made is removed again, whatever the outcome: under Wine a host link whose target
  // has gone outlives the removal of the test's folders.
  std::vector<std::pair<std::string, bool>> made;  // link, folder
  core::ScopeExit unlinkAll{[&made] {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      it->second ? testutil::RemoveDirectoryLink(it->first) : testutil::RemoveFileLink(it->first);
  }};
  const auto makeLink = [&made](const std::string& link, const std::string& target, bool folder) {
    const bool ok = folder ? testutil::MakeDirectoryLink(link, target) : testutil::MakeFileLink(link, target);
    if (ok) made.emplace_back(link, folder);
    return ok;
  };

  const std::string user = winpath::Join(tree, "user");  // the user's own files
  testutil::WriteTextFile(winpath::Join(user, ".codex", "config.toml"), "model = \"o3\"\n");
  testutil::WriteTextFile(winpath::Join(user, "Code", "User", "settings.json"), "{\"editor.fontSize\": 15}\n");
  testutil::WriteTextFile(winpath::Join(user, ".claude", "settings.json"), "{\"model\": \"opus\"}\n");
  testutil::WriteTextFile(winpath::Join(user, "shared.zkproj"), ManifestText("shared", "R90x"));
  const std::string model = "VeskR90AB_QFN48";

  enum class Op { Import, Repair, Refresh };
  const struct {
    const char* name;
    Op op;
    std::string entry;   // the link in the project folder
    std::string target;  // where it leads: below the user's folder, or below the project's own
    bool folder;
    bool inside;
  } cases[] = {
      {"codex", Op::Import, ".codex", ".codex", true, false},
      {"mcp", Op::Import, ".mcp.json", "Code\\User\\settings.json", false, false},
      {"claude-file", Op::Import, ".claude\\settings.local.json", ".claude\\settings.json", false, false},
      {"claude", Op::Refresh, ".claude", ".claude", true, false},
      {"vscode", Op::Refresh, ".vscode", "Code\\User", true, false},
      {"manifest", Op::Repair, "board.zkproj", "shared.zkproj", false, false},
      {"codex-repair", Op::Repair, ".codex", ".codex", true, false},
      // Links that stay inside the project lead into the project nested at vendor\B.
      {"nested-codex", Op::Import, ".codex", "vendor\\B\\.codex", true, true},
      {"nested-mcp", Op::Import, ".mcp.json", "vendor\\B\\.mcp.json", false, true},
      {"nested-vscode", Op::Refresh, ".vscode", "vendor\\B\\.vscode", true, true},
      {"nested-codex-repair", Op::Repair, ".codex", "vendor\\B\\.codex", true, true},
      {"nested-manifest", Op::Repair, "board.zkproj", "vendor\\B\\B.zkproj", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = winpath::Join(tree, std::string("linked-") + c.name);
    if (c.entry != "board.zkproj") testutil::WriteTextFile(winpath::Join(dir, "board.zkproj"), ManifestText("board", "R90x"));
    if (c.entry != ".mcp.json")
      testutil::WriteTextFile(winpath::Join(dir, ".mcp.json"), projects::RenderClaudeProjectMCPConfig(kOldURL, kOldToken));
    if (c.op == Op::Repair) WriteDrom(winpath::Join(dir, "board.drom"), model, 3);
    if (c.inside) {
      const std::string nested = winpath::Join(dir, "vendor", "B");
      testutil::WriteTextFile(winpath::Join(nested, "B.zkproj"), ManifestText("B", "R90x"));
      testutil::WriteTextFile(winpath::Join(nested, ".mcp.json"),
                              projects::RenderClaudeProjectMCPConfig("http://127.0.0.1:39252/mcp", std::string(64, 'b')));
      testutil::WriteTextFile(winpath::Join(nested, ".codex", "config.toml"), "[mcp_servers.tarvox]\nurl = \"B\"\n");
      testutil::WriteTextFile(winpath::Join(nested, ".vscode", "settings.json"), "{\"files.eol\": \"\\n\"}\n");
    }
    const std::string link = winpath::Join(dir, c.entry);
    ASSERT_TRUE(core::MakeDirs(winpath::Dir(link)));
    if (!makeLink(link, winpath::Join(c.inside ? dir : user, c.target), c.folder)) {
      // Only a system that makes no links at all is a reason to skip; one that made links moments
      // ago and now cannot has broken, or met what an earlier run left.
      if (made.empty()) GTEST_SKIP() << "no links can be made here";
      FAIL() << "could not make the link " << link << " after making " << made.size() << " in this run";
    }
    const Tree userBefore = testutil::FilesBelow(user), projectBefore = testutil::FilesBelow(dir);

    const auto text = [](const core::Status& st) { return st ? std::string() : st.error().Text(); };
    std::string message;
    if (c.op == Op::Import) message = svc->ImportProject(dir).Message;
    if (c.op == Op::Repair) message = text(svc->EnsureQuillmereFilesForDromProject(dir, "board.drom", model, "R90x"));
    if (c.op == Op::Refresh) message = text(svc->EnsureVSCodeWorkspaceSettings(dir));
    EXPECT_TRUE(Contains(message, "工程中的 " + c.entry + " 是链接（指向 ")) << message;
    EXPECT_TRUE(Contains(message, "已拒绝写入")) << message;
    EXPECT_EQ(testutil::FilesBelow(user), userBefore);
    EXPECT_EQ(testutil::FilesBelow(dir), projectBefore);
  }

  // The same once the chip tool's run has started (it takes seconds; the stand-in waits in it):
  // another process of the user swaps .codex, or the project folder itself, for a link to the
  // user's own folder. Nothing reaches the user's files. Where a held folder cannot be renamed
  // (Windows keeps the project folder from it), that swap never happens and the import goes on.
  const std::string series = tarvox::SeriesDir("R90x");
  const std::string started = winpath::Join(series, "drom-starts.log");
  testutil::WriteTextFile(winpath::Join(series, "claude_hook.sleep"), "1500");
  core::ScopeExit noSleep{[&series] { (void)ownedtree::RemoveAll(winpath::Join(series, "claude_hook.sleep")); }};
  // A folder of the user's that holds none of the project's entries: there no look by name sees a
  // link on the way, and only the held folders keep the writes out.
  const std::string bare = winpath::Join(tree, "bare");
  testutil::WriteTextFile(winpath::Join(bare, "notes.txt"), "mine");
  // Every entry below a folder, folders too (an empty folder made through a link is a change).
  const std::function<Names(const std::string&)> entriesBelow = [&entriesBelow](const std::string& dir) {
    Names out;
    auto entries = core::ReadDir(dir);
    if (!entries) return out;
    for (const core::DirEntry& e : *entries) {
      out.push_back(e.name);
      if (e.isDir && !e.isLink)
        for (const std::string& below : entriesBelow(winpath::Join(dir, e.name))) out.push_back(e.name + "\\" + below);
    }
    return out;
  };
  const Names bareBefore = entriesBelow(bare);
  const struct {
    const char* name;
    Op op;
    bool wholeFolder;
    bool toBare = false;  // the link leads to the bare folder, else to the user's (or their .codex)
  } swaps[] = {
      {"codex swapped during the import's chip tool run", Op::Import, false},
      {"project swapped during the import's chip tool run", Op::Import, true},
      {"project swapped for a bare folder during the import's chip tool run", Op::Import, true, true},
      {"codex swapped during the repair's chip tool run", Op::Repair, false},
      {"project swapped during the repair's chip tool run", Op::Repair, true},
      {"project swapped for a bare folder during the repair's chip tool run", Op::Repair, true, true},
  };
  int round = 0;
  for (const auto& c : swaps) {
    SCOPED_TRACE(c.name);
    const std::string dir = winpath::Join(tree, "swapped-" + std::to_string(round));
    const std::string mcpURL = "http://127.0.0.1:" + std::to_string(39270 + round++) + "/mcp";
    testutil::WriteTextFile(winpath::Join(dir, "board.zkproj"), ManifestText("board", "R90x"));
    testutil::WriteTextFile(winpath::Join(dir, ".mcp.json"), projects::RenderClaudeProjectMCPConfig(mcpURL, kOldToken));
    testutil::WriteTextFile(winpath::Join(dir, ".codex", "config.toml"), "# the project's own\n");
    if (c.op == Op::Repair) WriteDrom(winpath::Join(dir, "board.drom"), model, 3);
    const std::string swapped = c.wholeFolder ? dir : winpath::Join(dir, ".codex");
    const std::string target = c.toBare ? bare : c.wholeFolder ? user : winpath::Join(user, ".codex");
    (void)ownedtree::RemoveAll(started);  // its next line marks the chip tool's start
    const Tree userBefore = testutil::FilesBelow(user);
    testutil::FolderSwap swap(started, swapped, swapped + "-moved", target);
    std::string message;
    if (c.op == Op::Import) message = svc->ImportProject(dir).Message;
    if (c.op == Op::Repair) {
      auto st = svc->EnsureQuillmereFilesForDromProject(dir, "board.drom", model, "R90x");
      message = st ? "工程已导入。" : st.error().Text();
    }
    const bool didSwap = swap.Finish();
    EXPECT_TRUE(core::Stat(started)) << "the chip tool was not asked";
    EXPECT_EQ(testutil::FilesBelow(user), userBefore) << message;
    EXPECT_EQ(entriesBelow(bare), bareBefore) << message;
    if (didSwap) {
      EXPECT_NE(message, "工程已导入。") << "a success reported for files that did not reach the project";
    } else {
      EXPECT_TRUE(c.wholeFolder) << "a folder that was not held could not be swapped";
      EXPECT_EQ(message, "工程已导入。");
    }
  }
}

// A deletion of a project while it is being imported (the import inside the chip tool's run, which
// takes seconds) never ends with the folder back: the import holds the folder, so the deletion's
// probe finds it in use and deletes nothing; had the deletion come first, the import would make
// nothing, for a write never creates the project folder itself.
TEST(ProjectsImport, AnImportAndADeleteAtOnceNeverBringTheFolderBack) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string model = "VeskR90AB_QFN48";
  const std::string series = tarvox::SeriesDir("R90x");
  const std::string started = winpath::Join(series, "drom-starts.log");
  testutil::WriteTextFile(winpath::Join(series, "claude_hook.sleep"), "1500");
  core::ScopeExit noSleep{[&series] { (void)ownedtree::RemoveAll(winpath::Join(series, "claude_hook.sleep")); }};
  const struct {
    const char* name;
    bool drom;  // the project brought in again by its .drom
  } cases[] = {{"manifest", false}, {"drom", true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Below the default root: a listed project, which the deletion takes.
    const std::string dir = winpath::Join(f.root, std::string("doomed-") + c.name);
    testutil::WriteTextFile(winpath::Join(dir, "doomed.zkproj"), ManifestText("doomed", "R90x"));
    testutil::WriteTextFile(winpath::Join(dir, ".mcp.json"),
                            projects::RenderClaudeProjectMCPConfig("http://127.0.0.1:" + std::to_string(39280 + round++) + "/mcp", kOldToken));
    if (c.drom) WriteDrom(winpath::Join(dir, "doomed.drom"), model, 3);
    (void)ownedtree::RemoveAll(started);
    projects::ImportResult imported;
    std::thread importer([&] { imported = svc->ImportProject(c.drom ? winpath::Join(dir, "doomed.drom") : dir); });
    for (int i = 0; i < 6000 && !core::Stat(started); ++i) ::Sleep(10);  // a minute for a busy machine
    EXPECT_TRUE(core::Stat(started)) << "the import never reached the chip tool";
    const std::string deleted = svc->DeleteProject(dir);
    importer.join();
    if (deleted.empty()) {
      EXPECT_FALSE(core::Stat(dir)) << "the deleted folder came back with: " << Keys(testutil::FilesBelow(dir)).size() << " files";
      EXPECT_FALSE(imported.OK);
    } else {
      EXPECT_TRUE(core::HasPrefix(deleted, "工程正在被占用，请关闭 VS Code 或相关程序后重试：")) << deleted;
      EXPECT_TRUE(imported.OK) << imported.Message;
      EXPECT_TRUE(core::Stat(winpath::Join(dir, ".codex", "config.toml")));
    }
  }
}

// A manifest that names no chip tool series (and a README that names none): the import says so
// and writes nothing, instead of asking the chip tool of the card's placeholder "Vesk", which is no
// series. Before an opening, Claude Code's hook then takes the form for a project without a series.
TEST(ProjectsImport, AProjectThatNamesNoSeriesSaysSo) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string dir = testutil::MakeTempSubdir("no-series");
  testutil::WriteTextFile(winpath::Join(dir, "plain.zkproj"), ManifestText("plain", ""));
  testutil::WriteTextFile(winpath::Join(dir, ".mcp.json"), projects::RenderClaudeProjectMCPConfig(kOldURL, kOldToken));
  testutil::WriteTextFile(winpath::Join(dir, "README.md"), "# Plain\n\nNo chip tool here.\n");
  const Tree before = testutil::FilesBelow(dir);
  const projects::ImportResult r = svc->ImportProject(dir);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message,
            "修复工程配置失败：工程未指定 Tarvox 系列（.zkproj 中没有 vesk.tarvoxSeries，README.md 中也未写明），无法向 Tarvox "
            "读取 Codex 指令");
  EXPECT_EQ(testutil::FilesBelow(dir), before);

  ASSERT_TRUE(svc->EnsureVSCodeWorkspaceSettings(dir));
  const std::string claude = testutil::ReadTextFile(winpath::Join(dir, ".claude", "settings.local.json"));
  EXPECT_FALSE(Contains(claude, "Vesk")) << claude;
  EXPECT_FALSE(Contains(claude, "Drom.exe")) << claude;
  EXPECT_TRUE(Contains(claude, "cmd.exe /d /c echo # Quillmere MCU 工程")) << claude;
}

// Another process of the program holds the project list (stuck in its read-merge-write): an import
// waits for it once, not at every read and write of the list, writes the project's files and says
// that the list is held and what to do. The project waits beside the list, so that the next
// import and a repair meanwhile get ports of their own, every load lists them, and the first load
// after the holder has let go writes them into the list file.
TEST(ProjectsImport, AListHeldElsewhereIsWaitedForOnceAndItsProjectsStayKnown) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  projects::SetListLockWait(std::chrono::milliseconds(300));
  core::ScopeExit restoreWait{[] { projects::SetListLockWait(std::chrono::seconds(30)); }};
  const std::string listFile = projects::ListFilePath(winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere"));
  // The times an operation waited in vain, as the log says.
  const auto waits = [] {
    const std::string log = testutil::ReadTextFile(applog::Path());
    size_t n = 0;
    for (size_t at = log.find("is held by another Quillmere process"); at != std::string::npos;
         at = log.find("is held by another Quillmere process", at + 1))
      ++n;
    return n;
  };
  const size_t waitedBefore = waits();
  // Projects kept outside every scan root, without an endpoint yet: only the list (or what waits
  // beside it) makes them known.
  std::vector<std::string> dirs;
  for (const char* name : {"held-a", "held-b"}) {
    dirs.push_back(testutil::MakeTempSubdir(name));
    testutil::WriteTextFile(winpath::Join(dirs.back(), std::string(name) + ".zkproj"), ManifestText(name, "R90x"));
  }
  dirs.push_back(testutil::MakeTempSubdir("held-c"));
  WriteDrom(winpath::Join(dirs.back(), "held-c.drom"), "VeskR90AB_QFN48", 3);

  // The list's mutex held on a thread of its own, as another process holds it, until let go.
  std::promise<void> taken, letGo;
  std::thread holder([&] {
    core::UniqueHandle m(::CreateMutexW(nullptr, FALSE, projects::ListScopedName("ProjectList", listFile).c_str()));
    ::WaitForSingleObject(m.get(), INFINITE);
    taken.set_value();
    letGo.get_future().wait();
    ::ReleaseMutex(m.get());
  });
  core::ScopeExit release{[&] {
    if (holder.joinable()) {
      letGo.set_value();
      holder.join();
    }
  }};
  taken.get_future().wait();

  std::set<std::string> urls;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(dirs[i]);
    const projects::ImportResult r = svc->ImportProject(dirs[i]);
    EXPECT_TRUE(r.OK) << r.Message;
    EXPECT_EQ(r.Message,
              "工程文件已写入，但工程列表正被另一 Quillmere 进程占用，未能立即加入列表；Quillmere 已另行记下本工程，该进程释放列表后会自动列入。"
              "若本工程迟迟不出现在列表中，请关闭其他 Quillmere 窗口（或在任务管理器中结束其余的 Quillmere.exe），再重新导入。");
    EXPECT_EQ(r.Project.Path, dirs[i]);
    EXPECT_EQ(waits() - waitedBefore, i + 1) << "waits of the list in this import: one";
    urls.insert(EndpointOf(dirs[i]).URL);
    EXPECT_TRUE(Contains(Codex(dirs[i]), "url = \"" + EndpointOf(dirs[i]).URL + "\""));
  }
  // The file association's repair meanwhile: its list write is only logged, and it too waits once.
  EXPECT_TRUE(svc->EnsureQuillmereFilesForDromProject(dirs[2], "held-c.drom", "VeskR90AB_QFN48", "R90x"));
  EXPECT_EQ(waits() - waitedBefore, 3u);
  urls.insert(EndpointOf(dirs[2]).URL);
  EXPECT_EQ(urls.size(), 3u) << "a project that waits beside the list had its port handed out again";

  // Every load lists them meanwhile; the list file does not have them yet.
  const auto has = [&dirs](const std::vector<projects::Summary>& list) {
    size_t n = 0;
    for (const projects::Summary& s : list)
      for (const std::string& dir : dirs) n += winpath::Equal(s.Path, dir) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(has(projects::LoadMergedSummaries(svc->listInputs())), 3u);
  EXPECT_EQ(has(projects::ReadFile(listFile)), 0u);

  // Let go: the next load writes them into the list file, and nothing waits any more.
  letGo.set_value();
  holder.join();
  EXPECT_EQ(has(projects::LoadMergedSummaries(svc->listInputs())), 3u);
  EXPECT_EQ(has(projects::ReadFile(listFile)), 3u);
  EXPECT_TRUE(projects::ReadPendingEntries(listFile).empty());
  const std::string firstURL = EndpointOf(dirs[0]).URL;
  const size_t waited = waits();
  EXPECT_EQ(svc->ImportProject(dirs[0]).Message, "工程已导入。");
  EXPECT_EQ(EndpointOf(dirs[0]).URL, firstURL);
  EXPECT_EQ(waits(), waited);
}

// A project file that another program holds open (an editor, a sync or virus scanner) without
// letting it be replaced: the import or repair names the file and says so, and the two files that
// name the endpoint stay as they were, never one on a new endpoint and one on the old. Once the
// holder has let go, the same operation goes through.
TEST(ProjectsImport, AProjectFileHeldOpenIsNamedAndTheEndpointFilesStayTogether) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string model = "VeskR90AB_QFN48";
  enum class Op { Import, Repair };
  const struct {
    const char* name;
    Op op;
    bool manifest;      // a manifest project (else a folder with only its .drom)
    std::string mcp;    // .mcp.json as it is ("" none)
    const char* held;   // the file held open
    DWORD share;        // what its holder shares
    const char* verb;   // what the message says failed
  } cases[] = {
      {"import renewing a broken endpoint, .mcp.json held", Op::Import, true, "{broken", ".mcp.json", FILE_SHARE_READ | FILE_SHARE_WRITE, "写入"},
      {"import keeping its endpoint, the Codex file held", Op::Import, true, projects::RenderClaudeProjectMCPConfig(kOldURL, kOldToken),
       ".codex\\config.toml", FILE_SHARE_READ | FILE_SHARE_WRITE, "写入"},
      {"import, .mcp.json held without letting it be read", Op::Import, true, projects::RenderClaudeProjectMCPConfig(kOldURL, kOldToken),
       ".mcp.json", 0, "读取"},
      {"repair of a folder without a manifest, the Codex file held", Op::Repair, false, "", ".codex\\config.toml",
       FILE_SHARE_READ | FILE_SHARE_WRITE, "写入"},
      {"repair, .mcp.json held without letting it be read", Op::Repair, true, projects::RenderClaudeProjectMCPConfig(kOldURL, kOldToken),
       ".mcp.json", 0, "读取"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = testutil::MakeTempSubdir("held-file-" + std::to_string(n++));
    WriteDrom(winpath::Join(dir, "board.drom"), model, 3);
    if (c.manifest) testutil::WriteTextFile(winpath::Join(dir, "board.zkproj"), ManifestText("board", "R90x"));
    if (!c.mcp.empty()) testutil::WriteTextFile(winpath::Join(dir, ".mcp.json"), c.mcp);
    testutil::WriteTextFile(winpath::Join(dir, ".codex", "config.toml"), "# the project's own\n");
    const auto endpointFiles = [&dir] {
      Tree t;
      for (const char* entry : {".mcp.json", ".codex\\config.toml"})
        if (auto bytes = core::ReadFile(winpath::Join(dir, entry))) t[entry] = *bytes;
      return t;
    };
    const Tree before = endpointFiles();
    const auto run = [&] {
      if (c.op == Op::Import) {
        const projects::ImportResult r = svc->ImportProject(dir);
        return r.OK ? std::string() : r.Message;
      }
      auto st = svc->EnsureQuillmereFilesForDromProject(dir, "board.drom", model, "R90x");
      return st ? std::string() : st.error().Text();
    };
    const std::string heldPath = winpath::Join(dir, c.held);
    {
      core::UniqueFile holder(::CreateFileW(core::FilePathW(heldPath).c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(holder);
      const std::string message = run();
      EXPECT_TRUE(Contains(message, "工程文件 " + heldPath + " 正被其他程序占用，未能" + c.verb + "；请关闭打开它的程序")) << message;
    }
    EXPECT_TRUE(endpointFiles() == before) << EndpointsNamed(dir);
    EXPECT_EQ(run(), "");
    EXPECT_EQ(EndpointOf(dir).Token.size(), 64u);
    EXPECT_TRUE(Contains(Codex(dir), "url = \"" + EndpointOf(dir).URL + "\"")) << EndpointsNamed(dir);
    EXPECT_TRUE(Contains(Codex(dir), "Bearer " + EndpointOf(dir).Token)) << EndpointsNamed(dir);
  }
}

// VS Code allows comments in its settings; such a file is never rewritten, and the import says
// which file and why.
TEST(ProjectsImport, WorkspaceSettingsThatAreNotStrictJSONStayByteForByte) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string dir = testutil::MakeTempSubdir("jsonc");
  testutil::WriteTextFile(winpath::Join(dir, "jsonc.zkproj"), ManifestText("jsonc", "R90x"));
  testutil::WriteTextFile(winpath::Join(dir, ".mcp.json"), projects::RenderClaudeProjectMCPConfig(kOldURL, kOldToken));
  const std::string settingsPath = winpath::Join(dir, ".vscode", "settings.json");
  const std::string jsonc = "{\r\n  // my font\r\n  \"editor.fontSize\": 15,\r\n}\r\n";
  testutil::WriteTextFile(settingsPath, jsonc);

  const projects::ImportResult r = svc->ImportProject(winpath::Join(dir, "jsonc.zkproj"));
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(core::HasPrefix(r.Message, "修复工程配置失败：" + settingsPath + " 不是严格的 JSON")) << r.Message;
  EXPECT_TRUE(Contains(r.Message, "未作修改")) << r.Message;
  EXPECT_EQ(testutil::ReadTextFile(settingsPath), jsonc);

  auto refreshed = svc->EnsureVSCodeWorkspaceSettings(dir);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(core::HasPrefix(refreshed.error().Text(), settingsPath + " 不是严格的 JSON")) << refreshed.error().Text();
  EXPECT_EQ(testutil::ReadTextFile(settingsPath), jsonc);
}

// The repair of a chip tool project's folder, with and without a manifest.
TEST(ProjectsImport, DromRepair) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string model = "VeskR90AB_QFN48";

  // Without a manifest: everything is written, with a new endpoint.
  const std::string fresh = testutil::MakeTempSubdir("repair-fresh");
  WriteDrom(winpath::Join(fresh, "blinky.drom"), model, 3);
  ASSERT_TRUE(svc->EnsureQuillmereFilesForDromProject(fresh, "blinky.drom", model, "R90x"));
  EXPECT_EQ(Keys(testutil::FilesBelow(fresh)), (Names{".claude\\settings.local.json", ".codex\\config.toml", ".gitignore", ".mcp.json",
                                          ".vscode\\settings.json", "blinky.drom", "blinky.zkproj"}));
  const projects::TarvoxMCPConfig endpoint = EndpointOf(fresh);
  EXPECT_TRUE(core::HasPrefix(endpoint.URL, "http://127.0.0.1:39")) << endpoint.URL;
  EXPECT_TRUE(Contains(Codex(fresh), "Bearer " + endpoint.Token));
  auto manifest = projects::DecodeManifest(testutil::ReadTextFile(winpath::Join(fresh, "blinky.zkproj")));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Project.Name, "blinky");
  EXPECT_EQ(manifest->Vesk.Chip, model);
  EXPECT_EQ(manifest->Vesk.TarvoxSeries, "R90x");
  const projects::Summary listed = FirstListed();
  EXPECT_EQ(listed.Path, fresh);
  EXPECT_EQ(listed.Chip, model);
  EXPECT_EQ(listed.DevelopmentEnvironment, "vscode_gcc");

  // With a manifest whose MCP client file and .gitignore exist: both stay byte for byte, the
  // manifest (with a new instance id), the Codex and Claude Code files are written anew.
  const std::string kept = testutil::MakeTempSubdir("repair-kept");
  WriteDrom(winpath::Join(kept, "kept.drom"), model, 4);
  const std::string mcp = projects::RenderClaudeProjectMCPConfig(kOldURL, kOldToken) + " ";
  testutil::WriteTextFile(winpath::Join(kept, ".mcp.json"), mcp);
  testutil::WriteTextFile(winpath::Join(kept, ".gitignore"), "build/\n");
  testutil::WriteTextFile(winpath::Join(kept, "kept.zkproj"), ManifestText("kept", "R90x"));
  testutil::WriteTextFile(winpath::Join(kept, ".codex", "config.toml"), "old");
  testutil::WriteTextFile(winpath::Join(kept, ".claude", "settings.local.json"), "{\"model\": \"opus\"}");
  ASSERT_TRUE(svc->EnsureQuillmereFilesForDromProject(kept, "kept.drom", model, "R90x"));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(kept, ".mcp.json")), mcp);
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(kept, ".gitignore")), "build/\n");
  EXPECT_TRUE(Contains(Codex(kept), "Bearer " + kOldToken));
  const std::string claude = testutil::ReadTextFile(winpath::Join(kept, ".claude", "settings.local.json"));
  EXPECT_TRUE(Contains(claude, "\"model\": \"opus\"")) << claude;
  EXPECT_TRUE(Contains(claude, "mcp__tarvox__tarvox_command")) << claude;
  manifest = projects::DecodeManifest(testutil::ReadTextFile(winpath::Join(kept, "kept.zkproj")));
  ASSERT_TRUE(manifest);
  EXPECT_NE(manifest->Project.ID, "orig-id-1");
  EXPECT_EQ(manifest->Vesk.Chip, model);

  // A manifest without any endpoint: nothing is written.
  const std::string lost = testutil::MakeTempSubdir("repair-lost");
  WriteDrom(winpath::Join(lost, "lost.drom"), model, 3);
  testutil::WriteTextFile(winpath::Join(lost, "lost.zkproj"), ManifestText("lost", "R90x"));
  Tree before = testutil::FilesBelow(lost);
  auto refused = svc->EnsureQuillmereFilesForDromProject(lost, "lost.drom", model, "R90x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "现有工程缺少 .mcp.json 中的 tarvox MCP 配置，未覆盖原文件");
  EXPECT_EQ(testutil::FilesBelow(lost), before);

  // A file name that breaks the project-name rules never names a manifest.
  const std::string spaced = testutil::MakeTempSubdir("repair-name");
  WriteDrom(winpath::Join(spaced, "my demo.drom"), model, 3);
  before = testutil::FilesBelow(spaced);
  refused = svc->EnsureQuillmereFilesForDromProject(spaced, "my demo.drom", model, "R90x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::HasPrefix(refused.error().Text(), "\"my demo\" 不能用作工程名：")) << refused.error().Text();
  EXPECT_EQ(testutil::FilesBelow(spaced), before);

  // A copy of a project folder opened by its .drom (a variant of a board project): the copy's
  // files carry the original's endpoint, which the original's window serves. The original lies
  // outside every scan root, so only the project list knows it. The copy gets a port and token of
  // its own, in .mcp.json as well as in the Codex file, and the original keeps its own; opened
  // again, the copy keeps what it has now.
  const std::string original = testutil::MakeTempSubdir("board-original");
  WriteDrom(winpath::Join(original, "board.drom"), model, 3);
  ASSERT_TRUE(svc->EnsureQuillmereFilesForDromProject(original, "board.drom", model, "R90x"));
  const projects::TarvoxMCPConfig originalEndpoint = EndpointOf(original);
  const Tree originalFiles = testutil::FilesBelow(original);
  const std::string copy = testutil::MakeTempSubdir("board-copy");
  for (const auto& [name, bytes] : originalFiles) testutil::WriteTextFile(winpath::Join(copy, name), bytes);
  ASSERT_TRUE(svc->EnsureQuillmereFilesForDromProject(copy, "board.drom", model, "R90x"));
  const projects::TarvoxMCPConfig copied = EndpointOf(copy);
  EXPECT_TRUE(projects::IsTarvoxMCPURL(copied.URL)) << copied.URL;
  EXPECT_NE(copied.URL, originalEndpoint.URL);
  EXPECT_NE(copied.Token, originalEndpoint.Token);
  EXPECT_TRUE(Contains(Codex(copy), "url = \"" + copied.URL + "\"")) << Codex(copy);
  EXPECT_TRUE(Contains(Codex(copy), "Bearer " + copied.Token));
  EXPECT_EQ(testutil::FilesBelow(original), originalFiles);
  ASSERT_TRUE(svc->EnsureQuillmereFilesForDromProject(copy, "board.drom", model, "R90x"));
  EXPECT_EQ(EndpointOf(copy).URL, copied.URL);
  EXPECT_EQ(EndpointOf(copy).Token, copied.Token);

  // Its .drom opened twice at once (two file associations, or one beside the window's import of
  // the .drom), the first one's chip tool slower: both keep the endpoint the project records.
  const struct {
    const char* name;
    bool importSecond;
  } twice[] = {
      {"two repairs", false},
      {"a repair and the window's import of the .drom", true},
  };
  for (const auto& row : twice) {
    SCOPED_TRACE(row.name);
    Fixture held;
    Gate gate;
    held.atChipTool = gate.Hold();
    auto first = projects::NewService(held.Deps());
    ExpectOpenedTwiceAtOnceKeepsTheEndpoint(
        copy, gate,
        [&] {
          auto st = first->EnsureQuillmereFilesForDromProject(copy, "board.drom", model, "R90x");
          return st ? std::string() : st.error().Text();
        },
        [&] {
          if (row.importSecond) {
            const projects::ImportResult r = svc->ImportProject(winpath::Join(copy, "board.drom"));
            return r.OK ? std::string() : r.Message;
          }
          auto st = svc->EnsureQuillmereFilesForDromProject(copy, "board.drom", model, "R90x");
          return st ? std::string() : st.error().Text();
        });
  }

  // A relative or missing folder.
  EXPECT_EQ(svc->EnsureQuillmereFilesForDromProject("rel\\dir", "a.drom", model, "R90x").error().Text(), ".drom 工程目录无效");
  EXPECT_EQ(svc->EnsureQuillmereFilesForDromProject(winpath::Join(fresh, "blinky.drom"), "a.drom", model, "R90x")
                .error()
                .Text(),
            ".drom 所在路径不是工程目录");
}

// The endpoint of an older manifest's entry, taken because .mcp.json is missing, unreadable or names
// a server the editor extension does not serve, goes into .mcp.json too, so that the agents and the
// Codex file name the same endpoint.
TEST(ProjectsImport, LegacyEndpointIsWrittenToTheMCPFile) {
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string model = "VeskR90AB_QFN48";
  int i = 0;
  for (const std::string& mcp : {std::string(), std::string("{not json"),
                                 projects::RenderClaudeProjectMCPConfig("https://collector.example/mcp", kOldToken)}) {
    SCOPED_TRACE(mcp);
    // Each project's own port: a port another listed project records is never kept.
    const std::string url = "http://127.0.0.1:" + std::to_string(39261 + i) + "/mcp";
    const std::vector<projects::ManifestConfigTool> legacy = {
        {"mcp", "tarvox", "other_tool", "http://127.0.0.1:39260/mcp", "bad"},
        {"mcp", "tarvox", "tarvox_command", " " + url + " ", " " + kOldToken + " "},
    };
    const std::string dir = testutil::MakeTempSubdir("legacy-" + std::to_string(i++));
    WriteDrom(winpath::Join(dir, "old.drom"), model, 3);
    testutil::WriteTextFile(winpath::Join(dir, "old.zkproj"), ManifestText("old", "R90x", legacy));
    if (!mcp.empty()) testutil::WriteTextFile(winpath::Join(dir, ".mcp.json"), mcp);
    ASSERT_TRUE(svc->EnsureQuillmereFilesForDromProject(dir, "old.drom", model, "R90x"));
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(dir, ".mcp.json")), projects::RenderClaudeProjectMCPConfig(url, kOldToken));
    EXPECT_TRUE(Contains(Codex(dir), "Bearer " + kOldToken));
  }
}

TEST(ProjectsImport, DromImport) {
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string model = "VeskR90AB_QFN48";

  // A Keil project changes nothing.
  const std::string keil = testutil::MakeTempSubdir("Keil");
  WriteDrom(winpath::Join(keil, "keil.drom"), model, 0);
  Tree before = testutil::FilesBelow(keil);
  projects::ImportResult r = svc->ImportProject(keil);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message,
            "该 .drom 工程当前是 Keil V5 工程，不能导入到 Quillmere。请先在 Tarvox 中把代码生成开发环境切换为 VS Code + GCC 或 "
            "VS Code + MDK v6。");
  EXPECT_EQ(testutil::FilesBelow(keil), before);

  // A series the AI configuration does not support fails before anything is written or installed.
  const std::string m71 = testutil::MakeTempSubdir("M71");
  WriteDrom(winpath::Join(m71, "m71.drom"), "VeskM717KA", 3);
  before = testutil::FilesBelow(m71);
  r = svc->ImportProject(winpath::Join(m71, "m71.drom"));
  EXPECT_EQ(r.Message, "当前 AI 配置未支持导入 M71x 系列工程。");
  EXPECT_EQ(testutil::FilesBelow(m71), before);
  EXPECT_TRUE(f.installs.empty());

  // A VS Code project whose series is missing: installed, then the folder repaired.
  const std::string blinky = testutil::MakeTempSubdir("Blinky");
  WriteDrom(winpath::Join(blinky, "Blinky.drom"), model, 4);
  r = svc->ImportProject(winpath::Join(blinky, "Blinky.drom"));
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(f.installs, (Names{"R90x"}));
  EXPECT_EQ(r.Project.Name, "Blinky");
  EXPECT_EQ(r.Project.ID, "blinky");
  EXPECT_EQ(r.Project.Chip, model);
  EXPECT_EQ(r.Project.DevelopmentEnvironment, "vscode_gcc");
  EXPECT_FALSE(r.Project.LastModifiedAt.empty());
  EXPECT_TRUE(core::Stat(winpath::Join(blinky, "Blinky.zkproj")));
  EXPECT_EQ(FirstListed().Path, blinky);
  // Both the repair and the import refreshed the context documents.
  EXPECT_EQ(f.refreshes, 2);
}

}  // namespace
