// A project folder's manifest: the record, its decoding, and the rules by which a folder's
// manifest file is found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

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

/// The manifest in `bytes`: one JSON value; keys match their field ignoring case (an exact match
/// preferred), unknown keys are skipped, and a value of the wrong type or any text after the value
/// is an error.
core::Result<Manifest> DecodeManifest(std::string_view bytes);

/// <folder>\<name>.zkproj, with `name` trimmed; a blank name takes the last element of the cleaned
/// folder.
std::string ManifestPathForName(std::string_view folder, std::string_view name);
/// The folder's manifest file, first found of: <folder>\<last element>.zkproj; quillmere.zkproject;
/// the first entry in byte order of the name that is no folder and has the extension .zkproj or
/// .zkproject in any letter case. "" when there is none or the folder cannot be listed.
std::string FindManifestPath(std::string_view folder);
/// Whether the name's extension is .zkproj or .zkproject (letter case ignored).
bool HasManifestExtension(std::string_view name);
/// Whether the last element of the trimmed path is quillmere.zkproject or has the extension
/// .zkproj or .zkproject (letter case ignored). Looks only at the text.
bool IsManifestPath(std::string_view path);
/// Whether the path can be examined and is no folder.
bool isFile(std::string_view path);

}  // namespace projects
