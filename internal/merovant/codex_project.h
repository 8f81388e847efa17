// Codex: which service it uses (read from its user configuration and a few variables, never
// changed), whether it is set up at all, and the project-level configuration file that connects it
// to the project's chip tool MCP endpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace merovant {

// Line readers for the few TOML settings the detection needs. Not a TOML parser: comments after a
// value stay part of it ("model_provider = \"x\" # note" reads x" # note).
/// CR LF becomes LF, trailing LFs go, then the text is split at each LF; "" has no lines.
std::vector<std::string> splitTomlLines(std::string_view text);
/// The key of a trimmed line: the text before its first "=", trimmed; "" for a comment, an empty
/// line or a line without "=".
std::string tomlLineKey(std::string_view line);
/// The value of the first line anywhere (tables too) with that key, quotes of both kinds stripped.
std::string firstTomlStringValue(std::string_view text, std::string_view key);
/// The value of the first line with that key before the first table header, as written.
std::string topLevelTomlRawValue(std::string_view text, std::string_view key);
/// The same with double quotes stripped.
std::string topLevelTomlStringValue(std::string_view text, std::string_view key);
/// A TOML basic string: backslash, double quote, LF and CR escaped, every other control
/// character written as \uXXXX and bytes that are not UTF-8 as U+FFFD, so that Codex can read
/// the file.
std::string quoteTomlString(std::string_view text);
std::string QuoteTOMLString(std::string_view text);

/// The lower-case host name of an address without its port; "" when it has none.
std::string codexProviderDomain(std::string_view address);
/// Codex's service mode alone ("official", "other" or "merovant").
std::string detectCodexAIMode();
std::string DetectCodexMode();

struct CodexSetup {
  bool found = false;
  std::string message;
  /// The file or variable that shows it.
  std::string where;
};
/// Whether Codex already has a sign-in or a configuration. Key variables are only tested for
/// being blank; their values are never read further.
CodexSetup codexHasExistingLoginOrConfig();
CodexSetup CodexExistingLoginOrConfig();

/// The variable a project's Codex provider for the platform takes its API key from.
inline constexpr const char* kCodexPlatformKeyVariable = "CALVERION_API_KEY";
/// The platform's provider id in Codex (its [model_providers.<id>] table) and the profile's name.
inline constexpr const char* kCodexPlatformProvider = "calverion";

/// The whole text of a project's .codex\config.toml: 9 lines, or 31 with the provider choice
/// "merovant-openai"; LF line ends and one final LF. With that choice the file names the platform
/// as provider and says, in a comment, that Codex ignores a project's provider and what the user
/// does instead.
std::string RenderCodexProjectConfig(const std::string& mcpURL, const std::string& providerChoice,
                                     const std::string& mcpToken, const std::string& developerInstructions);
/// What the answer of a project's creation or import adds for the provider choice: for
/// "merovant-openai", that Codex does not go to the platform for this project and the steps that
/// make it go there; "" for any other choice.
std::string CodexProviderNotice(const std::string& providerChoice);
/// The same for the AI platform at the given base address (RenderCodexProjectConfig takes the
/// current one).
std::string RenderCodexProjectConfigFor(const std::string& mcpURL, const std::string& providerChoice,
                                        const std::string& mcpToken, const std::string& developerInstructions,
                                        const std::string& platformBaseURL);

}  // namespace merovant
