/*
 * Reads the person and organisation out of a bearer token and tells whether a new token changes
 * them. The token is split at its dots, the middle part is decoded and parsed as a JSON object,
 * and two claims are taken from it. A failure on the way yields no identity, without a reason.
 */
#include "gateway/token_identity.hpp"

#include <string>
#include <utility>

#include "base/json/reader.hpp"
#include "base/text/base64.hpp"

namespace tessary::gateway {
namespace {

// A missing token and an unreadable one both become "none", so swapping one for the other counts
// as no change.
std::optional<TokenIdentity> identity_of(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  return token_identity_claims(*token);
}

}  // namespace

std::optional<std::string> token_claim_string(const json::Value& claims, const char* key) {
  const auto it = claims.find(key);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<json::Value> token_claims_object(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Exactly two dots are allowed. In "a.bc.d" they stand at 1 and 4, so the payload is the 2
  // characters from position 2.
  if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;

  std::string_view payload = token.substr(first + 1, second - first - 1);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  const auto bytes = text::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto claims =
      json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims || !claims->is_object()) return std::nullopt;
  return std::move(*claims);
}

std::optional<TokenIdentity> token_identity_claims(std::string_view token) {
  const auto claims = token_claims_object(token);
  if (!claims) return std::nullopt;
  auto sub = token_claim_string(*claims, "sub");
  auto org_id = token_claim_string(*claims, "org_id");
  // One claim alone is not enough, which keeps both members of an identity non-empty.
  if (!sub || !org_id) return std::nullopt;
  return TokenIdentity{std::move(*sub), std::move(*org_id)};
}

bool token_identity_changed(const std::optional<std::string>& previous,
                            const std::optional<std::string>& next) {
  return identity_of(previous) != identity_of(next);
}

}  // namespace tessary::gateway
