/*
 * Makes and checks the short texts the vault uses as ids, and opens its replies. Random ids and
 * key hashes both go through the one base64url encoder, so they share an alphabet. The validators
 * look at form only: a true result does not say that the item or agent exists.
 */
#include "agent_vault/vault_ids.hpp"

#include "base/json/reader.hpp"
#include "base/text/base64.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"

namespace tessary::agent_vault {

std::string vault_base64url(crypto::ByteView bytes) {
  return text::base64url_encode(crypto::as_text(bytes));
}

namespace {

// Plain range checks keep this to ASCII whatever the locale, and a negative char simply fails
// them.
bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_valid_agent_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '-' || id.front() == '.') return false;
  for (char c : id) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool is_valid_vault_item_id(std::string_view id) {
  if (!id.starts_with("vit_")) return false;
  const std::string_view rest = id.substr(4);
  // With the prefix, a whole id is 12 to 68 characters long.
  if (rest.size() < 8 || rest.size() > 64) return false;
  for (char c : rest) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

bool is_valid_vault_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::expected<std::string, crypto::CryptoFailure> vault_random_id() {
  crypto::Bytes<16> bytes;
  if (auto filled = crypto::random_bytes(bytes); !filled) return std::unexpected(filled.error());
  return vault_base64url(bytes);
}

std::string recipient_key_hash(crypto::ByteView public_key) {
  return vault_base64url(crypto::sha256(public_key));
}

std::expected<json::Value, json::ReadError> vault_reply_unwrap_data(std::string_view reply) {
  auto value = json::parse(reply);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_object()) {
    auto data = value->find("data");
    // One layer only is taken off: {"data":{"data":1}} gives {"data":1}. A null "data" is still
    // present and comes back as null.
    if (data != value->end()) return json::Value(std::move(*data));
  }
  return value;
}

}  // namespace tessary::agent_vault
