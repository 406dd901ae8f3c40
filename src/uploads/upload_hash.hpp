#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "gateway/gateway_error.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "uploads/upload_job.hpp"
#include "uploads/upload_manager.hpp"
#include "uploads/upload_source.hpp"

namespace tessary::uploads {

// The largest file uploads_read_small hands over whole: the largest part size.
inline constexpr std::uint64_t kSmallReadLimit = 33'554'432;

struct HashArgs {
  UploadSource source;
  std::optional<std::string> job_id;
};

// The SHA-256 of a whole file as 64 lowercase hex characters, as a registered job (cancelled by
// uploads_cancel and uploads_cancel_all) that reports "progress" on `events`: a token's file
// in one pass on the blocking pool, a web-view file in ranges of at most 8 MiB under the
// buffer budget. A web-view source needs a jobId, since every piece the web view hands over
// names its job. Without a jobId the job runs as "hash-" and the piece counter's value.
boost::asio::awaitable<std::expected<std::string, gateway::GatewayError>> upload_hash_run(
    HashArgs args, UploadEventSink events, std::shared_ptr<UploadManager> mgr);

// {"sha256": hex}.
boost::asio::awaitable<shell::Outcome> uploads_hash(HashArgs args, shell::Channel channel,
                                                    std::shared_ptr<UploadManager> mgr);

// A token's whole file as bytes, when its recorded size is at most 32 MiB. No job, no cancel.
// The file read is the one opened and checked, and never more than its recorded size plus one
// byte, so a file that grew after the check is refused instead of filling memory.
boost::asio::awaitable<std::expected<shell::Bytes, gateway::GatewayError>> upload_read_small_run(
    std::string token, std::shared_ptr<UploadManager> mgr);

// The bytes as a binary answer.
boost::asio::awaitable<shell::Outcome> uploads_read_small(std::string token,
                                                          std::shared_ptr<UploadManager> mgr);

}  // namespace tessary::uploads

template <>
struct tessary::json::RecordTraits<tessary::uploads::HashArgs> {
  using T = tessary::uploads::HashArgs;
  static constexpr std::string_view kName = "HashArgs";
  static constexpr auto kFields =
      std::make_tuple(field("source", &T::source), field("jobId", &T::job_id));
};
