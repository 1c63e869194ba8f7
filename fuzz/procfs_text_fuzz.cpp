// The procfs and DRM fdinfo parsers on any text: no crash, and what they give is consistent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/drm_fdinfo_parse.h"
#include "platform/linux/procfs_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace procfs = tessary::platform::linux_os::procfs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto stat = procfs::parseStat(text); stat && stat->comm.size() >= size) std::abort();
  (void)procfs::parseStatus(text);
  (void)procfs::parseStatmPrivateBytes(text, 4096);
  (void)procfs::parseSwapConfigured(text);
  (void)procfs::parseIo(text);
  const std::string name = procfs::fullNameExtendingComm(text, text.substr(0, 15));
  if (!name.empty() && (name.size() <= 15 || name.compare(0, 15, text.substr(0, 15)) != 0)) std::abort();
  (void)tessary::platform::linux_os::drm::parseFdinfo(text);
  return 0;
}
