#include "internal/projects/list.h"

#include <nlohmann/json.hpp>

namespace projects {

void to_json(nlohmann::ordered_json& j, const Summary& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["path"] = s.Path;
  j["chip"] = s.Chip;
  if (!s.Board.empty()) j["board"] = s.Board;
  j["developmentEnvironment"] = s.DevelopmentEnvironment;
  j["aiProvider"] = s.AIProvider;
  if (!s.LastOpenedAt.empty()) j["lastOpenedAt"] = s.LastOpenedAt;
  if (!s.LastModifiedAt.empty()) j["lastModifiedAt"] = s.LastModifiedAt;
}

// The sources are read by the list's own loader; until it is in place no project is listed.
std::vector<Summary> LoadMergedSummaries(const LoadInputs&) { return {}; }

}  // namespace projects
