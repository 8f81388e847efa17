/*
 * Converts a manifest between its JSON text and the Manifest record, and settles which file names
 * count as manifests. Reading repairs the bytes, parses them to a JSON tree, then walks that tree
 * with a table of keys and callbacks that fill the record. Writing builds an ordered tree from the
 * record and dumps it. The two directions name their keys separately, so a new field has to be
 * added to both DecodeInto and EncodeManifest. Nothing here touches the disk; the name rules work
 * on text alone.
 */
#include "internal/projects/manifest.h"

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/jsondecode.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/list.h"

namespace projects {
namespace {

using Json = core::JSONDecoder::Json;

// Each table row pairs a JSON key with the callback that stores its value, and nested objects
// repeat the pattern with their own table. Nothing is returned: a failure is left in d.err, which
// the caller has to check before using `m`.
void DecodeInto(core::JSONDecoder& d, const Json& j, Manifest& m) {
  // Makes the callback for a string field. It holds references to the decoder and the field, so
  // both must outlive the walk; here they belong to the caller.
  auto text = [&d](std::string& out) {
    return [&d, &out](const Json& v, const std::string& q) { d.String(v, q, out); };
  };
  d.Object(j, "", "projects.Manifest",
           {{"schema", [&](const Json& v, const std::string& q) { d.Int(v, q, m.Schema, "int"); }},
            {"project",
             [&](const Json& v, const std::string& q) {
               d.Object(v, q, "projects.ManifestProject", {{"id", text(m.Project.ID)}, {"name", text(m.Project.Name)}});
             }},
            {"vesk",
             [&](const Json& v, const std::string& q) {
               d.Object(v, q, "projects.ManifestVesk",
                        {{"chip", text(m.Vesk.Chip)},
                         {"series", text(m.Vesk.Series)},
                         {"tarvoxSeries", text(m.Vesk.TarvoxSeries)}});
             }},
            {"quillmere",
             [&](const Json& v, const std::string& q) {
               d.Object(v, q, "projects.ManifestQuillmere",
                        {{"version", text(m.Quillmere.Version)},
                         {"tarvoxVersion", text(m.Quillmere.TarvoxVersion)},
                         {"os", text(m.Quillmere.OS)},
                         {"arch", text(m.Quillmere.Arch)},
                         {"createdAt", text(m.Quillmere.CreatedAt)}});
             }},
            {"developmentEnvironment", text(m.DevelopmentEnvironment)},
            {"mcpConfig", text(m.MCPConfig)},
            {"configTools", [&](const Json& v, const std::string& q) {
               // The inner callback receives one element `t` to fill and its own path `p`, which
               // is passed on in place of the list's `q`.
               d.List(v, q, m.ConfigTools, "[]projects.ManifestConfigTool",
                      [&](const Json& e, const std::string& p, ManifestConfigTool& t) {
                        d.Object(e, p, "projects.ManifestConfigTool",
                                 {{"type", text(t.Type)},
                                  {"server", text(t.Server)},
                                  {"tool", text(t.Tool)},
                                  {"endpoint", text(t.Endpoint)},
                                  {"token", text(t.Token)}});
                      });
             }}});
}

}  // namespace

bool HasManifestExtension(std::string_view name) {
  const std::string ext = winpath::Ext(name);
  return core::EqualFold(ext, ".zkproj") || core::EqualFold(ext, ".zkproject");
}

std::string EncodeManifest(const Manifest& m) {
  using OJ = nlohmann::ordered_json;
  // ordered_json keeps keys in insertion order, so the order of the assignments below is the order
  // in the file; plain nlohmann::json would sort them.
  OJ j = OJ::object();
  j["schema"] = m.Schema;
  j["project"] = OJ{{"id", m.Project.ID}, {"name", m.Project.Name}};
  j["vesk"] = OJ{{"chip", m.Vesk.Chip}, {"series", m.Vesk.Series}, {"tarvoxSeries", m.Vesk.TarvoxSeries}};
  // Starts as an object so that a record with all five fields empty is written as "quillmere": {}
  // and not as null.
  OJ q = OJ::object();
  const std::pair<const char*, const std::string*> fields[] = {{"version", &m.Quillmere.Version},
                                                               {"tarvoxVersion", &m.Quillmere.TarvoxVersion},
                                                               {"os", &m.Quillmere.OS},
                                                               {"arch", &m.Quillmere.Arch},
                                                               {"createdAt", &m.Quillmere.CreatedAt}};
  for (const auto& [key, value] : fields)
    if (!value->empty()) q[key] = *value;
  j["quillmere"] = q;
  j["developmentEnvironment"] = m.DevelopmentEnvironment;
  j["mcpConfig"] = m.MCPConfig;
  if (!m.ConfigTools.empty()) {
    OJ tools = OJ::array();
    for (const ManifestConfigTool& t : m.ConfigTools) {
      // These three keys are written even when empty; only endpoint and token are dropped.
      OJ e{{"type", t.Type}, {"server", t.Server}, {"tool", t.Tool}};
      if (!t.Endpoint.empty()) e["endpoint"] = t.Endpoint;
      if (!t.Token.empty()) e["token"] = t.Token;
      tools.push_back(std::move(e));
    }
    j["configTools"] = std::move(tools);
  }
  return core::DumpJSON(j, 2) + "\n";
}

core::Result<Manifest> DecodeManifest(std::string_view bytes) {
  // A UTF-8 byte order mark in front is skipped (an editor may have added one). Bytes that are not
  // UTF-8 (a name saved in the local code page) read as replacement characters, as a typed decoder
  // reads them, rather than making the folder no project at all.
  const auto parsed = core::ParseJSON<Json>(core::ReplaceInvalidUTF8(bytes));
  if (!parsed) return core::Fail(parsed.error());
  const Json& j = *parsed;
  core::JSONDecoder d;
  Manifest m;
  DecodeInto(d, j, m);
  // Checked once after the whole walk. On failure the partly filled `m` is discarded, so a caller
  // gets a complete decode or an error.
  if (d.err) return core::Fail(*d.err);
  return m;
}

// For example, folder C:\work\Pump with a blank name gives C:\work\Pump\Pump.zkproj.
// FindManifestPath passes "" to get this default path.
std::string ManifestPathForName(std::string_view folder, std::string_view name) {
  std::string n = core::TrimSpace(name);
  if (n.empty()) n = winpath::Base(winpath::Clean(folder));
  return winpath::Join(folder, n + ".zkproj");
}

bool IsManifestPath(std::string_view path) {
  // Trimmed before the split, since a trailing blank would otherwise stay in the extension and
  // "a.zkproj " would not match.
  const std::string base = winpath::Base(core::TrimSpace(path));
  return core::EqualFold(base, "quillmere.zkproject") || HasManifestExtension(base);
}

}  // namespace projects
