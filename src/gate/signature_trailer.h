#pragma once
// The appended signature: [code 0..N)[CMS, DER][4-byte big-endian CMS length][magic].
// Stripping or editing the file breaks the trailer; the reader refuses every shape that is
// not exactly this one, each with its own reason.
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "gate/refusal.h"
#include "platform/byte_source.h"

namespace tessary::gate {

inline constexpr std::string_view signatureMagic = "~Code signature appended v1~\n";
inline constexpr std::uint32_t maximumCmsSize = 64 * 1024;

struct SignatureLayout {
  std::uint64_t codeSize = 0;  // N: the signed bytes are 0..N)
  Bytes cms;
};

// Reads the trailer from the end of `source`.
Result<SignatureLayout, Refusal> readSignatureTrailer(platform::ByteSource& source);

// The bytes to append to `codeSize` bytes of code for a given CMS.
Bytes makeSignatureTrailer(const Bytes& cms);

}  // namespace tessary::gate
