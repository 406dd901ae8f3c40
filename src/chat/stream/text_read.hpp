#pragma once

// Small helpers over the JSON pull reader for the direct text route.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read_error.hpp"
#include "base/json/reader.hpp"

namespace tessary::chat::detail {

// Consumes the value ahead (of kind `kind`) and refuses it: "invalid type: {what}, expected
// {expected}", positioned after the value.
json::ReadError mismatch(json::Reader& reader, json::ValueKind kind, std::string_view expected);

// An error positioned right after the closing quote of the key just read (the reader stands
// after its colon).
json::ReadError error_after_key(const json::Reader& reader, std::string message);

// "duplicate field `{key}`" after the key just read.
json::ReadError duplicate_field(const json::Reader& reader, std::string_view key);

// Whether `view` points into the reader's text, i.e. was read without unescaping.
bool is_borrowed(const json::Reader& reader, std::string_view view);

// "invalid type: string {quoted}, expected a borrowed string".
std::string not_borrowed(std::string_view unescaped);

// An optional borrowed string into `out`: null is nothing, a string without escapes its view
// into the text; anything else is refused (the error returned).
std::optional<json::ReadError> read_borrowed(json::Reader& reader,
                                             std::optional<std::string_view>& out);

}  // namespace tessary::chat::detail
