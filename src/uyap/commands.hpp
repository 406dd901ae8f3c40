#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "local_mcp/local_mcp_state.hpp"
#include "shell/command_result.hpp"

namespace tessary::uyap {

// Switches the UYAP e-sign carrier of an organisation on (the built-in "uyap" record added and
// registered as a device connection) or off (its connection revoked, the record removed).
// Null when done or when nothing had to change, else the sentence.
boost::asio::awaitable<shell::Outcome> uyap_esign_carrier_set(
    bool enabled, std::string org_id, std::shared_ptr<local_mcp::LocalMcpState> state);

}  // namespace tessary::uyap
