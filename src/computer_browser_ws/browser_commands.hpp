#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/command_result.hpp"
#include "sse/stream_registries.hpp"

namespace tessary::computer_browser_ws {

// Input messages longer than this are dropped before they are queued.
inline constexpr std::size_t kMaxInputBytes = 8000;

// Queues one input message of the front end for the view `sub_id`; an oversized message, an
// unknown id or an ended view drops it. Always null.
shell::Outcome computer_browser_send(std::string sub_id, std::string frame,
                                     std::shared_ptr<sse::ComputerBrowserRegistry> registry);

// Credits one shown frame to the view `sub_id` and wakes its loop; an unknown id does nothing.
// Always null.
boost::asio::awaitable<shell::Outcome> computer_browser_ack(
    std::string sub_id, std::shared_ptr<sse::ComputerBrowserRegistry> registry);

}  // namespace tessary::computer_browser_ws
