// The merge of the Vesk device support's device lists into J-Link's JLinkDevices.xml, on texts.
// Pure code: no Windows headers; the files are read and written in jlink_support.cpp.
#include <algorithm>
#include <optional>
#include <sstream>

#include <pugixml.hpp>

#include "internal/devenv/jlink_support.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace devenv {
namespace {

bool IsVendor(std::string_view text) {
  const std::string t = core::TrimSpace(text);
  return std::any_of(std::begin(kJLinkVendors), std::end(kJLinkVendors), [&](const char* v) { return t == v; });
}

// The element after `node` in document order within `top`'s subtree, or null at its end. Walks by
// the tree's own links, so no depth of nesting can exhaust the stack.
pugi::xml_node NextElement(pugi::xml_node node, const pugi::xml_node& top) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  for (; node && node != top; node = node.parent())
    for (pugi::xml_node s = node.next_sibling(); s; s = s.next_sibling())
      if (s.type() == pugi::node_element) return s;
  return pugi::xml_node();
}

// Whether a device entry belongs to one of the two vendors: a Vendor element whose own text names
// one, or (as the package's entries and the presence check have it) a Vendor attribute.
bool IsVendorDevice(const pugi::xml_node& device) {
  if (IsVendor(device.attribute("Vendor").value())) return true;
  for (pugi::xml_node e = NextElement(device, device); e; e = NextElement(e, device)) {
    if (IsVendor(e.attribute("Vendor").value())) return true;
    if (std::string_view(e.name()) == "Vendor") {
      std::string text;
      for (pugi::xml_node t = e.first_child(); t; t = t.next_sibling())
        if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) text += t.value();
      if (IsVendor(text)) return true;
    }
  }
  return false;
}

// The deepest nesting of elements in the document, found without recursion.
int ElementDepth(const pugi::xml_document& doc) {
  int deepest = 0;
  int depth = 0;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.type() == pugi::node_element) deepest = std::max(deepest, ++depth);
    pugi::xml_node child = n.type() == pugi::node_element ? n.first_child() : pugi::xml_node();
    if (child) {
      n = child;
      continue;
    }
    if (n.type() == pugi::node_element) --depth;
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n && n.type() == pugi::node_element) --depth;
    }
    if (n) n = n.next_sibling();
  }
  return deepest;
}

std::string LocalName(const char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

core::Status Parse(pugi::xml_document& doc, const std::string& text, const std::string& path) {
  const pugi::xml_parse_result r =
      doc.load_buffer(text.data(), text.size(), pugi::parse_full | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!r) return core::Fail(core::Errorf("parse {}: {} at offset {}", path, r.description(), r.offset));
  // The merge walks and removes entries, and the library frees a removed element recursively.
  if (ElementDepth(doc) > core::kMaxNestingDepth)
    return core::Fail(core::Wrapf(core::ErrTooDeep(), "parse {}: elements {}", path));
  return {};
}

// The Device elements that are children of the root element, in document order.
std::vector<pugi::xml_node> RootDevices(const pugi::xml_document& doc) {
  std::vector<pugi::xml_node> out;
  const pugi::xml_node root = doc.document_element();
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_element && LocalName(n.name()) == "Device") out.push_back(n);
  return out;
}

// How many elements stand at the top of the document (the parser accepts more than one root).
size_t TopLevelElements(const pugi::xml_document& doc) {
  size_t n = 0;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) n += c.type() == pugi::node_element ? 1 : 0;
  return n;
}

// Where a node's markup begins in the text it was parsed from. The parser reports where a node's
// name or value starts: text starts there, every other node at the "<" that opens its markup
// ("<name", "<?name", "<!--", "<![CDATA["), which nothing but those few characters separates from
// that place.
std::optional<size_t> MarkupStart(const pugi::xml_node& node, const std::string& text) {
  const ptrdiff_t at = node.offset_debug();
  if (at < 0 || static_cast<size_t>(at) > text.size()) return std::nullopt;
  if (node.type() == pugi::node_pcdata) return static_cast<size_t>(at);
  const size_t lt = text.rfind('<', static_cast<size_t>(at));
  if (lt == std::string::npos || static_cast<size_t>(at) - lt > 9) return std::nullopt;
  return lt;
}

// One node as the device lists write it: no indentation, empty elements as a start and an end tag.
std::string PrintNode(const pugi::xml_node& node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  return out.str();
}

}  // namespace

core::Result<std::string> MergeJLinkDevicesText(const std::string& jlinkXML, const std::string& merovantXML,
                                                const std::string& calverionXML, const std::string& supportDir) {
  std::vector<pugi::xml_document> packages(2);
  std::vector<pugi::xml_node> devices;
  const std::pair<const std::string*, const char*> lists[] = {{&merovantXML, "Merovant-JLinkDevices.xml"},
                                                              {&calverionXML, "Calverion-JLinkDevices.xml"}};
  for (size_t i = 0; i < 2; ++i) {
    if (lists[i].first->empty()) continue;
    if (auto st = Parse(packages[i], *lists[i].first, winpath::Join(supportDir, lists[i].second)); !st)
      return core::Fail(st.error());
    for (const auto& d : RootDevices(packages[i])) devices.push_back(d);
  }
  if (devices.empty()) return core::Fail(core::Errorf("no Merovant or Calverion devices found in {}", supportDir));

  pugi::xml_document doc;
  if (auto st = Parse(doc, jlinkXML, "JLinkDevices.xml"); !st) return core::Fail(st.error());
  pugi::xml_node root = doc.document_element();
  if (!root) return core::Fail(core::NewError("parse JLinkDevices.xml: no root element"));
  if (TopLevelElements(doc) != 1) return core::Fail(core::NewError("parse JLinkDevices.xml: more than one root element"));

  // The file is changed in place as text: the vendors' old entries are cut out and the package's
  // devices put in before the root's end tag; every other byte stays as it was read (comments,
  // entity references, white space in attribute values). The places come from the parser.
  const auto broken = [] { return core::Fail(core::NewError("parse JLinkDevices.xml: cannot locate the root element")); };
  const auto rootStart = MarkupStart(root, jlinkXML);
  if (!rootStart) return broken();
  // Only comments, processing instructions and white space may follow the root: its last ">" is
  // the last one before the next of those.
  size_t limit = jlinkXML.size();
  if (pugi::xml_node after = root.next_sibling()) {
    const auto at = MarkupStart(after, jlinkXML);
    if (!at) return broken();
    limit = *at;
  }
  const size_t rootClose = limit == 0 ? std::string::npos : jlinkXML.rfind('>', limit - 1);
  if (rootClose == std::string::npos || rootClose <= *rootStart) return broken();
  // No "<" may stand inside a start tag (not even in its attribute values): with none after the
  // root's own, the root is one empty-element tag.
  const size_t nextLt = jlinkXML.find('<', *rootStart + 1);
  const bool selfClosing = nextLt == std::string::npos || nextLt > rootClose;
  if (selfClosing && (rootClose == 0 || jlinkXML[rootClose - 1] != '/')) return broken();
  const size_t rootEndTag = selfClosing ? rootClose : jlinkXML.rfind('<', rootClose);

  std::vector<std::pair<size_t, size_t>> cuts;  // [from, to) in document order
  std::vector<pugi::xml_node> kept;
  for (pugi::xml_node d : RootDevices(doc)) {
    if (!IsVendorDevice(d)) {
      kept.push_back(d);
      continue;
    }
    auto from = MarkupStart(d, jlinkXML);
    // The white space that led up to the entry goes with it, so repeated merges leave no gaps.
    if (pugi::xml_node before = d.previous_sibling();
        before && before.type() == pugi::node_pcdata && core::IsBlank(before.value()))
      from = MarkupStart(before, jlinkXML);
    std::optional<size_t> to = rootEndTag;
    if (pugi::xml_node next = d.next_sibling()) to = MarkupStart(next, jlinkXML);
    if (!from || !to || *from > *to) return broken();
    cuts.emplace_back(*from, *to);
  }

  // Indentation of the entries as the file has it, and what stands before the root's end tag.
  std::string indent = "\n  ";
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_pcdata && core::IsBlank(n.value()) && n.next_sibling() &&
        n.next_sibling().type() == pugi::node_element) {
      // As written (the parser's value has its line ends changed to line feeds).
      const auto from = MarkupStart(n, jlinkXML), to = MarkupStart(n.next_sibling(), jlinkXML);
      if (from && to && *from < *to) indent = jlinkXML.substr(*from, *to - *from);
      break;
    }
  }
  std::string added;
  for (const auto& d : devices) added += indent + PrintNode(d);
  size_t insertAt = rootEndTag;
  pugi::xml_node tail = root.last_child();
  if (tail && tail.type() == pugi::node_pcdata && core::IsBlank(tail.value())) {
    const auto at = MarkupStart(tail, jlinkXML);
    if (!at) return broken();
    insertAt = *at;
  } else {
    added += "\n";
  }

  std::string text;
  if (selfClosing) {
    text = jlinkXML.substr(0, rootClose - 1) + ">" + added + "</" + root.name() + ">" + jlinkXML.substr(rootClose + 1);
  } else {
    size_t at = 0;
    for (const auto& [from, to] : cuts) {
      text.append(jlinkXML, at, from - at);
      at = to;
    }
    text.append(jlinkXML, at, insertAt - at);
    text += added;
    text.append(jlinkXML, insertAt, std::string::npos);
  }

  // The result must read back as one device list holding the other vendors' entries as they
  // were and then the package's devices; anything else is not written.
  pugi::xml_document check;
  if (auto st = Parse(check, text, "JLinkDevices.xml"); !st)
    return core::Fail(core::Wrapf(st.error(), "merged device list does not parse: {}"));
  std::vector<std::string> want, got;
  for (const auto& d : kept) want.push_back(PrintNode(d));
  for (const auto& d : devices) want.push_back(PrintNode(d));
  for (const auto& d : RootDevices(check)) got.push_back(PrintNode(d));
  if (TopLevelElements(check) != 1 || std::string_view(check.document_element().name()) != root.name() || got != want)
    return core::Fail(core::NewError("merged device list lost entries of JLinkDevices.xml; nothing written"));
  return text;
}

}  // namespace devenv
