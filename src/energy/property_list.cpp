#include "energy/property_list.h"

#include <simdjson.h>

#include <charconv>
#include <cstring>
#include <string>

#include "energy/property_list_reader.h"

namespace tessary::energy {

// The document's bytes: the reader decodes them in place, so every string of the tree
// points into them.
struct PropertyList::Storage {
  std::string buffer;
};

namespace {

using Kind = PropertyListValue::Kind;

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Builds the tree of `PropertyList::parse` from the reader's values.
class TreeBuilder final : public PropertyListHandler {
 public:
  void value(const std::string_view* key, const PropertyListValue& scalar) override { place(key) = scalar; }
  void beginDictionary(const std::string_view* key) override { open(key, Kind::dictionary); }
  void beginArray(const std::string_view* key) override { open(key, Kind::array); }
  void end() override { open_.pop_back(); }

  PropertyListValue root;

 private:
  // Only the innermost open container grows, so the pointers to the others stay valid.
  PropertyListValue& place(const std::string_view* key) {
    if (open_.empty()) return root;
    PropertyListValue& parent = *open_.back();
    if (key != nullptr) parent.keys.push_back(*key);
    return parent.elements.emplace_back();
  }

  PropertyListValue& open(const std::string_view* key, Kind container) {
    PropertyListValue& value = place(key);
    value.kind = container;
    open_.push_back(&value);
    return value;
  }

  std::vector<PropertyListValue*> open_;
};

// What the single pass takes for granted: checked once for the whole document, so that the
// pass never meets ill-formed UTF-8; character references are checked as they are decoded.
bool acceptable(std::string_view xml) {
  if (xml.size() > PropertyList::maxBytes) return false;
  if (!simdjson::validate_utf8(xml.data(), xml.size())) return false;
  return std::memchr(xml.data(), '\0', xml.size()) == nullptr;  // no XML character
}

// Copies `xml` into `buffer` and reads it there.
bool readDocument(std::string_view xml, std::string& buffer, PropertyListHandler& handler) {
  if (!acceptable(xml)) return false;
  buffer.assign(xml);
  return readPropertyListDocument(buffer.data(), buffer.data() + buffer.size(), handler);
}

}  // namespace

std::optional<PropertyListInteger> PropertyListValue::integerValue() const {
  if (kind != Kind::integer) return std::nullopt;
  // The usual integer: up to 18 digits and nothing else, read at once.
  if (!text.empty() && text.size() <= 18) {
    std::uint64_t magnitude = 0;
    std::size_t digits = 0;
    for (; digits < text.size(); ++digits) {
      const unsigned digit = static_cast<unsigned char>(text[digits]) - unsigned{'0'};
      if (digit > 9) break;
      magnitude = magnitude * 10 + digit;
    }
    if (digits == text.size()) return PropertyListInteger{false, magnitude};
  }
  std::string_view digits = trimmed(text);
  PropertyListInteger result;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    result.negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result.magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (result.negative && result.magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
  if (result.magnitude == 0) result.negative = false;
  return result;
}

namespace {

// A plain decimal ("-12.375": no exponent, at most 15 digits) as a double, computed as its
// digits over a power of ten: both are exact doubles, so the one division rounds correctly and
// gives what from_chars gives, at a fraction of the cost. False for any other text. (A bool
// and the value apart: an optional built here and copied out costs a stall per number.)
bool plainDecimal(std::string_view text, double& value) {
  static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 16) return false;
  std::uint64_t mantissa = 0;
  std::size_t point = text.size();  // where the point stands, once one was met
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit <= 9) {
      mantissa = mantissa * 10 + digit;
    } else if (text[i] == '.' && point == text.size()) {
      point = i;
    } else {
      return false;
    }
  }
  const std::size_t digits = point == text.size() ? text.size() : text.size() - 1;
  if (digits == 0 || digits > 15) return false;
  const std::size_t fraction = point == text.size() ? 0 : text.size() - 1 - point;
  value = static_cast<double>(mantissa) / powers[fraction];
  if (negative) value = -value;
  return true;
}

}  // namespace

std::optional<double> PropertyListValue::realValue() const {
  if (kind != Kind::real) return std::nullopt;
  if (double plain = 0; plainDecimal(text, plain)) return plain;
  std::string_view digits = trimmed(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value too large or too small for a double still has a nearest one; from_chars
  // reports it as out of range without setting it, so such text is refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

const PropertyListValue* PropertyListValue::find(std::string_view key) const {
  if (kind != Kind::dictionary) return nullptr;
  for (std::size_t i = keys.size(); i > 0; --i) {
    if (keys[i - 1] == key) return &elements[i - 1];
  }
  return nullptr;
}

bool PropertyList::readInPlace(std::span<char> xml, PropertyListHandler& handler) {
  if (!acceptable({xml.data(), xml.size()})) return false;
  return readPropertyListDocument(xml.data(), xml.data() + xml.size(), handler);
}

std::optional<PropertyList> PropertyList::parse(std::string_view xml) {
  auto storage = std::make_shared<Storage>();
  TreeBuilder builder;
  if (!readDocument(xml, storage->buffer, builder)) return std::nullopt;
  return PropertyList(std::move(storage), std::move(builder.root));
}

bool PropertyList::read(std::string_view xml, PropertyListHandler& handler) {
  // The copy the reader works in is kept from document to document on each thread, so that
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
