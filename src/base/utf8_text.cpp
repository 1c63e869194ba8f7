#include "base/utf8_text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tessary {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or of its maximal ill-formed subpart negated
// (at least 1), following the table of well-formed byte sequences.
int sequenceLength(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  int length = 0;
  std::uint8_t secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return -i;
    const std::uint8_t next = byte(at + i);
    const std::uint8_t low = i == 1 ? secondLow : 0x80;
    const std::uint8_t high = i == 1 ? secondHigh : 0xBF;
    if (next < low || next > high) return -i;
  }
  return length;
}

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// Canonical decomposition of well-formed UTF-8, so that canonically equivalent text compares
// equal byte for byte.
std::string canonicalDecomposition(std::string_view text) {
  if (text.empty()) return {};
  std::uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  std::unique_ptr<std::uint8_t, FreeDeleter> owner(mapped);
  if (length < 0) return std::string(text);  // cannot happen for decoded text; compare as is
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

// The extended grapheme clusters of well-formed UTF-8, as views into it.
std::vector<std::string_view> graphemeClusters(std::string_view text) {
  std::vector<std::string_view> clusters;
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t clusterStart = 0, at = 0;
  utf8proc_int32_t previous = -1, state = 0;
  while (at < size) {
    utf8proc_int32_t codepoint = 0;
    utf8proc_ssize_t length = utf8proc_iterate(data + at, size - at, &codepoint);
    if (length <= 0) {  // not expected after decoding; treat the byte as its own character
      length = 1;
      codepoint = 0xFFFD;
    }
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
      clusters.push_back(
          text.substr(static_cast<std::size_t>(clusterStart), static_cast<std::size_t>(at - clusterStart)));
      clusterStart = at;
    }
    previous = codepoint;
    at += length;
  }
  if (at > clusterStart) clusters.push_back(text.substr(static_cast<std::size_t>(clusterStart)));
  return clusters;
}

}  // namespace

std::string utf8Decoded(std::string_view bytes) {
  // Nearly every name is ASCII: up to its first byte above 0x7F the text is taken whole.
  std::size_t at = 0;
  while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
  if (at == bytes.size()) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size());
  text.append(bytes.substr(0, at));
  while (at < bytes.size()) {
    const int length = sequenceLength(bytes, at);
    if (length > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      text.append(replacementCharacter);
      at += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

bool isUtf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int length = sequenceLength(bytes, at);
    if (length < 0) return false;
    at += static_cast<std::size_t>(length);
  }
  return true;
}

std::size_t encodeUtf8(char32_t scalar, char* out) {
  const auto written =
      utf8proc_encode_char(static_cast<utf8proc_int32_t>(scalar), reinterpret_cast<utf8proc_uint8_t*>(out));
  return static_cast<std::size_t>(written);
}

bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return true;
  const std::vector<std::string_view> prefixClusters = graphemeClusters(prefix);
  const std::vector<std::string_view> textClusters = graphemeClusters(text);
  if (prefixClusters.size() > textClusters.size()) return false;
  for (std::size_t i = 0; i < prefixClusters.size(); ++i) {
    if (prefixClusters[i] == textClusters[i]) continue;
    if (canonicalDecomposition(prefixClusters[i]) != canonicalDecomposition(textClusters[i])) return false;
  }
  return true;
}

}  // namespace tessary
