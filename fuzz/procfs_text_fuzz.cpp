// The procfs and DRM fdinfo parsers on any text: no crash, and what they give is consistent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/drm_fdinfo_parse.h"
#include "platform/linux/procfs_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace linux_os = tessary::platform::linux_os;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto stat = linux_os::parseStat(text); stat && stat->comm.size() >= size) std::abort();
  (void)linux_os::parseStatus(text);
  (void)linux_os::parseStatmPrivateBytes(text, 4096);
  (void)linux_os::parseSwapConfigured(text);
  (void)linux_os::parseIo(text);
  const std::string name = linux_os::fullNameExtendingComm(text, text.substr(0, 15));
  if (!name.empty() && (name.size() <= 15 || name.compare(0, 15, text.substr(0, 15)) != 0)) std::abort();
  (void)linux_os::parseFdinfo(text);
  return 0;
}
