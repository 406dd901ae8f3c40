#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"
#include "local_mcp/relay/frames.hpp"
#include "local_mcp/relay/services.hpp"

namespace tessary::local_mcp::relay {

inline constexpr std::size_t kForwardLimit = 16;
// Forwards of one session that may wait for a permit; the relay's requests beyond them are
// refused at once, so that what a relay sends cannot pile up in memory.
inline constexpr std::size_t kForwardWaitingLimit = 16;
inline constexpr std::size_t kBodyChunkBytes = 262'144;
// The refusal of a request beyond the waiting forwards, as an "upstream_error".
inline constexpr std::string_view kForwardBusy = "too many relayed requests are waiting";

// The session's hold on one forward task.
struct ForwardSeat {
  // The task's answer or the session's cancel, whichever reached the queue first (guarded by
  // the queue's lock): the relay never gets an answer after "cancelled".
  bool settled = false;
  // The session's count of tasks without a permit; this task leaves it once it holds one, or
  // when it ends before that. May be null.
  std::shared_ptr<std::atomic<std::size_t>> waiting;
};

// Answers one relayed request with the built-in server its connection names: http_response,
// the body in http_body chunks and http_end, or one http_error, queued together on `outbound`.
// Holds one permit of `limit` throughout. The request's body, which may carry a secret (the
// e-signature PIN), is wiped on every way out, its decoded form too.
boost::asio::awaitable<void> relay_forward_request(std::shared_ptr<const RelayServices> services,
                                                   std::shared_ptr<RelayOutbound> outbound,
                                                   std::shared_ptr<async::AsyncSemaphore> limit,
                                                   HttpRequestFrame request,
                                                   std::shared_ptr<ForwardSeat> seat = nullptr);

// The answer frames of a built-in server's reply, written.
std::vector<std::string> relay_answer_frames(const std::string& request_id,
                                             const uyap::BuiltinMcpReply& reply);

}  // namespace tessary::local_mcp::relay
