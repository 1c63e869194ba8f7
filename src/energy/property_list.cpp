#include "energy/property_list.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <pugixml.hpp>
#include <simdjson.h>

namespace tessary::energy {

// The document's bytes: the parser decodes them in place, so every string of the tree
// points into them.
struct PropertyList::Storage {
  std::string buffer;
};

namespace {

using Kind = PropertyListValue::Kind;

// pugixml takes its memory in pages of one size. Given back to malloc after each document,
// the pages are soon returned to the system as the heap shrinks, and the next document
// faults them in again, which took most of the time of a parse. So each thread keeps a
// few freed pages for the next document. Under AddressSanitizer the cache is left out, so
// that a use of freed parser memory is still caught.
namespace page_cache {

constexpr std::size_t header = alignof(std::max_align_t);  // keeps the caller's alignment
constexpr std::size_t smallestPage = 16 * 1024;             // pugixml's pages are 32 KiB
constexpr std::size_t pageBytes = 40 * 1024;
constexpr std::size_t capacity = 128;                       // 5 MiB a thread at most

struct Cache {
  void* blocks[capacity];
  std::size_t count = 0;
  ~Cache();
};

// Trivially destroyed, so it can still be read once `cache` is gone at thread exit.
thread_local bool cacheClosed = false;
thread_local Cache cache;

Cache::~Cache() {
  for (std::size_t i = 0; i < count; ++i) std::free(blocks[i]);
  count = 0;
  cacheClosed = true;
}

// Each block starts with a header that tells whether it has the cached size.
void* allocate(std::size_t size) {
  const bool page = size >= smallestPage && size <= pageBytes;
  if (page && !cacheClosed && cache.count > 0) return static_cast<char*>(cache.blocks[--cache.count]) + header;
  void* block = std::malloc(header + (page ? pageBytes : size));
  if (block == nullptr) return nullptr;
  *static_cast<bool*>(block) = page;
  return static_cast<char*>(block) + header;
}

void deallocate(void* pointer) {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - header;
  if (*reinterpret_cast<bool*>(block) && !cacheClosed && cache.count < capacity) {
    cache.blocks[cache.count++] = block;
    return;
  }
  std::free(block);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARY_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TESSARY_ADDRESS_SANITIZER)
constexpr bool enabled = false;
#else
constexpr bool enabled = true;
#endif

// Set before main, before any document exists: pugixml must free with the functions it
// allocated with. This reader is pugixml's one user in the process.
[[maybe_unused]] const bool installed = enabled && (pugi::set_memory_management_functions(allocate, deallocate), true);

}  // namespace page_cache

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isBlank(const char* text) {
  while (isXmlSpace(*text)) ++text;
  return *text == '\0';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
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

// Compared in line: most of a document is element names.
template <std::size_t size>
bool nameIs(const char* name, const char (&expected)[size]) {
  for (std::size_t i = 0; i < size; ++i) {
    if (name[i] != expected[i]) return false;
  }
  return true;
}

// Whether a handle refers to a node or attribute. Each pugixml accessor is a call into the
// shared library, and a tree walk makes millions of them; a handle is one pointer, so this
// test needs none.
static_assert(sizeof(pugi::xml_node) == sizeof(pugi::xml_node_struct*));
static_assert(sizeof(pugi::xml_attribute) == sizeof(pugi::xml_attribute_struct*));
bool present(const pugi::xml_node& node) { return std::bit_cast<pugi::xml_node_struct*>(node) != nullptr; }
bool present(const pugi::xml_attribute& attribute) {
  return std::bit_cast<pugi::xml_attribute_struct*>(attribute) != nullptr;
}

std::size_t childCount(const pugi::xml_node& node) {
  std::size_t count = 0;
  for (pugi::xml_node child = node.first_child(); present(child); child = child.next_sibling()) ++count;
  return count;
}

// Checks the parsed tree value by value and hands each one on. Leaf text arrives as the
// element's own value (the parser embeds an element's first text), or as its one CDATA child.
// Only elements have names: text, CDATA and nothing else are kept beside them, so an empty
// name marks text where an element belongs.
class TreeWalker {
 public:
  TreeWalker(PropertyListHandler& handler, bool checkDecodedText)
      : handler_(handler), checkDecodedText_(checkDecodedText), keysByDepth_(PropertyList::maxDepth + 2) {}

  bool value(const pugi::xml_node& node, std::size_t depth, std::optional<std::string_view> key) {
    if (depth > PropertyList::maxDepth) return false;
    const char* name = node.name();
    if (present(node.first_attribute())) return false;
    switch (name[0]) {
      case 'd':
        if (nameIs(name, "dict")) return dictionary(node, depth, key);
        return false;
      case 'a':
        if (nameIs(name, "array")) return array(node, depth, key);
        return false;
      case 's': {
        if (!nameIs(name, "string")) return false;
        const std::optional<std::string_view> text = leafText(node);
        if (!text) return false;
        scalar(Kind::string).text = *text;
        break;
      }
      case 'i': {
        if (!nameIs(name, "integer")) return false;
        const std::optional<std::string_view> text = leafText(node);
        if (!text) return false;
        const std::optional<PropertyListInteger> integer = parseInteger(*text);
        if (!integer) return false;
        scalar(Kind::integer).integer = *integer;
        break;
      }
      case 'r': {
        if (!nameIs(name, "real")) return false;
        const std::optional<std::string_view> text = leafText(node);
        if (!text) return false;
        const std::optional<double> real = parseReal(*text);
        if (!real) return false;
        scalar(Kind::real).real = *real;
        break;
      }
      case 't':
      case 'f':
        if (!nameIs(name, "true") && !nameIs(name, "false")) return false;
        if (present(node.first_child()) || !isBlank(node.value())) return false;
        scalar(Kind::boolean).boolean = name[0] == 't';
        break;
      default: return false;
    }
    handler_.value(key, scalar_);
    return true;
  }

 private:
  bool dictionary(const pugi::xml_node& node, std::size_t depth, std::optional<std::string_view> key) {
    if (!isBlank(node.value())) return false;
    // One list a depth, reused from dictionary to dictionary.
    std::vector<std::string_view>& keys = keysByDepth_[depth];
    keys.clear();
    handler_.beginDictionary(key);
    for (pugi::xml_node child = node.first_child(); present(child); child = child.next_sibling()) {
      if (!nameIs(child.name(), "key") || present(child.first_attribute())) return false;
      const std::optional<std::string_view> text = leafText(child);
      if (!text) return false;
      child = child.next_sibling();
      if (!present(child)) return false;
      keys.push_back(*text);
      if (!value(child, depth + 1, *text)) return false;
    }
    if (hasRepeatedKey(keys)) return false;
    handler_.end();
    return true;
  }

  bool array(const pugi::xml_node& node, std::size_t depth, std::optional<std::string_view> key) {
    if (!isBlank(node.value())) return false;
    handler_.beginArray(key, childCount(node));
    for (pugi::xml_node child = node.first_child(); present(child); child = child.next_sibling()) {
      if (!value(child, depth + 1, std::nullopt)) return false;
    }
    handler_.end();
    return true;
  }

  // The text of a leaf element: its own value, or one text or CDATA child. Nothing when
  // there is more.
  std::optional<std::string_view> leafText(const pugi::xml_node& node) const {
    std::string_view text = node.value();
    const pugi::xml_node child = node.first_child();
    if (present(child)) {
      if (!text.empty() || child.name()[0] != '\0' || present(child.next_sibling())) return std::nullopt;
      text = child.value();
    }
    // Character references may decode to ill-formed sequences, so check what was decoded.
    if (checkDecodedText_ && !simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
    return text;
  }

  PropertyListValue& scalar(Kind kind) {
    scalar_.kind = kind;
    scalar_.text = {};
    scalar_.integer = {};
    scalar_.real = 0;
    scalar_.boolean = false;
    return scalar_;
  }

  PropertyListHandler& handler_;
  const bool checkDecodedText_;
  PropertyListValue scalar_;
  std::vector<std::vector<std::string_view>> keysByDepth_;
};

// Builds the tree of `PropertyList::parse` from the walker's values.
class TreeBuilder final : public PropertyListHandler {
 public:
  void value(std::optional<std::string_view> key, const PropertyListValue& scalar) override { place(key) = scalar; }

  void beginDictionary(std::optional<std::string_view> key) override { open(key, Kind::dictionary); }

  void beginArray(std::optional<std::string_view> key, std::size_t size) override {
    open(key, Kind::array).elements.reserve(size);
  }

  void end() override { open_.pop_back(); }

  PropertyListValue root;

 private:
  // Only the innermost open container grows, so the pointers to the others stay valid.
  PropertyListValue& place(std::optional<std::string_view> key) {
    if (open_.empty()) return root;
    PropertyListValue& parent = *open_.back();
    if (key) parent.keys.push_back(*key);
    return parent.elements.emplace_back();
  }

  PropertyListValue& open(std::optional<std::string_view> key, Kind container) {
    PropertyListValue& value = place(key);
    value.kind = container;
    open_.push_back(&value);
    return value;
  }

  std::vector<PropertyListValue*> open_;
};

// Checks `xml`, parses a copy of it into `buffer` and walks the tree.
bool readDocument(std::string_view xml, std::string& buffer, PropertyListHandler& handler) {
  if (xml.size() > PropertyList::maxBytes) return false;
  if (!simdjson::validate_utf8(xml.data(), xml.size())) return false;
  // The XML parser lets text after the root element pass, so trailing content is checked here.
  const std::string_view rootEnd = "</plist>";
  const std::string_view body = trimmed(xml);
  if (body.size() < rootEnd.size() || body.substr(body.size() - rootEnd.size()) != rootEnd) return false;
  // Whether the document has character references, the one way decoded text can be
  // ill-formed UTF-8 when the raw bytes are well-formed.
  const bool checkDecodedText = xml.find("&#") != std::string_view::npos;

  buffer.assign(xml);
  pugi::xml_document document;
  // No declaration, doctype, comment or processing-instruction nodes are kept, and
  // whitespace-only text is dropped unless it is all an element holds (a string of
  // spaces); any other text between elements is then an error. References are decoded and
  // line ends normalised only where the bytes have any: the tree is the same, and the
  // parser takes a quicker path.
  unsigned options = pugi::parse_cdata | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single;
  if (xml.find('&') != std::string_view::npos) options |= pugi::parse_escapes;
  if (xml.find('\r') != std::string_view::npos) options |= pugi::parse_eol;
  if (!document.load_buffer_inplace(buffer.data(), buffer.size(), options, pugi::encoding_utf8)) return false;

  const pugi::xml_node top = document.first_child();
  if (!top || top.next_sibling() || top.type() != pugi::node_element || !nameIs(top.name(), "plist")) return false;
  for (pugi::xml_attribute attribute = top.first_attribute(); attribute; attribute = attribute.next_attribute()) {
    if (std::strcmp(attribute.name(), "version") != 0) return false;
  }
  if (!isBlank(top.value())) return false;
  const pugi::xml_node value = top.first_child();
  if (!value || value.next_sibling()) return false;
  TreeWalker walker(handler, checkDecodedText);
  return walker.value(value, 1, std::nullopt);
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
  auto storage = std::make_shared<Storage>();
  TreeBuilder builder;
  if (!readDocument(xml, storage->buffer, builder)) return std::nullopt;
  return PropertyList(std::move(storage), std::move(builder.root));
}

bool PropertyList::read(std::string_view xml, PropertyListHandler& handler) {
  // The copy the parser works in is kept from document to document on each thread, so that
  // its pages stay mapped, unless it grew large. A handler that reads another document
  // from inside `read` gets a buffer of its own.
  constexpr std::size_t keptBytes = 4 * 1024 * 1024;
  thread_local std::string kept;
  thread_local bool keptInUse = false;
  if (keptInUse) {
    std::string buffer;
    return readDocument(xml, buffer, handler);
  }
  keptInUse = true;
  const bool read = readDocument(xml, kept, handler);
  keptInUse = false;
  if (kept.capacity() > keptBytes) std::string().swap(kept);
  return read;
}

}  // namespace tessary::energy
