/*
 * Builds the JSON that describes the steps tool to a client: name, description, input schema and
 * annotations. One flat object covers a step of any kind, so the schema demands just "tool"; what
 * a given tool needs besides that is checked by steps_validate when the call runs.
 */
#include "computer/tools/steps/steps_definition.hpp"

#include <fmt/format.h>

#include "computer/tools/schema.hpp"

namespace tessary::computer {

namespace {

// Its one placeholder takes kStepsLimit. A literal brace added here has to be doubled, or fmt
// reads it as a field.
constexpr std::string_view kStepsDescription =
    "Run up to {} steps in one app in order (act, type_text, press_keys, key, wait), stopping at "
    "the first failure; the result says per step what was delivered, what failed and what never "
    "ran. For filling a form in one round trip. Never repeat a steps call: read the state and "
    "continue from the first step that did not run.";

}  // namespace

json::Value steps_tool_definition(const json::Value& ref, const json::Value& physical,
                                  const json::Value& until, const json::Value& until_gone,
                                  const json::Value& intent, const json::Value& annotations) {
  json::Value step = schema_closed_object(
      {{"tool", schema_enum(kStepToolNames)},
       {"ref", ref},
       {"action", schema_enum(kElementActionNames, "act: what to do.")},
       {"value", schema_string("act: the text for set_value, type or select. wait: the value to "
                               "wait for.")},
       {"direction", schema_enum(kDirectionNames, "act scroll: which way.")},
       {"text", schema_string("type_text: what to type.")},
       {"keys", schema_string("press_keys and key: like return, tab or cmd+s.")},
       {"predicate", schema_enum(kWaitPredicateNames, "wait: what to wait for.")},
       {"timeout_ms", schema_integer(0, 30000, "wait: how long. Default 10000.")},
       {"physical", physical},
       {"until", until},
       {"until_gone", until_gone},
       {"intent", intent}},
      {"tool"});

  json::Value steps =
      schema_typed("array", "In order. Each is {tool, ...that tool's own arguments}, without app.");
  steps["items"] = std::move(step);
  // steps_tool itself accepts an empty list and answers with nothing delivered, so the lower bound
  // is stated by the schema alone.
  steps["minItems"] = 1;
  steps["maxItems"] = kStepsLimit;

  json::Value definition = json::Value::object();
  definition["name"] = "steps";
  // fmt::runtime turns off the compile-time check, so a placeholder without an argument would
  // throw when the definition is built.
  definition["description"] = fmt::format(fmt::runtime(kStepsDescription), kStepsLimit);
  // The call's intent is a fallback: steps_validate copies it into the steps that have none of
  // their own.
  definition["inputSchema"] = schema_closed_object(
      {{"app", schema_string("The app's id from list_apps. Every step acts in this app: each ref "
                             "must come from its snapshot.")},
       {"steps", std::move(steps)},
       {"intent", intent}},
      {"app", "steps"});
  definition["annotations"] = annotations;
  return definition;
}

}  // namespace tessary::computer
