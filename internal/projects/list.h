// The user's project list: rebuilt on every load from the list file, legacy list files and a scan
// of the conventional project folders, then written back.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace projects {

/// One project entry. Every field is text; Path is the entry's identity, as first recorded.
struct Summary {
  std::string ID;                      // id
  std::string Name;                    // name
  std::string Path;                    // path
  std::string Chip;                    // chip ("Vesk" stands for an unknown series)
  std::string Board;                   // board, left out when empty
  std::string DevelopmentEnvironment;  // developmentEnvironment
  std::string AIProvider;              // aiProvider
  std::string LastOpenedAt;            // lastOpenedAt, left out when empty (RFC 3339, local time)
  std::string LastModifiedAt;          // lastModifiedAt, left out when empty

  bool operator==(const Summary&) const = default;
};

/// Keys in field order; board, lastOpenedAt and lastModifiedAt left out when empty.
void to_json(nlohmann::ordered_json& j, const Summary& s);

/// What a load of the merged list reads from.
struct LoadInputs {
  std::string InstallRoot;         // the list file is <install root>\config\projects.json
  std::string WorkingDir;          // "." when blank
  std::string Home;
  std::string DefaultProjectRoot;  // first of the scan roots
  std::string DefaultAIProvider;   // given to scanned entries; "codex" when blank
  std::string ExecutablePath;      // the program's own path; "" when unknown
};

/// The merged, filtered and sorted project list. Rewrites the list file unless every source and
/// the result are empty. Never fails: unreadable sources count as empty.
std::vector<Summary> LoadMergedSummaries(const LoadInputs& in);

}  // namespace projects
