#pragma once
// Certificates and keys made at test time, for signed fixtures. P-256 keys keep it fast.
#include <cstdint>
#include <string>
#include <vector>

#include "gate/signer.h"

namespace tessary::testing {

struct CertificateOptions {
  std::vector<std::string> organisationalUnits;
  bool codeSigningUsage = true;
  bool certificateAuthority = false;
  long notBeforeOffsetSeconds = -3600;
  long notAfterOffsetSeconds = 86400;
  std::string commonName = "Test";
};

struct TestIdentity {
  std::string keyPem;
  std::string certificatePem;
  gate::SigningIdentity signing() const { return {keyPem, certificatePem}; }
};

// A self-signed root CA.
TestIdentity makeRoot(const std::string& commonName);
// A certificate issued by `issuer`.
TestIdentity makeCertificate(const TestIdentity& issuer, const CertificateOptions& options);

std::vector<std::uint8_t> readFileBytes(const std::string& path);
// The bytes of an executable with one byte changed in the compiler's note (.comment), which
// is never loaded: the copy no longer matches its signature's digest yet still runs, wherever
// the build put its code.
std::vector<std::uint8_t> withNoteByteFlipped(std::vector<std::uint8_t> bytes);
std::string readFileText(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes, unsigned mode = 0755);

}  // namespace tessary::testing
