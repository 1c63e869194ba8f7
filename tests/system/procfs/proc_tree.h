#pragma once
// A small tree laid out like /proc, written by the test: a temporary directory with a
// directory per pid and the files a case needs. Removed when the test ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "system/procfs_read.h"

namespace tessary::system {

class ProcTree {
 public:
  ProcTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-proc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary directory";
    top_ = pattern;
    std::filesystem::create_directories(root());
  }
  ~ProcTree() { std::filesystem::remove_all(top_); }
  ProcTree(const ProcTree&) = delete;
  ProcTree& operator=(const ProcTree&) = delete;

  // The directory that stands for /proc.
  std::string root() const { return (top_ / "proc").string(); }
  std::filesystem::path path(const std::string& relative) const { return top_ / "proc" / relative; }

  // `text` as the file `relative` (e.g. "42/stat", or "meminfo"), its directories made.
  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories(path(relative).parent_path());
    std::ofstream(path(relative), std::ios::binary | std::ios::trunc) << text;
  }
  void write(std::int32_t pid, const std::string& file, const std::string& text) const {
    write(std::to_string(pid) + "/" + file, text);
  }

  // `text` as `file` of a process of its own, read back through its directory with `read`.
  template <class Read>
  auto readBack(const std::string& file, const std::string& text, Read read) {
    const std::int32_t pid = ++lastPid_;
    write(pid, file, text);
    return std::invoke(read, open(pid));
  }

  ProcessDirectory open(std::int32_t pid) const {
    Result<ProcessDirectory, ReadError> directory = ProcessDirectory::open(pid, root());
    EXPECT_TRUE(directory.ok()) << "no directory for " << pid;
    return directory.ok() ? std::move(directory).value() : ProcessDirectory();
  }

 private:
  std::filesystem::path top_;
  std::int32_t lastPid_ = 1000;
};

}  // namespace tessary::system
