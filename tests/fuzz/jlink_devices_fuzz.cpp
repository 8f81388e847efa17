// The merge of the Vesk device support's device lists into J-Link's JLinkDevices.xml. Input:
// J-Link's list, then (after NUL bytes) the Merovant and the Calverion package lists; without
// either, a package list of two devices. Beside no crash: a merged list parses as XML (as the
// program reads it, and with the parser's defaults when the user's list does) with one root of the
// same name and attributes; every element of the root that is not one of the vendors'
// devices stays, whole and in its order, and after them stand exactly the package's devices.
#include <sstream>

#include <pugixml.hpp>

#include "internal/devenv/jlink_support.h"
#include "internal/platform/core/strutil.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr std::string_view kPackage =
    "<DataBase>\n  <Device>\n    <ChipInfo Vendor=\"Merovant\" Name=\"Merovant-VK32F103\" />\n  </Device>\n"
    "  <Device><Vendor>Calverion</Vendor><Name>CV1</Name></Device>\n</DataBase>\n";

constexpr unsigned kParse = pugi::parse_full | pugi::parse_ws_pcdata;

bool Load(pugi::xml_document& doc, std::string_view text, unsigned options = kParse) {
  return doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
}

std::string Print(const pugi::xml_node& node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  return out.str();
}

bool IsVendor(std::string_view text) {
  const std::string t = core::TrimSpace(text);
  return t == "Merovant" || t == "Calverion";
}

// One of the vendors' devices: a Device element of the root (any namespace prefix) that names a
// vendor in a Vendor attribute of itself or of an element inside, or in a Vendor element's text.
bool Ours(const pugi::xml_node& n) {
  const std::string name = n.name();
  const size_t colon = name.find(':');
  if (n.type() != pugi::node_element || (colon == std::string::npos ? name : name.substr(colon + 1)) != "Device")
    return false;
  std::vector<pugi::xml_node> stack{n};
  while (!stack.empty()) {
    const pugi::xml_node e = stack.back();
    stack.pop_back();
    if (IsVendor(e.attribute("Vendor").value())) return true;
    if (e != n && std::string_view(e.name()) == "Vendor") {
      std::string text;
      for (pugi::xml_node t = e.first_child(); t; t = t.next_sibling())
        if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) text += t.value();
      if (IsVendor(text)) return true;
    }
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) stack.push_back(c);
  }
  return false;
}

std::vector<std::string> Elements(const pugi::xml_node& parent, bool skipOurs) {
  std::vector<std::string> out;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && !(skipOurs && Ours(c))) out.push_back(Print(c));
  return out;
}

std::string Attributes(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
    out += std::string(a.name()) + "=" + core::Quote(a.value()) + " ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 3);
  if (parts[1].empty() && parts[2].empty()) parts[1] = kPackage;
  auto merged = devenv::MergeJLinkDevicesText(parts[0], parts[1], parts[2], "S");
  if (!merged) return 0;

  pugi::xml_document in, out, plain;
  FUZZ_CHECK(Load(in, parts[0]), "the merge read a list the parser refuses");
  FUZZ_CHECK(Load(out, *merged), *merged);
  // Read with the parser's default options too (a stricter reading of declarations and such),
  // whenever the user's list reads so.
  if (Load(plain, parts[0], pugi::parse_default)) FUZZ_CHECK(Load(plain, *merged, pugi::parse_default), *merged);

  size_t roots = 0;
  for (pugi::xml_node c = out.first_child(); c; c = c.next_sibling()) roots += c.type() == pugi::node_element;
  FUZZ_CHECK(roots == 1, *merged);
  const pugi::xml_node root = out.document_element(), inRoot = in.document_element();
  FUZZ_CHECK(std::string_view(root.name()) == inRoot.name() && Attributes(root) == Attributes(inRoot), *merged);

  // The user's elements, then the package's devices.
  std::vector<std::string> want = Elements(inRoot, true);
  for (const std::string& list : {parts[1], parts[2]}) {
    if (list.empty()) continue;
    pugi::xml_document pkg;
    FUZZ_CHECK(Load(pkg, list), "the merge read a package list the parser refuses");
    for (pugi::xml_node c = pkg.document_element().first_child(); c; c = c.next_sibling()) {
      const std::string name = c.name();
      const size_t colon = name.find(':');
      if (c.type() == pugi::node_element && (colon == std::string::npos ? name : name.substr(colon + 1)) == "Device")
        want.push_back(Print(c));
    }
  }
  FUZZ_CHECK(Elements(root, false) == want, *merged);
  return 0;
}
