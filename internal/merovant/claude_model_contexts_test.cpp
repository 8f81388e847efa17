/*
 * Checks the client configuration from its text up to the service's answers. The first test parses
 * YAML texts alone; the second runs the synchronization against a local fake update server and
 * compares both the returned values and the cache file left behind; the third drives the service,
 * whose lookups change once a download has filled the cache. Show turns a configuration into one
 * line, so that a case can state its expected result as a string.
 */
#include "internal/merovant/claude_model_contexts.h"

#include <gtest/gtest.h>

#include "internal/merovant/paths.h"
#include "internal/merovant/sandbox_test.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "tests/fakes/updateserver/client_config.h"
#include "tests/fakes/updateserver/update_server.h"
#include "tests/support/testutil.h"

namespace {

// Each limit is followed by a comma, then come a bar and the series: "claude-x=1000,|R90x,P50x".
// With neither limits nor series the text is just "|".
std::string Show(const merovant::ClientConfiguration& c) {
  std::string out;
  for (const auto& [m, l] : c.modelLimits) out += m + "=" + std::to_string(l) + ",";
  out += "|" + core::Join(c.series, ",");
  return out;
}

// In the second case the zero, negative and empty limits are dropped and the model name is
// lower-cased. Of "r90x" and "  R90x " the first spelling stays, since they differ only in case
// and blanks, and the blank entry goes. A missing schema is reported as version 0.
TEST(ClientConfiguration, Parsing) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string parsed, error;  // error: the start of the error text
  } cases[] = {
      {"built-in copy", merovant::embeddedClientConfiguration(), "|R90x", ""},
      {"limits and series",
       "schema: 1\nclaude_models:\n  Claude-Sonnet-4: {max_context_tokens: 200000}\n  zero: {max_context_tokens: 0}\n"
       "  neg:\n    max_context_tokens: -5\n  empty:\ntarvox:\n  ai_supported_series: [r90x, '  R90x ', '', M71x]\n",
       "claude-sonnet-4=200000,|r90x,M71x", ""},
      {"no series", "schema: 1\ntarvox: {}\n", "|", ""},
      {"schema 2", "schema: 2\n", "", "不支持的客户端配置版本：2"},
      {"no schema", "claude_models: {}\n", "", "不支持的客户端配置版本：0"},
      {"schema that is not whole", "schema: 1.5\n", "", "YAML 格式无效："},
      {"a limit that is not whole", "schema: 1\nclaude_models:\n  m: {max_context_tokens: 1.5}\n", "", "YAML 格式无效："},
      {"series that are not a list", "schema: 1\ntarvox:\n  ai_supported_series: R90x\n", "", "YAML 格式无效："},
      {"not YAML", "schema: [1\n", "", "YAML 格式无效："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = merovant::ParseClientConfiguration(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(Show(*r), c.parsed);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(core::HasPrefix(r.error().Text(), c.error)) << r.error().Text();
    }
  }
  EXPECT_NE(merovant::embeddedClientConfiguration().find("# " + merovant::ClientConfigurationURL() + ".\n"),
            std::string::npos);
}

// Each refused answer is paired with an older cache naming M71x, so a result of "|M71x" shows that
// the cache was used, and an unchanged file shows that the refused body was not stored. The last
// case proves that a cached configuration with no series counts as a valid copy and does not give
// way to the built-in R90x.
TEST(ClientConfiguration, SynchronizingFallsBackToTheCacheThenTheBuiltInCopy) {
  fakes::UpdateServer server;
  ASSERT_TRUE(server.Start());
  const std::string url = server.URL() + fakes::kClientConfigPath;
  const std::string cache = merovant::clientConfigCachePath();
  const httpclient::Client http = merovanttest::SharedClient();
  const std::string good = fakes::ClientConfigYAML({"R90x", "P50x"}, {{"claude-x", 1000}});
  const std::string older = fakes::ClientConfigYAML({"M71x"}, {});
  fakes::UpdateAnswer notModified{304, "", "text/yaml"};
  fakes::UpdateAnswer failed{500, "oops", "text/plain"};
  fakes::UpdateAnswer slow{200, good, "text/yaml"};
  // Longer than the 1500 ms limit passed below, so the good body must not be what comes back.
  slow.delay = std::chrono::seconds(4);
  fakes::UpdateAnswer schema2{200, fakes::ClientConfigYAML({"Z"}, {}, 2), "text/yaml"};
  struct Case {
    const char* name;
    std::optional<fakes::UpdateAnswer> answer;  // none: the good file is published
    std::optional<std::string> cacheBefore;
    std::string result, cacheAfter;  // cacheAfter "" = no cache file
  } cases[] = {
      {"200 with a good file", std::nullopt, older, "claude-x=1000,|R90x,P50x", good},
      {"schema 2 is not cached", schema2, older, "|M71x", older},
      {"304", notModified, older, "|M71x", older},
      {"500", failed, older, "|M71x", older},
      {"slower than the limit", slow, older, "|M71x", older},
      {"no cache: the built-in copy", failed, std::nullopt, "|R90x", ""},
      {"a cached empty list", failed, fakes::ClientConfigYAML({}, {}), "|", fakes::ClientConfigYAML({}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 means no override was set, and the removal at the end is then skipped. An override left in
    // place could answer for a later case.
    const int hook = c.answer ? server.Override(fakes::kClientConfigPath, *c.answer) : 0;
    if (!c.answer) fakes::PublishClientConfig(server, good);
    (void)ownedtree::RemoveAll(cache);
    // The old cache was removed just before, so a case without this value starts with no file,
    // whatever the previous one stored.
    if (c.cacheBefore) testutil::WriteTextFile(cache, *c.cacheBefore);
    const auto got = merovant::SynchronizeClientConfiguration(&http, url, cache, merovant::embeddedClientConfiguration(),
                                                              std::chrono::milliseconds(1500));
    EXPECT_EQ(Show(got), c.result);
    EXPECT_EQ(testutil::ReadTextFile(cache), c.cacheAfter);
    if (hook) server.RemoveHook(hook);
  }
  const auto requests = server.RequestsFor(fakes::kClientConfigPath);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Header("Accept"), "text/yaml, text/plain;q=0.9, */*;q=0.1");
  // Without a client the download is skipped; the cache left by the last case, with empty lists,
  // is read.
  EXPECT_EQ(Show(merovant::SynchronizeClientConfiguration(nullptr, url, cache, "schema: 1\n")), "|");
}

// With the cache removed, the service first answers from the built-in copy: R90x, and 0 for an
// unknown model.
TEST(ClientConfiguration, SeriesAndLimitsOfTheService) {
  merovanttest::Sandbox s;
  (void)ownedtree::RemoveAll(merovant::clientConfigCachePath());
  EXPECT_EQ(s.svc->AISupportedTarvoxSeries(), (std::vector<std::string>{"R90x"}));
  EXPECT_EQ(s.svc->claudeModelMaxContextTokens("claude-x"), 0);

  fakes::UpdateServer server;
  ASSERT_TRUE(server.Start());
  fakes::PublishClientConfig(server, fakes::ClientConfigYAML({"P50x"}, {{"Claude-X", 64000}, {"none", 0}}));
  // Points the service at the fake server; left empty, the address would be the one the build was
  // configured with.
  s.svc->clientConfigURL = server.URL() + fakes::kClientConfigPath;
  // The lookups never download, so this call is what makes the published values visible to them,
  // by way of the cache file.
  s.svc->WarmClientConfiguration();
  EXPECT_EQ(s.svc->AISupportedTarvoxSeries(), (std::vector<std::string>{"P50x"}));
  EXPECT_EQ(s.svc->claudeModelMaxContextTokens(" CLAUDE-x "), 64000);
  // A published limit of 0 is not kept, so "none" reads like a model that is not listed.
  EXPECT_EQ(s.svc->claudeModelMaxContextTokens("none"), 0);
  EXPECT_EQ(s.svc->claudeModelMaxContextTokens("  "), 0);
}

}  // namespace
