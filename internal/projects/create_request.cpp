// The wizard's create request as the page sends it and as it is written back. Pure code: no
// Windows headers.
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/platform/core/jsondecode.h"
#include "internal/projects/wizard.h"

namespace projects {

void from_json(const nlohmann::ordered_json& j, CreateRequest& r) {
  core::JSONDecoder d;
  // Ties one member of r to a decoder callback. The callback holds references to d and to that
  // member, so it must not be kept beyond this call.
  auto text = [&d](std::string& out) {
    return [&d, &out](const core::JSONDecoder::Json& v, const std::string& q) { d.String(v, q, out); };
  };
  d.Object(j, "", "projects.CreateRequest",
           {{"name", text(r.Name)},
            {"location", text(r.Location)},
            {"series", text(r.Series)},
            {"chip", text(r.Chip)},
            {"developmentEnvironment", text(r.DevelopmentEnvironment)},
            {"aiProvider", text(r.AIProvider)}});
  // The decoder keeps its error instead of throwing, so the check comes after the whole table. The
  // exception carries the text through nlohmann's conversion to the caller; r may be partly filled
  // by then.
  if (d.err) throw std::invalid_argument(d.err->Text());
}

void to_json(nlohmann::ordered_json& j, const CreateRequest& r) {
  j = nlohmann::ordered_json{{"name", r.Name},
                             {"location", r.Location},
                             {"series", r.Series},
                             {"chip", r.Chip},
                             {"developmentEnvironment", r.DevelopmentEnvironment},
                             {"aiProvider", r.AIProvider}};
}

}  // namespace projects
