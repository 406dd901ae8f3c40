/*
 * Holds the lists of names and the builders from which the tools' argument schemas are put
 * together. The lists are compile-time arrays of views onto literals, so they need no setup and
 * can be handed to schema_enum as a span. A schema grows from the inside out: the small builders
 * make one property each, and schema_closed_object takes the results as pairs of name and schema.
 */
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"

namespace tessary::computer {

// The fixed lists of strings that the tool schemas enumerate, in their written order.
inline constexpr std::array<std::string_view, 6> kSurfaceNames = {"window", "menu",    "menubar",
                                                                  "sheet",  "popover", "alert"};
// The size is part of the type of these lists. Adding a name without raising the number does not
// compile, while raising the number alone compiles and leaves an empty string at the end of the
// list.
inline constexpr std::array<std::string_view, 4> kElementPropertyNames = {"value", "enabled",
                                                                          "states", "bounds"};
inline constexpr std::array<std::string_view, 2> kWaitPredicateNames = {"actionable", "value"};
inline constexpr std::array<std::string_view, 15> kElementActionNames = {
    "click",  "set_value", "type",   "clear",     "select", "toggle",      "check",       "uncheck",
    "expand", "collapse",  "scroll", "scroll_to", "focus",  "right_click", "double_click"};
inline constexpr std::array<std::string_view, 4> kDirectionNames = {"up", "down", "left", "right"};
// An enum matches exactly, so "Left" does not fit "left".
inline constexpr std::array<std::string_view, 3> kMouseButtonNames = {"left", "right", "middle"};
// Four of these names also stand in kElementActionNames; "set" does not, where the nearest entry
// is "set_value".
inline constexpr std::array<std::string_view, 5> kBrowserActionNames = {"set", "click", "select",
                                                                        "check", "uncheck"};
inline constexpr std::array<std::string_view, 5> kStepToolNames = {"act", "type_text", "press_keys",
                                                                   "key", "wait"};
// Several names occur in other lists too, such as "wait" and "key" in kStepToolNames and
// "double_click" in kElementActionNames. The lists are independent, so a name changed here stays
// as it was there.
inline constexpr std::array<std::string_view, 17> kComputerActionNames = {"screenshot",
                                                                          "zoom",
                                                                          "cursor_position",
                                                                          "wait",
                                                                          "mouse_move",
                                                                          "scroll",
                                                                          "left_click",
                                                                          "right_click",
                                                                          "middle_click",
                                                                          "double_click",
                                                                          "triple_click",
                                                                          "left_click_drag",
                                                                          "left_mouse_down",
                                                                          "left_mouse_up",
                                                                          "type",
                                                                          "key",
                                                                          "hold_key"};

// Small builders of property schemas. A description is left out when none is given; every
// bound is a JSON integer.
json::Value schema_typed(std::string_view type, std::optional<std::string_view> description = {});
json::Value schema_string(std::optional<std::string_view> description = {});
// Unlike the other builders that take a description, this one has no default for it.
json::Value schema_boolean(std::string_view description);
// The values are copied during the call, so the span need not outlive it.
json::Value schema_enum(std::span<const std::string_view> values,
                        std::optional<std::string_view> description = {});
// Each bound may be left open on its own: 1 and 20 give both keywords, 0 and nullopt give only
// "minimum".
json::Value schema_integer(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum,
                           std::optional<std::string_view> description = {});
// An array of integers each at least 0, with exactly `count` items.
json::Value schema_int_tuple(std::size_t count, std::optional<std::string_view> description = {});

// One property of an object schema: its name and schema.
using SchemaProperty = std::pair<std::string_view, json::Value>;

// {"type":"object","properties":...,"required":...,"additionalProperties":false}; "required" is
// left out when empty.
json::Value schema_closed_object(std::initializer_list<SchemaProperty> properties,
                                 std::initializer_list<std::string_view> required);

}  // namespace tessary::computer
