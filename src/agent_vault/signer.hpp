#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "crypto/bytes.hpp"
#include "crypto/mldsa65.hpp"

// The vault's signer keys: hybrid Ed25519 + ML-DSA-65 signatures, the signers pinned per API
// host, and the statements they sign.
namespace tessary::agent_vault {

// 1 to 128 characters of A-Z, a-z, 0-9, '-', '.', ':' and '_'.
bool is_valid_vault_key_id(std::string_view key_id);

// One signer key, decoded and ready for verification.
struct VaultSigner {
  std::string key_id;
  crypto::Bytes<32> ed25519{};      // a point of the curve
  crypto::MlDsa65Verifier mldsa65;  // expanded once
};

// The key-id rule, then both texts as strict unpadded base64url of 32 and 1,952 bytes, and the
// Ed25519 bytes as a curve point; none when any step fails.
std::optional<VaultSigner> decode_vault_signer(std::string_view key_id, std::string_view ed25519,
                                               std::string_view mldsa65);

// The texts of one pinned signer entry.
struct VaultSignerText {
  std::string key_id;
  std::string ed25519;
  std::string mldsa65;
};

// The pinned signer tables: for each API host, its entries.
struct VaultSignerTable {
  std::string host;
  std::vector<VaultSignerText> entries;
};
using VaultSignerTables = std::vector<VaultSignerTable>;

// The built-in tables: the production and development API hosts with their entries.
VaultSignerTables builtin_vault_signer_tables();

// Tables from a signer file: a JSON array of {"keyId", "apiHost", "ed25519", "mldsa65", ...};
// each entry joins the table of its apiHost, other members (seeds) are ignored.
std::expected<VaultSignerTables, json::ReadError> vault_signer_tables_from_text(
    std::string_view text);

// The signers pinned for `host` (compared byte for byte), decoded afresh; none for a host with
// no table or a table with an entry that does not decode.
std::optional<std::vector<VaultSigner>> pinned_vault_signers(
    std::string_view host, const VaultSignerTables& tables = builtin_vault_signer_tables());

// True when one of the pinned signers has exactly this key id.
bool signer_is_pinned(std::string_view key_id, std::span<const VaultSigner> pinned);

// The public halves of a new signer.
struct NewKeys {
  std::string ed25519;
  std::string mldsa65;
};

// A hybrid signature: both halves in unpadded base64url, and the signer's key id.
struct KeySig {
  std::string ed25519;
  std::string mldsa65;
  std::string signing_key_id;
};

// One rotation from an old signer key to a new one, signed by the old one.
struct Transition {
  std::uint8_t v = 0;
  std::string old_id;
  std::string new_id;
  NewKeys new_keys;
  KeySig sig;
};

// True only when the signature names the signer, both texts decode, and both halves verify over
// the statement (Ed25519 strictly, ML-DSA-65 with the empty context). Once both texts decode,
// both halves are computed.
bool verify_hybrid_signature(const VaultSigner& signer, crypto::ByteView statement,
                             const KeySig& sig);

// KEY_STATEMENT_LABEL, "|kind|", then the object in canonical JSON (no white space, members in
// byte order of their names).
std::string key_statement(std::string_view kind, const json::Value& object);

// The statement a transition's signature covers.
std::string transition_statement(const Transition& transition);

// The vault keys document: its "transitions" (other members are ignored). When the reply is an
// object with a "data" member, that member is the document. Records inside are read strictly.
std::expected<std::vector<Transition>, json::ReadError> read_vault_keys_document(
    std::string_view reply);

// The walk from the pinned signers along the transitions to the wanted key: a pinned signer of
// that id directly; else, per pinned signer, at most 16 transitions walked once in order from it,
// succeeding when the last signer reached has the wanted id.
std::optional<VaultSigner> verify_key_transitions(std::string_view wanted,
                                                  std::vector<VaultSigner> pinned,
                                                  const std::vector<Transition>& transitions);

}  // namespace tessary::agent_vault

template <>
struct tessary::json::RecordTraits<tessary::agent_vault::NewKeys> {
  using R = tessary::agent_vault::NewKeys;
  static constexpr std::string_view kName = "NewKeys";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto kFields =
      std::make_tuple(field("ed25519", &R::ed25519), field("mldsa65", &R::mldsa65));
};

template <>
struct tessary::json::RecordTraits<tessary::agent_vault::KeySig> {
  using R = tessary::agent_vault::KeySig;
  static constexpr std::string_view kName = "KeySig";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto kFields =
      std::make_tuple(field("ed25519", &R::ed25519), field("mldsa65", &R::mldsa65),
                      field("signingKeyId", &R::signing_key_id));
};

template <>
struct tessary::json::RecordTraits<tessary::agent_vault::Transition> {
  using R = tessary::agent_vault::Transition;
  static constexpr std::string_view kName = "Transition";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto kFields =
      std::make_tuple(field("v", &R::v), field("oldId", &R::old_id), field("newId", &R::new_id),
                      field("newKeys", &R::new_keys), field("sig", &R::sig));
};
