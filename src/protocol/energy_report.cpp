#include "protocol/energy_report.h"

#include <simdjson.h>

#include <limits>
#include <memory>

#include "protocol/json_check.h"
#include "protocol/json_fields.h"
#include "protocol/json_spans.h"

namespace tessary::protocol {
namespace {

FieldValue<std::uint64_t> readUnsigned(ondemand::value value) {
  const FieldValue<ondemand::number_type> kind = integerKind(value);
  if (!kind) return kind.error();
  if (!kind.value()) return std::optional<std::uint64_t>();
  if (*kind.value() == ondemand::number_type::unsigned_integer) {
    std::uint64_t number = 0;
    if (value.get_uint64().get(number) != simdjson::SUCCESS) return InvalidField{};
    return std::optional(number);
  }
  std::int64_t number = 0;
  if (value.get_int64().get(number) != simdjson::SUCCESS || number < 0) return InvalidField{};
  return std::optional(static_cast<std::uint64_t>(number));
}

FieldValue<std::int32_t> readInt32(ondemand::value value) {
  const FieldValue<ondemand::number_type> kind = integerKind(value);
  if (!kind) return kind.error();
  if (!kind.value()) return std::optional<std::int32_t>();
  // A value beyond the signed 64-bit range is out of range anyway.
  std::int64_t number = 0;
  if (*kind.value() != ondemand::number_type::signed_integer || value.get_int64().get(number) != simdjson::SUCCESS) {
    return InvalidField{};
  }
  const std::optional<std::int32_t> checked = checkedInt32(number);
  if (!checked) return InvalidField{};
  return checked;
}

std::optional<ProcessReading> readProcess(ondemand::value value) {
  ondemand::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::int32_t> id;
  std::optional<std::string> name, executableName;
  std::optional<double> cpu, gpu, disk, energy;
  std::optional<std::uint64_t> memory;
  const bool read = forEachField(object, [&](std::string_view key, ondemand::value field) {
    if (key == "id") return keep(readInt32(field), id);
    if (key == "name") return keep(readString(field), name);
    if (key == "executableName") return keep(readString(field), executableName);
    if (key == "cpu") return keep(readNumber(field), cpu);
    if (key == "memory") return keep(readUnsigned(field), memory);
    if (key == "gpuMillisecondsPerSecond") return keep(readNumber(field), gpu);
    if (key == "diskMegabytesPerSecond") return keep(readNumber(field), disk);
    if (key == "energyImpact") return keep(readNumber(field), energy);
    return true;
  });
  if (!read || !id || !name) return std::nullopt;
  return ProcessReading(*id, std::move(*name), std::move(executableName), cpu, memory, gpu, disk, energy);
}

// Texts read one after another with one parser and one buffer, each grown to the largest
// text so far and kept.
class PartReader {
 public:
  // `text` as `document`, valid until the next open; false when it cannot be begun.
  bool open(std::string_view text, ondemand::document& document) {
    buffer_.assign(text);
    buffer_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    return parser_.iterate(buffer_.data(), buffer_.size(), buffer_.capacity()).get(document) == simdjson::SUCCESS;
  }

 private:
  std::string buffer_;
  ondemand::parser parser_;
};

std::optional<ProcessReading> readProcessDocument(ondemand::document& document) {
  ondemand::value root;
  if (document.get_value().get(root) != simdjson::SUCCESS) return std::nullopt;
  return readProcess(root);
}

}  // namespace

std::optional<std::int32_t> checkedInt32(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

void writeJson(platform::JsonWriter& writer, const ProcessReading& reading) {
  writer.beginObject();
  writer.field("id", reading.id);
  writer.field("name", reading.name);
  writer.field("executableName", reading.executableName);
  writer.field("cpu", reading.cpu);
  writer.field("memory", reading.memory);
  writer.field("gpuMillisecondsPerSecond", reading.gpuMillisecondsPerSecond);
  writer.field("diskMegabytesPerSecond", reading.diskMegabytesPerSecond);
  writer.field("energyImpact", reading.energyImpact);
  writer.endObject();
}

void writeJson(platform::JsonWriter& writer, const EnergyReport& report) {
  writer.beginObject();
  writer.field("processes", report.processes);
  writer.field("seconds", report.seconds);
  writer.field("ageSeconds", report.ageSeconds);
  writer.field("packageJoules", report.packageJoules);
  writer.endObject();
}

std::optional<ProcessReading> ProcessReading::fromJson(std::string_view json) {
  const std::unique_ptr<Document> parsed = parseObjectDocument(json);
  if (!parsed) return std::nullopt;
  return readProcessDocument(parsed->document);
}

std::optional<EnergyReport> EnergyReport::fromJson(std::string_view json) {
  std::vector<ProcessReading> readings;
  std::optional<EnergyReport> report =
      read(json, [&readings](ProcessReading&& reading) { readings.push_back(std::move(reading)); });
  if (report && report->processes) report->processes = std::move(readings);
  return report;
}

std::optional<EnergyReport> EnergyReport::read(std::string_view json,
                                               const std::function<void(ProcessReading&&)>& each) {
  if (!isJsonObjectText(json)) return std::nullopt;
  // Indexing the whole text at once takes several times its size (a process list runs to
  // megabytes). So the report is read as its outline, every array of its top level standing
  // there as null, and the process list afterwards one element at a time.
  std::string outline = "{";
  std::vector<std::string_view> arrays;  // by member, in the text's order; empty for other values
  forEachJsonMember(json, [&outline, &arrays](std::string_view key, std::string_view value) {
    if (!arrays.empty()) outline += ',';
    const bool array = value.front() == '[';
    outline.append(key).append(":").append(array ? std::string_view("null") : value);
    arrays.push_back(array ? value : std::string_view());
  });
  outline += '}';

  PartReader reader;
  ondemand::document document;
  ondemand::object object;
  if (!reader.open(outline, document) || document.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::size_t> processesMember;  // the last one wins
  std::optional<double> seconds, ageSeconds, packageJoules;
  std::size_t member = 0;
  const bool read = forEachField(object, [&](std::string_view key, ondemand::value value) {
    const std::size_t index = member++;
    if (key == "seconds") return keep(readNumber(value), seconds);
    if (key == "ageSeconds") return keep(readNumber(value), ageSeconds);
    if (key == "packageJoules") return keep(readNumber(value), packageJoules);
    if (key != "processes") return true;
    processesMember = index;
    const FieldValue<ondemand::json_type> kind = kindOf(value);
    return kind.ok() && !kind.value();  // an array stands as null; any other value is no list
  });
  if (!read || member != arrays.size()) return std::nullopt;
  std::optional<std::vector<ProcessReading>> processes;
  if (processesMember && !arrays[*processesMember].empty()) {
    processes.emplace();
    bool readable = true;
    forEachJsonElement(arrays[*processesMember], [&](std::string_view element) {
      if (!readable) return;
      std::optional<ProcessReading> reading;
      if (reader.open(element, document)) reading = readProcessDocument(document);
      if (reading) {
        each(std::move(*reading));
      } else {
        readable = false;
      }
    });
    if (!readable) return std::nullopt;
  }
  return EnergyReport(std::move(processes), seconds, ageSeconds, packageJoules);
}

}  // namespace tessary::protocol
