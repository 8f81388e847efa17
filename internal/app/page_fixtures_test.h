// The recorded answers of the bridge methods that the page tests' fake bridge serves
// (tests/fakes/bridge/fixtures).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace pagefixtures {

inline std::string FixturePath(const std::string& method) {
  return winpath::Join(testutil::SourceDir(), "tests", "fakes", "bridge", "fixtures", method + ".json");
}

// Writes one method's answers when they changed, and only from a test that has not failed: a
// record taken from a broken run would hand its fault to every page test that reads it.
inline void WriteFixture(const std::string& method, const nlohmann::ordered_json& answers) {
  if (testing::Test::HasFailure()) return;
  const std::string text = answers.dump(2) + "\n";
  const std::string path = FixturePath(method);
  if (testutil::ReadTextFile(path) == text) return;
  ASSERT_TRUE(core::MakeDirs(winpath::Dir(path)));
  ASSERT_TRUE(core::WriteFileAtomic(path, text)) << path;
}

}  // namespace pagefixtures
