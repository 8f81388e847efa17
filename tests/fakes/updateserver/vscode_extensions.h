// The extension mirror of the fake update server: VSIX packages below the software folder's
// vscode-extensions/, the version list versions.json that names them, and (when asked) their
// entries in the software source manifest with digests.
#pragma once

#include <string>
#include <vector>

#include "tests/fakes/updateserver/software.h"
#include "tests/fakes/updateserver/update_server.h"

namespace fakes {

/// "/download/software/vscode-extensions/<file>".
std::string VSCodeExtensionPath(const std::string& file);

/// A VSIX as VS Code reads it: extension/package.json naming publisher, name and version (from
/// "<publisher>.<name>"), a readme, and for `claudeBinary` the Windows program
/// extension/resources/native-binary/claude.exe.
std::string VSIXPackage(const std::string& id, const std::string& version, bool claudeBinary = false);

/// One mirrored package.
struct MirroredExtension {
  std::string id;
  std::string version = "1.0.0";
  std::string targetPlatform = "win32-x64";
  /// Below vscode-extensions/; empty: "<id>-<version>-<platform>.vsix".
  std::string file;
  /// The published bytes; empty: VSIXPackage(id, version, id is Claude Code).
  std::string bytes;
};

/// The entry's file with the default filled in.
std::string MirroredExtensionFile(const MirroredExtension& e);

/// How the mirror is published.
struct ExtensionMirror {
  std::vector<MirroredExtension> extensions;
  /// List each package in the source manifest's extensions with its digest.
  bool listed = false;
  /// The ".sha256" file beside each package.
  Sidecar sidecar = Sidecar::None;
  /// Publish versions.json (false: it answers 404).
  bool versionList = true;
};

/// Publishes the packages and versions.json {"extensions":[{id,version,targetPlatform,file}…]}.
/// Call once the server listens when `listed` (the manifest names the server's addresses).
void PublishExtensionMirror(UpdateServer& server, const ExtensionMirror& mirror);

/// The demo: every marketplace extension the program manages, listed with digests.
void PublishExtensionMirrorDemo(UpdateServer& server);

}  // namespace fakes
