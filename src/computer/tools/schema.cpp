/*
 * Builds JSON Schema fragments as plain JSON values. The string, boolean, enum, integer and tuple
 * builders start from schema_typed and add their own keywords, and schema_closed_object gathers
 * finished fragments under their names. No state is shared between calls.
 */
#include "computer/tools/schema.hpp"

namespace tessary::computer {

json::Value schema_typed(std::string_view type, std::optional<std::string_view> description) {
  json::Value out = json::Value::object();
  out["type"] = std::string(type);
  if (description) out["description"] = std::string(*description);
  return out;
}

json::Value schema_string(std::optional<std::string_view> description) {
  return schema_typed("string", description);
}

json::Value schema_boolean(std::string_view description) {
  return schema_typed("boolean", description);
}

json::Value schema_enum(std::span<const std::string_view> values,
                        std::optional<std::string_view> description) {
  json::Value out = schema_string(description);
  json::Value list = json::Value::array();
  // Each view is copied into a string, so the schema does not depend on the caller's storage.
  for (std::string_view value : values) list.push_back(std::string(value));
  out["enum"] = std::move(list);
  return out;
}

json::Value schema_integer(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum,
                           std::optional<std::string_view> description) {
  json::Value out = schema_typed("integer", description);
  // The check is for presence, not value, so a minimum of 0 is still written.
  if (minimum) out["minimum"] = *minimum;
  if (maximum) out["maximum"] = *maximum;
  return out;
}

json::Value schema_int_tuple(std::size_t count, std::optional<std::string_view> description) {
  json::Value out = schema_typed("array", description);
  out["items"] = schema_integer(0, std::nullopt);
  // Equal limits fix the length: with a count of 2, [0,5] fits, while [5] and [0,5,9] do not.
  out["minItems"] = count;
  out["maxItems"] = count;
  return out;
}

json::Value schema_closed_object(std::initializer_list<SchemaProperty> properties,
                                 std::initializer_list<std::string_view> required) {
  json::Value out = json::Value::object();
  out["type"] = "object";
  out["properties"] = json::Value::object();
  for (const SchemaProperty& property : properties) {
    // A name given twice keeps the later schema.
    out["properties"][std::string(property.first)] = property.second;
  }
  if (required.size() > 0) {
    json::Value list = json::Value::array();
    for (std::string_view name : required) list.push_back(std::string(name));
    out["required"] = std::move(list);
  }
  // Makes a validator refuse a misspelt argument name instead of passing it over.
  out["additionalProperties"] = false;
  return out;
}

}  // namespace tessary::computer
