// The software source manifest that the update server publishes in its software folder
// ("software-sources.manifest.json"): for every file the program may fetch from there, its SHA-256
// digest and size, mirror sources and a fallback URL. The program only reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace download {

/// One mirror source. Kind: empty or "range" for a source that serves byte ranges, "direct" for
/// one that serves only the whole file (compared after trimming and lower-casing).
struct Source {
  std::string Name;
  std::string URL;
  std::string Kind;
};

/// Decoded and carried; read by no code.
struct OfficialDownload {
  std::string Name;
  std::string URL;
  std::string Version;
  std::string Kind;
  bool SupportsRange = false;
  int64_t Size = 0;
  std::string SHA256;
  std::string Note;
};

struct ManifestArtifact {
  std::string File;  // relative to the software folder, parts separated by "/" or "\"
  std::string SHA256;
  int64_t Size = 0;  // not compared with the downloaded file
  std::vector<Source> Sources;
  std::string FallbackURL;
  std::vector<OfficialDownload> OfficialDownloads;
};

struct ManifestExtension {
  std::string ID;
  std::string Version;
  std::string TargetPlatform;
  std::string File;  // relative to the software folder's vscode-extensions/ subfolder
  std::string SHA256;
  int64_t Size = 0;
  std::vector<Source> Sources;
  std::string FallbackURL;
  std::vector<OfficialDownload> OfficialDownloads;
};

struct ManifestApplication {
  std::string ID;  // "quillmere" (trimmed, any case) is the program's own update
  std::string Name;
  std::string Version;
  std::string ReleaseNotes;
  std::string File;
  std::string Archive;  // empty or "zip"
  std::string SHA256;
  int64_t Size = 0;
  std::vector<Source> Sources;
  std::string FallbackURL;
  std::vector<OfficialDownload> OfficialDownloads;
};

struct SourceManifest {
  int64_t Schema = 0;
  std::string GeneratedAt;
  int64_t MinimumBytesPerSecond = 0;
  int64_t SlowSourceMinSeconds = 0;
  int64_t SlowSourceMaxSeconds = 0;
  std::string FallbackPolicy;
  std::vector<std::string> Notes;
  std::vector<ManifestArtifact> Artifacts;
  std::vector<ManifestExtension> Extensions;
  std::vector<ManifestApplication> Applications;

  /// The first failing rule, in order: schema, then every artifact, every extension, every
  /// application. The messages are English and name the entry's file or id.
  core::Status Validate() const;
};

/// Decodes the first JSON value of the input (whatever follows it is not read) the way the server's
/// own tooling reads it: keys are matched exactly or else ignoring case, unknown keys are ignored,
/// null leaves a field empty, and a value of the wrong JSON type (also 1.5 for an integer) fails.
/// Then validates. A decoding error is returned as it is; a validation error carries the decoded
/// manifest as its payload (core::FindPayload<SourceManifest>), which callers usually drop.
core::Result<SourceManifest> DecodeSourceManifest(std::string_view text);

}  // namespace download
