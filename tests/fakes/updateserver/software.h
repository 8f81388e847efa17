// The software folder of the fake update server: the toolchain archives, make.exe, the J-Link and
// VS Code installers and the J-Link device support package, each with its ".sha256" file in the
// variant a test asks for, and their entries in the software source manifest.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/updateserver/update_server.h"

namespace fakes {

/// How the ".sha256" file beside a software file is published.
enum class Sidecar {
  None,       // 404
  Match,      // "<digest>  <name>"
  UpperCase,  // the digest in capitals
  Mismatch,   // another file's digest
  Forbidden,  // 403
  NoDigest,   // 200 with a text that holds no digest
};

/// "/download/software/<name>".
std::string SoftwarePath(const std::string& name);
/// Publishes one file of the software folder with its sidecar.
void PutSoftware(UpdateServer& server, const std::string& name, std::string bytes, Sidecar sidecar = Sidecar::Match);
/// Lists a file of the software folder in the manifest's artifacts (replacing an entry of the same
/// file): its digest (or `sha256` when given), its size, the sources and the fallback address
/// (default: the file's own address on the server; call once the server listens).
void ListSoftwareArtifact(UpdateServer& server, const std::string& name, const std::string& bytes,
                          const std::vector<nlohmann::ordered_json>& sources = {}, std::string fallbackUrl = "",
                          std::string sha256 = "");

/// A zipped tool: bin/<exe> below the folder `top` ("" puts bin at the archive's top), beside a
/// readme and a read-only licence file.
std::string ToolArchive(const std::string& top, const std::string& exe, const std::string& exeBytes);

/// What the device support package holds.
struct SupportPackage {
  bool topFolder = true;  // the version folders below JLink_tool_adds_Merovant_chip/
  bool merovantList = true;
  bool calverionList = true;
};
/// The package zip: both version folders, each with Devices\Merovant, Devices\Calverion,
/// Samples\JFlash\ProjectFiles\Merovant and the two device lists (the entries carry
/// Vendor="Merovant" or Vendor="Calverion"); the folder name is written into each device file.
std::string JLinkSupportPackageZip(const SupportPackage& p = {});
/// A JLinkDevices.xml as J-Link ships it: a declaration, a comment and two devices of other vendors.
std::string StockJLinkDevicesXML();

/// The whole software folder for a setup: every installer and tool is a copy of the multi-call
/// fake program at `fakeTool` (the Windows path of qm_fake_tool.exe), which acts by its file name.
struct SoftwareFolder {
  std::string fakeTool;
  /// Also list every file in the manifest (the downloads then go through the downloader).
  bool listed = false;
  Sidecar sidecar = Sidecar::Match;
};
void PublishSoftwareFolder(UpdateServer& server, const SoftwareFolder& folder);

/// The demo: the software folder built from the fake tool beside the running program, listed in
/// the manifest; nothing when the fake tool is not there.
void PublishSoftwareDemo(UpdateServer& server);

}  // namespace fakes
