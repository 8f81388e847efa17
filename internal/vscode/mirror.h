// The extension mirror: the maker's update server keeps VSIX copies of the marketplace extensions
// (vscode-extensions/ in its software folder, listed in versions.json), so that a setup does not
// depend on reaching VS Code's marketplace. These are the checks that need no service.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace vscode {

/// The text that marks "the mirror has no package for this extension"; the install then falls
/// back to the marketplace id.
inline constexpr std::string_view kExtensionMirrorMissingText = "插件镜像未提供";

/// The mirror's file path made relative and checked: trimmed, "\" turned into "/", one leading
/// "/" dropped; it must hold no "..", and its lower-cased form must be letters, digits, ".", "_",
/// "-" and "/" beginning with a letter or digit and ending in ".vsix"; no element of it may be a
/// device name (winpath::IsDeviceName) or end in ".". The accepted path keeps its letter case.
/// This keeps every package below the mirror folder and below the cache folder, where every
/// program finds it under the name it was written as.
core::Result<std::string> safeVSIXMirrorRelativePath(std::string_view file);

/// The mirror's file for an extension from the text of its versions.json: the entry of the id
/// (case ignored) for win32-x64, else the last one for "universal", checked by
/// safeVSIXMirrorRelativePath. A list that does not decode, and one without such an entry (see
/// IsExtensionMirrorMissing), give an error.
core::Result<std::string> vscodeMirrorFileFromList(std::string_view body, std::string_view id);

/// ^[a-z0-9][a-z0-9.-]*$: an extension id as the mirror names its package.
bool ValidExtensionID(std::string_view id);

/// The error says the mirror has no package for the extension.
bool IsExtensionMirrorMissing(const core::Error& err);

/// The VSIX carries Claude Code's Windows x64 program (extension/resources/native-binary/claude.exe,
/// case ignored); false when it cannot be opened as a zip archive.
bool claudeCodeVSIXSupportsWindowsX64(std::string_view vsixPath);

/// The installed Claude Code extension folder holds resources\native-binary\claude.exe as a file.
bool ClaudeCodeExtensionSupportsWindowsX64(std::string_view extensionFolder);

}  // namespace vscode
