#pragma once
// Histories drawn in the terminal: a sparkline (one character cell per value, eight heights
// of block) and a graph of several rows (blocks stacked, eight steps per row). Terminals
// without UTF-8 get ASCII steps instead. Values below 0 count as 0; missing ones (NaN) are
// blank, so a process's line starts where its history does.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tessary::cli {

enum class Glyphs { unicode, ascii };

// The last `width` of `values` (oldest first), right-aligned: blanks on the left when there
// are fewer. `top` is the value of a full cell; nothing scales to the largest value shown.
// A value above 0 never draws as blank, so that a little activity is seen.
std::string sparkline(const std::vector<double>& values, std::size_t width, std::optional<double> top, Glyphs glyphs);

// `rows` lines of `width` cells, the top line first, the last `width` values right-aligned.
std::vector<std::string> graph(const std::vector<double>& values, std::size_t width, std::size_t rows,
                               std::optional<double> top, Glyphs glyphs);

// The scale a graph of `values` uses without a fixed top: the largest value, rounded up to
// 1, 2 or 5 times a power of ten so that its label reads well; `floor` when all are smaller.
double niceTop(const std::vector<double>& values, double floor);
// The same for bytes, in binary units: 1, 2 or 5 times a power of 1024 times 10^k (200M, 1G).
double niceBytesTop(const std::vector<double>& values);

}  // namespace tessary::cli
