/*
 * Fetches one sealed vault item from the service and opens it into named secret fields.
 * request_reveal checks its arguments, posts the public key, reads the sealed envelope from the
 * reply, opens it with the private key and splits the plaintext into fields. Each secret buffer is
 * wiped or released once the next step has its copy, and scope guards cover early returns and a
 * coroutine dropped while waiting. vault_gateway_host stands apart and only looks up the api host.
 */
#include "agent_vault/reveal.hpp"

#include <utility>

#include "agent_vault/vault_ids.hpp"
#include "base/json/reader.hpp"
#include "base/json/value_wipe.hpp"
#include "base/json/writer.hpp"
#include "gateway/gateway_call.hpp"
#include "net/url/url.hpp"

namespace tessary::agent_vault {
namespace {

// Wipes a JSON value when the scope ends, also when a coroutine frame is destroyed.
struct ValueWipe {
  // A reference, so the value must be declared before its guard: locals are destroyed in reverse
  // order, and the wipe needs it alive.
  json::Value& value;
  ~ValueWipe() { json::json_value_wipe(value); }
};

bool reveal_args_valid(const RevealRequest& r) {
  return is_valid_agent_id(r.org_id) && is_valid_agent_id(r.agent_id) &&
         is_valid_vault_item_id(r.item_id) && r.step_up_token != nullptr &&
         !r.step_up_token->empty() && is_valid_vault_name(r.field);
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<std::string>, VaultError>> vault_gateway_host(
    const gateway::GatewayState& gateway) {
  std::string base;
  {
    auto endpoints = co_await gateway.endpoints->read();
    if (!*endpoints) co_return std::unexpected(vault_error(VaultErrorKind::kUnavailable));
    // Copied out so that the read guard can end with this block, before the address is parsed.
    base = (*endpoints)->api.base;
  }
  auto url = net::Url::parse(base);
  if (!url || !url->host || url->host->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(*url->host);
}

std::expected<RevealReply, json::ReadError> read_reveal_reply(std::string_view reply) {
  auto value = json::parse(reply);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_object() && value->contains("data")) {
    // The last "data" when it repeats, as the parsed value keeps it.
    const auto offset = json::find_member(reply, "data");
    if (!offset) return std::unexpected(json::ReadError{"no data member", std::nullopt});
    // Reads from the text, not from the parsed value, which has already dropped repeated members
    // and could not show them.
    return json::read_record_at<RevealReply>(reply, *offset);
  }
  return json::read_record<RevealReply>(reply);
}

std::optional<FieldMap> plaintext_fields(std::string_view plaintext) {
  auto parsed = json::parse(plaintext);
  if (!parsed) return std::nullopt;
  ValueWipe wipe_parsed{*parsed};
  if (!parsed->is_object()) return std::nullopt;
  FieldMap fields;
  for (auto& [name, value] : parsed->get_ref<json::Value::object_t&>()) {
    if (value.is_string()) {
      fields.insert_or_assign(name, SecretString(value.get_ref<const std::string&>()));
      continue;
    }
    std::size_t length = 0;
    json::json_value_encoded_length(value, length);
    SecretString text;
    // Reserving the full length first keeps the strings from growing, which would free old buffers
    // with secret text still in them.
    text.reserve(length);
    std::string written;
    written.reserve(length);
    json::write_value(written, value);
    text.append(written);
    wipe(written);
    fields.insert_or_assign(name, std::move(text));
  }
  return fields;
}

boost::asio::awaitable<std::expected<FieldMap, VaultError>> request_reveal(
    crypto::XWingKeyPair key_pair, RevealRequest request, const gateway::GatewayState& gateway) {
  // Held in the frame: released (and its private halves wiped) on every path.
  std::optional<crypto::XWingKeyPair> key(std::move(key_pair));
  // Checked before the path is built, since the ids go into it as they are.
  if (!reveal_args_valid(request)) co_return std::unexpected(vault_error(VaultErrorKind::kOther));

  json::Value body = json::Value::object();
  // Covers a coroutine destroyed during the call below; the explicit wipe after it clears the
  // token sooner on the normal path.
  ValueWipe wipe_body{body};
  body["stepUpToken"] = std::string(request.step_up_token->view());
  body["recipientKeyId"] = std::string(request.recipient_key_id);
  body["recipientPublicKey"] = vault_base64url(key->public_key);
  body["field"] = std::string(request.field);
  std::string path = "/v2/agents/" + std::string(request.agent_id) + "/vault/items/" +
                     std::string(request.item_id) + "/reveal";
  auto reply = co_await gateway::gateway_call_json(gateway, gateway::GatewayHost::kApi, "POST",
                                                   std::move(path), &body, std::nullopt,
                                                   /*secret_body=*/true);
  json::json_value_wipe(body);
  if (!reply) co_return std::unexpected(vault_error_from_gateway(reply.error()));
  // The reply is copied into a SecretString and the plain string wiped at once, so later returns
  // leave no plain copy of it.
  const SecretString reply_text(*reply);
  wipe(*reply);

  auto read = read_reveal_reply(reply_text.view());
  if (!read) co_return std::unexpected(vault_error(VaultErrorKind::kOther));
  // Built from the request and not from the reply, so an envelope is held to the ids that were
  // asked for.
  const RevealExpectation expected{request.org_id, request.agent_id, request.item_id,
                                   request.recipient_key_id};
  auto plaintext = open_reveal_envelope(read->sealed, expected, *key);
  key.reset();
  if (!plaintext) co_return std::unexpected(vault_error(VaultErrorKind::kCrypto));
  auto fields = plaintext_fields(crypto::as_text(*plaintext));
  // Cleared only now, because plaintext_fields reads a view into this buffer.
  plaintext->clear();
  // Plaintext that is not a JSON object gives the same error kind as an envelope that does not
  // open.
  if (!fields) co_return std::unexpected(vault_error(VaultErrorKind::kCrypto));
  co_return std::move(*fields);
}

}  // namespace tessary::agent_vault
