/*
 * Makes random MCP session ids and keeps the current one behind a mutex, so that it can be
 * renewed, read or taken from several threads.
 */
#include "local_mcp/computer_use_link.hpp"

#include "base/panic.hpp"
#include "crypto/random.hpp"

namespace tessary::local_mcp {

std::string mcp_session_id_new() {
  const auto bytes = crypto::random_uuid_v4_bytes();
  if (!bytes) panic("the system random generator failed");
  return crypto::hex_encode(*bytes);
}

std::string McpSessionSlot::renew() {
  // Made before the lock, so the mutex is not held while random bytes are drawn.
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
  // Needed: a moved-from optional still counts as holding a value.
  id_.reset();
  return id;
}

}  // namespace tessary::local_mcp
