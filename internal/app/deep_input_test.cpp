// Every reader of JSON from outside that answers at once, with a text nested to the reading limit
// and one level past it: no crash, and past the limit the reader's usual outcome for a text that
// is not JSON. (The readers that write files or run jobs have tests of their own beside them.)
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/app/contract.h"
#include "internal/merovant/oauth.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/download/manifest.h"
#include "internal/projects/list.h"
#include "internal/projects/manifest.h"
#include "internal/settings/preferences.h"
#include "internal/tarvox/project.h"
#include "internal/vscode/cli_runner.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"

namespace {

struct Named {
  std::string name;
};
void from_json(const app::Json& j, Named& n) { n.name = j.at("name").get<std::string>(); }
void to_json(app::Json& j, const Named& n) { j = app::Json{{"name", n.name}}; }

// An object with the given members first and then "deep", nested so that the whole text is
// `depth` levels deep.
std::string Deep(const std::string& members, int depth) {
  const size_t arrays = static_cast<size_t>(depth - 1);
  return "{" + members + "\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

std::string InFile(const std::string& name, const std::string& text) {
  const std::string path = winpath::Join(testutil::TestTempDir(), name);
  testutil::WriteTextFile(path, text);
  return path;
}

TEST(DeepInput, ReadersAnswerAtTheLimitAndTreatDeeperTextsAsNotJSON) {
  struct Reader {
    const char* name;
    const char* members;  // what the reader should find at the limit
    std::function<std::string(const std::string& text)> outcome;
    const char* atLimit;
    const char* pastLimit;
  };
  const Reader readers[] = {
      {"preferences file", R"("uiTheme":"dark",)",
       [](const std::string& t) { return "theme " + settings::DecodePreferences(t).UITheme; }, "theme dark", "theme "},
      {"project manifest", R"("schema":3,)",
       [](const std::string& t) {
         auto m = projects::DecodeManifest(t);
         return m ? "schema " + std::to_string(m->Schema) : m.error().Text();
       },
       "schema 3", "nested deeper than 512 levels"},
      {"project list file", R"("projects":[{"name":"a","path":"C:\\a"}],)",
       [](const std::string& t) {
         return std::to_string(projects::ReadFile(InFile("projects.json", t)).size()) + " projects";
       },
       "1 projects", "0 projects"},
      {"software manifest", R"("schema":1,)",
       [](const std::string& t) {
         auto m = download::DecodeSourceManifest(t);
         return m ? "schema " + std::to_string(m->Schema) : m.error().Text();
       },
       "schema 1", "nested deeper than 512 levels"},
      {"chip tool project file", R"("mcuName_packg":"VeskP506RG",)",
       [](const std::string& t) {
         const std::string path = InFile("p.drom", fakes::BuildZip({fakes::ZipFile("LastLoadProject.dat", t)}));
         auto p = tarvox::ReadLastLoadProject(path);
         return p ? p->mcuModel : p.error().Text();
       },
       "VeskP506RG", "LastLoadProject.dat JSON 格式无效：nested deeper than 512 levels"},
      {"VS Code command line result", R"("outputBase64":"aGk=",)",
       [](const std::string& t) {
         const std::string path = InFile("result.json", t);
         auto r = vscode::readVSCodeCLIResult(path);
         if (!r.ok()) return r.ErrorText().substr(r.ErrorText().find(": ") + 2);
         return r.output;
       },
       "hi", "nested deeper than 512 levels"},
      {"sign-in address answer", R"("auth_url":"https://sign.example/a",)",
       [](const std::string& t) { return "address " + merovant::extractAuthURL(t); }, "address https://sign.example/a",
       "address "},
      {"page call arguments", R"("name":"n",)",
       [](const std::string& t) {
         app::ContractTable table;
         table.Add("Create", [](Named n) { return n; });
         const window::CallOutcome out = table.Call("Create", "[" + t + "]");
         return out.ok ? out.json : out.error;
       },
       R"({"name":"n"})", "Create: the arguments must be a list"},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    // The page call's list adds a level around the text.
    const int own = std::string(r.name) == "page call arguments" ? 1 : 0;
    EXPECT_EQ(r.outcome(Deep(r.members, core::kMaxNestingDepth - own)), r.atLimit);
    EXPECT_EQ(r.outcome(Deep(r.members, core::kMaxNestingDepth + 1 - own)), r.pastLimit);
    EXPECT_EQ(r.outcome(Deep(r.members, 100000)), r.pastLimit) << "far past the limit";
  }
}

}  // namespace
