// tessary-sign: appends, checks and shows code signatures.
//   tessary-sign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] --identifier ID FILE [--output OUT]
//   tessary-sign verify --anchor ANCHOR.pem [--requirement TEXT] FILE
//   tessary-sign show FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gate/code_signature.h"
#include "gate/requirement.h"
#include "gate/signature_trailer.h"
#include "gate/signer.h"
#include "platform/linux/signature_file.h"

namespace {

using namespace tessary;
using namespace tessary::platform;

int usage() {
  std::fputs(
      "usage: tessary-sign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] --identifier ID FILE [--output OUT]\n"
      "       tessary-sign verify --anchor ANCHOR.pem [--requirement TEXT] FILE\n"
      "       tessary-sign show FILE\n",
      stderr);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "tessary-sign: %s\n", message.c_str());
  return 1;
}
int fail(const Failure& failure) { return fail(failure.description); }

struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> files;
};

std::optional<Arguments> parseArguments(int argc, char** argv, const std::vector<std::string>& known) {
  Arguments arguments;
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) == 0) {
      if (std::find(known.begin(), known.end(), word) == known.end() || i + 1 >= argc) return std::nullopt;
      arguments.options[word] = argv[++i];
    } else {
      arguments.files.push_back(word);
    }
  }
  if (arguments.files.size() != 1) return std::nullopt;
  return arguments;
}

Result<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure{path + ": " + std::strerror(errno)};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes next to the target and renames over it, so a reader never sees half a file.
Result<void> writeAtomically(const std::string& path, const Bytes& bytes, unsigned mode) {
  const std::string temporary = path + ".signing";
  system::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Failure{temporary + ": " + std::strerror(errno)};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  const bool ok = done == bytes.size() && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    Failure failure{path + ": " + std::strerror(errno)};
    ::unlink(temporary.c_str());
    return failure;
  }
  return {};
}

int sign(int argc, char** argv) {
  auto arguments = parseArguments(argc, argv, {"--key", "--cert", "--chain", "--identifier", "--output"});
  if (!arguments || !arguments->options.count("--key") || !arguments->options.count("--cert") ||
      !arguments->options.count("--identifier"))
    return usage();
  const auto& file = arguments->files[0];
  const auto key = readText(arguments->options["--key"]);
  if (!key) return fail(key.error());
  const auto certificate = readText(arguments->options["--cert"]);
  if (!certificate) return fail(certificate.error());
  const auto chain = arguments->options.count("--chain") ? readText(arguments->options["--chain"])
                                                         : Result<std::string>(std::string());
  if (!chain) return fail(chain.error());

  const auto opened = linux_os::OpenedFile::open(file);
  if (!opened) return fail(opened.error());
  auto source = opened.value().source();
  if (gate::readSignatureTrailer(source).ok()) return fail(file + ": already signed");
  Bytes code(static_cast<std::size_t>(opened.value().size()));
  if (!source.readAt(0, code)) return fail(file + ": cannot read");

  const auto signedFile =
      gate::signCode(code, arguments->options["--identifier"], {key.value(), certificate.value()}, chain.value());
  if (!signedFile) return fail(signedFile.error());
  const std::string output = arguments->options.count("--output") ? arguments->options["--output"] : file;
  if (auto written = writeAtomically(output, signedFile.value(), opened.value().mode()); !written)
    return fail(written.error());
  return 0;
}

int verify(int argc, char** argv) {
  auto arguments = parseArguments(argc, argv, {"--anchor", "--requirement"});
  if (!arguments || !arguments->options.count("--anchor")) return usage();
  const auto anchorPem = readText(arguments->options["--anchor"]);
  if (!anchorPem) return fail(anchorPem.error());
  auto anchor = gate::TrustAnchor::fromPem(anchorPem.value());
  if (!anchor) return fail(arguments->options["--anchor"] + ": not exactly one PEM certificate");
  const auto opened = linux_os::OpenedFile::open(arguments->files[0]);
  if (!opened) return fail(opened.error());
  auto source = opened.value().source();
  const gate::SignatureVerdict verdict = gate::verifyCodeSignature(source, *anchor);
  Result<void, gate::Refusal> accepted = verdict ? Result<void, gate::Refusal>() : verdict.error();
  if (accepted && arguments->options.count("--requirement"))
    accepted = gate::checkRequirement(arguments->options["--requirement"], verdict.value());
  if (!accepted) {
    std::printf("%s: refused: %s\n", arguments->files[0].c_str(),
                std::string(gate::refusalName(accepted.error())).c_str());
    return 1;
  }
  const gate::VerifiedSignature& signature = verdict.value();
  std::printf("%s: valid: identifier %s, team %s, %llu bytes signed\n", arguments->files[0].c_str(),
              signature.identifier.c_str(), signature.team.c_str(),
              static_cast<unsigned long long>(signature.codeSize));
  return 0;
}

int show(int argc, char** argv) {
  auto arguments = parseArguments(argc, argv, {});
  if (!arguments) return usage();
  const auto opened = linux_os::OpenedFile::open(arguments->files[0]);
  if (!opened) return fail(opened.error());
  auto source = opened.value().source();
  const auto described = gate::describeSignature(source);
  if (!described) return fail(arguments->files[0] + ": " + std::string(gate::refusalName(described.error())));
  const gate::SignatureDescription& description = described.value();
  std::printf("code: %llu bytes\nsignature: %zu bytes, %zu signer(s)\n",
              static_cast<unsigned long long>(description.codeSize), description.cmsSize, description.signerCount);
  std::printf("manifest:\n%s", description.manifest.c_str());
  for (const auto& subject : description.certificateSubjects) std::printf("certificate: %s\n", subject.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "sign") return sign(argc, argv);
  if (command == "verify") return verify(argc, argv);
  if (command == "show") return show(argc, argv);
  return usage();
}
