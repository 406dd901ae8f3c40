/*
 * Runs the vault's commands as coroutines that answer either JSON, null or a VaultError. A reveal
 * takes two calls: the prepare stores a fresh key pair under a prepId and answers that id with the
 * public key's hash, then the reveal takes the key out again and uses it to request the item's
 * fields. What lives on between calls sits in AgentVaultState as prepared keys and live reveals,
 * whose deadlines run on the steady clock while a detached timer sweeps up a little later.
 */
#include "agent_vault/vault_commands.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_vault/clipboard.hpp"
#include "agent_vault/reveal.hpp"
#include "agent_vault/seal_hand.hpp"
#include "agent_vault/vault_ids.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/json/value_wipe.hpp"
#include "base/json/writer.hpp"
#include "base/unix_time.hpp"
#include "crypto/random.hpp"

namespace tessary::agent_vault {
namespace {

shell::Outcome failure(VaultError error) { return std::unexpected(vault_error_kind(error)); }
shell::Outcome failure(VaultErrorKind kind) { return failure(vault_error(kind)); }

// Sleeps `wait` on the state's clock, then sweeps both maps of the application's vault state.
// Never cancelled; a clock or runtime that goes away first ends it quietly.
boost::asio::awaitable<void> sweep_after(shell::App app, async::Clock* clock,
                                         async::Clock::Duration wait) {
  co_await async::sleep_for(*clock, wait);
  // The state is looked up only after the sleep, so the waiting task holds no VaultRef of its own.
  // The sweep goes by deadline and not by the entry that started the timer, so an entry used or
  // forgotten earlier needs no cancelling.
  if (auto vault = app.state<AgentVaultState>()) {
    vault->vault_sweep_expired(vault->clock().steady_now());
  }
}

boost::asio::awaitable<void> prepared_expiry_task(shell::App app, async::Clock* clock) {
  // The wait is 300.250 s for a key that lives 300 s, so the deadline has passed by the time the
  // sweep looks.
  co_await sweep_after(std::move(app), clock, kPreparedExpiryWait);
}

boost::asio::awaitable<void> reveal_expiry_task(shell::App app, async::Clock* clock) {
  co_await sweep_after(std::move(app), clock, kRevealExpiryWait);
}

void spawn_detached(const boost::asio::any_io_executor& executor,
                    boost::asio::awaitable<void> task) {
  // Nobody awaits the task, so the empty handler drops an exception that ends it.
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
}

void schedule_reveal_expiry(const boost::asio::any_io_executor& executor, shell::App app,
                            async::Clock& clock) {
  spawn_detached(executor, reveal_expiry_task(std::move(app), &clock));
}

// {"prepId","recipientKeyHash"}.
std::string reveal_prepare_reply(std::string_view prep_id, std::string_view key_hash) {
  std::string out;
  json::ObjectWriter reply(out);
  json::write_string(reply.key("prepId"), prep_id);
  json::write_string(reply.key("recipientKeyHash"), key_hash);
  reply.close();
  return out;
}

// Wipes the value's strings when the scope ends, also when a coroutine frame is destroyed.
struct ValueWipe {
  // Only a reference: the value must outlive this guard.
  json::Value& value;
  ~ValueWipe() { json::json_value_wipe(value); }
};

// Counts bytes and compares plain ASCII ranges, so neither the locale nor the signedness of char
// matters. The bytes c3 85 followed by "bcd" pass the length check as five bytes, then fail on the
// first one.
bool is_valid_code(std::string_view code) {
  if (code.size() < 4 || code.size() > 10) return false;
  for (char c : code) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The clipboard's own reason for failing is dropped; the caller sees only the kind kOther.
shell::Outcome copied(const platform::ClipboardStatus& status) {
  if (!status) return failure(VaultErrorKind::kOther);
  return shell::Answer::null();
}

}  // namespace

boost::asio::awaitable<shell::Outcome> agent_vault_reveal_prepare(std::string agent_id,
                                                                  std::string item_id,
                                                                  GatewayRef gateway,
                                                                  VaultRef vault, shell::App app) {
  if (!is_valid_agent_id(agent_id) || !is_valid_vault_item_id(item_id)) {
    co_return failure(VaultErrorKind::kOther);
  }
  auto host = co_await vault_gateway_host(*gateway);
  if (!host) co_return failure(host.error());
  // Two cases end alike here: the gateway names no host, or the signer tables pin nothing for it.
  // No key is made for a host whose intake could not be verified.
  if (!*host || !pinned_vault_signers(**host, vault->signer_tables())) {
    co_return failure(VaultErrorKind::kIntakeUntrusted);
  }
  SecretBytes seed(crypto::kXWingSeedSize);
  // Without random bytes the command stops, so a key pair is never derived from an unfilled seed.
  if (!crypto::random_bytes(crypto::MutableBytes(seed.data(), seed.size()))) {
    co_return failure(VaultErrorKind::kCrypto);
  }
  PreparedKey prepared{crypto::xwing_keygen(std::span<const std::uint8_t, crypto::kXWingSeedSize>(
                           seed.data(), crypto::kXWingSeedSize)),
                       std::move(agent_id),
                       std::move(item_id),
                       {}};
  // The key pair exists now, so the seed is cleared before the next step that can return early.
  seed.clear();
  auto random_id = vault_random_id();
  if (!random_id) co_return failure(VaultErrorKind::kCrypto);
  std::string prep_id = "rk_" + *random_id;
  // The hash has to be taken before the insert below moves the key pair away.
  const std::string key_hash = recipient_key_hash(prepared.key_pair.public_key);
  async::Clock& clock = vault->clock();
  // One clock reading serves both the deadline and the insert, so the two agree on the time.
  const auto now = clock.steady_now();
  prepared.deadline = now + kPreparedKeyLifetime;
  vault->prepared_key_insert(prep_id, std::move(prepared), now);
  const auto executor = co_await boost::asio::this_coro::executor;
  spawn_detached(executor, prepared_expiry_task(std::move(app), &clock));
  co_return shell::Answer::raw_json(reveal_prepare_reply(prep_id, key_hash));
}

boost::asio::awaitable<shell::Outcome> agent_vault_reveal(
    std::string org_id, std::string agent_id, std::string item_id, SecretString step_up_token,
    std::string prep_id, std::string field, GatewayRef gateway, VaultRef vault, shell::App app) {
  // Taking the key removes it before anything else is checked, so a reveal that fails later has
  // still used it up and the caller must prepare again.
  auto key = vault->take_prepared_key(prep_id, agent_id, item_id);
  if (!key) co_return failure(key.error());
  const RevealRequest request{prep_id, org_id, agent_id, item_id, &step_up_token, field};
  auto fields = co_await request_reveal(std::move(*key), request, *gateway);
  // The request holds a pointer to the token, so it may be cleared only once the request is done.
  // Doing it before the result is looked at covers success and failure alike.
  step_up_token.clear();
  if (!fields) co_return failure(fields.error());
  auto random_id = vault_random_id();
  if (!random_id) co_return failure(VaultErrorKind::kCrypto);
  std::string reveal_id = "rvl_" + *random_id;

  std::string out;
  json::ObjectWriter reply(out);
  json::write_string(reply.key("revealId"), reveal_id);
  json::ObjectWriter fields_out(reply.key("fields"));
  for (const auto& [name, value] : *fields) json::write_string(fields_out.key(name), value.view());
  // The inner object must be closed before "hideAt" is written to the outer one.
  fields_out.close();

  async::Clock& clock = vault->clock();
  const auto now = clock.steady_now();
  // The steady clock decides when the reveal expires; the wall clock only gives the caller a time
  // to show, as Unix milliseconds.
  const auto wall = clock.system_now();
  // The fields and the id are moved from here on, so both had to be in the reply text already.
  LiveReveal live{std::move(*fields), now + kRevealLifetime};
  vault->live_reveal_insert(std::move(reveal_id), std::move(live), now);
  const auto executor = co_await boost::asio::this_coro::executor;
  schedule_reveal_expiry(executor, std::move(app), clock);

  json::write_u64(reply.key("hideAt"), unix_time_millis(wall + kRevealLifetime));
  reply.close();
  co_return shell::Answer::raw_json(std::move(out));
}

boost::asio::awaitable<shell::Outcome> agent_vault_forget(std::string reveal_id, VaultRef vault) {
  vault->forget(reveal_id);
  co_return shell::Answer::null();
}

boost::asio::awaitable<shell::Outcome> agent_vault_seal_hand(
    std::string org_id, std::string agent_id, std::optional<std::string> item_id,
    std::string item_type, json::Value binding, json::Value secret, GatewayRef gateway,
    VaultRef vault) {
  // Declared before the first await, so the strings are wiped whether sealing succeeds, fails or
  // the frame is destroyed midway.
  ValueWipe wipe_secret{secret};
  std::optional<std::string_view> item;
  if (item_id) item = *item_id;
  const SealHandArgs args{org_id, agent_id, item, item_type, &binding, &secret};
  auto envelope = co_await seal_hand(args, *gateway, vault->signer_tables());
  if (!envelope) co_return failure(envelope.error());
  co_return shell::Answer::raw_json(write_sealed_envelope(*envelope));
}

boost::asio::awaitable<shell::Outcome> agent_vault_copy_code(SecretString code, VaultRef vault) {
  if (!is_valid_code(code.view())) {
    code.clear();
    co_return failure(VaultErrorKind::kOther);
  }
  co_return copied(place_secret_on_clipboard(vault->clipboard(), std::move(code)));
}

boost::asio::awaitable<shell::Outcome> agent_vault_copy(std::string reveal_id, std::string field,
                                                        VaultRef vault) {
  // The current time goes along so that an expired reveal is refused even when its timer has not
  // swept it yet.
  auto value = vault->live_field_copy(reveal_id, field, vault->clock().steady_now());
  if (!value) co_return failure(VaultErrorKind::kOther);
  co_return copied(place_secret_on_clipboard(vault->clipboard(), std::move(*value)));
}

boost::asio::awaitable<shell::Outcome> agent_vault_reveal_copy(
    std::string org_id, std::string agent_id, std::string item_id, SecretString step_up_token,
    std::string prep_id, std::string field, GatewayRef gateway, VaultRef vault) {
  auto key = vault->take_prepared_key(prep_id, agent_id, item_id);
  if (!key) co_return failure(key.error());
  const RevealRequest request{prep_id, org_id, agent_id, item_id, &step_up_token, field};
  auto fields = co_await request_reveal(std::move(*key), request, *gateway);
  if (!fields) co_return failure(fields.error());
  // Only the wanted field is taken out of the map; the rest are cleared before the clipboard is
  // touched. No live reveal is stored, so no timer is needed. An empty node means the item has no
  // such field.
  auto entry = fields->extract(field);
  fields->clear();
  if (entry.empty()) co_return failure(VaultErrorKind::kNotFound);
  auto status = place_secret_on_clipboard(vault->clipboard(), std::move(entry.mapped()));
  step_up_token.clear();
  co_return copied(status);
}

}  // namespace tessary::agent_vault
