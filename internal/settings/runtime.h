// The folders and defaults the program works with, computed afresh on every use and never stored.
#pragma once

#include <string>
#include <string_view>

namespace settings {

/// A plain value: every holder has its own copy. In JSON every key is always present.
struct RuntimeConfig {
  std::string InstallRoot;         // installRoot
  std::string ToolchainRoot;       // toolchainRoot
  std::string TarvoxRoot;          // tarvoxRoot
  std::string DefaultProjectRoot;  // defaultProjectRoot
  std::string VSCodeProfile;       // vscodeProfile
  std::string DefaultAIProvider;   // defaultAiProvider
  std::string ContextDir;          // contextDir

  bool operator==(const RuntimeConfig&) const = default;
};

/// The configuration for the given folders. The install root is <local app data>\Quillmere, with
/// <home>\AppData\Local in place of a blank local-app-data value (both blank: a relative path).
/// The preferred default project root is used exactly as passed in when it is not blank, else
/// <home>\VeskProjects. Toolchain and chip tool roots are copied. Never fails.
RuntimeConfig DefaultRuntimeConfig(std::string_view localAppData, std::string_view home,
                                   std::string_view toolchainRoot, std::string_view tarvoxRoot,
                                   std::string_view preferredDefaultProjectRoot);

}  // namespace settings
