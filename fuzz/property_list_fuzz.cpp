// The property-list reader and the energy sample read from it. Whatever the reader accepts,
// written out again as a property list, must read back as the same tree; the checking walk
// without a tree accepts exactly what the tree reader accepts and hands over the same values
// in document order; a sample keeps only readings that the energy reply can carry.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "energy/energy_sample.h"
#include "energy/property_list.h"
#include "platform/json_encoder.h"
#include "protocol/energy_report.h"

using tessary::energy::PropertyList;
using tessary::energy::PropertyListValue;
using Kind = tessary::energy::PropertyListValue::Kind;

namespace {

// Markup characters and every whitespace character become references: the reader drops
// text that is whitespace only and folds line ends, and a reference survives both.
void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case ' ': out += "&#32;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

void appendLeaf(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  appendEscaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

void appendValue(std::string& out, const tessary::energy::PropertyListValue& value) {
  switch (value.kind) {
    case Kind::dictionary:
      out += "<dict>";
      for (std::size_t i = 0; i < value.keys.size(); ++i) {
        out += "<key>";
        appendEscaped(out, value.keys[i]);
        out += "</key>";
        appendValue(out, value.elements[i]);
      }
      out += "</dict>";
      return;
    case Kind::array:
      out += "<array>";
      for (const tessary::energy::PropertyListValue& element : value.elements) appendValue(out, element);
      out += "</array>";
      return;
    case Kind::string: appendLeaf(out, "string", value.text); return;
    case Kind::integer: appendLeaf(out, "integer", value.text); return;
    case Kind::real: appendLeaf(out, "real", value.text); return;
    case Kind::date: appendLeaf(out, "date", value.text); return;
    case Kind::data: appendLeaf(out, "data", value.text); return;
    case Kind::boolean: out += value.boolean ? "<true/>" : "<false/>"; return;
  }
}

void appendScalar(std::string& out, const tessary::energy::PropertyListValue& value) { appendValue(out, value); }

// Writes the walk's events in the form `appendValue` gives a tree, so the two compare as text.
class WritingHandler final : public tessary::energy::PropertyListHandler {
 public:
  std::string out;

  void value(const std::string_view* key, const tessary::energy::PropertyListValue& scalar) override {
    appendKey(key);
    if (scalar.kind == Kind::dictionary || scalar.kind == Kind::array) std::abort();
    appendScalar(out, scalar);
  }
  void beginDictionary(const std::string_view* key) override {
    appendKey(key);
    out += "<dict>";
    open_.push_back("</dict>");
  }
  void beginArray(const std::string_view* key) override {
    appendKey(key);
    out += "<array>";
    open_.push_back("</array>");
  }
  void end() override {
    if (open_.empty()) std::abort();
    out += open_.back();
    open_.pop_back();
  }
  bool balanced() const { return open_.empty(); }

 private:
  void appendKey(const std::string_view* key) {
    if (!key) return;
    out += "<key>";
    appendEscaped(out, *key);
    out += "</key>";
  }
  std::vector<const char*> open_;
};

bool sameTree(const tessary::energy::PropertyListValue& a, const tessary::energy::PropertyListValue& b) {
  if (a.kind != b.kind || a.keys != b.keys || a.elements.size() != b.elements.size()) return false;
  if (a.text != b.text || a.boolean != b.boolean) return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!sameTree(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

void checkSample(std::string_view document, const std::optional<tessary::energy::PropertyList>& list) {
  const auto sample = tessary::energy::parseEnergySample(document);
  // Read where it lies, as the daemon reads it, the document gives the same sample.
  std::string copy(document);
  const auto inPlace = tessary::energy::parseEnergySampleInPlace(copy);
  if (inPlace.has_value() != sample.has_value()) std::abort();
  if (!sample) return;
  if (!list) std::abort();
  const tessary::energy::PropertyListValue* tasks = list->root().find("tasks");
  if (tasks == nullptr || sample->readings.size() > tasks->elements.size()) std::abort();
  for (const tessary::energy::SampleTask& task : sample->readings) {
    if (task.id < 0 || !(task.energyImpact > 0)) std::abort();
    const tessary::protocol::ProcessReading reading(task.id, task.name, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt, task.energyImpact);
    if (!tessary::platform::JsonEncoder{}.encode(reading)) std::abort();  // the reply must stay writable
  }
  if (sample->packageJoules && !(*sample->packageJoules >= 0)) std::abort();
  if (inPlace->elapsed != sample->elapsed || inPlace->readings.size() != sample->readings.size() ||
      inPlace->packageJoules != sample->packageJoules) {
    std::abort();
  }
  for (std::size_t i = 0; i < sample->readings.size(); ++i) {
    const tessary::energy::SampleTask& a = sample->readings[i];
    const tessary::energy::SampleTask& b = inPlace->readings[i];
    if (a.id != b.id || a.name != b.name || a.energyImpact != b.energyImpact) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const auto list = tessary::energy::PropertyList::parse(document);
  checkSample(document, list);
  WritingHandler walked;
  if (tessary::energy::PropertyList::read(document, walked) != list.has_value()) std::abort();
  if (!list) return 0;
  std::string tree;
  appendValue(tree, list->root());
  if (!walked.balanced() || walked.out != tree) std::abort();
  const std::string written = "<plist version=\"1.0\">" + tree + "</plist>";
  const auto reread = tessary::energy::PropertyList::parse(written);
  if (!reread || !sameTree(reread->root(), list->root())) std::abort();
  return 0;
}
