// Files carried inside the executable as resources: an index resource maps each path to the
// resource that holds its bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace window {

/// The bytes of an embedded file by its path ("www/index.html", "webbridge/runtime.js").
std::optional<std::string> EmbeddedFile(const std::string& path);
/// Every embedded path.
std::vector<std::string> EmbeddedPaths();

/// The pages' files: "index.html" maps to "www/index.html", "webbridge/runtime.js" to the page runtime.
std::optional<std::string> PageAsset(const std::string& path);

}  // namespace window
