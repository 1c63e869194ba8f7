// The procfs and DRM fdinfo parsers on any text: no crash, and what they give is consistent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system/procfs_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace system = tessary::system;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto stat = system::parseStat(text); stat && stat->comm.size() >= size) std::abort();
  const system::StatusFields status = system::parseStatus(text);
  (void)system::isKernelThread(status, 2);
  if (const auto statm = system::parseStatm(text)) (void)statm->privateBytes(4096);
  (void)system::parseSwapConfigured(text);
  (void)system::parseIo(text);
  (void)system::parseSchedstat(text);
  if (system::parseComm(text).size() + 1 < size) std::abort();
  const system::CommandLine cmdline{std::string(text), size < 4096};
  const std::optional<std::string_view> first = system::firstArgument(cmdline);
  if (first && (first->size() > size || first->find('\0') != std::string_view::npos)) std::abort();
  const std::string name = system::fullNameExtendingComm(first.value_or(""), text.substr(0, 15));
  if (!name.empty() && (name.size() <= 15 || name.compare(0, 15, text.substr(0, 15)) != 0)) std::abort();
  (void)system::parseDrmFdinfo(text);
  return 0;
}
