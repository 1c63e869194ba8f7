#include "energy/report_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tessary::energy {

ReportStream::~ReportStream() { std::free(data_); }

void ReportStream::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  const std::size_t grown = std::max(bytes, capacity_ + capacity_ / 2);
  void* moved = std::realloc(data_, grown);
  if (moved == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(moved);
  capacity_ = grown;
}

void ReportStream::append(std::string_view chunk) {
  dropConsumed();
  if (chunk.empty()) return;
  reserve(size_ + chunk.size());
  std::memcpy(data_ + size_, chunk.data(), chunk.size());
  size_ += chunk.size();
}

std::optional<ReportStream::Document> ReportStream::next() {
  dropConsumed();
  const std::string_view held(data_ == nullptr ? "" : data_, size_);
  const std::size_t end = held.find(documentEnd, scanned_);
  if (end == std::string_view::npos) {
    // An end may still begin in the last few bytes; everything before them has been searched.
    scanned_ = size_ > documentEnd.size() ? size_ - (documentEnd.size() - 1) : 0;
    bound();
    return std::nullopt;
  }
  const std::size_t cut = end + documentEnd.size();
  Document document;
  document.oversized = oversized_;
  if (!oversized_) {
    const std::size_t first = held.find('<');  // always found: the end itself starts with "<"
    document.bytes = std::span<char>(data_ + first, cut - first);
  }
  consumed_ = cut;
  oversized_ = false;
  scanned_ = 0;
  return document;
}

void ReportStream::clear() {
  size_ = 0;
  consumed_ = 0;
  oversized_ = false;
  scanned_ = 0;
  releaseSpareRoom();
}

void ReportStream::dropConsumed() {
  if (consumed_ == 0) return;
  dropFront(consumed_);
  consumed_ = 0;
  releaseSpareRoom();
}

void ReportStream::dropFront(std::size_t count) {
  count = std::min(count, size_);
  std::memmove(data_, data_ + count, size_ - count);
  size_ -= count;
  scanned_ -= std::min(scanned_, count);
}

void ReportStream::releaseSpareRoom() {
  if (capacity_ <= keptRoom || size_ >= capacity_ / 4) return;
  const std::size_t room = std::max(size_, keptRoom);
  if (void* shrunk = std::realloc(data_, room)) {
    data_ = static_cast<char*>(shrunk);
    capacity_ = room;
  }
}

void ReportStream::bound() {
  if (oversized_) {
    // Keep just enough to find an end split across chunks.
    const std::size_t keep = documentEnd.size() - 1;
    if (size_ > keep) dropFront(size_ - keep);
    releaseSpareRoom();
    return;
  }
  const void* first = size_ == 0 ? nullptr : std::memchr(data_, '<', size_);
  if (first == nullptr) {
    clear();
    return;
  }
  dropFront(static_cast<std::size_t>(static_cast<const char*>(first) - data_));
  if (size_ > maxDocumentBytes) {
    oversized_ = true;
    bound();
  }
}

}  // namespace tessary::energy
