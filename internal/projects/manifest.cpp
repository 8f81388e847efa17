#include "internal/projects/manifest.h"

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/jsondecode.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace projects {
namespace {

using Json = core::JSONDecoder::Json;

void DecodeInto(core::JSONDecoder& d, const Json& j, Manifest& m) {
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

bool HasManifestExtension(std::string_view name) {
  const std::string ext = winpath::Ext(name);
  return core::EqualFold(ext, ".zkproj") || core::EqualFold(ext, ".zkproject");
}

}  // namespace

core::Result<Manifest> DecodeManifest(std::string_view bytes) {
  // A UTF-8 byte order mark in front is skipped (an editor may have added one).
  const auto parsed = core::ParseJSON<Json>(bytes);
  if (!parsed) return core::Fail(core::NewError("invalid JSON"));
  const Json& j = *parsed;
  core::JSONDecoder d;
  Manifest m;
  DecodeInto(d, j, m);
  if (d.err) return core::Fail(*d.err);
  return m;
}

std::string ManifestPathForName(std::string_view folder, std::string_view name) {
  std::string n = core::TrimSpace(name);
  if (n.empty()) n = winpath::Base(winpath::Clean(folder));
  return winpath::Join(folder, n + ".zkproj");
}

std::string FindManifestPath(std::string_view folder) {
  if (const std::string own = ManifestPathForName(folder, ""); isFile(own)) return own;
  if (const std::string fixed = winpath::Join(folder, "quillmere.zkproject"); isFile(fixed)) return fixed;
  auto entries = core::ReadDir(folder);
  if (!entries) return "";
  // ReadDir sorts by the bytes of the name, so "B.zkproj" comes before "a.ZKPROJECT".
  for (const core::DirEntry& e : *entries)
    if (!e.isDir && HasManifestExtension(e.name)) return winpath::Join(folder, e.name);
  return "";
}

bool IsManifestPath(std::string_view path) {
  const std::string base = winpath::Base(core::TrimSpace(path));
  return core::EqualFold(base, "quillmere.zkproject") || HasManifestExtension(base);
}

bool isFile(std::string_view path) {
  auto info = core::Stat(path);
  return info && !info->isDir;
}

}  // namespace projects
