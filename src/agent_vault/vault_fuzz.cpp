// libFuzzer target: what the vault reads from the service. The first byte picks the reader, the
// rest is its text.
//   0  A sealed envelope: what the reader accepts, the writer writes as a text the reader reads
//      back to the same envelope, and writing that again gives the same text; the reveal opener
//      refuses it or opens only what the expectation names.
//   1  The vault keys document: the walk from the pinned signer (the seeds' own, "f0") reaches
//      only the key asked for, and only a pinned one or the new key of a transition; each
//      transition's statement is canonical JSON (reading and writing it again changes nothing).
//   2  An intake key statement (as JSON): a statement that passes every check names the key it
//      was read with and a 1,216-byte public key; its signed text is canonical JSON.
//   3  An expiry time: what parse_expires_at accepts is a real UTC date and time and gives the
//      milliseconds the calendar gives.
//   4  Any JSON value as a key statement: canonical, so equal values give equal statements.
// The seeds hold a transition and a statement that f0 signed, so the walk and the checks run
// to their end on them and on what the fuzzer makes of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_vault/envelope.hpp"
#include "agent_vault/intake.hpp"
#include "agent_vault/signer.hpp"
#include "agent_vault/vault_fuzz_signer.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "config/deployment.hpp"
#include "crypto/xwing.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;
using namespace tessary::agent_vault;
using tessary::test::fuzz_fail;

bool same_envelope(const SealedEnvelope& a, const SealedEnvelope& b) {
  return a.v == b.v && a.alg == b.alg && a.purpose == b.purpose && a.key_id == b.key_id &&
         a.session_id == b.session_id && a.kem_ct == b.kem_ct && a.nonce == b.nonce && a.ct == b.ct;
}

const crypto::XWingKeyPair& reveal_key() {
  static const crypto::XWingKeyPair key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    return crypto::xwing_keygen(seed);
  }();
  return key;
}

void check_envelope(std::string_view text) {
  const auto read = read_sealed_envelope(text);
  if (!read) return;
  const std::string written = write_sealed_envelope(*read);
  const auto again = read_sealed_envelope(written);
  if (!again || !same_envelope(*again, *read)) fuzz_fail("envelope round trip", text);
  if (write_sealed_envelope(*again) != written) fuzz_fail("envelope writer", text);
  const RevealExpectation expected{"org", "agent", "item", read->key_id};
  if (open_reveal_envelope(*read, expected, reveal_key()) &&
      (read->v != 1 || read->alg != kEnvelopeAlg || read->purpose != EnvelopePurpose::kReveal)) {
    fuzz_fail("reveal opened an envelope it should refuse", text);
  }
}

// The JSON after the statement's "label|kind|" prefix reads and writes back to itself.
void check_canonical(std::string_view statement, std::string_view kind, std::string_view input) {
  const std::string prefix =
      std::string(config::KEY_STATEMENT_LABEL) + "|" + std::string(kind) + "|";
  if (!statement.starts_with(prefix)) fuzz_fail("statement prefix", input);
  const std::string_view body = statement.substr(prefix.size());
  const auto value = json::parse(body);
  if (!value) fuzz_fail("statement is no JSON", input);
  std::string rewritten;
  json::write_value(rewritten, *value);
  if (rewritten != body) fuzz_fail("statement is not canonical", input);
}

// The seeds' signer, decoded afresh (a signer cannot be copied).
std::vector<VaultSigner> pinned() {
  static const VaultSignerTables tables = {
      {fuzz::kSignerHost, {{"f0", fuzz::kSignerEd25519, fuzz::kSignerMlDsa65}}}};
  return pinned_vault_signers(fuzz::kSignerHost, tables).value();
}

void check_keys_document(std::string_view text) {
  const auto transitions = read_vault_keys_document(text);
  if (!transitions) return;
  for (const Transition& t : *transitions)
    check_canonical(transition_statement(t), "transition", text);
  std::vector<std::string> wanted{"f0", "f1", "absent"};
  for (const Transition& t : *transitions) wanted.push_back(t.new_id);
  for (const std::string& id : wanted) {
    const auto reached = verify_key_transitions(id, pinned(), *transitions);
    if (!reached) continue;
    if (reached->key_id != id) fuzz_fail("the walk reached another key", text);
    bool named = signer_is_pinned(id, pinned());
    for (const Transition& t : *transitions) named = named || t.new_id == id;
    if (!named) fuzz_fail("the walk reached a key nothing names", text);
  }
}

void check_intake(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return;
  const auto statement = read_intake_key_statement(*value);
  if (!statement) return;
  check_canonical(intake_statement(*statement), "intake", text);
  const auto verified =
      check_intake_statement(*statement, statement->org_id, statement->agent_id, 0, pinned(), {});
  if (verified && (verified->key_id != statement->key_id || verified->public_key.size() != 1216)) {
    fuzz_fail("intake statement", text);
  }
}

void check_expires_at(std::string_view text) {
  const auto millis = parse_expires_at(text);
  if (!millis) return;
  // "YYYY-MM-DDTHH:MM:SS[.digits]Z" by the calendar.
  const auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') fuzz_fail("expiry digit", text);
      v = v * 10 + (c - '0');
    }
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year(number(0, 4)), month(number(5, 2)), day(number(8, 2))};
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) fuzz_fail("expiry date", text);
  std::int64_t expected = duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count() +
                          ((hour * 60 + minute) * 60 + second) * std::int64_t{1000};
  if (text.size() > 20) {
    int fraction = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      fraction = fraction * 10 + (20 + i < text.size() - 1 ? number(20 + i, 1) : 0);
    }
    expected += fraction;
  }
  if (*millis != expected) fuzz_fail("expiry milliseconds", text);
}

void check_key_statement(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return;
  const std::string statement = key_statement("any", *value);
  check_canonical(statement, "any", text);
  // The same value written another way gives the same statement.
  const auto spaced = json::parse(value->dump(2));
  if (!spaced || key_statement("any", *spaced) != statement) fuzz_fail("key statement", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  return tessary::test::fuzz_run([&] {
    switch (data[0] % 5) {
      case 0:
        check_envelope(text);
        break;
      case 1:
        check_keys_document(text);
        break;
      case 2:
        check_intake(text);
        break;
      case 3:
        check_expires_at(text);
        break;
      default:
        check_key_statement(text);
        break;
    }
  });
}
