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

// Organisation and agent ids: 1 to 128 of A-Z, a-z, 0-9, '.', '_' and '-', the first not '-'
// or '.'.
bool is_valid_agent_id(std::string_view id);
// "vit_" followed by 8 to 64 ASCII letters or digits.
bool is_valid_vault_item_id(std::string_view id);
// Field, member and type names: 1 to 64 of a-z, 0-9 and '_'.
bool is_valid_vault_name(std::string_view name);

// Unpadded base64url of bytes, and its strict reader (no padding, only the URL-safe alphabet,
// zero unused bits).
std::string vault_base64url(crypto::ByteView bytes);

}  // namespace tessary::agent_vault
