// The report stream's framing: the child's output fed in chunks of sizes drawn from the
// input's first bytes must yield the documents a single pass over the whole output finds,
// each from its first "<" to its "</plist>", in order, with nothing held back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "energy/report_stream.h"

using tessary::energy::ReportStream;

namespace {

// The documents of `output` as one pass over all of it finds them.
std::vector<std::string> documentsOf(std::string_view output) {
  std::vector<std::string> documents;
  for (;;) {
    const std::size_t end = output.find(tessary::energy::ReportStream::documentEnd);
    if (end == std::string_view::npos) return documents;
    const std::size_t cut = end + tessary::energy::ReportStream::documentEnd.size();
    const std::size_t first = output.find('<');
    documents.emplace_back(output.substr(first, cut - first));
    output.remove_prefix(cut);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t state = data[0] | std::uint32_t{data[1]} << 8;
  const std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);

  tessary::energy::ReportStream stream;
  std::vector<std::string> found;
  std::size_t largestChunk = 0;
  for (std::size_t at = 0; at < output.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t chunk = std::min<std::size_t>(1 + (state >> 16) % 97, output.size() - at);
    largestChunk = std::max(largestChunk, chunk);
    stream.append(output.substr(at, chunk));
    at += chunk;
    while (auto document = stream.next()) {
      if (document->oversized) std::abort();  // no input here comes near the bound
      found.emplace_back(document->text());
    }
    if (stream.buffered() > tessary::energy::ReportStream::maxDocumentBytes + largestChunk) std::abort();
  }
  if (found != documentsOf(output)) std::abort();
  // What is still held is exactly the unfinished tail from its first "<".
  const std::size_t lastEnd = output.rfind(tessary::energy::ReportStream::documentEnd);
  std::string_view tail = lastEnd == std::string_view::npos
                              ? output
                              : output.substr(lastEnd + tessary::energy::ReportStream::documentEnd.size());
  const std::size_t first = tail.find('<');
  if (stream.buffered() != (first == std::string_view::npos ? 0 : tail.size() - first)) std::abort();
  return 0;
}
