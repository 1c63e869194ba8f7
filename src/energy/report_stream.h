#pragma once
// Cuts the child's output into documents that end in "</plist>". Bytes before a
// document's first "<" are dropped with it.
//
// The buffer is bounded. A document can only be used when the property-list reader accepts
// it, and the reader refuses anything longer than `maxDocumentBytes`; so once the pending
// document (counted from its first "<") has grown past that, it is dropped and only its
// last few bytes are kept to find its end. When that end arrives it still counts as a
// document, one that cannot be read, so the caller treats it exactly as it would have
// treated the whole. Leading bytes without any "<" are dropped at once. No document that a
// reader could use is lost, and the buffer never holds more than the bound plus one chunk.
// Room grown for a large document is given back once it is no longer needed, so that one
// overlong burst does not keep the daemon's memory up for good.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "energy/property_list.h"

namespace tessary::energy {

class ReportStream {
 public:
  static constexpr std::string_view documentEnd = "</plist>";
  static constexpr std::size_t maxDocumentBytes = PropertyList::maxBytes;

  // One document cut from the stream; `oversized` when its bytes were dropped for size.
  struct Document {
    std::string bytes;
    bool oversized = false;
  };

  void append(std::string_view chunk);
  // The next complete document, if the buffer holds one.
  std::optional<Document> next();
  void clear();

  // Bytes held, and room reserved for them, for bounds checks.
  std::size_t buffered() const { return output_.size(); }
  std::size_t reserved() const { return output_.capacity(); }

  // Room kept between documents without being given back.
  static constexpr std::size_t keptRoom = 1024 * 1024;

 private:
  void bound();
  void dropFront(std::size_t count);
  void releaseSpareRoom();

  std::string output_;
  bool oversized_ = false;
  // Bytes at the start of `output_` already searched without finding an end.
  std::size_t scanned_ = 0;
};

}  // namespace tessary::energy
