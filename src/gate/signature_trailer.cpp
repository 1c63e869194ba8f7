#include "gate/signature_trailer.h"

#include <algorithm>
#include <cstring>

namespace tessary::gate {
namespace {

// How far back a misplaced magic is looked for, to tell "bytes after the trailer" from
// "no trailer". Only the refusal's reason depends on it.
constexpr std::uint64_t searchWindow = 64 * 1024;
// A file that ends with at least this much of the magic was cut inside the trailer.
constexpr std::size_t truncatedPrefix = 8;

bool endsWithMagicPrefix(const Bytes& tail) {
  for (std::size_t length = std::min(tail.size(), signatureMagic.size() - 1); length >= truncatedPrefix; --length) {
    if (std::memcmp(tail.data() + tail.size() - length, signatureMagic.data(), length) == 0) return true;
  }
  return false;
}

Refusal diagnoseMissingTrailer(platform::ByteSource& source) {
  const auto size = source.size();
  const auto window = std::min(size, searchWindow);
  Bytes tail(window);
  if (!source.readAt(size - window, tail)) return Refusal::unreadable;
  const auto found = std::search(tail.begin(), tail.end(), signatureMagic.begin(), signatureMagic.end());
  if (found != tail.end()) return Refusal::trailingBytes;
  return endsWithMagicPrefix(tail) ? Refusal::truncatedTrailer : Refusal::noTrailer;
}

}  // namespace

Result<SignatureLayout, Refusal> readSignatureTrailer(platform::ByteSource& source) {
  constexpr std::uint64_t fixed = signatureMagic.size() + 4;
  const auto size = source.size();
  if (size < signatureMagic.size()) return diagnoseMissingTrailer(source);
  Bytes end(signatureMagic.size());
  if (!source.readAt(size - end.size(), end)) return Refusal::unreadable;
  if (std::memcmp(end.data(), signatureMagic.data(), end.size()) != 0) return diagnoseMissingTrailer(source);
  if (size < fixed) return Refusal::truncatedTrailer;

  std::uint8_t lengthBytes[4];
  if (!source.readAt(size - fixed, lengthBytes)) return Refusal::unreadable;
  const std::uint32_t length = std::uint32_t{lengthBytes[0]} << 24 | std::uint32_t{lengthBytes[1]} << 16 |
                               std::uint32_t{lengthBytes[2]} << 8 | lengthBytes[3];
  if (length > maximumCmsSize) return Refusal::cmsTooLarge;
  if (length > size - fixed) return Refusal::lengthOutsideFile;
  if (length == 0) return Refusal::cmsMalformed;

  SignatureLayout layout;
  layout.codeSize = size - fixed - length;
  layout.cms.resize(length);
  if (!source.readAt(layout.codeSize, layout.cms)) return Refusal::unreadable;
  return layout;
}

Bytes makeSignatureTrailer(const Bytes& cms) {
  Bytes trailer(cms);
  const auto length = static_cast<std::uint32_t>(cms.size());
  trailer.push_back(static_cast<std::uint8_t>(length >> 24));
  trailer.push_back(static_cast<std::uint8_t>(length >> 16));
  trailer.push_back(static_cast<std::uint8_t>(length >> 8));
  trailer.push_back(static_cast<std::uint8_t>(length));
  trailer.insert(trailer.end(), signatureMagic.begin(), signatureMagic.end());
  return trailer;
}

}  // namespace tessary::gate
