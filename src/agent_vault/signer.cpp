/*
 * Decodes the vault's signer keys, checks their hybrid signatures and follows key rotations from a
 * pinned signer to a newer one. Pinned entries stay text in the tables until pinned_vault_signers
 * decodes those of one host. read_vault_keys_document turns a reply into transitions without
 * judging them; verify_key_transitions does that, checking each matching one with the key reached
 * so far and then decoding its new keys as the next signer. Signer and verifier must build
 * byte-identical statements, which is why key_statement writes canonical JSON.
 */
#include "agent_vault/signer.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/base64.hpp"
#include "config/deployment.hpp"
#include "crypto/ed25519.hpp"

namespace tessary::agent_vault {
namespace {

// Counts the whole list, including transitions that belong to other chains.
constexpr std::size_t kMaxTransitions = 16;

struct VaultKeysDocument {
  std::vector<Transition> transitions;
};

struct SignerFileEntry {
  std::string key_id;
  std::string api_host;
  std::string ed25519;
  std::string mldsa65;
};

}  // namespace
}  // namespace tessary::agent_vault

// Unknown members are tolerated at this level, as kDenyUnknownFields is not set; the Transition,
// NewKeys and KeySig records inside do set it.
template <>
struct tessary::json::RecordTraits<tessary::agent_vault::VaultKeysDocument> {
  using R = tessary::agent_vault::VaultKeysDocument;
  static constexpr std::string_view kName = "VaultKeysDocument";
  static constexpr auto kFields = std::make_tuple(field("transitions", &R::transitions));
};

template <>
struct tessary::json::RecordTraits<tessary::agent_vault::SignerFileEntry> {
  using R = tessary::agent_vault::SignerFileEntry;
  static constexpr std::string_view kName = "SignerFileEntry";
  static constexpr auto kFields =
      std::make_tuple(field("keyId", &R::key_id), field("apiHost", &R::api_host),
                      field("ed25519", &R::ed25519), field("mldsa65", &R::mldsa65));
};

namespace tessary::agent_vault {

bool is_valid_vault_key_id(std::string_view key_id) {
  if (key_id.empty() || key_id.size() > 128) return false;
  for (char c : key_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<VaultSigner> decode_vault_signer(std::string_view key_id, std::string_view ed25519,
                                               std::string_view mldsa65) {
  if (!is_valid_vault_key_id(key_id)) return std::nullopt;
  const auto ed = text::base64url_decode(ed25519);
  if (!ed || ed->size() != 32) return std::nullopt;
  const auto ml = text::base64url_decode(mldsa65);
  if (!ml || ml->size() != crypto::kMlDsa65PublicKeySize) return std::nullopt;
  // The length was checked above, so this asks only whether the 32 bytes are a curve point. The
  // ML-DSA half has no such test: its length is all that counts.
  if (!crypto::ed25519_point_decodes(*ed)) return std::nullopt;
  // The fixed-extent span requires exactly kMlDsa65PublicKeySize bytes, which the size check above
  // guarantees.
  VaultSigner signer{
      std::string(key_id),
      {},
      crypto::MlDsa65Verifier(std::span<const std::uint8_t, crypto::kMlDsa65PublicKeySize>(
          ml->data(), crypto::kMlDsa65PublicKeySize))};
  std::copy(ed->begin(), ed->end(), signer.ed25519.begin());
  return signer;
}

// Only copies texts; an entry that does not decode shows up later, when pinned_vault_signers is
// asked for its host.
VaultSignerTables builtin_vault_signer_tables() {
  auto table = [](std::string_view host, const auto& entries) {
    VaultSignerTable out{std::string(host), {}};
    for (const config::VaultSignerEntry& e : entries) {
      out.entries.push_back(
          {std::string(e.key_id), std::string(e.ed25519), std::string(e.mldsa65)});
    }
    return out;
  };
  return {table(config::kApiHost, config::kProductionVaultSigners),
          table(config::kDevApiHost, config::kDevelopmentVaultSigners)};
}

std::expected<VaultSignerTables, json::ReadError> vault_signer_tables_from_text(
    std::string_view text) {
  auto entries = json::read_as<std::vector<SignerFileEntry>>(text);
  if (!entries) return std::unexpected(std::move(entries.error()));
  VaultSignerTables tables;
  for (SignerFileEntry& e : *entries) {
    auto table = std::find_if(tables.begin(), tables.end(),
                              [&](const VaultSignerTable& t) { return t.host == e.api_host; });
    // The insert may move the vector's storage, so the iterator is taken from its result. Entries
    // for hosts x, y, x give two tables: x with two entries and y with one.
    if (table == tables.end()) table = tables.insert(tables.end(), {e.api_host, {}});
    table->entries.push_back({std::move(e.key_id), std::move(e.ed25519), std::move(e.mldsa65)});
  }
  return tables;
}

std::optional<std::vector<VaultSigner>> pinned_vault_signers(std::string_view host,
                                                             const VaultSignerTables& tables) {
  for (const VaultSignerTable& table : tables) {
    if (table.host != host) continue;
    std::vector<VaultSigner> signers;
    for (const VaultSignerText& entry : table.entries) {
      auto signer = decode_vault_signer(entry.key_id, entry.ed25519, entry.mldsa65);
      // One bad entry voids the host's whole set; it is not skipped. A table without entries gives
      // an empty set instead of none.
      if (!signer) return std::nullopt;
      signers.push_back(std::move(*signer));
    }
    return signers;
  }
  return std::nullopt;
}

// Compares ids alone and proves nothing about a signature; seal_hand uses it to decide whether the
// transitions must be fetched.
bool signer_is_pinned(std::string_view key_id, std::span<const VaultSigner> pinned) {
  return std::any_of(pinned.begin(), pinned.end(),
                     [&](const VaultSigner& s) { return s.key_id == key_id; });
}

bool verify_hybrid_signature(const VaultSigner& signer, crypto::ByteView statement,
                             const KeySig& sig) {
  if (sig.signing_key_id != signer.key_id) return false;
  const auto ed = text::base64url_decode(sig.ed25519);
  const auto ml = text::base64url_decode(sig.mldsa65);
  if (!ed || !ml) return false;
  // Both halves are computed before the result is formed.
  const bool ed_ok =
      ed->size() == 64 && crypto::ed25519_verify_strict(signer.ed25519, statement, *ed);
  const bool ml_ok =
      ml->size() == crypto::kMlDsa65SignatureSize && signer.mldsa65.verify(statement, *ml);
  return ed_ok & ml_ok;
}

// The kind is part of the signed bytes, so a signature over an intake statement cannot serve for a
// transition.
std::string key_statement(std::string_view kind, const json::Value& object) {
  std::string out(config::KEY_STATEMENT_LABEL);
  out.push_back('|');
  out.append(kind);
  out.push_back('|');
  json::write_value(out, object);
  return out;
}

std::string transition_statement(const Transition& transition) {
  json::Value object = json::Value::object();
  object["newId"] = transition.new_id;
  object["newKeys"] = {{"ed25519", transition.new_keys.ed25519},
                       {"mldsa65", transition.new_keys.mldsa65}};
  object["oldId"] = transition.old_id;
  // Written as a constant, not taken from transition.v, so the signature does not cover the
  // received v and verify_key_transitions has to check it. The sig member stays out because it
  // signs this text.
  object["v"] = 1;
  return key_statement("transition", object);
}

std::expected<std::vector<Transition>, json::ReadError> read_vault_keys_document(
    std::string_view reply) {
  // Read from the text (not a tree) so that a repeated member inside a record is refused.
  auto value = json::parse(reply);
  if (!value) return std::unexpected(std::move(value.error()));
  // The document is an object (the record reader would also take an array).
  const auto not_an_object = std::unexpected(json::ReadError{"the document is no object", {}});
  std::expected<VaultKeysDocument, json::ReadError> document;
  if (!value->is_object()) return not_an_object;
  // A "data" member wins even when "transitions" stands beside it. The tree only settles the
  // shape; the records are read from the text at the member's offset.
  if (value->contains("data")) {
    const auto offset = json::find_member(reply, "data");
    if (!offset || !(*value)["data"].is_object()) return not_an_object;
    document = json::read_as_at<VaultKeysDocument>(reply, *offset);
  } else {
    document = json::read_as<VaultKeysDocument>(reply);
  }
  if (!document) return std::unexpected(std::move(document.error()));
  return std::move(document->transitions);
}

std::optional<VaultSigner> verify_key_transitions(std::string_view wanted,
                                                  std::vector<VaultSigner> pinned,
                                                  const std::vector<Transition>& transitions) {
  // A pinned key is accepted directly, before the length limit and whatever the transitions say.
  for (VaultSigner& signer : pinned) {
    if (signer.key_id == wanted) return std::move(signer);
  }
  for (VaultSigner& start : pinned) {
    if (transitions.size() > kMaxTransitions) continue;
    VaultSigner current = std::move(start);
    bool failed = false;
    for (const Transition& t : transitions) {
      // The list is passed once, in order. From p1, the list A to B, p1 to A skips the first and
      // ends at A; it does not go back for B.
      if (t.old_id != current.key_id) continue;
      // The signature is checked with the current key, that is the old one, before anything from
      // new_keys is used. A failure ends this start, even if a good transition for the same key
      // follows.
      if (t.v != 1 || t.new_id == t.old_id || !is_valid_vault_key_id(t.old_id) ||
          !is_valid_vault_key_id(t.new_id) ||
          !verify_hybrid_signature(current, crypto::as_bytes(transition_statement(t)), t.sig)) {
        failed = true;
        break;
      }
      auto next = decode_vault_signer(t.new_id, t.new_keys.ed25519, t.new_keys.mldsa65);
      if (!next) {
        failed = true;
        break;
      }
      current = std::move(*next);
    }
    // Only the end of the chain counts: with p1 to A to B, asking for A fails because A has been
    // replaced.
    if (!failed && current.key_id == wanted) return current;
  }
  return std::nullopt;
}

}  // namespace tessary::agent_vault
