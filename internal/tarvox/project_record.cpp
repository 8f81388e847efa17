// The record a .drom project file carries (its LastLoadProject.dat entry) and what the chip model
// in it says. Pure code over an archive given by its two reads: no Windows headers.
#include <nlohmann/json.hpp>

#include "internal/platform/archive/archive.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/tarvox/project.h"

namespace tarvox {
namespace {

using Json = nlohmann::ordered_json;

// The last part of an entry name; zips written on Windows may use either separator.
std::string_view EntryBase(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

}  // namespace

core::Result<LastLoadProject> ReadLastLoadProjectFrom(const DromArchive& zip) {
  auto entries = zip.list();
  if (!entries) return core::Fail(core::Wrapf(entries.error(), "无法读取 .drom ZIP 文件：{}"));
  const std::string* entry = nullptr;
  // Folders are skipped by the archive's own test (a final "/" or the folder attribute), the one
  // the read below applies too: an entry that only its attributes mark as a folder must not hide
  // the file after it.
  for (const archive::EntryInfo& e : *entries) {
    if (e.isDir) continue;
    if (core::EqualFold(EntryBase(e.name), kLastLoadProjectEntry)) {
      entry = &e.name;
      break;
    }
  }
  if (entry == nullptr) return core::Fail(core::Errorf(".drom 未包含 {}", kLastLoadProjectEntry));

  auto bytes = zip.read(*entry, kLastLoadProjectLimit);
  if (!bytes) {
    if (bytes.error().Is(archive::ErrEntryTooLarge())) return core::Fail(core::Errorf("{} 文件过大", *entry));
    return core::Fail(bytes.error());
  }
  if (!*bytes) return core::Fail(core::Errorf(".drom 未包含 {}", kLastLoadProjectEntry));

  // The tool may write texts in a legacy code page; like a lenient decoder, keep going with the
  // odd bytes replaced rather than refusing the whole file. Only the first value is read.
  auto parsed = core::ParseJSON<Json>(core::ReplaceInvalidUTF8(**bytes), {.firstValueOnly = true});
  if (!parsed) return core::Fail(core::Wrapf(parsed.error(), "{} JSON 格式无效：{}", *entry));
  const Json& j = *parsed;
  if (!j.is_object() && !j.is_null())
    return core::Fail(core::Wrapf(core::NewError("json: cannot unmarshal " + std::string(j.type_name()) +
                                                 " into Go value of type tarvox.LastLoadProject"),
                                  "{} JSON 格式无效：{}", *entry));

  LastLoadProject out;
  if (j.is_object()) {
    // Keys match ignoring case; of two that fill one field, the later wins.
    for (auto it = j.begin(); it != j.end(); ++it) {
      const Json& v = it.value();
      if (core::EqualFold(it.key(), "mcuName_packg")) {
        if (v.is_null()) continue;
        if (!v.is_string())
          return core::Fail(core::Wrapf(
              core::NewError("json: cannot unmarshal " + std::string(v.type_name()) +
                             " into Go struct field LastLoadProject.mcuName_packg of type string"),
              "{} JSON 格式无效：{}", *entry));
        out.mcuModel = v.get<std::string>();
      } else if (core::EqualFold(it.key(), "projectIDE")) {
        if (v.is_null()) continue;
        if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
          out.projectIDE = v.get<int64_t>();
        } else {
          return core::Fail(core::Wrapf(
              // The kind only: the value is the file's content, which an error never quotes.
              core::NewError("json: cannot unmarshal " + std::string(v.type_name()) +
                             " into Go struct field LastLoadProject.projectIDE of type int"),
              "{} JSON 格式无效：{}", *entry));
        }
      }
    }
  }
  out.mcuModel = core::TrimSpace(out.mcuModel);
  if (out.mcuModel.empty()) return core::Fail(core::Errorf("{} 未包含 mcuName_packg", *entry));
  // The model names the project in the list and in the agents' documents, one line each; a model
  // that would break such a line is no chip model.
  if (core::HasLineControl(out.mcuModel))
    return core::Fail(core::Errorf("{} 的 mcuName_packg 含有控制字符：{}", *entry, core::Quote(out.mcuModel)));
  return out;
}

std::string MCUFamily(std::string_view model) {
  const std::string m = core::ToUpperASCII(core::TrimSpace(model));
  constexpr std::string_view prefix = "VESK";
  if (m.size() < prefix.size() + 3 || !core::HasPrefix(m, prefix)) return "";
  const char a = m[prefix.size()], b = m[prefix.size() + 1], c = m[prefix.size() + 2];
  if (a < 'A' || a > 'Z' || b < '0' || b > '9' || c < '0' || c > '9') return "";
  return m.substr(prefix.size(), 3);
}

core::Result<std::string> SeriesForMCU(std::string_view model) {
  std::string family = MCUFamily(model);
  if (family.empty()) return core::Fail(core::Errorf("无法从芯片型号识别 Tarvox 系列：{}", model));
  return family + "x";
}

std::string ProjectIDELabel(int64_t value) {
  switch (value) {
    case 0: return "Keil V5";
    case 1: return "Keil V5.37";
    case 2: return "IAR V8";
    case 3: return "VS Code + GCC";
    case 4: return "VS Code + MDK v6";
    default: return fmt::format("未知类型（{}）", value);
  }
}

bool ProjectUsesVSCode(int64_t value) { return value == 3 || value == 4; }

}  // namespace tarvox
