#include "internal/projects/manifest.h"

#include "internal/platform/core/random.h"
#include "internal/platform/core/strutil.h"
#include "internal/projects/list.h"

// The manifest of a new project: its instance id from the clock and the system's random source,
// and its rendering. The reading side stays apart from the random source and the chip table.
namespace projects {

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

}  // namespace projects
