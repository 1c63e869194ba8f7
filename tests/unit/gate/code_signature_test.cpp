// Signed variants of one small file, each refused for its own reason; the good one accepted.
#include "gate/code_signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gate/manifest.h"
#include "gate/requirement.h"
#include "gate/signature_trailer.h"
#include "gate/signer.h"
#include "gate_outcome.h"
#include "test_pki.h"

namespace tessary::gate {
namespace {

using testing::CertificateOptions;
using testing::makeCertificate;
using testing::makeRoot;
using testing::outcomeText;
using testing::TestIdentity;

constexpr std::string_view identifier = "com.tessary.app";
constexpr std::string_view team = "K3XV8R1TQ9";
const std::string requirement = std::string("identifier \"") + std::string(identifier) +
                                "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
                                std::string(team) + "\"";

struct Pki {
  TestIdentity root = makeRoot("Tessary Test Root");
  TestIdentity leaf = makeCertificate(root, {{std::string(team)}});
};

const Pki& pki() {
  static const Pki instance;
  return instance;
}

Bytes code() {
  Bytes bytes(4096);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

Bytes sign(const TestIdentity& signer, std::string_view id = identifier, std::string_view chain = "") {
  auto signed_ = signCode(code(), id, signer.signing(), chain);
  EXPECT_TRUE(signed_) << (signed_ ? "" : signed_.error().description);
  return signed_.ok() ? signed_.value() : Bytes{};
}

// The code followed by a trailer around a CMS made over `manifest` by `signers`.
Bytes signManifestText(const std::string& manifest, std::vector<SigningIdentity> signers) {
  auto cms = signContent(manifest, signers, "");
  EXPECT_TRUE(cms) << (cms ? "" : cms.error().description);
  Bytes out = code();
  auto trailer = makeSignatureTrailer(cms.ok() ? cms.value() : Bytes{});
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

std::string goodManifest(std::uint64_t sizeDelta = 0) {
  auto bytes = code();
  platform::MemoryByteSource source(bytes);
  return formatManifest({std::string(identifier), bytes.size() + sizeDelta, *sha256Prefix(source, bytes.size())});
}

void setCmsLength(Bytes& file, std::uint32_t length) {
  const auto at = file.size() - signatureMagic.size() - 4;
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

std::size_t cmsLength(const Bytes& file) {
  const auto at = file.size() - signatureMagic.size() - 4;
  return std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3];
}

// Verification and then the requirement: what the gate decides about a file.
std::string judge(const Bytes& file) {
  auto anchor = TrustAnchor::fromPem(pki().root.certificatePem);
  EXPECT_TRUE(anchor);
  platform::MemoryByteSource source(file);
  auto verdict = verifyCodeSignature(source, *anchor);
  if (!verdict) return outcomeText(verdict);
  return outcomeText(checkRequirement(requirement, verdict.value()));
}

struct Variant {
  std::string name;
  std::function<Bytes()> make;
  std::string expected;  // "passed" or the refusal's name
};

TEST(CodeSignature, EachVariantIsJudgedForItsOwnReason) {
  const auto& p = pki();
  const std::vector<Variant> variants = {
      {"good", [&] { return sign(p.leaf); }, "passed"},
      {"no trailer", [] { return code(); }, outcomeText(Refusal::noTrailer)},
      {"empty file", [] { return Bytes{}; }, outcomeText(Refusal::noTrailer)},
      {"truncated trailer",
       [&] {
         auto file = sign(p.leaf);
         file.resize(file.size() - 5);
         return file;
       },
       outcomeText(Refusal::truncatedTrailer)},
      {"magic only", [] { return Bytes(signatureMagic.begin(), signatureMagic.end()); },
       outcomeText(Refusal::truncatedTrailer)},
      {"bytes after the trailer",
       [&] {
         auto file = sign(p.leaf);
         file.push_back('\n');
         return file;
       },
       outcomeText(Refusal::trailingBytes)},
      {"length outside the file",
       [&] {
         auto file = sign(p.leaf);
         setCmsLength(file, static_cast<std::uint32_t>(file.size()));
         return file;
       },
       outcomeText(Refusal::lengthOutsideFile)},
      {"CMS over 64 KiB",
       [&] {
         auto file = sign(p.leaf);
         setCmsLength(file, maximumCmsSize + 1);
         return file;
       },
       outcomeText(Refusal::cmsTooLarge)},
      {"length one short",
       [&] {
         auto file = sign(p.leaf);
         setCmsLength(file, static_cast<std::uint32_t>(cmsLength(file) - 1));
         return file;
       },
       outcomeText(Refusal::cmsMalformed)},
      {"manifest size does not match", [&] { return signManifestText(goodManifest(1), {p.leaf.signing()}); },
       outcomeText(Refusal::manifestSizeMismatch)},
      {"manifest malformed", [&] { return signManifestText(goodManifest() + "extra=1\n", {p.leaf.signing()}); },
       outcomeText(Refusal::manifestMalformed)},
      {"other identifier", [&] { return sign(p.leaf, "com.other.app"); }, outcomeText(Refusal::identifierMismatch)},
      {"other team", [&] { return sign(makeCertificate(p.root, {{"OTHERTEAM0"}})); },
       outcomeText(Refusal::teamMismatch)},
      {"two OUs",
       [&] {
         return sign(makeCertificate(p.root, {{std::string(team), "SECOND"}}));
       },
       outcomeText(Refusal::leafTeamNotSingle)},
      {"no OU", [&] { return sign(makeCertificate(p.root, {{}})); }, outcomeText(Refusal::leafTeamNotSingle)},
      {"no code-signing usage",
       [&] {
         CertificateOptions options{{std::string(team)}};
         options.codeSigningUsage = false;
         return sign(makeCertificate(p.root, options));
       },
       outcomeText(Refusal::leafNotCodeSigning)},
      {"leaf is a CA",
       [&] {
         CertificateOptions options{{std::string(team)}};
         options.certificateAuthority = true;
         return sign(makeCertificate(p.root, options));
       },
       outcomeText(Refusal::leafIsCA)},
      {"foreign root with the same name and OU",
       [&] {
         auto foreign = makeRoot("Tessary Test Root");
         auto foreignLeaf = makeCertificate(foreign, {{std::string(team)}});
         return sign(foreignLeaf, identifier, foreign.certificatePem);
       },
       outcomeText(Refusal::chainUntrusted)},
      {"self-signed leaf",
       [&] {
         auto self = makeRoot("Self");
         return sign(self);
       },
       outcomeText(Refusal::chainUntrusted)},
      {"two signers",
       [&] {
         auto second = makeCertificate(p.root, {{std::string(team)}});
         return signManifestText(goodManifest(), {p.leaf.signing(), second.signing()});
       },
       outcomeText(Refusal::signerCount)},
      {"expired leaf",
       [&] {
         CertificateOptions options{{std::string(team)}};
         options.notBeforeOffsetSeconds = -2 * 86400;
         options.notAfterOffsetSeconds = -86400;
         return sign(makeCertificate(p.root, options));
       },
       outcomeText(Refusal::certificateExpired)},
      {"leaf not yet valid",
       [&] {
         CertificateOptions options{{std::string(team)}};
         options.notBeforeOffsetSeconds = 86400;
         options.notAfterOffsetSeconds = 2 * 86400;
         return sign(makeCertificate(p.root, options));
       },
       outcomeText(Refusal::certificateNotYetValid)},
      {"one byte of the code flipped",
       [&] {
         auto file = sign(p.leaf);
         file[100] ^= 1;
         return file;
       },
       outcomeText(Refusal::codeDigestMismatch)},
      {"one byte of the CMS flipped",
       [&] {
         auto file = sign(p.leaf);
         // The CMS ends with the signature value.
         file[file.size() - signatureMagic.size() - 5] ^= 1;
         return file;
       },
       outcomeText(Refusal::signatureInvalid)},
      {"signed manifest swapped in from another file",
       [&] {
         auto other = code();
         other[0] ^= 0xff;
         const Bytes signedOther = signCode(other, identifier, p.leaf.signing(), "").value();
         auto file = code();
         file.insert(file.end(), signedOther.begin() + static_cast<long>(other.size()), signedOther.end());
         return file;
       },
       outcomeText(Refusal::codeDigestMismatch)},
  };
  for (const auto& variant : variants) {
    const auto file = variant.make();
    EXPECT_EQ(judge(file), variant.expected) << variant.name;
  }
}

TEST(CodeSignature, VerifiedSignatureCarriesTheManifestAndTeam) {
  auto file = sign(pki().leaf);
  auto anchor = TrustAnchor::fromPem(pki().root.certificatePem);
  platform::MemoryByteSource source(file);
  auto verdict = verifyCodeSignature(source, *anchor);
  ASSERT_EQ(outcomeText(verdict), "passed");
  EXPECT_EQ(verdict.value().identifier, identifier);
  EXPECT_EQ(verdict.value().team, team);
  EXPECT_EQ(verdict.value().codeSize, code().size());
}

TEST(CodeSignature, ChainThroughAnIntermediateIsAccepted) {
  const auto& p = pki();
  CertificateOptions caOptions{{"Intermediate"}};
  caOptions.certificateAuthority = true;
  caOptions.codeSigningUsage = false;
  auto intermediate = makeCertificate(p.root, caOptions);
  auto leaf = makeCertificate(intermediate, {{std::string(team)}});
  EXPECT_EQ(judge(sign(leaf, identifier, intermediate.certificatePem)), "passed");
  // Without the intermediate in the CMS the chain cannot be built.
  EXPECT_EQ(judge(sign(leaf)), outcomeText(Refusal::chainUntrusted));
}

TEST(CodeSignature, AnchorMustBeExactlyOneCertificate) {
  EXPECT_FALSE(TrustAnchor::fromPem(""));
  EXPECT_FALSE(TrustAnchor::fromPem("not a certificate"));
  EXPECT_FALSE(TrustAnchor::fromPem(pki().root.certificatePem + pki().leaf.certificatePem));
  EXPECT_TRUE(TrustAnchor::fromPem(pki().root.certificatePem));
}

TEST(CodeSignature, ReadErrorIsNotCached) {
  class FailingSource final : public platform::ByteSource {
   public:
    explicit FailingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool readAt(std::uint64_t offset, std::span<std::uint8_t> into) override {
      // The trailer reads well, the code does not.
      if (offset == 0) return false;
      return platform::MemoryByteSource(bytes_).readAt(offset, into);
    }
    Bytes bytes_;
  };
  FailingSource source(sign(pki().leaf));
  auto verdict = verifyCodeSignature(source, *TrustAnchor::fromPem(pki().root.certificatePem));
  EXPECT_EQ(outcomeText(verdict), outcomeText(Refusal::unreadable));
  EXPECT_FALSE(isCacheable(verdict));
}

TEST(CodeSignature, DescribeShowsTheManifestWithoutJudging) {
  auto file = sign(makeCertificate(pki().root, {{"OTHERTEAM0"}}), "com.other.app");
  platform::MemoryByteSource source(file);
  auto described = describeSignature(source);
  ASSERT_EQ(outcomeText(described), "passed");
  const SignatureDescription& description = described.value();
  EXPECT_NE(description.manifest.find("identifier=com.other.app\n"), std::string::npos);
  EXPECT_EQ(description.codeSize, code().size());
  EXPECT_EQ(description.signerCount, 1u);
  ASSERT_EQ(description.certificateSubjects.size(), 1u);
  EXPECT_NE(description.certificateSubjects[0].find("OU=OTHERTEAM0"), std::string::npos);
}

}  // namespace
}  // namespace tessary::gate
