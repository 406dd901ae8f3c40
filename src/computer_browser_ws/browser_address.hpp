#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::computer_browser_ws {

// The `gate` argument when it is 1 to 128 bytes of A-Z, a-z, 0-9, '-' and '_'; otherwise none.
std::optional<std::string> browser_gate_keep(std::optional<std::string> gate);

// The view's socket address: `api_base` without trailing '/', "https://" -> "wss://" and
// "http://" -> "ws://", then "/v2/agents/{agent_id}/computer/browser/ws" and one query:
// "?gate=" with a kept gate, else "?screen=1" when `screen`, else none.
std::string browser_socket_address(std::string_view api_base, std::string_view agent_id,
                                   const std::optional<std::string>& gate, bool screen);

}  // namespace tessary::computer_browser_ws
