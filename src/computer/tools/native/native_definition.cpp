/*
 * Builds the JSON definition under which the computer tool is offered: name, description, input
 * schema and annotations. The schema puts the members of the single form and the `actions` list
 * side by side and marks none as required, so it does not itself choose between the two forms;
 * that is left to the parser.
 */
#include "computer/tools/native/native_definition.hpp"

#include "computer/tools/schema.hpp"

namespace tessary::computer {

namespace {

constexpr std::string_view kComputerDescription =
    "The person's whole screen, by mouse and keyboard: one action, or a batch in `actions`. "
    "Coordinates are pixels of your latest screenshot; every action returns a new screenshot. It "
    "uses the person's real mouse and keyboard; clicks land only on a window of an app you may "
    "use (where windows overlap, the one in front).";

// The items are declared as objects with no members listed, so the schema says nothing of an
// item's shape. A bound that is not given is left out of the schema altogether.
json::Value bare_objects(std::optional<std::size_t> min_items,
                         std::optional<std::size_t> max_items) {
  json::Value out = schema_typed("array");
  out["items"] = schema_typed("object");
  if (min_items) out["minItems"] = *min_items;
  if (max_items) out["maxItems"] = *max_items;
  return out;
}

}  // namespace

json::Value native_computer_tool_definition(const json::Value& annotations) {
  json::Value properties = json::Value::object();
  properties["action"] = schema_enum(kComputerActionNames);
  properties["coordinate"] = schema_int_tuple(2);
  properties["start_coordinate"] = schema_int_tuple(2);
  properties["text"] = schema_string();
  properties["repeat"] = schema_integer(1, std::nullopt);
  properties["scroll_direction"] = schema_enum(kDirectionNames);
  properties["scroll_amount"] = schema_integer(0, std::nullopt);
  json::Value duration = schema_typed("number");
  duration["minimum"] = 0;
  properties["duration"] = std::move(duration);
  properties["region"] = schema_int_tuple(4);
  // These bounds repeat the parser's "send 1 to 12 actions" rule, so 12 has to change together
  // with kNativeActionLimit.
  properties["actions"] = bare_objects(1, 12);
  properties["safety_checks"] = bare_objects(std::nullopt, std::nullopt);

  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);

  json::Value definition = json::Value::object();
  definition["name"] = "computer";
  definition["description"] = std::string(kComputerDescription);
  definition["inputSchema"] = std::move(schema);
  definition["annotations"] = annotations;
  return definition;
}

}  // namespace tessary::computer
