#pragma once
// Whole-file and bounded reads, the one way every procfs text is read. A read starts
// at offset 0 with pread, so a descriptor kept open is read again the same way: a seq_file
// makes its text afresh for each read from offset 0, and one pread of a large enough buffer
// gives the text of one moment.
#include <cstddef>
#include <string>

#include "base/result.h"
#include "system/unique_fd.h"

namespace tessary::system {

// What stood in the way of a read. `gone`: the file is not there, or the process it belongs
// to has ended (ENOENT, ESRCH); `unreadable`: anything else (refused, an I/O error);
// `malformed`: it was read, but holds no text the typed reader takes.
enum class ReadError { gone, unreadable, malformed };

// The most a whole read takes. Procfs texts are a few KiB; a larger one is cut here.
inline constexpr std::size_t wholeFileBytes = std::size_t{1} << 20;

ReadError readErrorOf(int errnoValue);

// `name` opened read-only relative to the directory descriptor `directory` (AT_FDCWD for the
// working directory; ignored for an absolute name).
Result<UniqueFd, ReadError> openFileAt(int directory, const char* name);

// The descriptor of an open that may fail, for a caller that only asks whether it has one.
inline UniqueFd openedOrNone(Result<UniqueFd, ReadError> file) {
  return file.ok() ? std::move(file).value() : UniqueFd();
}

// The file behind `fd` from offset 0 into `text`: whole when it is shorter than `maxBytes`,
// else its first `maxBytes`. Reuses the buffer `text` holds, so that a warm read of a kept
// descriptor allocates nothing. On failure `text` is left empty.
Result<void, ReadError> readInto(int fd, std::string& text, std::size_t maxBytes = wholeFileBytes);

// Open, read, close: by path, or by name relative to a directory descriptor.
Result<std::string, ReadError> readFile(const std::string& path, std::size_t maxBytes = wholeFileBytes);
Result<std::string, ReadError> readFileAt(int directory, const char* name, std::size_t maxBytes = wholeFileBytes);

}  // namespace tessary::system
