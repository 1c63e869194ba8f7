#pragma once
// The baselines the process benchmarks measure against, in the same run: (b) open, read and
// close of every process's stat file, nothing else, and (c) ps listing the same processes.
#include <chrono>
#include <cstddef>
#include <vector>

namespace tessary::bench {

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start);

// The pids under /proc now.
std::vector<int> listPids();

// (b): list, then open, read and close every stat file; `processes` gets how many.
double statFloorMicroseconds(std::size_t& processes);

// (c): `ps -e -o pid,uid,comm,time,rss`; `processes` gets the lines it printed.
double psMicroseconds(std::size_t& processes);

}  // namespace tessary::bench
