#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/computer_state.hpp"
#include "local_mcp/server_record.hpp"
#include "shell/command_result.hpp"

namespace tessary::local_mcp {
class LocalMcpState;
}

namespace tessary::computer {

inline constexpr std::string_view kDeviceIdNotReady =
    "device id not ready yet, try again in a moment";
inline constexpr std::string_view kNotAvailableInThisBuild =
    "computer use is not available in this build";

// "Computer on <cleaned device name>", or "Computer" without a name or when it cleans to
// nothing.
std::string computer_display_name(const std::optional<std::string>& device_name);

// The built-in computer server's record for the person on this device, with one tool summary
// per tool definition of the catalogue, in its order.
local_mcp::ServerRecord builtin_computer_server_record(std::string_view device_id,
                                                       std::string_view person_id,
                                                       std::string_view display_name);
// The same from given definitions (a JSON array) and time.
local_mcp::ServerRecord builtin_computer_server_record_of(
    std::string_view device_id, std::string_view person_id, std::string_view display_name,
    const json::Value& definitions, std::chrono::system_clock::time_point now);

// Whether a stored record must make way for a new one: true unless it is the person's and its
// organisation is unset or `org_id`.
bool builtin_record_differs(const local_mcp::ServerRecord& record, std::string_view person_id,
                            std::string_view org_id);

// IPC command `computer_use_set_enabled`: the person's main switch on this device. Answers
// the status (from the probe snapshot as it stands) with "saved".
boost::asio::awaitable<shell::Outcome> computer_use_set_enabled(
    bool enabled, std::string org_id, std::shared_ptr<local_mcp::LocalMcpState> mcp,
    std::shared_ptr<ComputerState> state);

}  // namespace tessary::computer
