#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json/read_error.hpp"
#include "base/json/value.hpp"
#include "crypto/bytes.hpp"

// Small helpers shared by the vault's envelopes, keys and replies.
namespace tessary::agent_vault {

// 16 bytes from the system random generator in unpadded base64url (22 characters).
std::expected<std::string, crypto::CryptoFailure> vault_random_id();

// SHA-256 of the 1,216 public-key bytes in unpadded base64url (43 characters).
std::string recipient_key_hash(crypto::ByteView public_key);

// The reply parsed as JSON; when it is an object with a member "data", that member's value.
std::expected<json::Value, json::ReadError> vault_reply_unwrap_data(std::string_view reply);

// Unpadded base64url of bytes, and its strict reader (no padding, only the URL-safe alphabet,
// zero unused bits).
std::string vault_base64url(crypto::ByteView bytes);

}  // namespace tessary::agent_vault
