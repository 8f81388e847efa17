// The Vesk device support inside a J-Link installation: what is missing, the package's version
// folders, copying without overwriting, and merging the package's device lists into J-Link's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace devenv {

inline constexpr const char* kJLinkSupportPackage = "JLink_tool_adds_Merovant_chip.zip";
inline constexpr const char* kJLinkSupportFolder = "JLink_tool_adds_Merovant_chip";
inline constexpr const char* kJLinkNewVersionFolder = "JLinkV7.7 and above";
inline constexpr const char* kJLinkOldVersionFolder = "JLinkV6.4 to V7.6";
/// The vendors whose devices the package brings.
inline constexpr const char* kJLinkVendors[] = {"Merovant", "Calverion"};

/// The labels of what the J-Link folder lacks, in a fixed order: "Devices\Merovant",
/// "Devices\Calverion", "Samples\JFlash\ProjectFiles\Merovant", "JLinkDevices.xml: Merovant",
/// "JLinkDevices.xml: Calverion". Empty when the support is complete.
std::vector<std::string> MissingJLinkMerovantSupport(const std::string& jlinkDir);
/// Whether <jlinkDir>\JLinkDevices.xml holds the text Vendor="<vendor>"; false when unreadable.
bool JLinkDevicesXMLHasVendor(const std::string& jlinkDir, std::string_view vendor);
/// The first two runs of digits of the version text as major and minor (minor 0 when missing):
/// true when major > 7, or major is 7 and minor is at least 7.
bool JLinkVersionAtLeast77(std::string_view version);

/// Copies the source tree into the target; files already present there are never changed. A
/// source that is missing or not a folder is success.
core::Status CopyDirSkipExisting(const std::string& source, const std::string& target);
/// Whether a file can be written into the folder (created when missing): writes and removes
/// .quillmere-write-test.
bool CanWriteDir(const std::string& dir);
/// Replaces the vendors' devices in <jlinkDir>\JLinkDevices.xml by the package's device lists
/// (Merovant-JLinkDevices.xml, then Calverion-JLinkDevices.xml of the support folder), just before
/// the root's end tag. Written whole or not at all.
core::Status MergeJLinkXML(const std::string& jlinkDir, const std::string& supportDir);
/// The merge on texts: the J-Link list and the two package lists (empty when absent).
core::Result<std::string> MergeJLinkDevicesText(const std::string& jlinkXML, const std::string& merovantXML,
                                                const std::string& calverionXML, const std::string& supportDir);
/// Copies Devices and Samples of the support folder without overwriting, then merges the lists.
core::Status InstallJLinkDevices(const std::string& jlinkDir, const std::string& supportDir);
/// The J-Link installations the machine-wide installed-program lists name (lists only an
/// administrator can change): each folder of a program whose display name holds "J-Link" that
/// holds JLink.exe or JLinkDevices.xml, in list order.
std::vector<std::string> MachineJLinkInstallRoots();
/// The command-line mode --quillmere-install-jlink-devices: InstallJLinkDevicesChecked below the
/// install root of this user, into one of MachineJLinkInstallRoots.
core::Status HandleInstallJLinkDevices(const std::string& jlinkDir, const std::string& supportDir);
/// The elevated copy mode's body: InstallJLinkDevices, but only into a folder that holds
/// JLink.exe or JLinkDevices.xml and is one of `installations` (the same folder, however spelled),
/// and only from a folder below the program's install root. Both folders are opened and held
/// first, and these checks are made on the held roots: each must be the folder its path names,
/// with no link anywhere on the way. A link at the support folder's Devices or Samples, at its two
/// lists or at J-Link's list fails the mode before anything is copied. The copy goes by handle
/// (ownedtree::CopyMissing) and the merged list is written through the held J-Link folder
/// (Folder::WriteReplacing): a folder of either tree swapped for a link while the mode is inside it
/// fails the mode, and nothing is read or written through it.
core::Status InstallJLinkDevicesChecked(const std::string& jlinkDir, const std::string& supportDir,
                                        const std::string& installRoot, const std::vector<std::string>& installations);

}  // namespace devenv
