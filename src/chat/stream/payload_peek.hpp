#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/json/read_error.hpp"

namespace tessary::chat {

// The two members of a payload that steer the stream reader. Views into the payload text.
struct PayloadPeek {
  std::optional<std::string_view> gateway_kind;  // "_gateway_kind"
  std::optional<std::string_view> request_id;    // "requestId"
  friend bool operator==(const PayloadPeek&, const PayloadPeek&) = default;
};

// Reads a raw payload text that starts with "{"; every other member is checked and skipped.
std::expected<PayloadPeek, json::ReadError> payload_peek_read(std::string_view payload);

}  // namespace tessary::chat
