#include "local_mcp/computer_use_link.hpp"

#include <array>
#include <cstdint>

#include "base/panic.hpp"
#include "crypto/random.hpp"

namespace tessary::local_mcp {

std::string mcp_session_id_new() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::random_bytes(bytes)) panic("the system random generator failed");
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (std::uint8_t byte : bytes) {
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0x0F]);
  }
  return id;
}

std::string McpSessionSlot::renew() {
  std::string id = mcp_session_id_new();
  std::lock_guard lock(mutex_);
  id_ = id;
  return id;
}

std::optional<std::string> McpSessionSlot::get() const {
  std::lock_guard lock(mutex_);
  return id_;
}

std::optional<std::string> McpSessionSlot::take() {
  std::lock_guard lock(mutex_);
  std::optional<std::string> id = std::move(id_);
  id_.reset();
  return id;
}

}  // namespace tessary::local_mcp
