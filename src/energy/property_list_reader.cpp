#include "energy/property_list_reader.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "energy/xml_text.h"

// One pass over the bytes, with no tree: a general XML parser followed by a walk over its
// tree cost more than twice the parse alone, and a property list needs little of XML (no
// namespaces, no attributes on values, no entities beyond the predefined ones).
namespace tessary::energy {
namespace {

using Kind = PropertyListValue::Kind;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes that end an element's name, looked up in one step: most of a document is names.
constexpr std::array<bool, 256> nameEnds = [] {
  std::array<bool, 256> ends{};
  for (const char c : {' ', '\t', '\n', '\r', '/', '>'}) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}();

bool endsName(char c) { return nameEnds[static_cast<unsigned char>(c)]; }

// Whether the bytes at `at` begin with the literal `text` of 4 to 16 bytes, compared as two
// words that may overlap: a few instructions where memcmp would be a call.
template <std::size_t size>
bool startsWithText(const char* at, const char (&text)[size]) {
  constexpr std::size_t length = size - 1;
  static_assert(length >= 4 && length <= 16);
  using Word = std::conditional_t<(length >= 8), std::uint64_t, std::uint32_t>;
  Word first = 0, last = 0, expectedFirst = 0, expectedLast = 0;
  std::memcpy(&first, at, sizeof(Word));
  std::memcpy(&last, at + length - sizeof(Word), sizeof(Word));
  std::memcpy(&expectedFirst, text, sizeof(Word));
  std::memcpy(&expectedLast, text + length - sizeof(Word), sizeof(Word));
  return ((first ^ expectedFirst) | (last ^ expectedLast)) == 0;
}

bool isBlank(std::string_view text) {
  for (const char c : text) {
    if (!isSpace(c)) return false;
  }
  return true;
}

enum class Element { dict, array, string, integer, real, date, data, trueValue, falseValue, key, unknown };

Element elementNamed(std::string_view name) {
  switch (name.size()) {
    case 3:
      if (name == "key") return Element::key;
      break;
    case 4:
      if (name == "dict") return Element::dict;
      if (name == "real") return Element::real;
      if (name == "true") return Element::trueValue;
      if (name == "date") return Element::date;
      if (name == "data") return Element::data;
      break;
    case 5:
      if (name == "array") return Element::array;
      if (name == "false") return Element::falseValue;
      break;
    case 6:
      if (name == "string") return Element::string;
      break;
    case 7:
      if (name == "integer") return Element::integer;
      break;
    default: break;
  }
  return Element::unknown;
}

class DocumentReader {
 public:
  DocumentReader(char* begin, char* end, PropertyListHandler& handler) : p_(begin), end_(end), handler_(handler) {}

  bool document() {
    if (startsWith("\xEF\xBB\xBF")) p_ += 3;
    if (!prolog()) return false;
    if (elementName() != "plist" || !rootAttributes()) return false;
    bool sawValue = false;
    for (;;) {
      const Next next = nextInContainer();
      if (next == Next::invalid) return false;
      if (next == Next::endTag) break;
      if (sawValue || !value(1, nullptr)) return false;
      sawValue = true;
    }
    if (!sawValue || !endTag("plist")) return false;
    while (p_ != end_ && isSpace(*p_)) ++p_;
    return p_ == end_;
  }

 private:
  enum class Next { element, endTag, invalid };
  enum class StartTag { open, empty, invalid };

  bool startsWith(std::string_view text) const {
    return static_cast<std::size_t>(end_ - p_) >= text.size() && std::memcmp(p_, text.data(), text.size()) == 0;
  }

  char* find(char c, char* from) const {
    return static_cast<char*>(std::memchr(from, c, static_cast<std::size_t>(end_ - from)));
  }

  // Moves past `terminator`, searching from `from`; false when it never comes.
  bool skipPast(std::string_view terminator, char* from) {
    const std::size_t found = std::string_view(from, static_cast<std::size_t>(end_ - from)).find(terminator);
    if (found == std::string_view::npos) return false;
    p_ = from + found + terminator.size();
    return true;
  }

  // The first "<" at or after `from`, else `end_`: sixteen bytes at a time where the processor
  // compares that many at once, else eight, since the text it passes over is short and a
  // call to memchr would cost more than the search. `plain` tells whether the bytes passed
  // over are known to hold no reference and no carriage return, so that they are the text as
  // it stands; found alongside, it spares the document a pass of its own.
  char* findOpen(char* from, bool& plain) const {
    plain = false;
#if defined(__SSE2__)
    const __m128i angles = _mm_set1_epi8('<');
    const __m128i ampersands = _mm_set1_epi8('&');
    const __m128i returns = _mm_set1_epi8('\r');
    bool clean = true;
    for (int blocks = 0; end_ - from >= 16; ++blocks) {
      if (blocks == 4) return longTextOpen(from);
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, angles)));
      const unsigned decoded = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, ampersands), _mm_cmpeq_epi8(bytes, returns))));
      if (found != 0) {
        const unsigned before = (found & -found) - 1;  // the bytes before the first "<"
        plain = clean && (decoded & before) == 0;
        return from + __builtin_ctz(found);
      }
      clean = clean && decoded == 0;
      from += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    constexpr std::uint64_t angleWord = 0x3c3c3c3c3c3c3c3cu;
    for (int words = 0; std::endian::native == std::endian::little && end_ - from >= 8; ++words) {
      if (words == 8) return longTextOpen(from);
      std::uint64_t word = 0;
      std::memcpy(&word, from, sizeof word);
      const std::uint64_t x = word ^ angleWord;  // a zero byte where a "<" stood
      // The lowest set bit marks the first zero byte (a borrow may mark later ones too).
      const std::uint64_t zeros = (x - ones) & ~x & highs;
      if (zeros != 0) return from + (__builtin_ctzll(zeros) >> 3);
      from += 8;
    }
    while (from != end_ && *from != '<') ++from;
    return from;
  }

  char* longTextOpen(char* from) const {
    char* found = find('<', from);
    return found == nullptr ? end_ : found;
  }

  // At "<!--": a comment, in which "--" may only close it.
  bool skipComment() {
    if (!startsWith("<!--") || !skipPast("--", p_ + 4)) return false;
    if (p_ == end_ || *p_ != '>') return false;
    ++p_;
    return true;
  }

  // At "<?": a processing instruction (the XML declaration is one to this reader).
  bool skipProcessingInstruction() {
    if (end_ - p_ < 3 || isSpace(p_[2])) return false;
    return skipPast("?>", p_ + 2);
  }

  // At "<!DOCTYPE": the declaration with its quoted identifiers and its internal subset.
  bool skipDoctype() {
    p_ += std::string_view("<!DOCTYPE").size();
    if (p_ == end_ || !isSpace(*p_)) return false;
    bool inSubset = false;
    while (p_ != end_) {
      const char c = *p_;
      if (c == '"' || c == '\'') {
        char* close = find(c, p_ + 1);
        if (close == nullptr) return false;
        p_ = close + 1;
        continue;
      }
      if (inSubset && startsWith("<!--")) {
        if (!skipComment()) return false;
        continue;
      }
      if (c == '[') {
        if (inSubset) return false;
        inSubset = true;
      } else if (c == ']') {
        if (!inSubset) return false;
        inSubset = false;
      } else if (c == '>' && !inSubset) {
        ++p_;
        return true;
      }
      ++p_;
    }
    return false;
  }

  // Blanks, the declaration, comments, processing instructions and one doctype before the
  // root element; leaves `p_` at the root's name.
  bool prolog() {
    bool sawDoctype = false;
    for (;;) {
      while (p_ != end_ && isSpace(*p_)) ++p_;
      if (p_ == end_ || *p_ != '<') return false;
      if (startsWith("<?")) {
        if (!skipProcessingInstruction()) return false;
      } else if (startsWith("<!--")) {
        if (!skipComment()) return false;
      } else if (startsWith("<!DOCTYPE")) {
        if (sawDoctype || !skipDoctype()) return false;
        sawDoctype = true;
      } else {
        ++p_;
        return true;
      }
    }
  }

  // The root's attributes: "version" at most once, each set apart by blanks. Leaves `p_`
  // after the start tag; an empty root element holds no value and is refused.
  bool rootAttributes() {
    bool sawVersion = false;
    for (;;) {
      const char* before = p_;
      while (p_ != end_ && isSpace(*p_)) ++p_;
      if (p_ == end_) return false;
      if (*p_ == '>') {
        ++p_;
        return true;
      }
      if (p_ == before || sawVersion) return false;
      char* name = p_;
      while (p_ != end_ && !isSpace(*p_) && *p_ != '=' && *p_ != '>' && *p_ != '/') ++p_;
      if (std::string_view(name, static_cast<std::size_t>(p_ - name)) != "version") return false;
      sawVersion = true;
      while (p_ != end_ && isSpace(*p_)) ++p_;
      if (p_ == end_ || *p_ != '=') return false;
      ++p_;
      while (p_ != end_ && isSpace(*p_)) ++p_;
      if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
      char* close = find(*p_, p_ + 1);
      if (close == nullptr || std::memchr(p_, '<', static_cast<std::size_t>(close - p_)) != nullptr) return false;
      p_ = close + 1;
    }
  }

  // At the first byte of an element's name: the element it names, and its name; `p_` after
  // it. The names of a property list are looked for directly, without a pass over the name
  // first: a document is mostly names.
  Element element(std::string_view& name) {
    const auto named = [&](std::string_view expected, Element element) {
      const std::size_t size = expected.size();
      if (static_cast<std::size_t>(end_ - p_) <= size || std::memcmp(p_, expected.data(), size) != 0 ||
          !endsName(p_[size])) {
        return false;
      }
      name = {p_, size};
      p_ += size;
      found_ = element;
      return true;
    };
    if (p_ != end_) {
      switch (*p_) {
        case 'k':
          if (named("key", Element::key)) return found_;
          break;
        case 'i':
          if (named("integer", Element::integer)) return found_;
          break;
        case 'r':
          if (named("real", Element::real)) return found_;
          break;
        case 's':
          if (named("string", Element::string)) return found_;
          break;
        case 'd':
          if (named("dict", Element::dict) || named("date", Element::date) || named("data", Element::data))
            return found_;
          break;
        case 'a':
          if (named("array", Element::array)) return found_;
          break;
        case 't':
          if (named("true", Element::trueValue)) return found_;
          break;
        case 'f':
          if (named("false", Element::falseValue)) return found_;
          break;
        default: break;
      }
    }
    name = elementName();
    return elementNamed(name);
  }

  // At the first byte of an element's name: the name; `p_` after it.
  std::string_view elementName() {
    char* start = p_;
    while (p_ != end_ && !endsName(*p_)) ++p_;
    return {start, static_cast<std::size_t>(p_ - start)};
  }

  // After a value's name: the rest of its start tag, which carries no attributes.
  StartTag startTagEnd() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
    if (p_ == end_) return StartTag::invalid;
    if (*p_ == '>') {
      ++p_;
      return StartTag::open;
    }
    if (end_ - p_ >= 2 && p_[0] == '/' && p_[1] == '>') {
      p_ += 2;
      return StartTag::empty;
    }
    return StartTag::invalid;
  }

  // Whether the bytes at `p_` begin with `name`, `end_` being further on. The names of a
  // property list are 3 to 7 bytes long; each of those lengths gets a comparison of a fixed
  // size, done in a few instructions instead of a call.
  bool startsWithName(std::string_view name) const {
    const auto same = [&](auto size) { return std::memcmp(p_, name.data(), decltype(size)::value) == 0; };
    switch (name.size()) {
      case 3: return same(std::integral_constant<std::size_t, 3>());
      case 4: return same(std::integral_constant<std::size_t, 4>());
      case 5: return same(std::integral_constant<std::size_t, 5>());
      case 6: return same(std::integral_constant<std::size_t, 6>());
      case 7: return same(std::integral_constant<std::size_t, 7>());
      default: return std::memcmp(p_, name.data(), name.size()) == 0;
    }
  }

  // At "</": the end tag of `name`.
  bool endTag(std::string_view name) {
    p_ += 2;
    if (static_cast<std::size_t>(end_ - p_) <= name.size() || !startsWithName(name)) return false;
    p_ += name.size();
    if (*p_ == '>') {
      ++p_;
      return true;
    }
    if (!isSpace(*p_)) return false;  // a longer name
    while (p_ != end_ && isSpace(*p_)) ++p_;
    if (p_ == end_ || *p_ != '>') return false;
    ++p_;
    return true;
  }

  // Between the elements of a container only blanks, comments and processing instructions
  // may stand. Leaves `p_` at an element's name or at an end tag's "</".
  Next nextInContainer() {
    for (;;) {
      while (p_ != end_ && isSpace(*p_)) ++p_;
      if (end_ - p_ < 2 || *p_ != '<') return Next::invalid;
      switch (p_[1]) {
        case '/': return Next::endTag;
        case '!':
          if (!skipComment()) return Next::invalid;  // CDATA here is text where none belongs
          break;
        case '?':
          if (!skipProcessingInstruction()) return Next::invalid;
          break;
        default: ++p_; return Next::element;
      }
    }
  }

  // After the start tag of a leaf: its text, through its end tag, into `text`. The usual leaf
  // is one short run of text, looked through byte by byte; the rest take the longer way.
  bool leafText(std::string_view name, std::string_view& text) {
    char* start = p_;
    bool plain = false;
    char* open = findOpen(start, plain);
    if (open == end_) return false;
    if (end_ - open >= 2 && open[1] == '/') {
      p_ = open;
      if (!endTag(name)) return false;
      if (plain) {
        text = std::string_view(start, static_cast<std::size_t>(open - start));
        return true;
      }
      const std::optional<std::string_view> decoded = decodeXmlText(start, open);
      if (!decoded) return false;
      text = *decoded;
      return true;
    }
    const std::optional<std::string_view> mixed = mixedLeafText(name);
    if (!mixed) return false;
    text = *mixed;
    return true;
  }

  // Text, CDATA sections, comments and processing instructions. Comments and instructions
  // fall away; of the pieces of text, one stands, or, when there are several, the one that
  // is more than blanks (a CDATA section always counts). Two such pieces are refused
  // rather than joined.
  std::optional<std::string_view> mixedLeafText(std::string_view name) {
    std::string_view first;
    std::string_view significant;
    int pieces = 0;
    int significantPieces = 0;
    const auto piece = [&](std::string_view text, bool cdata) {
      if (pieces++ == 0) first = text;
      if (cdata || !isBlank(text)) {
        significant = text;
        ++significantPieces;
      }
    };
    for (;;) {
      char* open = find('<', p_);
      if (open == nullptr) return std::nullopt;
      if (open != p_) {
        const std::optional<std::string_view> text = decodeXmlText(p_, open);
        if (!text) return std::nullopt;
        piece(*text, false);
      }
      p_ = open;
      if (startsWith("</")) break;
      if (startsWith("<![CDATA[")) {
        char* content = p_ + std::string_view("<![CDATA[").size();
        if (!skipPast("]]>", content)) return std::nullopt;
        piece(foldLineEnds(content, p_ - 3), true);
      } else if (startsWith("<!--")) {
        if (!skipComment()) return std::nullopt;
      } else if (startsWith("<?")) {
        if (!skipProcessingInstruction()) return std::nullopt;
      } else {
        return std::nullopt;  // an element inside a leaf
      }
    }
    if (!endTag(name) || significantPieces > 1) return std::nullopt;
    if (pieces == 1) return first;
    return significantPieces == 1 ? significant : std::string_view();
  }

  // At a value's name.
  bool value(std::size_t depth, const std::string_view* key) {
    if (depth > PropertyList::maxDepth) return false;
    std::string_view name;
    const Element element = this->element(name);
    const StartTag tag = startTagEnd();
    if (tag == StartTag::invalid) return false;
    const bool empty = tag == StartTag::empty;
    switch (element) {
      case Element::dict: return dictionary(depth, key, empty);
      case Element::array: return array(depth, key, empty);
      case Element::string: return scalar(Kind::string, name, empty, key);
      case Element::integer: return scalar(Kind::integer, name, empty, key);
      case Element::real: return scalar(Kind::real, name, empty, key);
      case Element::date: return scalar(Kind::date, name, empty, key);
      case Element::data: return scalar(Kind::data, name, empty, key);
      case Element::trueValue:
      case Element::falseValue: {
        std::string_view text;
        if (!empty && !leafText(name, text)) return false;
        if (!isBlank(text)) return false;
        scalar_.kind = Kind::boolean;
        scalar_.text = {};
        scalar_.boolean = element == Element::trueValue;
        handler_.value(key, scalar_);
        return true;
      }
      case Element::key:
      case Element::unknown: return false;
    }
    return false;
  }

  bool scalar(Kind kind, std::string_view name, bool empty, const std::string_view* key) {
    std::string_view text;
    if (!empty && !leafText(name, text)) return false;
    scalar_.kind = kind;
    scalar_.text = text;
    scalar_.boolean = false;
    handler_.value(key, scalar_);
    return true;
  }

  enum class Usual { read, failed, declined };

  // At "<" of a leaf in its usual form, "<real>1.5</real>": a leaf's name right after the
  // "<", no blanks in its tags and text without markup, read with fixed comparisons. Any
  // other form is declined before a byte is decoded or a value handed on, so `value` then
  // reads it from the same bytes, and decides as it always does.
  Usual usualLeaf(std::size_t depth, const std::string_view* key) {
    if (depth > PropertyList::maxDepth || end_ - p_ < 16 || *p_ != '<') return Usual::declined;
    switch (p_[1]) {
      case 'r': return leafNamed("real", Kind::real, key);
      case 'i': return leafNamed("integer", Kind::integer, key);
      case 's': return leafNamed("string", Kind::string, key);
      case 'd': return p_[4] == 'e' ? leafNamed("date", Kind::date, key) : leafNamed("data", Kind::data, key);
      default: return Usual::declined;
    }
  }

  // The usual key, "<key>pid</key>" right where the previous entry ended, in the same way.
  Usual usualKey(std::string_view& key) {
    if (end_ - p_ < 16 || !startsWithText(p_, "<key>")) return Usual::declined;
    char* text = p_ + 5;
    bool plain = false;
    char* open = findOpen(text, plain);
    if (end_ - open < 6 || !startsWithText(open, "</key>")) return Usual::declined;
    return usualText(text, open, plain, open + 6, key);
  }

  // Takes [text, open) as the text of a leaf in the usual form that ends at `next`.
  Usual usualText(char* text, char* open, bool plain, char* next, std::string_view& decoded) {
    decoded = std::string_view(text, static_cast<std::size_t>(open - text));
    if (!plain) {
      const std::optional<std::string_view> references = decodeXmlText(text, open);
      if (!references) return Usual::failed;
      decoded = *references;
    }
    p_ = next;
    return Usual::read;
  }

  template <std::size_t size>
  Usual leafNamed(const char (&name)[size], Kind kind, const std::string_view* key) {
    constexpr std::size_t length = size - 1;
    char* text = p_ + length + 2;  // `p_` is 16 bytes or more before `end_`
    if (!startsWithText(p_ + 1, name) || text[-1] != '>') return Usual::declined;
    bool plain = false;
    char* open = findOpen(text, plain);
    if (static_cast<std::size_t>(end_ - open) < length + 3 || open[1] != '/' || !startsWithText(open + 2, name) ||
        open[length + 2] != '>') {
      return Usual::declined;
    }
    std::string_view decoded;
    if (usualText(text, open, plain, open + length + 3, decoded) == Usual::failed) return Usual::failed;
    scalar_.kind = kind;
    scalar_.text = decoded;
    scalar_.boolean = false;
    handler_.value(key, scalar_);
    return Usual::read;
  }

  // A key in another form than the usual one, else the end tag of its dictionary.
  Next otherKey(std::string_view& key) {
    if (end_ - p_ > 5 && std::memcmp(p_, "<key>", 5) == 0) {
      p_ += 5;  // right where the previous entry ended
      return leafText("key", key) ? Next::element : Next::invalid;
    }
    const Next next = nextInContainer();
    if (next != Next::element) return next;
    std::string_view name;
    if (element(name) != Element::key) return Next::invalid;  // a value without a key
    const StartTag tag = startTagEnd();
    if (tag == StartTag::invalid) return Next::invalid;
    key = std::string_view();
    if (tag != StartTag::empty && !leafText("key", key)) return Next::invalid;
    return Next::element;
  }

  bool dictionary(std::size_t depth, const std::string_view* key, bool empty) {
    handler_.beginDictionary(key);
    if (!empty) {
      std::string_view entryKey;
      for (;;) {
        const Usual usualKey = this->usualKey(entryKey);
        if (usualKey == Usual::failed) return false;
        if (usualKey == Usual::declined) {
          const Next next = otherKey(entryKey);
          if (next == Next::invalid) return false;
          if (next == Next::endTag) break;
        }
        const Usual usual = usualLeaf(depth + 1, &entryKey);
        if (usual == Usual::failed) return false;
        // A key without a value fails here, at the end tag or whatever else follows it.
        if (usual == Usual::declined && (nextInContainer() != Next::element || !value(depth + 1, &entryKey))) {
          return false;
        }
      }
      if (!endTag("dict")) return false;
    }
    handler_.end();
    return true;
  }

  bool array(std::size_t depth, const std::string_view* key, bool empty) {
    handler_.beginArray(key);
    if (!empty) {
      for (;;) {
        const Next next = nextInContainer();
        if (next == Next::invalid) return false;
        if (next == Next::endTag) break;
        if (!value(depth + 1, nullptr)) return false;
      }
      if (!endTag("array")) return false;
    }
    handler_.end();
    return true;
  }

  char* p_;
  char* const end_;
  PropertyListHandler& handler_;
  PropertyListValue scalar_;
  Element found_ = Element::unknown;
};

}  // namespace

bool readPropertyListDocument(char* begin, char* end, PropertyListHandler& handler) {
  return DocumentReader(begin, end, handler).document();
}

}  // namespace tessary::energy
