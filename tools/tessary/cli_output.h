#pragma once
// Formatting for the CLI: the counters table and its JSON form.
#include <string>
#include <vector>

#include "client/rates.h"

namespace tessary::cli {

struct Row {
  client::ProcessRate rate;
  std::string user;  // owner's name, or uid, or "?"
};

// A table like top's: PID, USER, NAME, CPU%, FOOTPRINT (anonymous resident plus swapped),
// DISK/s, GPU ms/s; names cut with a "+"; rows ordered by CPU %
// (highest first), at most `limit` rows when limit > 0.
std::string formatTable(std::vector<Row> rows, std::size_t limit = 0);
// The rows as one JSON array of objects, absent rates left out; the keys are the exporter's
// names of the same quantities (docs/schemas/counters.schema.json).
std::string formatJson(const std::vector<Row>& rows);
// 1536 -> "1.5K": binary units, one decimal below 10.
std::string humanBytes(double bytes);

}  // namespace tessary::cli
