// The product's own editor extension, quillmere.quillmere-vscode: the VSIX package the program
// carries, the version read from it once, the test whether an installed version is current, and
// writing the package out for VS Code's command line.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace vscode {

/// One VSIX package of the own extension with the version it carries.
struct CarriedExtension {
  /// The whole VSIX file; empty when no package is carried.
  std::string vsix;
  /// The trimmed `version` of its extension/package.json; "" when it cannot be read.
  std::string version;
};

/// The package with the version read from its bytes.
CarriedExtension CarriedExtensionFromVSIX(std::string vsix);

/// The package carried in the program (the embedded file "vscode/quillmere-vscode.vsix"), read
/// once on first use and unchanged afterwards.
const CarriedExtension& CarriedQuillmereExtension();

/// The version of the carried package; "" when it cannot be read.
const std::string& QuillmereExtensionVersion();

/// The trimmed `version` of the VSIX's extension/package.json; "" on any failure (not a ZIP, no
/// such entry, a read or JSON error, a version that is not text).
std::string bundledVSIXExtensionVersion(std::string_view vsix);

/// Whether an installed version is at least the carried one. Both are read as the version numbers
/// of the folder name "quillmere.quillmere-vscode-<version>" (so 0.1.7-win32-x64 is 0.1.7); an
/// installed version without numbers is not current; a missing number counts as 0.
bool QuillmereExtensionIsCurrent(std::string_view installed);
/// The same test against the given carried version.
bool QuillmereExtensionIsCurrentFor(std::string_view installed, std::string_view carried);

/// Writes the carried package to `path` through `<path>.tmp`, creating the folder (mode 0755).
/// "内置 Quillmere VSIX 为空" when no package is carried.
core::Status WriteQuillmereVSIX(const std::string& path);
/// The same with the given package bytes.
core::Status writeQuillmereVSIXBytes(const std::string& path, std::string_view vsix);

/// What a program without a carried package of its own extension answers.
inline constexpr std::string_view kNoCarriedVSIXText = "内置 Quillmere VSIX 为空";

}  // namespace vscode
