#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

// The canonical JSON text that this device and the service both reduce a tool call to before
// signing it: no white space, keys in UTF-8 byte order, numbers in ECMAScript's form.
namespace tessary::computer {

// Appends the canonical form of `value`; false when a number cannot be written (an integer
// that a 64-bit float does not hold exactly, or a non-finite float). `out` may then hold a
// partial text.
bool canonical_value_write(const json::Value& value, std::string& out);

// ECMAScript's Number::toString of `x`; none when `x` is not finite. Both zeros give "0".
std::optional<std::string> canonical_number(double x);

// The lower-case hex SHA-256 of the canonical {"arguments":…,"name":…}; none when a number of
// the arguments cannot be written.
std::optional<std::string> tool_call_digest(std::string_view name, const json::Value& arguments);

}  // namespace tessary::computer
