#pragma once

#include <string_view>

// The fixed labels of the SSH proxy token key's derivation (HKDF-SHA256 salt and info). The
// set-up that seals a token and the ssh-proxy process that opens it must use the same bytes, and
// other labels make every token file already on disk unopenable.
namespace tessary::config {

inline constexpr std::string_view kSshProxyTokenSalt =
    "tessary-agent-ssh-proxy-token-hkdf-salt-v01";
inline constexpr std::string_view kSshProxyTokenInfo = "tessary-agent-ssh-proxy-token-key-v01";

static_assert(kSshProxyTokenSalt.size() == 43);
static_assert(kSshProxyTokenInfo.size() == 37);

}  // namespace tessary::config
