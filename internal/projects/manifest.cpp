#include "internal/projects/manifest.h"

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/random.h"
#include "internal/platform/core/jsondecode.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/list.h"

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

core::Clock::time_point TimeAndRandom::Now() const { return now ? now() : core::Clock::now(); }

core::Result<std::string> TimeAndRandom::RandomHex(size_t n) const {
  if (!randomBytes) return core::RandomHex(n);
  auto bytes = randomBytes(n);
  if (!bytes) return core::Fail(bytes.error());
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : *bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

core::Result<std::string> NewInstanceID(std::string_view projectName, const TimeAndRandom& src) {
  const core::CivilTime t = core::ToCivil(core::UnixSeconds(src.Now()), 0);
  auto random = src.RandomHex(8);
  if (!random) return core::Fail(core::Wrapf(random.error(), "生成工程实例 ID 失败：{}"));
  // Slugify never gives the empty text; "project" stands in for a name without a usable letter.
  return fmt::format("{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}", Slugify(projectName), t.year, t.month, t.day, t.hour,
                     t.minute, t.second, *random);
}

std::string EncodeManifest(const Manifest& m) {
  using OJ = nlohmann::ordered_json;
  OJ j = OJ::object();
  j["schema"] = m.Schema;
  j["project"] = OJ{{"id", m.Project.ID}, {"name", m.Project.Name}};
  j["vesk"] = OJ{{"chip", m.Vesk.Chip}, {"series", m.Vesk.Series}, {"tarvoxSeries", m.Vesk.TarvoxSeries}};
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
      OJ e{{"type", t.Type}, {"server", t.Server}, {"tool", t.Tool}};
      if (!t.Endpoint.empty()) e["endpoint"] = t.Endpoint;
      if (!t.Token.empty()) e["token"] = t.Token;
      tools.push_back(std::move(e));
    }
    j["configTools"] = std::move(tools);
  }
  return core::DumpJSON(j, 2) + "\n";
}

core::Result<std::string> RenderManifest(const CreateRequest& request, const TarvoxSeriesOption& series,
                                         const std::optional<ManifestQuillmere>& product, const TimeAndRandom& src) {
  Manifest m;
  m.Schema = 1;
  // 1-2. The chip as typed; its series from the chip table when the chip is a known one.
  const std::string chip = core::TrimSpace(request.Chip);
  const std::optional<ChipOption> row = FindChipOption(chip);
  m.Vesk.Chip = chip.empty() ? series.Name : chip;
  m.Vesk.Series = row ? row->Series : series.Name;
  m.Vesk.TarvoxSeries = series.ID;
  // 3. One instant for the id and createdAt.
  const core::Clock::time_point at = src.Now();
  TimeAndRandom once = src;
  once.now = [at] { return at; };
  auto id = NewInstanceID(request.Name, once);
  if (!id) return core::Fail(id.error());
  m.Project.ID = *id;
  m.Project.Name = request.Name;
  // 4.
  m.Quillmere = product.value_or(ManifestQuillmere{});
  if (m.Quillmere.OS.empty()) m.Quillmere.OS = "windows";
  if (m.Quillmere.Arch.empty()) m.Quillmere.Arch = "amd64";
  if (m.Quillmere.CreatedAt.empty()) m.Quillmere.CreatedAt = core::FormatRFC3339(core::UnixSeconds(at), 0);
  // 5.
  m.DevelopmentEnvironment = request.DevelopmentEnvironment;
  m.MCPConfig = ".mcp.json";
  return EncodeManifest(m);
}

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
