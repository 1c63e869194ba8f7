#pragma once
// The sleeper farm (bench/scale/sleeper_farm.cpp) run by a benchmark: `count` extra sleeping
// processes from construction until end() or destruction, and never past `seconds`.
#include <sys/types.h>

#include <string>

namespace tessary::bench {

// Whether pid_max leaves room for `extra` more processes beside those running, with 2,000 to
// spare for everything else; prints the line of a skipped scale when not.
bool pidMaxLeavesRoomFor(long extra);

class SleeperFarm {
 public:
  // Returns once every sleeper is there (or as many as the system allowed).
  SleeperFarm(const std::string& program, long count, unsigned seconds = 900);
  ~SleeperFarm() { end(); }
  SleeperFarm(const SleeperFarm&) = delete;
  SleeperFarm& operator=(const SleeperFarm&) = delete;

  // Ends every sleeper and waits until all are reaped.
  void end();
  long started() const { return started_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  long started_ = 0;
};

}  // namespace tessary::bench
