#include "agent_vault/vault_ids.hpp"

#include "base/json/reader.hpp"
#include "base/text/base64.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"

namespace tessary::agent_vault {

std::string vault_base64url(crypto::ByteView bytes) {
  return text::base64url_encode(crypto::as_text(bytes));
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
    if (data != value->end()) return json::Value(std::move(*data));
  }
  return value;
}

}  // namespace tessary::agent_vault
