/*
 * Checks the contract table from typed handlers to the JSON the page gets. One table is filled
 * with handlers of differing argument and result types, then a list of calls runs through it, each
 * compared by its success flag and its exact result or error text. A second table covers text that
 * is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "internal/app/contract.h"

namespace {

// A record type of the test's own, converted through the two functions below, which the table
// finds by argument type.
struct Rec {
  std::string name;
  int count = 0;
};
void to_json(app::Json& j, const Rec& r) { j = app::Json{{"name", r.name}, {"count", r.count}}; }
// The name is required: at() throws without it, which the table turns into a rejection. A missing
// count becomes 0, and unknown members such as "extra" are ignored.
void from_json(const app::Json& j, Rec& r) {
  r.name = j.at("name").get<std::string>();
  r.count = j.value("count", 0);
}

TEST(ContractTable, ChecksArgumentsAndEncodesResults) {
  app::ContractTable t;
  int quits = 0;
  t.Add("Version", [] { return std::string("v1.0.0.0"); });
  // Returns nothing, so the call answers "null"; the counter shows that the handler really ran.
  t.Add("Quit", [&] { ++quits; });
  t.Add("Ignore", [](std::string id, bool ignored) { return Rec{id, ignored ? 1 : 0}; });
  // A null argument decodes to an empty list, so "[null]" gives size 0 and the answer false.
  t.Add("Repair", [](std::vector<std::string> ids) { return static_cast<bool>(ids.size() == 2); });
  t.Add("Create", [](Rec r) { return r; });
  t.Add("Report", [](bool fail) -> core::Status {
    if (fail) return core::Fail(core::Errorf("打开问题反馈失败：offline"));
    return {};
  });
  EXPECT_EQ(t.Names(), (std::vector<std::string>{"Version", "Quit", "Ignore", "Repair", "Create", "Report"}));

  struct Case {
    const char* method;
    const char* args;
    bool ok;
    const char* out;  // result JSON when ok, error text when not
  };
  const Case cases[] = {
      {"Version", "[]", true, "\"v1.0.0.0\""},
      {"Quit", "[]", true, "null"},
      {"Ignore", R"(["gcc", true])", true, R"({"name":"gcc","count":1})"},
      {"Repair", R"([["a","b"]])", true, "true"},
      {"Repair", "[null]", true, "false"},
      {"Create", R"([{"count":3,"name":"p","extra":1}])", true, R"({"name":"p","count":3})"},
      {"Report", "[false]", true, "null"},
      {"Report", "[true]", false, "打开问题反馈失败：offline"},
      {"Version", "[1]", false, "Version takes 0 arguments, got 1"},
      {"Ignore", R"(["gcc"])", false, "Ignore takes 2 arguments, got 1"},
      {"Ignore", R"([1, true])", false, "Ignore: argument 1 must be a text"},
      {"Ignore", R"(["gcc", "yes"])", false, "Ignore: argument 2 must be true or false"},
      {"Repair", R"([["a", 2]])", false, "Repair: argument 1 must be a list of texts"},
      {"Create", R"([{"count":3}])", false, "Create: argument 1 must be a record of the expected shape"},
      {"Create", R"(["p"])", false, "Create: argument 1 must be a record"},
      {"Nope", "[]", false, "unknown method \"Nope\""},
      {"Version", "{}", false, "Version: the arguments must be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    const auto r = t.Call(c.method, c.args);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(c.ok ? r.json : r.error, c.out);
  }
  // Just one of the cases calls Quit.
  EXPECT_EQ(quits, 1);
  // Texts that are not valid UTF-8 never make a call fail.
  app::ContractTable odd;
  // The byte 0xFF comes out as the replacement character, EF BF BD in UTF-8. The literals are
  // split because a "b" right after the escape would be read as another hex digit.
  odd.Add("Odd", [] { return std::string("a\xff" "b"); });
  EXPECT_EQ(odd.Call("Odd", "[]").json, "\"a\xef\xbf\xbd" "b\"");
}

}  // namespace
