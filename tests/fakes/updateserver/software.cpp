/*
 * Builds the contents of the software folder in memory and puts them on an UpdateServer: zip
 * archives, copies of one fake tool, their digest files and, on request, their manifest entries.
 * PublishSoftwareFolder drives the rest: it reads the tool once, wraps it in archives, then passes
 * each file to PutSoftware and, when listed, to ListSoftwareArtifact. Listing with the default
 * fallback address needs a server that already listens, because that address contains the port.
 */
#include "tests/fakes/updateserver/software.h"

#include <windows.h>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/fakes/zipfile.h"

namespace fakes {
namespace {

// The version folder goes into the Note attribute, so a list taken from the package shows which of
// the two folders it came from. Only the first device has a flash bank; the second is a bare
// ChipInfo entry.
std::string DeviceList(const std::string& vendor, const std::string& versionFolder) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DataBase>\n"
         "  <Device>\n"
         "    <ChipInfo Vendor=\"" + vendor + "\" Name=\"" + vendor + "-VK32F103\" Core=\"JLINK_CORE_CORTEX_M3\" />\n"
         "    <FlashBankInfo Name=\"Internal Flash\" BaseAddr=\"0x08000000\" Loader=\"Devices/" + vendor +
         "/VK32F1.FLM\" Note=\"" + versionFolder + "\" />\n"
         "  </Device>\n"
         "  <Device>\n"
         "    <ChipInfo Vendor=\"" + vendor + "\" Name=\"" + vendor + "-VK32F407\" Core=\"JLINK_CORE_CORTEX_M4\" />\n"
         "  </Device>\n"
         "</DataBase>\n";
}

// The path of a file beside the running program.
std::string BesideProgram(const std::string& name) {
  wchar_t buf[MAX_PATH * 4];
  // A null module means the running executable. The returned length leaves out the terminator,
  // which is why the view is built from buf and n.
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return winpath::Join(winpath::Dir(core::Narrow(std::wstring_view(buf, n))), name);
}

}  // namespace

std::string SoftwarePath(const std::string& name) { return std::string(UpdateServer::kSoftwareDir) + name; }

void PutSoftware(UpdateServer& server, const std::string& name, std::string bytes, Sidecar sidecar) {
  const std::string path = SoftwarePath(name), side = path + ".sha256";
  // The digest has to be taken before the next line moves the bytes away.
  const std::string digest = UpdateServer::SHA256Hex(bytes);
  server.Put(path, std::move(bytes));
  // Drops a sidecar left by an earlier call for the same name. Without this, None would keep
  // serving the old digest instead of a 404.
  server.Remove(side);
  switch (sidecar) {
    case Sidecar::None:
      break;
    case Sidecar::Match:
      server.Put(side, digest + "  " + name + "\n", "text/plain");
      break;
    case Sidecar::UpperCase: {
      std::string upper = digest;
      // Digits pass through unchanged, so "ab12" becomes "AB12". The cast to unsigned char is
      // needed because toupper is undefined for negative values. This variant also writes " *"
      // before the name, the binary-mode mark of the sha256sum format, where Match writes two
      // spaces.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      server.Put(side, upper + " *" + name + "\n", "text/plain");
      break;
    }
    case Sidecar::Mismatch:
      // Still a well-formed digest line, so only comparing it with the file's own hash reveals the
      // difference.
      server.Put(side, UpdateServer::SHA256Hex("something else") + "  " + name + "\n", "text/plain");
      break;
    case Sidecar::Forbidden:
      // A published file cannot carry an error status, so this case goes through a hook, which is
      // asked before the files.
      server.Override(side, UpdateAnswer{403, "forbidden\n", "text/plain"});
      break;
    case Sidecar::NoDigest:
      server.Put(side, "digest will follow\n", "text/plain");
      break;
  }
}

void ListSoftwareArtifact(UpdateServer& server, const std::string& name, const std::string& bytes,
                          const std::vector<nlohmann::ordered_json>& sources, std::string fallbackUrl,
                          std::string sha256) {
  if (fallbackUrl.empty()) fallbackUrl = server.URL() + SoftwarePath(name);
  if (sha256.empty()) sha256 = UpdateServer::SHA256Hex(bytes);
  // The size comes from bytes even when the caller supplies its own sha256, so an entry can have a
  // true size beside a false digest.
  nlohmann::ordered_json entry = {{"file", name},
                                  {"sha256", sha256},
                                  {"size", static_cast<int64_t>(bytes.size())},
                                  {"sources", nlohmann::ordered_json::array()},
                                  {"fallbackUrl", fallbackUrl}};
  for (const auto& s : sources) entry["sources"].push_back(s);
  server.EditManifest([&](nlohmann::ordered_json& m) {
    auto& list = m["artifacts"];
    for (auto& a : list) {
      // An entry of the same file is overwritten where it stands, which keeps the order of the
      // list. An entry without "file" counts as "" here.
      if (a.value("file", "") == name) {
        a = entry;
        return;
      }
    }
    list.push_back(entry);
  });
}

std::string ToolArchive(const std::string& top, const std::string& exe, const std::string& exeBytes) {
  const std::string base = top.empty() ? "" : top + "/";
  std::vector<ZipEntry> entries;
  // With an empty top the base is "" and there is no folder to list, so the archive starts at
  // "bin/". With top "a" the entries start "a/", "a/bin/".
  if (!base.empty()) entries.push_back(ZipDir(base));
  entries.push_back(ZipDir(base + "bin/"));
  entries.push_back(ZipFile(base + "bin/" + exe, exeBytes));
  entries.push_back(ZipFile(base + "readme.txt", "fake tool\n"));
  ZipEntry licence = ZipFile(base + "share/licence.txt", "licence\n");
  // The upper 16 bits of a zip entry's external attributes hold the Unix mode: octal 0100444 is a
  // regular file with read permission only, giving 0x81240000 after the shift.
  licence.externalAttrs = 0100444u << 16;  // read-only, as some archives carry their files
  entries.push_back(licence);
  return BuildZip(entries);
}

std::string JLinkSupportPackageZip(const SupportPackage& p) {
  std::vector<ZipEntry> entries;
  const std::string top = p.topFolder ? "JLink_tool_adds_Merovant_chip/" : "";
  // Each version folder gets the same layout, and the loader and project files contain the
  // folder's name, so a copied file tells its origin. Folders get no entries of their own here;
  // they exist only as prefixes of the file paths.
  for (const std::string version : {"JLinkV7.7 and above", "JLinkV6.4 to V7.6"}) {
    const std::string v = top + version + "/";
    entries.push_back(ZipFile(v + "Devices/Merovant/VK32F1.FLM", "merovant flash loader for " + version + "\n"));
    entries.push_back(ZipFile(v + "Devices/Calverion/CV32F1.FLM", "calverion flash loader for " + version + "\n"));
    entries.push_back(ZipFile(v + "Samples/JFlash/ProjectFiles/Merovant/VK32F103.jflash", "jflash " + version + "\n"));
    if (p.merovantList) entries.push_back(ZipFile(v + "Merovant-JLinkDevices.xml", DeviceList("Merovant", version)));
    if (p.calverionList) entries.push_back(ZipFile(v + "Calverion-JLinkDevices.xml", DeviceList("Calverion", version)));
  }
  return BuildZip(entries);
}

std::string StockJLinkDevicesXML() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!-- J-Link device list: vendors' own entries -->\n"
         "<DataBase>\n"
         "  <Device>\n"
         "    <ChipInfo Vendor=\"ST\" Name=\"STM32F103C8\" Core=\"JLINK_CORE_CORTEX_M3\" />\n"
         "  </Device>\n"
         "  <Device>\n"
         "    <ChipInfo Vendor=\"Nordic Semi\" Name=\"nRF52832_xxAA\" Core=\"JLINK_CORE_CORTEX_M4\" />\n"
         "  </Device>\n"
         "</DataBase>\n";
}

void PublishSoftwareFolder(UpdateServer& server, const SoftwareFolder& folder) {
  auto tool = core::ReadFile(folder.fakeTool);
  // An unreadable tool publishes nothing at all, not even the support package, which does not
  // contain the tool.
  if (!tool) return;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"gcc-arm-none-eabi.zip", ToolArchive("arm-gnu-toolchain-13.2.rel1", "arm-none-eabi-gcc.exe", *tool)},
      {"openocd.zip", ToolArchive("xpack-openocd-0.12.0", "openocd.exe", *tool)},
      {"make.exe", *tool},
      {"JLink_Windows.exe", *tool},
      {"VSCodeSetup.exe", *tool},
      {"JLink_tool_adds_Merovant_chip.zip", JLinkSupportPackageZip()},
  };
  for (const auto& [name, bytes] : files) {
    PutSoftware(server, name, bytes, folder.sidecar);
    if (folder.listed) ListSoftwareArtifact(server, name, bytes);
  }
}

void PublishSoftwareDemo(UpdateServer& server) {
  const std::string tool = BesideProgram("qm_fake_tool.exe");
  // Checked first so that a missing tool leaves both the folder and the manifest as they were.
  if (::GetFileAttributesW(core::Widen(tool).c_str()) == INVALID_FILE_ATTRIBUTES) return;
  PublishSoftwareFolder(server, SoftwareFolder{tool, true, Sidecar::Match});
}

}  // namespace fakes
