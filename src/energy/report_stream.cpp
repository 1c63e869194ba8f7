#include "energy/report_stream.h"

#include <algorithm>

namespace tessary::energy {

void ReportStream::append(std::string_view chunk) { output_.append(chunk); }

std::optional<ReportStream::Document> ReportStream::next() {
  const std::size_t end = output_.find(documentEnd, scanned_);
  if (end == std::string::npos) {
    // An end may still begin in the last few bytes; everything before them has been searched.
    scanned_ = output_.size() > documentEnd.size() ? output_.size() - (documentEnd.size() - 1) : 0;
    bound();
    return std::nullopt;
  }
  const std::size_t cut = end + documentEnd.size();
  Document document;
  document.oversized = oversized_;
  if (!oversized_) {
    const std::size_t first = output_.find('<');  // always found: the end itself starts with "<"
    document.bytes.assign(output_, first, cut - first);
  }
  output_.erase(0, cut);
  oversized_ = false;
  scanned_ = 0;
  releaseSpareRoom();
  return document;
}

void ReportStream::clear() {
  output_.clear();
  oversized_ = false;
  scanned_ = 0;
}

void ReportStream::dropFront(std::size_t count) {
  output_.erase(0, count);
  scanned_ -= std::min(scanned_, count);
}

void ReportStream::releaseSpareRoom() {
  if (output_.capacity() > keptRoom && output_.size() < output_.capacity() / 4) std::string(output_).swap(output_);
}

void ReportStream::bound() {
  if (oversized_) {
    // Keep just enough to find an end split across chunks.
    const std::size_t keep = documentEnd.size() - 1;
    if (output_.size() > keep) dropFront(output_.size() - keep);
    releaseSpareRoom();
    return;
  }
  const std::size_t first = output_.find('<');
  if (first == std::string::npos) {
    clear();
    return;
  }
  dropFront(first);
  if (output_.size() > maxDocumentBytes) {
    oversized_ = true;
    bound();
  }
}

}  // namespace tessary::energy
