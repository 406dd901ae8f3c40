/*
 * Seals a person's secret to an agent's intake key once the vault's signers have vouched for that
 * key. seal_hand checks the arguments, finds the signers pinned for the gateway's host, fetches
 * the agent's key statement and, when that names an unpinned signer, the transitions too.
 * check_intake_statement then yields the key that seal_intake_secret encrypts the plaintext to. A
 * failed request keeps its gateway error, while a reply or statement that cannot be accepted ends
 * as kIntakeUntrusted.
 */
#include "agent_vault/seal_hand.hpp"

#include "agent_vault/reveal.hpp"
#include "agent_vault/vault_ids.hpp"
#include "base/json/writer.hpp"
#include "base/unix_time.hpp"
#include "gateway/gateway_call.hpp"

namespace tessary::agent_vault {
namespace {

constexpr std::string_view kVaultKeysPath = "/.well-known/tessary-vault-keys";

bool member_names_valid(const json::Value& object) {
  // The value must already be known to be an object, as get_ref does not convert. Names inside
  // nested objects are not looked at.
  for (const auto& [name, value] : object.get_ref<const json::Value::object_t&>()) {
    if (!is_valid_vault_name(name)) return false;
  }
  return true;
}

}  // namespace

std::expected<void, VaultError> check_seal_hand_args(const SealHandArgs& a) {
  // The order matters: each pointer is tested for null before it is dereferenced, and is_object()
  // comes before member_names_valid. An empty binding passes, an empty secret does not.
  const bool ok = is_valid_agent_id(a.org_id) && is_valid_agent_id(a.agent_id) &&
                  (!a.item_id || is_valid_vault_item_id(*a.item_id)) &&
                  is_valid_vault_name(a.item_type) && a.binding != nullptr &&
                  a.binding->is_object() && member_names_valid(*a.binding) && a.secret != nullptr &&
                  a.secret->is_object() && !a.secret->empty() && member_names_valid(*a.secret);
  if (!ok) return std::unexpected(vault_error(VaultErrorKind::kOther));
  return {};
}

SecretString sealed_plaintext(const SealHandArgs& a) {
  static constexpr std::string_view kBinding = R"({"binding":)";
  static constexpr std::string_view kSecret = R"(,"secret":)";
  static constexpr std::string_view kType = R"(,"type":)";
  static constexpr std::string_view kVersion = R"(,"v":1})";
  // The 2 is for the quotes around item_type. With binding {}, secret {"a":1} and type login the
  // sum is 36 + 2 + 2 + 7 + 5 = 52.
  std::size_t length = kBinding.size() + kSecret.size() + kType.size() + kVersion.size() + 2;
  json::json_value_encoded_length(*a.binding, length);
  json::json_value_encoded_length(*a.secret, length);
  json::json_string_escaped_length(a.item_type, length);

  std::string out;
  // Growing the string later would free a buffer that still holds part of the secret, where
  // wipe(out) could not reach it.
  out.reserve(length);
  out.append(kBinding);
  json::write_value(out, *a.binding);
  out.append(kSecret);
  json::write_value(out, *a.secret);
  out.append(kType);
  json::write_string(out, a.item_type);
  out.append(kVersion);
  SecretString plaintext;
  plaintext.reserve(out.size());
  plaintext.append(out);
  wipe(out);
  return plaintext;
}

std::expected<SealedEnvelope, VaultError> seal_intake_secret(const SealHandArgs& args,
                                                             const VerifiedIntakeKey& key) {
  // Checked here as well because this can be called without seal_hand, and sealed_plaintext
  // dereferences binding and secret unconditionally.
  if (auto checked = check_seal_hand_args(args); !checked) return std::unexpected(checked.error());
  const SecretString plaintext = sealed_plaintext(args);
  const IntakeSealing sealing{args.org_id, args.agent_id, args.item_id.value_or(""), key.key_id};
  auto envelope = seal_intake_envelope(key.public_key, sealing, crypto::as_bytes(plaintext.view()));
  if (!envelope) return std::unexpected(vault_error(VaultErrorKind::kCrypto));
  return std::move(*envelope);
}

// The references, and the views inside args, are used after suspension points, so what they refer
// to must outlive the awaitable.
boost::asio::awaitable<std::expected<SealedEnvelope, VaultError>> seal_hand(
    const SealHandArgs& args, const gateway::GatewayState& gateway,
    const VaultSignerTables& tables) {
  const auto untrusted = std::unexpected(vault_error(VaultErrorKind::kIntakeUntrusted));
  if (auto checked = check_seal_hand_args(args); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto host = co_await vault_gateway_host(gateway);
  if (!host) co_return std::unexpected(host.error());
  if (!*host) co_return untrusted;
  auto pinned = pinned_vault_signers(**host, tables);
  if (!pinned) co_return untrusted;

  std::string intake_path = "/v2/agents/" + std::string(args.agent_id) + "/vault/intake-key";
  auto statement_reply = co_await gateway::gateway_call_json(
      gateway, gateway::GatewayHost::kApi, "GET", std::move(intake_path), nullptr, std::nullopt);
  if (!statement_reply)
    co_return std::unexpected(vault_error_from_gateway(statement_reply.error()));
  auto statement_value = vault_reply_unwrap_data(*statement_reply);
  if (!statement_value) co_return untrusted;
  auto statement = read_intake_key_statement(*statement_value);
  if (!statement) co_return untrusted;

  std::vector<Transition> transitions;
  if (!signer_is_pinned(statement->sig.signing_key_id, *pinned)) {
    auto document =
        co_await gateway::gateway_call_json(gateway, gateway::GatewayHost::kAuth, "GET",
                                            std::string(kVaultKeysPath), nullptr, std::nullopt);
    if (!document) co_return std::unexpected(vault_error_from_gateway(document.error()));
    auto read = read_vault_keys_document(*document);
    if (!read) co_return untrusted;
    transitions = std::move(*read);
  }
  // Read after the last request, so that time spent waiting counts against the statement's expiry.
  const std::uint64_t now = unix_time_millis();
  auto key = check_intake_statement(*statement, args.org_id, args.agent_id, now, std::move(*pinned),
                                    transitions);
  if (!key) co_return untrusted;
  co_return seal_intake_secret(args, *key);
}

}  // namespace tessary::agent_vault
