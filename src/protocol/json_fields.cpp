#include "protocol/json_fields.h"

#include "protocol/json_check.h"

namespace tessary::protocol {

FieldRead<ondemand::json_type> kindOf(ondemand::value& value) {
  ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return {false, std::nullopt};
  if (type == ondemand::json_type::null) return {};
  return {true, type};
}

FieldRead<double> readNumber(ondemand::value value) {
  const FieldRead<ondemand::json_type> kind = kindOf(value);
  if (!kind.ok || !kind.value) return {kind.ok, std::nullopt};
  double number = 0;
  if (*kind.value != ondemand::json_type::number || value.get_double().get(number) != simdjson::SUCCESS) {
    return {false, std::nullopt};
  }
  return {true, number};
}

FieldRead<std::string> readString(ondemand::value value) {
  const FieldRead<ondemand::json_type> kind = kindOf(value);
  if (!kind.ok || !kind.value) return {kind.ok, std::nullopt};
  std::string_view text;
  if (*kind.value != ondemand::json_type::string || value.get_string().get(text) != simdjson::SUCCESS) {
    return {false, std::nullopt};
  }
  return {true, std::string(text)};
}

FieldRead<bool> readBoolean(ondemand::value value) {
  const FieldRead<ondemand::json_type> kind = kindOf(value);
  if (!kind.ok || !kind.value) return {kind.ok, std::nullopt};
  bool flag = false;
  if (*kind.value != ondemand::json_type::boolean || value.get_bool().get(flag) != simdjson::SUCCESS) {
    return {false, std::nullopt};
  }
  return {true, flag};
}

FieldRead<ondemand::number_type> integerKind(ondemand::value& value) {
  const FieldRead<ondemand::json_type> kind = kindOf(value);
  if (!kind.ok || !kind.value) return {kind.ok, std::nullopt};
  ondemand::number_type type;
  if (*kind.value != ondemand::json_type::number || value.get_number_type().get(type) != simdjson::SUCCESS ||
      type == ondemand::number_type::floating_point_number) {
    return {false, std::nullopt};
  }
  return {true, type};
}

std::unique_ptr<Document> parseObjectDocument(std::string_view json) {
  if (!isJsonObjectText(json)) return nullptr;
  auto parsed = std::make_unique<Document>();
  parsed->text = simdjson::padded_string(json);
  if (parsed->parser.iterate(parsed->text).get(parsed->document) != simdjson::SUCCESS) return nullptr;
  return parsed;
}

}  // namespace tessary::protocol
