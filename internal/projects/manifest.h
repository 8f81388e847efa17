// A project folder's manifest: the record, its decoding, and the rules by which a folder's
// manifest file is found.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/timefmt.h"
#include "internal/projects/wizard.h"

namespace projects {

struct ManifestProject {
  std::string ID;    // id
  std::string Name;  // name
};

struct ManifestVesk {
  std::string Chip;          // chip
  std::string Series;        // series
  std::string TarvoxSeries;  // tarvoxSeries
};

struct ManifestQuillmere {
  std::string Version;        // version
  std::string TarvoxVersion;  // tarvoxVersion
  std::string OS;             // os
  std::string Arch;           // arch
  std::string CreatedAt;      // createdAt
};

/// One element of the older layout's configTools list.
struct ManifestConfigTool {
  std::string Type;      // type
  std::string Server;    // server
  std::string Tool;      // tool
  std::string Endpoint;  // endpoint
  std::string Token;     // token
};

struct Manifest {
  int64_t Schema = 0;                         // schema
  ManifestProject Project;                    // project
  ManifestVesk Vesk;                          // vesk
  ManifestQuillmere Quillmere;                // quillmere
  std::string DevelopmentEnvironment;         // developmentEnvironment
  std::string MCPConfig;                      // mcpConfig
  std::vector<ManifestConfigTool> ConfigTools;  // configTools
};

/// The clock and the random source of what is made new for a project (the manifest's id and time,
/// the MCP token); an empty member takes the system clock or the system's cryptographic source.
struct TimeAndRandom {
  std::function<core::Clock::time_point()> now;
  std::function<core::Result<std::string>(size_t n)> randomBytes;

  core::Clock::time_point Now() const;
  /// `n` random bytes as 2n lower-case hexadecimal digits.
  core::Result<std::string> RandomHex(size_t n) const;
};

/// The manifest's project id: the slug of the name ("project" when it has none), the UTC time as
/// 20260214T081500Z and 16 random hexadecimal digits, joined by "-". No random bytes: "生成工程实例
/// ID 失败：<cause>".
core::Result<std::string> NewInstanceID(std::string_view projectName, const TimeAndRandom& src = {});

/// The manifest file's text for a new rendering: schema 1, a new id, the chip (the series when no
/// chip is asked for) with its table series, the series id, the product record with os "windows",
/// arch "amd64" and createdAt (UTC) filled where empty, the development environment and
/// mcpConfig ".mcp.json". Only the request's name, chip and development environment are read.
core::Result<std::string> RenderManifest(const CreateRequest& request, const TarvoxSeriesOption& series,
                                         const std::optional<ManifestQuillmere>& product,
                                         const TimeAndRandom& src = {});
/// The manifest as the program writes it: keys in field order, two blanks of indentation, the
/// quillmere keys left out when empty, configTools left out when empty, one final line feed.
/// Invalid UTF-8 in a text is replaced.
std::string EncodeManifest(const Manifest& m);

/// The manifest in `bytes`: one JSON value; keys match their field ignoring case (an exact match
/// preferred), unknown keys are skipped, and a value of the wrong type or any text after the value
/// is an error whose text is the decoder's own. Invalid UTF-8 reads as U+FFFD.
core::Result<Manifest> DecodeManifest(std::string_view bytes);

/// <folder>\<name>.zkproj, with `name` trimmed; a blank name takes the last element of the cleaned
/// folder.
std::string ManifestPathForName(std::string_view folder, std::string_view name);
/// The folder's manifest file, first found of: <folder>\<last element>.zkproj; quillmere.zkproject;
/// the first entry in byte order of the name that is no folder and has the extension .zkproj or
/// .zkproject in any letter case. "" when there is none or the folder cannot be listed.
std::string FindManifestPath(std::string_view folder);
/// The name FindManifestPath picks among a folder's listed entries (sorted by the bytes of their
/// names, as ReadDir lists them), the folder's last element being `folderName`; "" when none.
std::string FindManifestName(const std::vector<core::DirEntry>& entries, std::string_view folderName);
/// Whether the name's extension is .zkproj or .zkproject (letter case ignored).
bool HasManifestExtension(std::string_view name);
/// Whether the last element of the trimmed path is quillmere.zkproject or has the extension
/// .zkproj or .zkproject (letter case ignored). Looks only at the text.
bool IsManifestPath(std::string_view path);
/// Whether the path can be examined and is no folder.
bool isFile(std::string_view path);

}  // namespace projects
