/*
 * Turns a failed gateway call into the vault's own error and writes that error as JSON. The
 * gateway's kind decides first; an HTTP failure goes on to have a code looked up in its body,
 * which is then weighed together with the status. Only that path carries a status into the result.
 * A body that is not JSON, or holds no usable code, is no failure of its own: the status alone
 * then decides.
 */
#include "agent_vault/vault_error.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace tessary::agent_vault {
namespace {

using gateway::GatewayError;

// The error code of an HTTP failure's body, when it names one as a string.
std::optional<std::string> error_code(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* code = nullptr;
  if (auto error = value->find("error"); error != value->end() && error->is_object()) {
    if (auto nested = error->find("code"); nested != error->end()) code = &*nested;
  }
  // The top level is tried only when no nested code was found, whatever type the nested one has:
  // {"error":{"code":5},"code":"vault_locked"} ends with no code.
  if (code == nullptr) {
    if (auto top = value->find("code"); top != value->end()) code = &*top;
  }
  if (code == nullptr || !code->is_string()) return std::nullopt;
  // The result is a copy because code points into value, which ends with this call.
  return code->get<std::string>();
}

VaultErrorKind kind_of_http(std::uint16_t status, const std::optional<std::string>& code) {
  switch (status) {
    case 403:
      // An empty optional never equals a string, so a 403 without a code falls to kForbidden, just
      // as one with an unknown code does.
      return code == "vault_write_only" ? VaultErrorKind::kWriteOnly : VaultErrorKind::kForbidden;
    case 404:
      return VaultErrorKind::kNotFound;
    case 409:
      return code == "vault_locked" ? VaultErrorKind::kLocked : VaultErrorKind::kOther;
    case 422:
      return code == "STEP_UP_REQUIRED" || code == "STEP_UP_INVALID"
                 ? VaultErrorKind::kStepUpInvalid
                 : VaultErrorKind::kOther;
    case 502:
    case 503:
    case 504:
      return VaultErrorKind::kUnavailable;
    default:
      return VaultErrorKind::kOther;
  }
}

}  // namespace

std::string_view vault_error_kind_name(VaultErrorKind kind) {
  switch (kind) {
    case VaultErrorKind::kStepUpInvalid:
      return "stepUpInvalid";
    case VaultErrorKind::kWriteOnly:
      return "writeOnly";
    case VaultErrorKind::kLocked:
      return "locked";
    case VaultErrorKind::kNotFound:
      return "notFound";
    case VaultErrorKind::kForbidden:
      return "forbidden";
    case VaultErrorKind::kUnavailable:
      return "unavailable";
    case VaultErrorKind::kCrypto:
      return "crypto";
    case VaultErrorKind::kIntakeUntrusted:
      return "intakeUntrusted";
    case VaultErrorKind::kOther:
      break;
  }
  // kOther leaves the switch by its break and is named here, as is a value outside the
  // enumerators, so the function returns a name on every path.
  return "other";
}

std::string vault_error_kind(const VaultError& error) {
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("kind"), vault_error_kind_name(error.kind));
  if (error.status) json::write_u64(object.key("status"), *error.status);
  object.close();
  return out;
}

VaultError vault_error_from_gateway(const GatewayError& error) {
  switch (error.kind) {
    case GatewayError::Kind::kNotInitialized:
    case GatewayError::Kind::kNetwork:
      return vault_error(VaultErrorKind::kUnavailable);
    case GatewayError::Kind::kHttp:
      return {kind_of_http(error.status, error_code(error.body)), error.status};
    case GatewayError::Kind::kSerialization:
    case GatewayError::Kind::kInvalidArgument:
    case GatewayError::Kind::kIdentityChanged:
      break;
  }
  return vault_error(VaultErrorKind::kOther);
}

}  // namespace tessary::agent_vault
