#pragma once

#include <cstddef>

#include "base/json/value.hpp"

namespace tessary::computer {

// The most steps of one steps call: the number its description names, its schema's "maxItems"
// and the tool's own check.
inline constexpr std::size_t kStepsLimit = 10;

// The whole definition of the steps tool. The shared `ref`, `physical`, `until`, `until_gone`
// and `intent` schemas and the annotation set are copied into place (`intent` into a step and
// onto the call); everything else is built here.
json::Value steps_tool_definition(const json::Value& ref, const json::Value& physical,
                                  const json::Value& until, const json::Value& until_gone,
                                  const json::Value& intent, const json::Value& annotations);

}  // namespace tessary::computer
