#pragma once
// Cuts the child's output into documents that end in "</plist>". Bytes before a
// document's first "<" are dropped with it.
//
// A document is handed out where it lies in the stream's own buffer, writable, so that the
// reader can decode it in place: a 100,000-task document is read without a copy. It stays
// valid until the next call on the stream, which drops it.
//
// The buffer is bounded. A document can only be used when the property-list reader accepts
// it, and the reader refuses anything longer than `maxDocumentBytes`; so once the pending
// document (counted from its first "<") has grown past that, it is dropped and only its
// last few bytes are kept to find its end. When that end arrives it still counts as a
// document, one that cannot be read, so the caller treats it exactly as it would have
// treated the whole. Leading bytes without any "<" are dropped at once. No document that a
// reader could use is lost, and the buffer never holds more than the bound plus one chunk.
// It grows in place where the allocator can (glibc moves large blocks by remapping their
// pages), so a document near the bound does not briefly take twice its size; room grown for
// a large document is given back once it is no longer needed, so that one overlong burst
// does not keep the daemon's memory up for good.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "energy/property_list.h"

namespace tessary::energy {

class ReportStream {
 public:
  static constexpr std::string_view documentEnd = "</plist>";
  static constexpr std::size_t maxDocumentBytes = PropertyList::maxBytes;

  // One document cut from the stream; `oversized` (and no bytes) when it was dropped for size.
  struct Document {
    std::span<char> bytes;
    bool oversized = false;
    std::string_view text() const { return {bytes.data(), bytes.size()}; }
  };

  ReportStream() = default;
  ~ReportStream();
  ReportStream(const ReportStream&) = delete;
  ReportStream& operator=(const ReportStream&) = delete;

  void append(std::string_view chunk);
  // The next complete document, if the buffer holds one; the one handed out before is dropped.
  std::optional<Document> next();
  void clear();

  // Bytes held (the document handed out last included), and room reserved, for bounds checks.
  std::size_t buffered() const { return size_; }
  std::size_t reserved() const { return capacity_; }

  // Room kept between documents without being given back.
  static constexpr std::size_t keptRoom = 1024 * 1024;

 private:
  void dropConsumed();
  void bound();
  void dropFront(std::size_t count);
  void reserve(std::size_t bytes);
  void releaseSpareRoom();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t consumed_ = 0;  // the document handed out last, dropped at the next call
  bool oversized_ = false;
  // Bytes at the start of the buffer already searched without finding an end.
  std::size_t scanned_ = 0;
};

}  // namespace tessary::energy
