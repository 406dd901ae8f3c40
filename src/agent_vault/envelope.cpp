/*
 * Seals intake envelopes and opens reveal envelopes, and turns envelopes into JSON and back.
 * Sealing draws a session id, joins it with the other ids into a context, encapsulates to the
 * public key, derives a content key and encrypts; opening checks the plain fields and sizes,
 * rebuilds the context from what it expects and goes the same way back. The context enters both
 * the key derivation and the associated data, so the two sides must build it byte for byte alike.
 * Intermediate secrets are cleared as soon as the next step has used them.
 */
#include "agent_vault/envelope.hpp"

#include "agent_vault/vault_ids.hpp"
#include "base/json/writer.hpp"
#include "base/text/base64.hpp"
#include "config/deployment.hpp"
#include "crypto/aead.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"

namespace tessary::agent_vault {
namespace {

// The words must stay equal to the variants in EnumTraits, by which the reader recognises them.
std::string_view purpose_word(EnvelopePurpose purpose) {
  switch (purpose) {
    case EnvelopePurpose::kIntake:
      return "intake";
    case EnvelopePurpose::kReveal:
      return "reveal";
    case EnvelopePurpose::kBox:
      break;
  }
  return "box";
}

// Decodes strict unpadded base64url into zeroizing bytes.
std::optional<SecretBytes> decode(std::string_view text) {
  auto bytes = text::base64url_decode(text);
  if (!bytes) return std::nullopt;
  SecretBytes out(bytes->data(), bytes->size());
  // The decoder's own buffer does not wipe itself, so it is zeroized once its bytes are copied.
  zeroize_bytes(*bytes);
  return out;
}

}  // namespace

// Checks the shape only: an unknown alg or a kemCt of the wrong size is read without error and
// refused later, on opening.
std::expected<SealedEnvelope, json::ReadError> read_sealed_envelope(std::string_view text) {
  return json::read_record<SealedEnvelope>(text);
}

std::string write_sealed_envelope(const SealedEnvelope& envelope) {
  std::string out;
  // Member names and order repeat RecordTraits by hand; a change to one needs the same change in
  // the other, or written envelopes no longer read back.
  json::ObjectWriter object(out);
  json::write_u64(object.key("v"), envelope.v);
  json::write_string(object.key("alg"), envelope.alg);
  json::write_string(object.key("purpose"), purpose_word(envelope.purpose));
  json::write_string(object.key("keyId"), envelope.key_id);
  json::write_string(object.key("sessionId"), envelope.session_id);
  json::write_string(object.key("kemCt"), envelope.kem_ct);
  json::write_string(object.key("nonce"), envelope.nonce);
  json::write_string(object.key("ct"), envelope.ct);
  object.close();
  return out;
}

std::optional<std::string> vault_envelope_context(std::string_view purpose, std::string_view org_id,
                                                  std::string_view agent_id,
                                                  std::string_view item_id, std::string_view key_id,
                                                  std::string_view session_id) {
  std::string context(config::kVaultSealLabel);
  for (std::string_view field : {purpose, org_id, agent_id, item_id, key_id, session_id}) {
    // Without this, org "o|a" with agent "b" and org "o" with agent "a|b" would join to the same
    // text. An empty field is allowed and keeps its separators, as in "a||k".
    if (field.find('|') != std::string_view::npos) return std::nullopt;
    context.push_back('|');
    context.append(field);
  }
  return context;
}

std::expected<SecretBytes, crypto::CryptoFailure> derive_envelope_key(
    crypto::ByteView shared_secret, crypto::ByteView kem_ct, std::string_view context) {
  SecretBytes key(32);
  // The salt comes first here, while this function takes the shared secret first. Both are byte
  // views, so a swap would compile and only show as envelopes that no longer open.
  if (auto derived = crypto::hkdf_sha256(kem_ct, shared_secret, crypto::as_bytes(context), key);
      !derived) {
    return std::unexpected(derived.error());
  }
  return key;
}

std::expected<SecretBytes, crypto::CryptoFailure> envelope_aead_open(crypto::ByteView key,
                                                                     crypto::ByteView nonce,
                                                                     crypto::ByteView ct,
                                                                     std::string_view context) {
  return crypto::aes256gcm_open(key, nonce, crypto::as_bytes(context), ct);
}

std::expected<SecretBytes, EnvelopeRefused> open_reveal_envelope(const SealedEnvelope& envelope,
                                                                 const RevealExpectation& expected,
                                                                 const crypto::XWingKeyPair& key) {
  const auto refused = std::unexpected(EnvelopeRefused{});
  if (envelope.v != 1) return refused;
  if (envelope.alg != kEnvelopeAlg) return refused;
  if (envelope.purpose != EnvelopePurpose::kReveal) return refused;
  // After this check the envelope's key id and the expected one are the same, so either may go
  // into the context.
  if (envelope.key_id != expected.key_id) return refused;
  const auto kem_ct = decode(envelope.kem_ct);
  const auto nonce = decode(envelope.nonce);
  const auto ct = decode(envelope.ct);
  if (!kem_ct || kem_ct->size() != crypto::kXWingCiphertextSize) return refused;
  if (!nonce || nonce->size() != crypto::kAesGcmNonceSize) return refused;
  // A ct of exactly 16 bytes is the tag alone and stands for an empty plaintext.
  if (!ct || ct->size() < crypto::kAesGcmTagSize) return refused;
  const auto context =
      vault_envelope_context("reveal", expected.org_id, expected.agent_id, expected.item_id,
                             envelope.key_id, envelope.session_id);
  // The session id is taken from the envelope and compared with nothing; a changed one alters the
  // context and fails at the tag, and one holding '|' is refused here.
  if (!context) return refused;
  // A ciphertext made for another key still yields a secret, just a different one, so the mismatch
  // shows only in the AEAD opening.
  auto shared_secret = crypto::xwing_decaps(key, *kem_ct);
  if (!shared_secret) return refused;
  auto content_key = derive_envelope_key(*shared_secret, *kem_ct, *context);
  // Cleared before the result is looked at, so that a failed derivation leaves no secret behind
  // either.
  shared_secret->clear();
  if (!content_key) return refused;
  auto plaintext = envelope_aead_open(*content_key, *nonce, *ct, *context);
  content_key->clear();
  if (!plaintext) return refused;
  return std::move(*plaintext);
}

std::expected<SealedEnvelope, crypto::CryptoFailure> seal_intake_envelope(
    crypto::ByteView public_key, const IntakeSealing& sealing, crypto::ByteView plaintext) {
  // Drawn first because the context, and through it the content key, depends on it.
  auto session_id = vault_random_id();
  if (!session_id) return std::unexpected(session_id.error());
  const auto context = vault_envelope_context("intake", sealing.org_id, sealing.agent_id,
                                              sealing.item_id, sealing.key_id, *session_id);
  if (!context) return std::unexpected(crypto::CryptoFailure{"a context field holds '|'"});
  SecretBytes eseed(crypto::kXWingEncapsSeedSize);
  if (auto drawn = crypto::random_bytes(eseed); !drawn) return std::unexpected(drawn.error());
  auto encapsulated =
      crypto::xwing_encaps(public_key, std::span<const std::uint8_t, crypto::kXWingEncapsSeedSize>(
                                           eseed.data(), crypto::kXWingEncapsSeedSize));
  // Encapsulation is determined by the seed and the public key, so whoever had this seed could
  // compute the shared secret again.
  eseed.clear();
  if (!encapsulated) return std::unexpected(encapsulated.error());
  auto content_key =
      derive_envelope_key(encapsulated->shared_secret, encapsulated->ciphertext, *context);
  // Only the secret goes; the ciphertext is still needed for the envelope.
  encapsulated->shared_secret.clear();
  if (!content_key) return std::unexpected(content_key.error());
  crypto::Bytes<crypto::kAesGcmNonceSize> nonce;
  if (auto drawn = crypto::random_bytes(nonce); !drawn) return std::unexpected(drawn.error());
  auto ct = crypto::aes256gcm_seal(*content_key, nonce, crypto::as_bytes(*context), plaintext);
  content_key->clear();
  if (!ct) return std::unexpected(ct.error());

  SealedEnvelope envelope;
  envelope.v = 1;
  envelope.alg = kEnvelopeAlg;
  envelope.purpose = EnvelopePurpose::kIntake;
  envelope.key_id = sealing.key_id;
  envelope.session_id = std::move(*session_id);
  // Unpadded text: the 1,120 bytes become 1,494 characters and the 12 nonce bytes become 16.
  envelope.kem_ct = vault_base64url(encapsulated->ciphertext);
  envelope.nonce = vault_base64url(nonce);
  envelope.ct = vault_base64url(*ct);
  return envelope;
}

}  // namespace tessary::agent_vault
