#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessary::uyap {

// Whether the local e-signature agent that a connection to 127.0.0.1:`port` would reach is run
// by this person or by the system: every listening socket that can take that connection must
// belong to the process's effective user or to root. The PIN goes to nobody else. Fails with
// the reason when no socket listens there, when one belongs to another user, or when the
// sockets cannot be read. Linux reads the kernel's socket tables (/proc/net/tcp and tcp6).
std::expected<void, std::string> signer_listener_check(std::uint16_t port);

// The same over the text of the two tables, for the user `uid`.
std::expected<void, std::string> signer_listener_check_tables(std::string_view tcp,
                                                              std::string_view tcp6,
                                                              std::uint16_t port,
                                                              std::uint32_t uid);

}  // namespace tessary::uyap
