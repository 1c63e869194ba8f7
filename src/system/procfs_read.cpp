/*
 * Opens and reads procfs entries and passes their text to the parsers. ProcfsRoot keeps a
 * descriptor of the procfs root and hands out ProcessDirectory objects, which in turn keep one of
 * a process's directory; names are then resolved relative to those descriptors. The free functions
 * such as readStat work on a descriptor and a buffer the caller keeps, for repeated sampling,
 * while the ProcessDirectory methods open a file for a single read. Failures come back as
 * ReadError values.
 */
#include "system/procfs_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace tessary::system {
namespace {

// The result type is whatever the parser's optional holds, so a new parser needs no type named
// here. `buffer` is overwritten by each read and may be shared between files, as long as the
// parsed fields keep no view into it.
template <class Parse>
auto readParsed(int fd, std::string& buffer, Parse parse)
    -> Result<typename decltype(parse(std::string_view()))::value_type, ReadError> {
  if (Result<void, ReadError> read = readInto(fd, buffer); !read) return read.error();
  auto fields = parse(buffer);
  if (!fields) return ReadError::malformed;
  return std::move(*fields);
}

// A status text always parses: its fields are optional one by one.
std::optional<StatusFields> statusOf(std::string_view text) { return parseStatus(text); }

// A number as a file name, NUL-terminated in `name`.
const char* numberName(std::int32_t number, char (&name)[16]) {
  // The longest 32-bit number, "-2147483648", takes 11 characters, so it fits with its NUL; should
  // the conversion fail, the name is empty.
  const auto [end, error] = std::to_chars(name, name + sizeof name - 1, number);
  *(error == std::errc() ? end : name) = '\0';
  return name;
}

// A directory entry's name as the number it spells: "0", or digits without a leading zero.
std::optional<std::int32_t> entryNumber(const char* name) {
  // Checking the first character also keeps out a minus sign, which from_chars would accept. "42"
  // passes; "self", "-5" and "007" do not.
  if (name[0] < '0' || name[0] > '9' || (name[0] == '0' && name[1] != '\0')) return std::nullopt;
  std::int32_t number = 0;
  const char* end = name + std::strlen(name);
  const auto [stop, error] = std::from_chars(name, end, number);
  // Refuses a number too large for 32 bits, and one with anything behind its digits, such as
  // "12a".
  if (error != std::errc() || stop != end) return std::nullopt;
  return number;
}

// A typed read of `name`, opened through `directory` for this one read.
template <class Fields>
Result<Fields, ReadError> readThrough(const ProcessDirectory& directory, const char* name,
                                      Result<Fields, ReadError> (*reader)(int, std::string&)) {
  // `file` owns the descriptor and closes it on return, after the reader is done with it.
  Result<UniqueFd, ReadError> file = directory.openFile(name);
  if (!file) return file.error();
  std::string buffer;
  return reader(file.value().get(), buffer);
}

// Reads errno when `result` tells of a failure, so it must follow the stat call with nothing in
// between that could change errno.
Result<std::uint32_t, ReadError> ownerOf(int result, const struct stat& status) {
  if (result != 0) return readErrorOf(errno);
  return static_cast<std::uint32_t>(status.st_uid);
}

}  // namespace

Result<StatFields, ReadError> readStat(int fd, std::string& buffer) { return readParsed(fd, buffer, parseStat); }
Result<StatusFields, ReadError> readStatus(int fd, std::string& buffer) { return readParsed(fd, buffer, statusOf); }
Result<StatmFields, ReadError> readStatm(int fd, std::string& buffer) { return readParsed(fd, buffer, parseStatm); }
Result<IoFields, ReadError> readIo(int fd, std::string& buffer) { return readParsed(fd, buffer, parseIo); }
Result<SchedstatFields, ReadError> readSchedstat(int fd, std::string& buffer) {
  return readParsed(fd, buffer, parseSchedstat);
}

// Replaces the contents of `numbers` but keeps their storage for the next listing. After an error
// in mid-listing it may hold part of the entries, so use it only on success.
Result<void, ReadError> listNumberedEntries(int directory, std::vector<std::int32_t>& numbers) {
  numbers.clear();
  // The last listing left the offset at the end; without the rewind a kept descriptor would list
  // nothing the second time.
  if (::lseek(directory, 0, SEEK_SET) != 0) return readErrorOf(errno);
  // getdents64 straight into one buffer: no DIR stream to allocate, and the descriptor stays
  // the caller's, to be read again from its start.
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return readErrorOf(errno);
    }
    // One call returns only as many entries as fit the buffer, so the loop goes on until the
    // kernel reports the end with 0.
    if (got == 0) return {};
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Records differ in length, so the step to the next one comes from the record itself.
      at += entry->d_reclen;
      if (const std::optional<std::int32_t> number = entryNumber(entry->d_name)) numbers.push_back(*number);
    }
  }
}

Result<ProcessDirectory, ReadError> ProcessDirectory::open(std::int32_t pid, const std::string& procRoot) {
  const std::string path = procRoot + "/" + std::to_string(pid);
  // The descriptor stays bound to this very process: once it has ended, reads through it fail,
  // even if the pid has meanwhile been given to another process.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return readErrorOf(errno);
  return ProcessDirectory(std::move(fd));
}

Result<std::uint32_t, ReadError> ProcessDirectory::owner() const {
  struct stat status {};
  const int result = ::fstat(fd_.get(), &status);
  return ownerOf(result, status);
}

Result<UniqueFd, ReadError> ProcessDirectory::openFile(const char* name) const {
  if (!fd_) return ReadError::gone;
  return openFileAt(fd_.get(), name);
}

Result<std::string, ReadError> ProcessDirectory::read(const char* name, std::size_t maxBytes) const {
  if (!fd_) return ReadError::gone;
  return readFileAt(fd_.get(), name, maxBytes);
}

Result<StatFields, ReadError> ProcessDirectory::stat() const { return readThrough(*this, "stat", readStat); }
Result<StatusFields, ReadError> ProcessDirectory::status() const { return readThrough(*this, "status", readStatus); }
Result<StatmFields, ReadError> ProcessDirectory::statm() const { return readThrough(*this, "statm", readStatm); }
Result<IoFields, ReadError> ProcessDirectory::io() const { return readThrough(*this, "io", readIo); }

Result<std::string, ReadError> ProcessDirectory::comm() const {
  Result<std::string, ReadError> text = read("comm");
  if (!text) return text.error();
  return std::string(parseComm(text.value()));
}

Result<CommandLine, ReadError> ProcessDirectory::cmdline(std::size_t maxBytes) const {
  Result<std::string, ReadError> text = read("cmdline", maxBytes);
  if (!text) return text.error();
  CommandLine cmdline;
  // Measured before the text is moved away. A text of exactly `maxBytes` counts as cut, because
  // the read cannot tell whether more would have followed: with a limit of 4096, 4095 bytes are
  // whole and 4096 are not.
  cmdline.whole = text.value().size() < maxBytes;
  cmdline.bytes = std::move(text).value();
  return cmdline;
}

Result<DrmClientUsage, ReadError> ProcessDirectory::drmFdinfo(std::int32_t descriptor) const {
  char number[16];
  // Descriptor 7 is read from "fdinfo/7".
  const std::string name = std::string("fdinfo/") + numberName(descriptor, number);
  Result<std::string, ReadError> text = read(name.c_str());
  if (!text) return text.error();
  const std::optional<DrmClientUsage> usage = parseDrmFdinfo(text.value());
  // The usual outcome for a descriptor that is no DRM client, so a caller going through all
  // descriptors should expect it and carry on.
  if (!usage) return ReadError::malformed;
  return *usage;
}

// The numbers are those open at the time of the listing. The process may close or reuse any of
// them before the caller gets to it, so a later `gone` for one is normal.
Result<std::vector<std::int32_t>, ReadError> ProcessDirectory::descriptors() const {
  if (!fd_) return ReadError::gone;
  const UniqueFd directory(::openat(fd_.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return readErrorOf(errno);
  std::vector<std::int32_t> numbers;
  if (Result<void, ReadError> listed = listNumberedEntries(directory.get(), numbers); !listed) return listed.error();
  return numbers;
}

Result<std::string, ReadError> ProcessDirectory::executablePath() const {
  if (!fd_) return ReadError::gone;
  char buffer[4096];
  const ssize_t length = ::readlinkat(fd_.get(), "exe", buffer, sizeof buffer);
  if (length < 0) return readErrorOf(errno);
  // readlinkat neither ends the text with a NUL nor reports a cut, so a completely filled buffer
  // may hold a shortened path and is refused.
  if (length == 0 || static_cast<std::size_t>(length) == sizeof buffer) return ReadError::malformed;
  std::string path(buffer, static_cast<std::size_t>(length));
  // The name the user knows is the one without the mark.
  constexpr std::string_view deletedMark = " (deleted)";
  struct stat file {};
  // The kernel adds the mark when the file has been removed, but a file may really bear such a
  // name; lstat finding one keeps the path as it is. With no such file, "/usr/bin/tool (deleted)"
  // becomes "/usr/bin/tool".
  if (path.size() > deletedMark.size() && path.ends_with(deletedMark) && ::lstat(path.c_str(), &file) != 0) {
    path.resize(path.size() - deletedMark.size());
  }
  return path;
}

// Asks by path and opens nothing, so it costs no descriptor, but each call looks up the pid
// afresh.
Result<std::uint32_t, ReadError> processOwner(std::int32_t pid, const std::string& procRoot) {
  struct stat status {};
  const int result = ::stat((procRoot + "/" + std::to_string(pid)).c_str(), &status);
  return ownerOf(result, status);
}

// A failed open is not reported here: it leaves the object without a descriptor, and the methods
// then answer `gone`.
ProcfsRoot::ProcfsRoot(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Result<void, ReadError> ProcfsRoot::listProcesses(std::vector<std::int32_t>& pids) {
  if (!fd_) return ReadError::gone;
  Result<void, ReadError> listed = listNumberedEntries(fd_.get(), pids);
  // entryNumber accepts "0" because it is a valid descriptor in an "fd" listing, but no process
  // has that pid.
  std::erase(pids, 0);
  return listed;
}

// Needs a single fstat and reads no entries, which makes it far cheaper than listProcesses.
Result<std::uint64_t, ReadError> ProcfsRoot::linkCount() const {
  if (!fd_) return ReadError::gone;
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) return readErrorOf(errno);
  return static_cast<std::uint64_t>(status.st_nlink);
}

Result<ProcessDirectory, ReadError> ProcfsRoot::process(std::int32_t pid) const {
  if (!fd_) return ReadError::gone;
  char name[16];
  UniqueFd fd(::openat(fd_.get(), numberName(pid, name), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return readErrorOf(errno);
  return ProcessDirectory(std::move(fd));
}

// Reaches for example "42/stat" in one open, without a descriptor for the process's directory. Two
// such calls may therefore meet different processes if the pid is reused in between;
// ProcessDirectory avoids that.
Result<UniqueFd, ReadError> ProcfsRoot::openProcessFile(std::int32_t pid, const char* name) const {
  if (!fd_) return ReadError::gone;
  char number[16];
  const std::string path = std::string(numberName(pid, number)) + "/" + name;
  return openFileAt(fd_.get(), path.c_str());
}

Result<std::string, ReadError> ProcfsRoot::read(const char* name) const {
  if (!fd_) return ReadError::gone;
  return readFileAt(fd_.get(), name);
}

Result<bool, ReadError> ProcfsRoot::swapConfigured() const {
  if (!fd_) return ReadError::gone;
  Result<std::string, ReadError> text = readFileAt(fd_.get(), "meminfo");
  if (!text) return text.error();
  return parseSwapConfigured(text.value());
}

}  // namespace tessary::system
