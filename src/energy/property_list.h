#pragma once
// A reader of the XML property-list form: dictionaries with string keys, arrays, strings,
// integers, reals, booleans, dates and data. The document must be well-formed XML and a
// well-formed property list: known elements only, every key followed by its value, no text
// where none belongs, no attributes on values, one root value and nothing after the root
// element, well-formed UTF-8, at most `maxBytes` long and nested at most `maxDepth` deep.
// A malformed document gives nothing at all.
//
// The text of a number, date or data element is not judged while the document is read: a
// reader that uses a value parses it (`integerValue`, `realValue`), so a form it does not
// take (a hex integer, a real beyond the double range) spoils only a value somebody reads.
// A key that stands twice in one dictionary is kept twice; the last one wins (`find`).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessary::energy {

// An integer of either 64-bit range: the magnitude and its sign.
struct PropertyListInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

struct PropertyListValue {
  enum class Kind { dictionary, array, string, integer, real, boolean, date, data };

  Kind kind = Kind::string;
  std::string_view text;                    // string, integer, real, date, data: the decoded text
  bool boolean = false;                     // boolean
  std::vector<std::string_view> keys;       // dictionary: keys, beside `elements`
  std::vector<PropertyListValue> elements;  // dictionary values, or array elements

  bool isNumber() const { return kind == Kind::integer || kind == Kind::real; }
  // An integer element's decimal text (blanks around it allowed) within either 64-bit
  // range; nothing for other text or another kind.
  std::optional<PropertyListInteger> integerValue() const;
  // A real element's decimal text as a double; nothing for text that is no number or lies
  // beyond the double range, or another kind.
  std::optional<double> realValue() const;
  // The value under the last `key` of a dictionary; nothing for a missing key or another kind.
  const PropertyListValue* find(std::string_view key) const;
};

// Receives a document's values in document order while `PropertyList::read` checks it, for
// readers that want a few values without building a tree. `key` is the value's key when it
// stands in a dictionary, null otherwise. The views stay valid until `read` returns.
// Events may arrive before a later part of the document is found wrong, in which case
// `read` returns false and whatever the handler gathered must be dropped.
class PropertyListHandler {
 public:
  virtual ~PropertyListHandler() = default;
  // A string, integer, real, boolean, date or data value.
  virtual void value(const std::string_view* key, const PropertyListValue& scalar) = 0;
  // A dictionary begins; its entries follow, then `end`.
  virtual void beginDictionary(const std::string_view* key) = 0;
  // An array begins; its elements follow, then `end`.
  virtual void beginArray(const std::string_view* key) = 0;
  virtual void end() = 0;
};

// A parsed document. Its strings point into storage that the document owns.
class PropertyList {
 public:
  // The stand-in writes about 220 bytes a task: 100,000 tasks are some 22 MB. The bound
  // leaves room for a sampler that writes three times that per task while keeping what an
  // endless document can make the daemon hold to a known size.
  static constexpr std::size_t maxBytes = 64 * 1024 * 1024;
  static constexpr std::size_t maxDepth = 32;

  static std::optional<PropertyList> parse(std::string_view xml);
  // Checks `xml` exactly as `parse` does, handing its values to `handler` instead of
  // building a tree. False when `parse` would give nothing.
  static bool read(std::string_view xml, PropertyListHandler& handler);
  // The same, reading `xml` where it lies: references are decoded over its own bytes, which
  // are left in an unspecified state.
  static bool readInPlace(std::span<char> xml, PropertyListHandler& handler);

  const PropertyListValue& root() const { return root_; }

 private:
  struct Storage;
  PropertyList(std::shared_ptr<const Storage> storage, PropertyListValue root)
      : storage_(std::move(storage)), root_(std::move(root)) {}

  std::shared_ptr<const Storage> storage_;
  PropertyListValue root_;
};

}  // namespace tessary::energy
