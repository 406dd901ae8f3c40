#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/gateway_error.hpp"

// The error every vault command answers with.
namespace tessary::agent_vault {

enum class VaultErrorKind {
  kStepUpInvalid,
  kWriteOnly,
  kLocked,
  kNotFound,
  kForbidden,
  kUnavailable,
  kCrypto,
  kIntakeUntrusted,
  kOther,
};

struct VaultError {
  VaultErrorKind kind = VaultErrorKind::kOther;
  std::optional<std::uint16_t> status{};  // only for errors from an HTTP reply

  friend bool operator==(const VaultError&, const VaultError&) = default;
};

inline VaultError vault_error(VaultErrorKind kind) { return {kind, std::nullopt}; }

// "stepUpInvalid", "writeOnly", "locked", "notFound", "forbidden", "unavailable", "crypto",
// "intakeUntrusted", "other".
std::string_view vault_error_kind_name(VaultErrorKind kind);

// {"kind":name} or {"kind":name,"status":N}.
std::string vault_error_kind(const VaultError& error);

// The error a failed service call gives: by the gateway's kind, the HTTP status and the reply's
// error code ("error"."code", else the top-level "code"; strings only).
VaultError vault_error_from_gateway(const gateway::GatewayError& error);

}  // namespace tessary::agent_vault
