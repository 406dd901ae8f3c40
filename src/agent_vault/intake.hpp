#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_vault/signer.hpp"
#include "base/json/record.hpp"

// An agent's intake key, published by the service as a statement signed by a vault signer.
namespace tessary::agent_vault {

struct IntakeKeyDto {
  std::uint8_t v = 0;
  std::string purpose;
  std::string key_id;
  std::string public_key;  // 1,622 characters of unpadded base64url
  std::string org_id;
  std::string agent_id;
  std::uint64_t epoch = 0;
  std::string expires_at;
  KeySig sig;
};

// A statement that passed every check.
struct VerifiedIntakeKey {
  std::string key_id;
  std::vector<std::uint8_t> public_key;  // 1,216 bytes
};

// All nine members required, an unknown one refused; or an array of the nine values in order.
std::expected<IntakeKeyDto, json::ReadError> read_intake_key_statement(const json::Value& value);

// Milliseconds since 1970 of "YYYY-MM-DDTHH:MM:SS[.digits]Z" (a real date, hour 00-23, minute
// 00-59, second 00-60 where 60 is the start of the next second); the fraction is cut to whole
// milliseconds. None for any other text.
std::optional<std::int64_t> parse_expires_at(std::string_view text);

// The checks in order: signers pinned, v and purpose, the key id, the public key's text, the
// ids' form, the epoch below 2^53, the expiry's form, the asked organisation and agent, now
// strictly before the expiry, the signer reached by the transitions, both signature halves,
// then the public key's bytes. None on the first failure.
std::optional<VerifiedIntakeKey> check_intake_statement(const IntakeKeyDto& statement,
                                                        std::string_view org_id,
                                                        std::string_view agent_id,
                                                        std::uint64_t now_millis,
                                                        std::vector<VaultSigner> pinned,
                                                        const std::vector<Transition>& transitions);

// KEY_STATEMENT_LABEL, "|intake|", then the statement's signed members in canonical JSON.
std::string intake_statement(const IntakeKeyDto& statement);

}  // namespace tessary::agent_vault

template <>
struct tessary::json::RecordTraits<tessary::agent_vault::IntakeKeyDto> {
  using R = tessary::agent_vault::IntakeKeyDto;
  static constexpr std::string_view kName = "IntakeKeyDto";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto kFields =
      std::make_tuple(field("v", &R::v), field("purpose", &R::purpose), field("keyId", &R::key_id),
                      field("publicKey", &R::public_key), field("orgId", &R::org_id),
                      field("agentId", &R::agent_id), field("epoch", &R::epoch),
                      field("expiresAt", &R::expires_at), field("sig", &R::sig));
};
