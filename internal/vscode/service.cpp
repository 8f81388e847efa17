/*
 * Keeps the start-up maintenance state, turns it into JSON for the pages, and supplies the
 * service's defaults for absent dependencies. A run is bracketed by SetMaintenanceRunning(true)
 * and SetMaintenanceRunning(false), with notes recorded in between. Writers and the reader share
 * the flag and the notes under stateMu, and the reader gets a copy, so serialising it needs no
 * lock.
 */
#include "internal/vscode/service.h"

#include <nlohmann/json.hpp>

#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/osutil/osutil.h"

namespace vscode {

void to_json(nlohmann::ordered_json& j, const MaintenanceNote& n) {
  j = nlohmann::ordered_json{{"itemId", n.itemId}, {"message", n.message}};
}

void to_json(nlohmann::ordered_json& j, const MaintenanceState& s) {
  j = nlohmann::ordered_json::object();
  j["running"] = s.running;
  j["message"] = s.message;
  // The pages expect null, not an empty list, when the maintenance changed nothing.
  if (s.notes.empty()) {
    j["notes"] = nullptr;
  } else {
    j["notes"] = nlohmann::ordered_json::array();
    for (const auto& n : s.notes) j["notes"].push_back(n);
  }
}

std::shared_ptr<ProfileService> NewProfileService(ProfileDependencies deps) {
  return std::make_shared<ProfileService>(std::move(deps));
}

// ---- Start-up maintenance state ----

void ProfileService::SetMaintenanceRunning(bool running) {
  std::lock_guard lock(stateMu);
  // Only a start clears the notes, so they stay readable after the run ends: true, one recorded
  // note, then false leaves running=false, an empty message and one note.
  if (running) maintenanceNotes.clear();
  maintenanceRunning = running;
}

// The return type is qualified because inside the class the plain name means this method, not the
// struct.
vscode::MaintenanceState ProfileService::MaintenanceState() const {
  std::lock_guard lock(stateMu);
  vscode::MaintenanceState s;
  s.running = maintenanceRunning;
  if (maintenanceRunning) s.message = std::string(kMaintenanceRunningMessage);
  s.notes = maintenanceNotes;
  return s;
}

void ProfileService::recordMaintenanceNote(std::string_view itemID, std::string_view message) {
  if (core::IsBlank(message)) return;
  std::lock_guard lock(stateMu);
  maintenanceNotes.push_back(MaintenanceNote{std::string(itemID), std::string(message)});
}

// The checks run in order and stop at the first that decides: without a command line neither the
// profile nor the extension is looked up.
bool ProfileService::StartupMaintenanceNeeded() const {
  if (core::IsBlank(FindCLICommand())) return false;
  if (vscodeProfileDir(profileName()).registered) return true;
  return !core::IsBlank(InstalledExtensionVersion(kQuillmereExtensionID));
}

// ---- Dependency accessors ----

httpclient::Client ProfileService::http() const { return deps.HTTP ? *deps.HTTP : httpclient::Client(); }
std::string ProfileService::installRoot() const { return deps.InstallRoot ? deps.InstallRoot() : ""; }
std::string ProfileService::toolchainRoot() const { return deps.ToolchainRoot ? deps.ToolchainRoot() : ""; }
std::string ProfileService::jlinkRoot() const { return deps.JLinkRoot ? deps.JLinkRoot() : ""; }
// The default stands in for a missing function only; a function that returns "" gives "", not
// "Quillmere".
std::string ProfileService::profileName() const { return deps.ProfileName ? deps.ProfileName() : "Quillmere"; }
std::string ProfileService::userHome() const { return deps.UserHome ? deps.UserHome() : osutil::UserHomeDir(); }
std::string ProfileService::appData() const { return deps.AppData ? deps.AppData() : core::Getenv("APPDATA"); }
std::string ProfileService::softwareBaseURL() const {
  // A value of spaces alone becomes "", while any other value is returned untrimmed.
  return core::IsBlank(deps.SoftwareBaseURL) ? "" : deps.SoftwareBaseURL;
}
std::string ProfileService::profileSettingsPreference() const {
  return deps.ProfileSettingsPath ? deps.ProfileSettingsPath() : "";
}
core::Status ProfileService::rememberProfileSettingsPath(std::string_view path) const {
  // With no function to call, the default-constructed status counts as success, so callers need
  // not test for the dependency.
  if (!deps.RememberProfileSettingsPath) return {};
  return deps.RememberProfileSettingsPath(path);
}
std::string ProfileService::decodeOutput(std::string_view bytes) const {
  return deps.DecodeOutput ? deps.DecodeOutput(bytes) : core::DropInvalidUTF8(bytes);
}

}  // namespace vscode
