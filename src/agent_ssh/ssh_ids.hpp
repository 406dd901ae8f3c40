#pragma once

#include <string_view>

// The rules every identifier passes before it becomes part of a path or an SSH configuration
// line. All compare bytes, so any non-ASCII character fails.
namespace tessary::agent_ssh {

// 1 to 128 bytes of A-Z, a-z, 0-9, '.', '_', '-', the first not '-' or '.'.
bool is_valid_agent_id(std::string_view text);

// "sshk_" and 1 to 64 bytes of A-Z, a-z, 0-9, '_', '-'.
bool is_valid_key_id(std::string_view text);

// "tessary-", a slug of 1 to 64 bytes of a-z, 0-9, '-', then optionally "-dev" (a suffix only
// when at least one byte stands before it: "tessary--dev" has the slug "-dev").
bool is_valid_host_alias(std::string_view text);

}  // namespace tessary::agent_ssh
