#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

// Lenient reads of one member of a JSON object, for values the service passes on.

namespace tessary::chat {

// The member, or null when `object` is not an object or lacks it.
const json::Value* json_member(const json::Value& object, std::string_view key);

// The member's string; "" when absent or not a string.
std::string json_string_or_empty(const json::Value& object, std::string_view key);
// The member's string when it is a string (the empty one included).
std::optional<std::string> json_string(const json::Value& object, std::string_view key);
// The member's string when it is a string of at least one byte.
std::optional<std::string> json_nonempty_string(const json::Value& object, std::string_view key);
// The member when it is a whole number from 0 to 2^64 - 1.
std::optional<std::uint64_t> json_unsigned_integer(const json::Value& object, std::string_view key);
// The member when it is true or false.
std::optional<bool> json_boolean(const json::Value& object, std::string_view key);

}  // namespace tessary::chat
