#pragma once

#include <span>
#include <string_view>

#include "shell/context.hpp"

namespace tessary::config {

// The namespace of the application's own commands; its permissions are "allow-<cmd>" and
// "deny-<cmd>" with "_" written as "-".
inline constexpr std::string_view kAppAclNamespace = "__app-acl__";

// One permission as the data file defines it.
struct Permission {
  std::string_view ns;                         // e.g. "__app-acl__", "core:window", "opener"
  std::string_view identifier;                 // e.g. "allow-boot-stage", "default"
  std::span<const std::string_view> allow;     // commands it allows
  std::span<const std::string_view> deny;      // commands it denies
  std::span<const std::string_view> includes;  // permissions of the same namespace it brings in
};

// The command permissions of the application's windows, generated from permissions.json.
const shell::Acl& app_acl();

// Every permission of the data file, sorted by namespace, then identifier (bytes).
std::span<const Permission> permission_catalogue();

}  // namespace tessary::config
