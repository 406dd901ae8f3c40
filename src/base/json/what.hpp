#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json/reader.hpp"

namespace tessary::json {

// How messages name an offending value ("invalid type: {what}, expected ..."):
//   null -> "null"; booleans -> "boolean `true`"; whole numbers -> "integer `-5`"; doubles ->
//   "floating point `3.0`" (format_f64); strings -> "string " + debug_quote(text) (not JSON
//   escaping); arrays -> "sequence"; objects -> "map".
std::string describe(const nlohmann::json& value);
std::string describe_number(const Number& number);
std::string describe_string(std::string_view text);

// "invalid type: {what}, expected {expected}" and "invalid value: {what}, expected {expected}".
std::string invalid_type(std::string_view what, std::string_view expected);
std::string invalid_value(std::string_view what, std::string_view expected);

}  // namespace tessary::json
