#include "internal/platform/core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Arrays(int depth, const std::string& inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

// {"a":{"a":...{"a":[...[0]...]}}}: objects and arrays mixed, as real files nest them.
std::string Mixed(int objects, int arrays) {
  std::string s;
  for (int i = 0; i < objects; ++i) s += "{\"a\":";
  s += Arrays(arrays, "0");
  for (int i = 0; i < objects; ++i) s += "}";
  return s;
}

TEST(ParseJSON, NestingUpToTheLimitReadsAndOnePastIsRefused) {
  struct Case {
    std::string name, text;
    bool ok;
  };
  const int limit = core::kMaxNestingDepth;
  const Case cases[] = {
      {"arrays at the limit", Arrays(limit), true},
      {"arrays one past", Arrays(limit + 1), false},
      {"objects and arrays at the limit", Mixed(limit / 2, limit - limit / 2), true},
      {"objects and arrays one past", Mixed(limit / 2, limit - limit / 2 + 1), false},
      {"one past, in a member after others", "{\"x\":1,\"deep\":" + Arrays(limit) + "}", false},
      {"far past: refused before it is built", Arrays(200000), false},
      {"far past and unterminated", std::string(200000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool keep : {false, true}) {
      auto plain = core::ParseJSON<json>(c.text, {.keepNumberText = keep});
      auto ordered = core::ParseJSON<ordered_json>(c.text, {.firstValueOnly = true, .keepNumberText = keep});
      EXPECT_EQ(plain.has_value(), c.ok);
      EXPECT_EQ(ordered.has_value(), c.ok);
      if (c.ok) {
        ASSERT_TRUE(plain.has_value()) << plain.error().Text();
        EXPECT_EQ(core::DumpJSON(*plain), c.text);  // the tree is whole
        EXPECT_EQ(core::DumpJSON(*ordered), c.text);
      } else {
        ASSERT_FALSE(plain.has_value());
        EXPECT_TRUE(plain.error().Is(core::ErrTooDeep())) << plain.error().Text();
        EXPECT_TRUE(ordered.error().Is(core::ErrTooDeep())) << ordered.error().Text();
        EXPECT_EQ(plain.error().Text(), "nested deeper than 512 levels");
      }
    }
  }
}

TEST(ParseJSON, FaultsGiveTheParsersMessageWithoutItsTag) {
  struct Case {
    const char* text;
    bool firstValueOnly;
    const char* error;  // "" when it parses
  };
  const Case cases[] = {
      {"", false, "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                  "expected '[', '{', or a literal"},
      {"{\"a\":1,}", false, "parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; "
                            "expected string literal"},
      {"{} {}", false, "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
                       "expected end of input"},
      {"{} {}", true, ""},
      {"{\"a\":1} trailing words", true, ""},
      {"[1e999]", false, "number overflow"},
      {"\xEF\xBB\xBF{\"bom\":true}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto j = core::ParseJSON<ordered_json>(c.text, {.firstValueOnly = c.firstValueOnly});
    if (*c.error == '\0') {
      EXPECT_TRUE(j.has_value()) << j.error().Text();
    } else {
      ASSERT_FALSE(j.has_value());
      EXPECT_EQ(j.error().Text(), c.error);
    }
  }
}

// Errors reach the log and the pages: the text read, a key or token of a settings file, is never
// in them, wherever the fault stands.
TEST(ParseJSON, FaultsNeverQuoteTheText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"token": "sk-secret\x"})",
       "parse error at line 1, column 22: syntax error while parsing value - invalid string: forbidden character "
       "after backslash"},
      {"{\"token\": \"sk-secret\nmore\"}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n"},
      {R"({"token": "sk-secret)",
       "parse error at line 1, column 21: syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"token": sk-secret})", "parse error at line 1, column 11: syntax error while parsing value - invalid literal"},
      {R"({"token": "\ud83dsk-secret"})",
       "parse error at line 1, column 18: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF "
       "must be followed by U+DC00..U+DFFF"},
      {R"({"pin": [31415926535e99999, x]})", "number overflow"},
      {"{\"token\": \"sk-secret\xFF\"}",
       "parse error at line 1, column 21: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const bool keep : {false, true}) {
      auto j = core::ParseJSON<ordered_json>(c.text, {.keepNumberText = keep});
      ASSERT_FALSE(j.has_value());
      if (!keep) {
        EXPECT_EQ(j.error().Text(), c.error);
      }
      EXPECT_EQ(j.error().Text().find("secret"), std::string::npos);
      EXPECT_EQ(j.error().Text().find("31415926535"), std::string::npos);
    }
  }
}

TEST(ParseJSON, KeptNumbersComeBackAsWrittenAndOthersStayNumbers) {
  struct Case {
    const char* text;
    bool kept;  // held as its text rather than as a number
  };
  const Case cases[] = {
      {"1.5e999", true},
      {"-1e999", true},
      {"1E+400", true},
      {"12345678901234567890123", true},
      {"-12345678901234567890123", true},
      {"-0", true},
      {"1e2", true},
      {"0.10", true},
      {"1e-400", true},
      {"-0.0", false},
      {"1.0", false},
      {"1.5", false},
      {"0", false},
      {"-7", false},
      {"18446744073709551615", false},
      {"-9223372036854775808", false},
      {"0.1", false},
      {"1e+100", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Alone, in an array beside others, as a member, and in the indented layout.
    const std::string texts[] = {c.text, std::string("[1,") + c.text + ",\"s\"]", std::string("{\"x\":") + c.text + "}"};
    for (const auto& text : texts) {
      auto plain = core::ParseJSON<json>(text, {.keepNumberText = true});
      ASSERT_TRUE(plain.has_value()) << text << ": " << plain.error().Text();
      EXPECT_EQ(core::DumpJSON(*plain), text);
      auto ordered = core::ParseJSON<ordered_json>(text, {.keepNumberText = true});
      ASSERT_TRUE(ordered.has_value());
      EXPECT_EQ(core::DumpJSON(*ordered), text);
    }
    auto member = core::ParseJSON<ordered_json>(std::string("{\"a\": [") + c.text + "]}", {.keepNumberText = true});
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(core::DumpJSON(*member, 2), std::string("{\n  \"a\": [\n    ") + c.text + "\n  ]\n}");
    EXPECT_EQ(core::IsNumberText((*member)["a"][0]), c.kept);
    EXPECT_EQ((*member)["a"][0].is_number(), !c.kept);
  }
}

TEST(ParseJSON, KeptNumbersNeverMakeAFaultyTextReadAndKeepItsPositions) {
  // A number the parser cannot hold is handed to it as another of the same length: that must not
  // turn a text that is not JSON into one, nor move the place a fault is reported at.
  for (const char* text : {"[01e999]", "[1e999.5]", "[1e999e5]", "[-1e999-]", "[1e999", "[\"1e999]", "[1e999,]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(core::ParseJSON<json>(text, {.keepNumberText = true}).has_value());
  }
  auto kept = core::ParseJSON<json>("[1e999, x]", {.keepNumberText = true});
  auto same = core::ParseJSON<json>("[10000, x]");
  ASSERT_FALSE(kept.has_value());
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(kept.error().Text(), same.error().Text());
  // Numbers inside strings are texts, and the ones after them keep their order.
  auto strings = core::ParseJSON<ordered_json>(R"({"a\"1e999":"-0 2e2","b":[-0,1e999,"x\\",2e2]})", {.keepNumberText = true});
  ASSERT_TRUE(strings.has_value()) << strings.error().Text();
  EXPECT_EQ(core::DumpJSON(*strings), R"({"a\"1e999":"-0 2e2","b":[-0,1e999,"x\\",2e2]})");
}

// JavaScript reads an unpaired surrogate escape as that code unit, and writes it back as the escape:
// a reader for its files does the same, in texts and keys, and everything around stays as it was.
TEST(ParseJSON, KeptLoneSurrogatesComeBackAsTheirEscapes) {
  struct Case {
    std::string text;
    std::string written;  // as DumpJSON writes it back
    std::string value;    // the first array element's text as the reader holds it
  };
  const Case cases[] = {
      {R"(["\ud83d"])", R"(["\ud83d"])", "\xED\xA0\xBD"},
      {R"(["a\uDC00b"])", R"(["a\udc00b"])", "a\xED\xB0\x80" "b"},
      {R"(["\ud83d\ud83d\ude00"])", "[\"\\ud83d\xF0\x9F\x98\x80\"]", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {R"(["\ude00\ud83d", "x"])", R"(["\ude00\ud83d","x"])", "\xED\xB8\x80\xED\xA0\xBD"},
      {R"(["\ud83d\n\"\\\/\u00e9\t"])", "[\"\\ud83d\\n\\\"\\\\/\xC3\xA9\\t\"]", "\xED\xA0\xBD\n\"\\/\xC3\xA9\t"},
      {R"([{"\ud83d": "\ud83d", "b": ["\ud83d"]}, "plain"])", R"([{"\ud83d":"\ud83d","b":["\ud83d"]},"plain"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const bool numbers : {false, true}) {
      auto j = core::ParseJSON<ordered_json>(c.text, {.keepNumberText = numbers, .keepLoneSurrogates = true});
      ASSERT_TRUE(j.has_value()) << j.error().Text();
      EXPECT_EQ(core::DumpJSON(*j), c.written);
      if (!c.value.empty()) {
        EXPECT_EQ((*j)[0].get<std::string>(), c.value);
      }
      auto again = core::ParseJSON<ordered_json>(core::DumpJSON(*j, 2), {.keepLoneSurrogates = true});
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *j);
    }
    EXPECT_FALSE(core::ParseJSON<json>(c.text).has_value()) << "only readers that ask keep them";
  }
  // Keys that only a lone surrogate tells apart stay two keys; texts after them keep their own.
  auto keys = core::ParseJSON<json>(R"({"\ud83d": 1, "?": 2, "\udc00": 3, "z": "\u003F"})", {.keepLoneSurrogates = true});
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->size(), 4u);
  EXPECT_EQ((*keys)["?"], 2);
  EXPECT_EQ((*keys)["z"], "?");
  // Faults stay faults, reported where they stand.
  for (const char* bad : {R"(["\ud83d)", R"(["\ud83d" x])", R"(["\ud8"])", R"(["\ud83d\q"])"}) {
    SCOPED_TRACE(bad);
    auto kept = core::ParseJSON<json>(bad, {.keepLoneSurrogates = true});
    EXPECT_FALSE(kept.has_value());
  }
  auto late = core::ParseJSON<json>(R"(["\ud83d", tru])", {.keepLoneSurrogates = true});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "parse error at line 1, column 15: syntax error while parsing value - invalid literal");
}

// Past the nesting limit, a reader that writes the file back keeps the deep member as its text:
// the rest of the tree is read and changed as usual, and the member is written back as it stood.
TEST(ParseJSON, KeptDeepMembersComeBackAsWritten) {
  const int limit = core::kMaxNestingDepth;
  const std::string deep = Arrays(limit + 88, "1e999, \"\\ud83d\", {\"k\": -0}");
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"one past", "{\"a\":1,\"deep\":" + Arrays(limit) + "}"},
      {"far past, with kept numbers and surrogates inside", "{\"deep\":" + deep + ",\"after\":[1e2,\"\\ud83d\"]}"},
      {"two deep members, and lines in them", "[" + Arrays(limit - 1, "[\n1,\n[2]\n]") + "," + Arrays(limit + 3) + ",7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = core::ParseJSON<ordered_json>(c.text, {.keepNumberText = true, .keepLoneSurrogates = true, .keepDeepText = true});
    ASSERT_TRUE(j.has_value()) << j.error().Text();
    EXPECT_EQ(core::DumpJSON(*j), c.text);
    auto again = core::ParseJSON<ordered_json>(core::DumpJSON(*j, 2), {.keepNumberText = true, .keepLoneSurrogates = true,
                                                                      .keepDeepText = true});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *j);
    EXPECT_FALSE(core::ParseJSON<json>(c.text, {.keepNumberText = true}).has_value()) << "only readers that ask keep them";
  }
  auto j = core::ParseJSON<ordered_json>(cases[1].text, {.keepNumberText = true, .keepLoneSurrogates = true,
                                                         .keepDeepText = true});
  ASSERT_TRUE(j.has_value());
  // The member at the limit is the kept one: what is above it is a tree as usual.
  const ordered_json* at = &(*j)["deep"];
  for (int level = 1; level < limit; ++level) {
    ASSERT_TRUE(at->is_array()) << level;
    at = &(*at)[0];
  }
  EXPECT_TRUE(core::IsDeepText(*at));
  EXPECT_EQ((*j)["after"][1].get<std::string>(), "\xED\xA0\xBD");
  EXPECT_TRUE(core::IsNumberText((*j)["after"][0]));
  // A deep member that is not JSON, or is cut off, is still refused as too deep; a fault after it
  // is reported where it stands.
  for (const std::string& bad : {"{\"deep\":" + Arrays(limit + 1, "1,") + "}", "{\"deep\":" + std::string(limit + 5, '[') + "}",
                                 "{\"deep\":" + std::string(limit + 5, '[')}) {
    auto kept = core::ParseJSON<json>(bad, {.keepDeepText = true});
    ASSERT_FALSE(kept.has_value());
  }
  auto late = core::ParseJSON<json>("[" + Arrays(limit + 1) + ", x]", {.keepDeepText = true});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "parse error at line 1, column " + std::to_string(2 * limit + 6) +
                                     ": syntax error while parsing value - invalid literal");
}

TEST(DumpJSON, ContainersPastTheIndentedLevelsGoOnOneLine) {
  auto j = core::ParseJSON<json>(R"({"a":[[1,{"b":[2]}],[]],"c":3})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(core::DumpJSON(*j, 4, 2), "{\n    \"a\": [\n        [1,{\"b\":[2]}],\n        []\n    ],\n    \"c\": 3\n}");
  EXPECT_EQ(core::DumpJSON(*j, 4, 5), j->dump(4)) << "a shallower tree keeps the library's layout";
  EXPECT_EQ(core::DumpJSON(*j, 4, 0), j->dump());
  EXPECT_EQ(core::DumpJSON(*j, -1, 2), j->dump());
}

TEST(DumpJSON, KeptNumbersLeaveTheLibrarysLayoutAsItIs) {
  // The same tree once with a kept number and once with a plain number of the same text: the two
  // texts agree in every layout, so the writer of kept numbers lays out exactly as the library.
  const std::string withNumber = R"({"b":{"e":[],"o":{},"s":"t\u00e9\n","z":[1,[2,{"k":null}],true]},"a":5,"c":[[5]]})";
  const std::string withKept = R"({"b":{"e":[],"o":{},"s":"t\u00e9\n","z":[1,[2,{"k":null}],true]},"a":5,"c":[[5]],"d":1e2})";
  for (const int indent : {-1, 0, 2, 4}) {
    SCOPED_TRACE(indent);
    auto plain = core::ParseJSON<ordered_json>(withNumber);
    auto kept = core::ParseJSON<ordered_json>(withKept, {.keepNumberText = true});
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(kept.has_value());
    (*plain)["d"] = 100;
    std::string want = plain->dump(indent);
    const size_t at = want.rfind("100");
    want.replace(at, 3, "1e2");
    EXPECT_EQ(core::DumpJSON(*kept, indent), want);
    auto sorted = core::ParseJSON<json>(withKept, {.keepNumberText = true});
    json sortedPlain = json::parse(withNumber);
    sortedPlain["d"] = 100;
    std::string wantSorted = sortedPlain.dump(indent);
    wantSorted.replace(wantSorted.rfind("100"), 3, "1e2");
    EXPECT_EQ(core::DumpJSON(*sorted, indent), wantSorted);
  }
  // Invalid UTF-8 put in by the program is replaced, as in every other text written.
  auto kept = core::ParseJSON<json>("[-0]", {.keepNumberText = true});
  ASSERT_TRUE(kept.has_value());
  kept->push_back(std::string("a\xFF"));
  EXPECT_EQ(core::DumpJSON(*kept), "[-0,\"a\xEF\xBF\xBD\"]");
}

}  // namespace
