#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/zeroize.hpp"
#include "crypto/bytes.hpp"
#include "crypto/xwing.hpp"

// The vault's sealed envelope: X-Wing key encapsulation, an HKDF-SHA256 content key and
// AES-256-GCM, bound to its organisation, agent, item, key and session by the envelope context.
namespace tessary::agent_vault {

inline constexpr std::string_view kEnvelopeAlg = "xwing768+a256gcm";

enum class EnvelopePurpose { kIntake, kReveal, kBox };

struct SealedEnvelope {
  std::uint8_t v = 0;
  std::string alg;
  EnvelopePurpose purpose = EnvelopePurpose::kIntake;
  std::string key_id;
  std::string session_id;
  std::string kem_ct;  // base64url, 1,120 bytes decoded
  std::string nonce;   // base64url, 12 bytes decoded
  std::string ct;      // base64url, ciphertext ‖ 16-byte tag
};

// From the text, so that a repeated member is seen: all eight members required, an unknown or
// repeated member refused, v an integer 0-255, purpose one of its three words; or an array of
// exactly the eight values in member order.
std::expected<SealedEnvelope, json::ReadError> read_sealed_envelope(std::string_view text);

// Compact JSON with the members in the order v, alg, purpose, keyId, sessionId, kemCt, nonce, ct.
std::string write_sealed_envelope(const SealedEnvelope& envelope);

// The seal label followed by "|purpose|orgId|agentId|itemId|keyId|sessionId"; none when a field
// holds '|'. itemId is empty when the sealing concerns no item.
std::optional<std::string> vault_envelope_context(std::string_view purpose, std::string_view org_id,
                                                  std::string_view agent_id,
                                                  std::string_view item_id, std::string_view key_id,
                                                  std::string_view session_id);

// HKDF-SHA256(salt = kemCt, ikm = shared secret, info = context), 32 bytes.
std::expected<SecretBytes, crypto::CryptoFailure> derive_envelope_key(
    crypto::ByteView shared_secret, crypto::ByteView kem_ct, std::string_view context);

// AES-256-GCM opening of `ct` (tag last) under the content key with the context as associated
// data.
std::expected<SecretBytes, crypto::CryptoFailure> envelope_aead_open(crypto::ByteView key,
                                                                     crypto::ByteView nonce,
                                                                     crypto::ByteView ct,
                                                                     std::string_view context);

// What the opener expects of a reveal envelope.
struct RevealExpectation {
  std::string_view org_id;
  std::string_view agent_id;
  std::string_view item_id;
  std::string_view key_id;  // the prepared key's prepId
};

// One refusal for every failed step; which check failed is not told.
struct EnvelopeRefused {};

// The opening steps in order: v 1, alg, purpose reveal, keyId, the decoded sizes (kemCt 1,120,
// nonce 12, ct at least 16), the context, decapsulation, the content key, the AEAD opening.
std::expected<SecretBytes, EnvelopeRefused> open_reveal_envelope(const SealedEnvelope& envelope,
                                                                 const RevealExpectation& expected,
                                                                 const crypto::XWingKeyPair& key);

// What an intake sealing binds.
struct IntakeSealing {
  std::string_view org_id;
  std::string_view agent_id;
  std::string_view item_id;  // empty for none
  std::string_view key_id;   // the intake key's keyId
};

// The sealing steps: a fresh sessionId, the context, X-Wing encapsulation with 64 fresh random
// bytes, the content key, a fresh nonce and AES-256-GCM. A refused public key, a context refusal
// or a failing random generator ends it.
std::expected<SealedEnvelope, crypto::CryptoFailure> seal_intake_envelope(
    crypto::ByteView public_key, const IntakeSealing& sealing, crypto::ByteView plaintext);

}  // namespace tessary::agent_vault

template <>
struct tessary::json::EnumTraits<tessary::agent_vault::EnvelopePurpose> {
  static constexpr std::string_view kName = "EnvelopePurpose";
  static constexpr std::array<std::string_view, 3> kVariants = {"intake", "reveal", "box"};
};

template <>
struct tessary::json::RecordTraits<tessary::agent_vault::SealedEnvelope> {
  using E = tessary::agent_vault::SealedEnvelope;
  static constexpr std::string_view kName = "SealedEnvelope";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto kFields =
      std::make_tuple(field("v", &E::v), field("alg", &E::alg), field("purpose", &E::purpose),
                      field("keyId", &E::key_id), field("sessionId", &E::session_id),
                      field("kemCt", &E::kem_ct), field("nonce", &E::nonce), field("ct", &E::ct));
};
