// The application's self-update: the record every update operation returns to the pages, and the
// steps of an install that need no service. The operations themselves are methods of
// settings::Service (update.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/download/manifest.h"

namespace settings {

/// What the pages get from every update operation. In JSON the keys follow the fields; the ones
/// marked "when set" are left out when empty, false or 0.
struct AppUpdateState {
  std::string CurrentVersion;      // currentVersion, always: the running build, normalised
  std::string LatestVersion;       // latestVersion, when set: the manifest's version, normalised
  std::string ReleaseNotes;        // releaseNotes, when set: trimmed
  bool Available = false;          // available, always: the latest version is newer
  bool ReminderSuppressed = false; // reminderSuppressed, when set
  bool Downloading = false;        // downloading, when set; false in every returned record
  int64_t DownloadedBytes = 0;     // downloadedBytes, when set: the last progress report
  int64_t TotalBytes = 0;          // totalBytes, when set
  double SpeedBytesPerSecond = 0;  // speedBytesPerSecond, when set
  std::string SelectedSource;      // selectedSource, when set: the source that delivered
  bool Restarting = false;         // restarting, when set: the updater runs, the caller must quit
  std::string Message;             // message, when set
  std::string Error;               // error, when set

  bool operator==(const AppUpdateState&) const = default;
};

/// The file name the updater insists on for the executable it replaces, and its own name.
inline constexpr std::string_view kExecutableName = "Quillmere.exe";
inline constexpr std::string_view kUpdaterName = "QuillmereUpdater.exe";

/// What one fetch of the software source manifest gives the update.
struct FetchedApplication {
  download::ManifestApplication Entry;
  download::SourceManifest Manifest;
};

/// The first application entry whose id, trimmed, is "quillmere" in any case.
std::optional<download::ManifestApplication> FindQuillmereApplication(const download::SourceManifest& manifest);

/// Where packages are downloaded and unpacked: <local app data>\Quillmere\temp\updates, or
/// <system temporary folder>\Quillmere\updates when the local app data folder is blank.
std::string UpdateStagingDir(std::string_view localAppData);

/// The last element of an entry's file: after its last "/" or "\", the whole text when it has
/// none. (Unlike winpath::Base, a trailing separator gives the empty element, as the updater
/// reads it.)
std::string_view PackageFileElement(std::string_view file);
/// The package's file name: the last element of the entry's file, trimmed. When that names no
/// plain file of the staging folder as written ("", "." or "..", a character no file name holds
/// (a control character, < > : " / \ | ? *: a ":" would name a stream of another file), a final
/// "." or blank, or a device name), "Quillmere-<normalised version>.exe" with every such
/// character and every blank of the version replaced by "_". Pure code (package_name.cpp).
std::string UpdatePackageFileName(const download::ManifestApplication& entry);
/// The folder a package is unpacked into, beside it in the staging folder: "Quillmere-" and the
/// package's file name without its extension, with the final dots and blanks a folder name
/// cannot end in left out.
std::string UpdateUnpackFolderName(std::string_view packageFileName);

/// Unpacks a downloaded package into <staging>\Quillmere-<package name without extension>
/// (removed first) and returns the path of the Quillmere.exe at its top level. The package must
/// be a zip: the entry's archive is "zip" (any case, trimmed), or it is empty and the entry's
/// file ends in ".zip".
core::Result<std::string> PrepareDownloadedAppUpdate(const std::string& packageFile, const std::string& stagingDir,
                                                     const download::ManifestApplication& entry);

/// Where the new executable is put before the hand-over: beside the running one, on its volume,
/// as ".Quillmere.exe.quillmere-update", so the updater only has to rename it.
std::string StagedExecutablePath(const std::string& runningExecutable);

/// Replaces `destination` with a copy of `source` through a temporary file
/// ".quillmere-copy-<digits>" in the destination's folder (created when missing), which is
/// flushed and then moved over the destination; the temporary file never stays behind. Returns
/// the SHA-256 of the bytes written (64 lower-case hexadecimal digits), computed from them as they
/// were written, not read back.
core::Result<std::string> CopyFileOver(const std::string& source, const std::string& destination);
/// As CopyFileOver, with `bytes` as what the destination gets: the SHA-256 returned is theirs.
core::Result<std::string> WriteFileOver(std::string_view bytes, const std::string& destination);

/// The bytes of the new executable as the downloaded package holds them: the package read once
/// through `package` (a handle of `packageFile` open for reading, which nobody may write
/// meanwhile), its SHA-256 checked against `expectedSHA256` on those very bytes, and the entry
/// that extracts to Quillmere.exe at the package's top level taken from them (the last such
/// entry, as the extraction keeps the last).
core::Result<std::string> PackagedExecutable(void* package, const std::string& packageFile, std::string_view expectedSHA256);

/// The page's text for a failed start of the updater: a fixed hint when the start was denied
/// (security software, policy), else the failure's own text.
std::string FormatUpdaterLaunchError(const core::Error& e);

/// Whether the updater will be able to replace the executable at `path`: the updater only
/// replaces a file named exactly Quillmere.exe, and only in a folder it can write to. Checked
/// before anything is handed over, so the program never quits for an update that cannot happen.
core::Status CheckReplaceableExecutable(const std::string& path);

}  // namespace settings
