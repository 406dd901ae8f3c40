#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"
#include "local_mcp/relay/frames.hpp"
#include "local_mcp/relay/services.hpp"

namespace tessary::local_mcp::relay {

inline constexpr std::size_t kForwardLimit = 16;
inline constexpr std::size_t kBodyChunkBytes = 262'144;

// Answers one relayed request with the built-in server its connection names: http_response,
// the body in http_body chunks and http_end, or one http_error, queued together on `outbound`.
// Holds one permit of `limit` throughout.
boost::asio::awaitable<void> relay_forward_request(std::shared_ptr<const RelayServices> services,
                                                   std::shared_ptr<RelayOutbound> outbound,
                                                   std::shared_ptr<async::AsyncSemaphore> limit,
                                                   HttpRequestFrame request);

// The answer frames of a built-in server's reply, written.
std::vector<std::string> relay_answer_frames(const std::string& request_id,
                                             const uyap::BuiltinMcpReply& reply);

}  // namespace tessary::local_mcp::relay
