// Signed variants of one small file, each refused for its own reason; the good one accepted.
#include "gate/code_signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gate/manifest.h"
#include "gate/requirement.h"
#include "gate/signature_trailer.h"
#include "gate/signer.h"
#include "test_pki.h"

namespace tessary::platform::codesign {
namespace {

using testing::CertificateOptions;
using testing::makeCertificate;
using testing::makeRoot;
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
  std::string error;
  auto signed_ = signCode(code(), id, signer.signing(), chain, error);
  EXPECT_TRUE(signed_) << error;
  return signed_.value_or(Bytes{});
}

// The code followed by a trailer around a CMS made over `manifest` by `signers`.
Bytes signManifestText(const std::string& manifest, std::vector<gate::SigningIdentity> signers) {
  std::string error;
  auto cms = gate::signContent(manifest, signers, "", error);
  EXPECT_TRUE(cms) << error;
  Bytes out = code();
  auto trailer = gate::makeSignatureTrailer(cms.value_or(Bytes{}));
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

std::string goodManifest(std::uint64_t sizeDelta = 0) {
  auto bytes = code();
  MemoryByteSource source(bytes);
  return gate::formatManifest({std::string(identifier), bytes.size() + sizeDelta, *gate::sha256Prefix(source, bytes.size())});
}

void setCmsLength(Bytes& file, std::uint32_t length) {
  const auto at = file.size() - gate::signatureMagic.size() - 4;
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

std::size_t cmsLength(const Bytes& file) {
  const auto at = file.size() - gate::signatureMagic.size() - 4;
  return std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 |
         file[at + 3];
}

// Verification and then the requirement: what the gate decides about a file.
std::optional<gate::Refusal> judge(const Bytes& file) {
  auto anchor = gate::TrustAnchor::fromPem(pki().root.certificatePem);
  EXPECT_TRUE(anchor);
  MemoryByteSource source(file);
  auto verdict = gate::verifyCodeSignature(source, *anchor);
  if (verdict.refusal) return verdict.refusal;
  return gate::checkRequirement(requirement, verdict.signature);
}

struct Variant {
  std::string name;
  std::function<Bytes()> make;
  std::optional<gate::Refusal> expected;
};

TEST(CodeSignature, EachVariantIsJudgedForItsOwnReason) {
  const auto& p = pki();
  const std::vector<Variant> variants = {
      {"good", [&] { return sign(p.leaf); }, std::nullopt},
      {"no trailer", [] { return code(); }, gate::Refusal::noTrailer},
      {"empty file", [] { return Bytes{}; }, gate::Refusal::noTrailer},
      {"truncated trailer",
       [&] {
         auto file = sign(p.leaf);
         file.resize(file.size() - 5);
         return file;
       },
       gate::Refusal::truncatedTrailer},
      {"magic only",
       [] { return Bytes(gate::signatureMagic.begin(), gate::signatureMagic.end()); },
       gate::Refusal::truncatedTrailer},
      {"bytes after the trailer",
       [&] {
         auto file = sign(p.leaf);
         file.push_back('\n');
         return file;
       },
       gate::Refusal::trailingBytes},
      {"length outside the file",
       [&] {
         auto file = sign(p.leaf);
         setCmsLength(file, static_cast<std::uint32_t>(file.size()));
         return file;
       },
       gate::Refusal::lengthOutsideFile},
      {"CMS over 64 KiB",
       [&] {
         auto file = sign(p.leaf);
         setCmsLength(file, gate::maximumCmsSize + 1);
         return file;
       },
       gate::Refusal::cmsTooLarge},
      {"length one short",
       [&] {
         auto file = sign(p.leaf);
         setCmsLength(file, static_cast<std::uint32_t>(cmsLength(file) - 1));
         return file;
       },
       gate::Refusal::cmsMalformed},
      {"manifest size does not match", [&] { return signManifestText(goodManifest(1), {p.leaf.signing()}); },
       gate::Refusal::manifestSizeMismatch},
      {"manifest malformed",
       [&] { return signManifestText(goodManifest() + "extra=1\n", {p.leaf.signing()}); },
       gate::Refusal::manifestMalformed},
      {"other identifier", [&] { return sign(p.leaf, "com.other.app"); }, gate::Refusal::identifierMismatch},
      {"other team", [&] { return sign(makeCertificate(p.root, {{"OTHERTEAM0"}})); }, gate::Refusal::teamMismatch},
      {"two OUs", [&] { return sign(makeCertificate(p.root, {{std::string(team), "SECOND"}})); },
       gate::Refusal::leafTeamNotSingle},
      {"no OU", [&] { return sign(makeCertificate(p.root, {{}})); }, gate::Refusal::leafTeamNotSingle},
      {"no code-signing usage",
       [&] {
         CertificateOptions options{{std::string(team)}};
         options.codeSigningUsage = false;
         return sign(makeCertificate(p.root, options));
       },
       gate::Refusal::leafNotCodeSigning},
      {"leaf is a CA",
       [&] {
         CertificateOptions options{{std::string(team)}};
         options.certificateAuthority = true;
         return sign(makeCertificate(p.root, options));
       },
       gate::Refusal::leafIsCA},
      {"foreign root with the same name and OU",
       [&] {
         auto foreign = makeRoot("Tessary Test Root");
         auto foreignLeaf = makeCertificate(foreign, {{std::string(team)}});
         return sign(foreignLeaf, identifier, foreign.certificatePem);
       },
       gate::Refusal::chainUntrusted},
      {"self-signed leaf",
       [&] {
         auto self = makeRoot("Self");
         return sign(self);
       },
       gate::Refusal::chainUntrusted},
      {"two signers",
       [&] {
         auto second = makeCertificate(p.root, {{std::string(team)}});
         return signManifestText(goodManifest(), {p.leaf.signing(), second.signing()});
       },
       gate::Refusal::signerCount},
      {"expired leaf",
       [&] {
         CertificateOptions options{{std::string(team)}};
         options.notBeforeOffsetSeconds = -2 * 86400;
         options.notAfterOffsetSeconds = -86400;
         return sign(makeCertificate(p.root, options));
       },
       gate::Refusal::certificateExpired},
      {"leaf not yet valid",
       [&] {
         CertificateOptions options{{std::string(team)}};
         options.notBeforeOffsetSeconds = 86400;
         options.notAfterOffsetSeconds = 2 * 86400;
         return sign(makeCertificate(p.root, options));
       },
       gate::Refusal::certificateNotYetValid},
      {"one byte of the code flipped",
       [&] {
         auto file = sign(p.leaf);
         file[100] ^= 1;
         return file;
       },
       gate::Refusal::codeDigestMismatch},
      {"one byte of the CMS flipped",
       [&] {
         auto file = sign(p.leaf);
         // The CMS ends with the signature value.
         file[file.size() - gate::signatureMagic.size() - 5] ^= 1;
         return file;
       },
       gate::Refusal::signatureInvalid},
      {"signed manifest swapped in from another file",
       [&] {
         auto other = code();
         other[0] ^= 0xff;
         std::string error;
         auto signedOther = signCode(other, identifier, p.leaf.signing(), "", error);
         auto file = code();
         file.insert(file.end(), signedOther->begin() + static_cast<long>(other.size()), signedOther->end());
         return file;
       },
       gate::Refusal::codeDigestMismatch},
  };
  for (const auto& variant : variants) {
    const auto file = variant.make();
    const auto outcome = judge(file);
    EXPECT_EQ(outcome, variant.expected)
        << variant.name << ": got " << (outcome ? gate::refusalName(*outcome) : "accepted") << ", want "
        << (variant.expected ? gate::refusalName(*variant.expected) : "accepted");
  }
}

TEST(CodeSignature, VerifiedSignatureCarriesTheManifestAndTeam) {
  auto file = sign(pki().leaf);
  auto anchor = gate::TrustAnchor::fromPem(pki().root.certificatePem);
  MemoryByteSource source(file);
  auto verdict = gate::verifyCodeSignature(source, *anchor);
  ASSERT_FALSE(verdict.refusal) << gate::refusalName(*verdict.refusal);
  EXPECT_EQ(verdict.signature.identifier, identifier);
  EXPECT_EQ(verdict.signature.team, team);
  EXPECT_EQ(verdict.signature.codeSize, code().size());
}

TEST(CodeSignature, ChainThroughAnIntermediateIsAccepted) {
  const auto& p = pki();
  CertificateOptions caOptions{{"Intermediate"}};
  caOptions.certificateAuthority = true;
  caOptions.codeSigningUsage = false;
  auto intermediate = makeCertificate(p.root, caOptions);
  auto leaf = makeCertificate(intermediate, {{std::string(team)}});
  EXPECT_EQ(judge(sign(leaf, identifier, intermediate.certificatePem)), std::nullopt);
  // Without the intermediate in the CMS the chain cannot be built.
  EXPECT_EQ(judge(sign(leaf)), gate::Refusal::chainUntrusted);
}

TEST(CodeSignature, AnchorMustBeExactlyOneCertificate) {
  EXPECT_FALSE(gate::TrustAnchor::fromPem(""));
  EXPECT_FALSE(gate::TrustAnchor::fromPem("not a certificate"));
  EXPECT_FALSE(gate::TrustAnchor::fromPem(pki().root.certificatePem + pki().leaf.certificatePem));
  EXPECT_TRUE(gate::TrustAnchor::fromPem(pki().root.certificatePem));
}

TEST(CodeSignature, ReadErrorIsNotCached) {
  class FailingSource final : public ByteSource {
   public:
    explicit FailingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool readAt(std::uint64_t offset, std::span<std::uint8_t> into) override {
      // The trailer reads well, the code does not.
      if (offset == 0) return false;
      return MemoryByteSource(bytes_).readAt(offset, into);
    }
    Bytes bytes_;
  };
  FailingSource source(sign(pki().leaf));
  auto verdict = gate::verifyCodeSignature(source, *gate::TrustAnchor::fromPem(pki().root.certificatePem));
  EXPECT_EQ(verdict.refusal, gate::Refusal::unreadable);
  EXPECT_FALSE(verdict.cacheable);
}

TEST(CodeSignature, DescribeShowsTheManifestWithoutJudging) {
  auto file = sign(makeCertificate(pki().root, {{"OTHERTEAM0"}}), "com.other.app");
  MemoryByteSource source(file);
  auto described = gate::describeSignature(source);
  ASSERT_TRUE(std::holds_alternative<gate::SignatureDescription>(described));
  const auto& description = std::get<gate::SignatureDescription>(described);
  EXPECT_NE(description.manifest.find("identifier=com.other.app\n"), std::string::npos);
  EXPECT_EQ(description.codeSize, code().size());
  EXPECT_EQ(description.signerCount, 1u);
  ASSERT_EQ(description.certificateSubjects.size(), 1u);
  EXPECT_NE(description.certificateSubjects[0].find("OU=OTHERTEAM0"), std::string::npos);
}

}  // namespace
}  // namespace tessary::platform::codesign
