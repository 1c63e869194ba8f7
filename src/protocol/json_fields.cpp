#include "protocol/json_fields.h"

#include "protocol/json_check.h"

namespace tessary::protocol {

FieldValue<ondemand::json_type> kindOf(ondemand::value& value) {
  ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return InvalidField{};
  if (type == ondemand::json_type::null) return std::optional<ondemand::json_type>();
  return std::optional(type);
}

FieldValue<double> readNumber(ondemand::value value) {
  const FieldValue<ondemand::json_type> kind = kindOf(value);
  if (!kind) return kind.error();
  if (!kind.value()) return std::optional<double>();
  double number = 0;
  if (*kind.value() != ondemand::json_type::number || value.get_double().get(number) != simdjson::SUCCESS) {
    return InvalidField{};
  }
  return std::optional(number);
}

FieldValue<std::string> readString(ondemand::value value) {
  const FieldValue<ondemand::json_type> kind = kindOf(value);
  if (!kind) return kind.error();
  if (!kind.value()) return std::optional<std::string>();
  std::string_view text;
  if (*kind.value() != ondemand::json_type::string || value.get_string().get(text) != simdjson::SUCCESS) {
    return InvalidField{};
  }
  return std::optional(std::string(text));
}

FieldValue<bool> readBoolean(ondemand::value value) {
  const FieldValue<ondemand::json_type> kind = kindOf(value);
  if (!kind) return kind.error();
  if (!kind.value()) return std::optional<bool>();
  bool flag = false;
  if (*kind.value() != ondemand::json_type::boolean || value.get_bool().get(flag) != simdjson::SUCCESS) {
    return InvalidField{};
  }
  return std::optional(flag);
}

FieldValue<ondemand::number_type> integerKind(ondemand::value& value) {
  const FieldValue<ondemand::json_type> kind = kindOf(value);
  if (!kind) return kind.error();
  if (!kind.value()) return std::optional<ondemand::number_type>();
  ondemand::number_type type;
  if (*kind.value() != ondemand::json_type::number || value.get_number_type().get(type) != simdjson::SUCCESS ||
      type == ondemand::number_type::floating_point_number) {
    return InvalidField{};
  }
  return std::optional(type);
}

std::unique_ptr<Document> parseObjectDocument(std::string_view json) {
  if (!isJsonObjectText(json)) return nullptr;
  auto parsed = std::make_unique<Document>();
  parsed->text = simdjson::padded_string(json);
  if (parsed->parser.iterate(parsed->text).get(parsed->document) != simdjson::SUCCESS) return nullptr;
  return parsed;
}

}  // namespace tessary::protocol
