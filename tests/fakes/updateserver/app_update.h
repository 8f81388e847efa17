// The application-update area of the fake update server: the application entry of the software
// source manifest, the package zip in the software folder (its fallback address) and copies of it
// on mirrors.
#pragma once

#include <string>

#include "tests/fakes/updateserver/update_server.h"

namespace fakes {

/// One published version of the application.
struct AppRelease {
  std::string id = "quillmere";
  std::string version = "v1.0.1";
  std::string releaseNotes;
  /// Relative to the software folder; empty: "quillmere/Quillmere-<version>.zip".
  std::string file;
  std::string archive = "zip";
  /// The bytes published (usually AppPackage's).
  std::string package;
  /// The digest the entry names; empty: the package's own.
  std::string sha256;
  /// Copies at /mirrors/app-<n>/<file>, listed in the entry's sources (range kind).
  int mirrors = 2;
};

/// A package zip holding `exe` as Quillmere.exe at its top level, beside a release text.
std::string AppPackage(const std::string& exe);

/// The entry's file for a release, with the default filled in.
std::string AppReleaseFile(const AppRelease& release);

/// Publishes the package at the software folder and on the mirrors, and puts the entry into the
/// manifest's applications in place of one with the same id (else at the end). The addresses name
/// the server's port: call it once the server listens.
void PublishAppRelease(UpdateServer& server, const AppRelease& release);

/// The demo: a newer version whose package holds the Quillmere.exe found beside the running
/// program (so installing it in the demo replaces the program with itself and starts it again);
/// nothing when there is none.
void PublishAppUpdateDemo(UpdateServer& server);

}  // namespace fakes
