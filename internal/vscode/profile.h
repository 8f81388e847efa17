// The managed VS Code profile: its registration in VS Code's profile storage, its folder and
// files, its extension list, and the settings merged into it. Every file here belongs to VS Code:
// it is read as generic JSON and written back whole with all other members unchanged.
#pragma once

#include <string>
#include <string_view>

namespace vscode {

/// The location VS Code uses for its default profile; such a profile has no folder of its own.
inline constexpr std::string_view kDefaultProfileLocation = "__default__profile__";

/// Where a profile's folder is, and whether the profile is registered in VS Code's storage.
struct ProfileFolder {
  std::string dir;
  bool registered = false;
};

/// <AppData>\Code\User and the files and folders below it.
std::string VSCodeUserDataDir(std::string_view appData);
std::string VSCodeProfileStoragePath(std::string_view appData);
std::string VSCodeProfilesDir(std::string_view appData);
std::string VSCodeUserSettingsPath(std::string_view appData);

}  // namespace vscode
