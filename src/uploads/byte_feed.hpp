#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "base/json/record.hpp"
#include "gateway/gateway_error.hpp"
#include "shell/command_result.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"
#include "uploads/send/stall_policy.hpp"
#include "uploads/upload_job.hpp"
#include "uploads/upload_manager.hpp"

namespace tessary::uploads {

// The largest piece asked of the web view at once.
inline constexpr std::uint64_t kWebviewPieceBytes = 8'388'608;

// What a wait for web-view bytes needs of its job.
struct WebviewJob {
  std::string job_id;
  std::shared_ptr<UploadManager> manager;
  UploadEventSink events;  // the job's progress channel
  async::CancelReceiver cancel;
  send::StallPolicy policy;  // its piece deadline
};

// Pulls the bytes [offset, offset + length) of a file only the web view holds, one piece of at
// most 8 MiB at a time: each piece is announced by a "need" event and handed over by
// uploads_feed within the piece deadline. Fails "cancelled", "the webview did not hand over the
// file's bytes" (deadline passed, or the wait was dropped) or "a piece of {} bytes, wanted {}".
boost::asio::awaitable<std::expected<shell::Bytes, gateway::GatewayError>> webview_bytes_await(
    const WebviewJob& job, std::uint64_t offset, std::uint64_t length);

struct FeedMeta {
  std::string job_id;
  std::uint64_t seq = 0;
};

// The web view hands over one announced piece: raw body = its bytes, "x-tessary-upload" =
// FeedMeta. Null, also when the waiting job is gone; "no upload is waiting for that piece"
// when nothing waits under that key.
boost::asio::awaitable<shell::Outcome> uploads_feed(shell::Payload body, shell::Headers headers,
                                                    std::shared_ptr<UploadManager> mgr);

}  // namespace tessary::uploads

template <>
struct tessary::json::RecordTraits<tessary::uploads::FeedMeta> {
  using T = tessary::uploads::FeedMeta;
  static constexpr std::string_view kName = "FeedMeta";
  static constexpr auto kFields =
      std::make_tuple(field("jobId", &T::job_id), field("seq", &T::seq));
};
