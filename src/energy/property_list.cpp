#include "energy/property_list.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <pugixml.hpp>
#include <simdjson.h>

namespace tessary {

struct PropertyList::Storage {
  pugi::xml_document document;
};

namespace {

using Kind = PropertyListValue::Kind;

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Set per parse: whether the document has character references, the one way decoded text
// can be ill-formed UTF-8 when the raw bytes are well-formed.
thread_local bool checkDecodedText = true;

// The text of a leaf element: no child, or one text or CDATA child. Nothing otherwise.
std::optional<std::string_view> leafText(const pugi::xml_node& node) {
  const pugi::xml_node child = node.first_child();
  if (!child) return std::string_view();
  if (child.next_sibling()) return std::nullopt;
  if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) return std::nullopt;
  const std::string_view text = child.value();
  // Character references may decode to ill-formed sequences, so check what was decoded.
  if (checkDecodedText && !simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  return text;
}

std::optional<PropertyListInteger> parseInteger(std::string_view text) {
  text = trimmed(text);
  PropertyListInteger result;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    result.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result.magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (result.negative && result.magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
  if (result.magnitude == 0) result.negative = false;
  return result;
}

std::optional<double> parseReal(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large or too small for a double still has a nearest one; from_chars
  // reports it as out of range without setting it, so such text is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool hasRepeatedKey(const std::vector<std::string_view>& keys) {
  if (keys.size() < 2) return false;
  if (keys.size() <= 8) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      for (std::size_t j = i + 1; j < keys.size(); ++j) {
        if (keys[i] == keys[j]) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

bool nameIs(const pugi::xml_node& node, const char* name) { return std::strcmp(node.name(), name) == 0; }

bool mapValue(const pugi::xml_node& node, std::size_t depth, PropertyListValue& out);

std::size_t childCount(const pugi::xml_node& node) {
  std::size_t count = 0;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) ++count;
  return count;
}

bool mapDictionary(const pugi::xml_node& node, std::size_t depth, PropertyListValue& out) {
  out.kind = Kind::dictionary;
  const std::size_t pairs = childCount(node) / 2;
  out.keys.reserve(pairs);
  out.elements.reserve(pairs);
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || !nameIs(child, "key")) return false;
    const std::optional<std::string_view> key = leafText(child);
    if (!key) return false;
    child = child.next_sibling();
    if (!child) return false;
    out.keys.push_back(*key);
    out.elements.emplace_back();
    if (!mapValue(child, depth + 1, out.elements.back())) return false;
  }
  return !hasRepeatedKey(out.keys);
}

bool mapArray(const pugi::xml_node& node, std::size_t depth, PropertyListValue& out) {
  out.kind = Kind::array;
  out.elements.reserve(childCount(node));
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    out.elements.emplace_back();
    if (!mapValue(child, depth + 1, out.elements.back())) return false;
  }
  return true;
}

bool mapValue(const pugi::xml_node& node, std::size_t depth, PropertyListValue& out) {
  if (depth > PropertyList::maxDepth || node.type() != pugi::node_element) return false;
  if (node.first_attribute()) return false;
  const char* name = node.name();
  switch (name[0]) {
    case 'd':
      if (nameIs(node, "dict")) return mapDictionary(node, depth, out);
      return false;
    case 'a':
      if (nameIs(node, "array")) return mapArray(node, depth, out);
      return false;
    case 's': {
      if (!nameIs(node, "string")) return false;
      const std::optional<std::string_view> text = leafText(node);
      if (!text) return false;
      out.kind = Kind::string;
      out.text = *text;
      return true;
    }
    case 'i': {
      if (!nameIs(node, "integer")) return false;
      const std::optional<std::string_view> text = leafText(node);
      if (!text) return false;
      const std::optional<PropertyListInteger> integer = parseInteger(*text);
      if (!integer) return false;
      out.kind = Kind::integer;
      out.integer = *integer;
      return true;
    }
    case 'r': {
      if (!nameIs(node, "real")) return false;
      const std::optional<std::string_view> text = leafText(node);
      if (!text) return false;
      const std::optional<double> real = parseReal(*text);
      if (!real) return false;
      out.kind = Kind::real;
      out.real = *real;
      return true;
    }
    case 't':
    case 'f':
      if (!nameIs(node, "true") && !nameIs(node, "false")) return false;
      if (node.first_child()) return false;
      out.kind = Kind::boolean;
      out.boolean = name[0] == 't';
      return true;
    default: return false;
  }
}

}  // namespace

const PropertyListValue* PropertyListValue::find(std::string_view key) const {
  if (kind != Kind::dictionary) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &elements[i];
  }
  return nullptr;
}

std::optional<PropertyList> PropertyList::parse(std::string_view xml) {
  if (xml.size() > maxBytes) return std::nullopt;
  if (!simdjson::validate_utf8(xml.data(), xml.size())) return std::nullopt;
  // The XML parser lets text after the root element pass, so trailing content is checked here.
  const std::string_view rootEnd = "</plist>";
  const std::string_view body = trimmed(xml);
  if (body.size() < rootEnd.size() || body.substr(body.size() - rootEnd.size()) != rootEnd) return std::nullopt;
  checkDecodedText = xml.find("&#") != std::string_view::npos;
  auto storage = std::make_shared<Storage>();
  // No declaration, doctype, comment or processing-instruction nodes are kept, and
  // whitespace-only text is dropped; any text left between elements is then an error.
  constexpr unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;
  const pugi::xml_parse_result result =
      storage->document.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!result) return std::nullopt;

  const pugi::xml_node top = storage->document.first_child();
  if (!top || top.next_sibling() || top.type() != pugi::node_element || !nameIs(top, "plist")) {
    return std::nullopt;
  }
  for (pugi::xml_attribute attribute = top.first_attribute(); attribute; attribute = attribute.next_attribute()) {
    if (std::strcmp(attribute.name(), "version") != 0) return std::nullopt;
  }
  const pugi::xml_node value = top.first_child();
  if (!value || value.next_sibling()) return std::nullopt;
  PropertyListValue root;
  if (!mapValue(value, 1, root)) return std::nullopt;
  return PropertyList(std::move(storage), std::move(root));
}

}  // namespace tessary
