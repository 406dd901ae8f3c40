#pragma once

#include <array>
#include <string_view>

#include "base/json/record.hpp"

namespace tessary::gateway {

// Which configured origin a call targets.
enum class GatewayHost { kAuth, kApi };

}  // namespace tessary::gateway

// Read from exactly "auth" or "api"; anything else is "unknown variant `x`, expected `auth` or
// `api`".
template <>
struct tessary::json::EnumTraits<tessary::gateway::GatewayHost> {
  static constexpr std::string_view kName = "GatewayHost";
  static constexpr std::array kVariants = {std::string_view("auth"), std::string_view("api")};
};
