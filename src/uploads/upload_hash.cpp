/*
 * Computes the SHA-256 of an upload source and reads small files whole, keeping file reads and
 * hashing off the async threads. A hash registers a job, whose guard supplies the cancel signal,
 * then either pulls ranges from the web view one at a time or makes a single blocking pass over a
 * token's file. Both ways count bytes in one progress reporter, and a closing event goes out only
 * if there is a digest. The command functions wrap these runs and turn their results into answers
 * or gateway failures.
 */
#include "uploads/upload_hash.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/blocking.hpp"
#include "base/exception_text.hpp"
#include "base/json/writer.hpp"
#include "crypto/hash.hpp"
#include "gateway/api_request.hpp"
#include "uploads/byte_feed.hpp"
#include "uploads/file_range.hpp"
#include "uploads/permit_wait.hpp"

namespace tessary::uploads {
namespace {

using HashResult = std::expected<std::string, gateway::GatewayError>;

// Keeps one request in flight, since the digest depends on byte order. A source of size 0 skips
// the loop and yields the digest of no bytes.
boost::asio::awaitable<HashResult> hash_webview(const WebviewSource& source, const WebviewJob& job,
                                                ProgressReporter& reporter) {
  crypto::Sha256 sha;
  for (std::uint64_t hashed = 0; hashed < source.size;) {
    // The last range takes what is left: 8,388,609 bytes give a range of 8,388,608 and then one of
    // 1.
    const std::uint64_t length = std::min(source.size - hashed, kWebviewPieceBytes);
    // Reserved before the bytes are requested and held to the end of this turn of the loop, so a
    // range's share of the budget returns only after it has been hashed.
    auto permits = co_await permits_or_cancel(job.manager->buffer_budget,
                                              static_cast<std::size_t>(length), job.cancel);
    if (!permits) co_return std::unexpected(cancelled_error());
    auto bytes = co_await webview_bytes_await(job, hashed, length);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // Pieces of up to 8 MiB hashed off the async workers, in order.
    auto hash = [&sha, &bytes] { sha.update(*bytes); };
    // The lambda refers to locals of this coroutine, which stay alive because the coroutine is
    // suspended here until the hashing ends.
    co_await async::run_long_blocking(std::move(hash));
    reporter.bytes += length;
    progress_emit(reporter, false);
    hashed += length;
  }
  co_return sha256_digest_hex(sha.finish());
}

// Blocks: the token's file in one pass through one 1 MiB buffer.
HashResult hash_token_file(const FileTokenEntry& entry, const async::CancelReceiver& cancel,
                           ProgressReporter& reporter) {
  auto file = file_busy_check(entry);
  if (!file) return std::unexpected(std::move(file.error()));
  crypto::Sha256 sha;
  std::vector<std::uint8_t> buffer(kFileReadBytes);
  // Runs on a blocking thread where nothing can be awaited, so the cancel receiver is handed down
  // to the read.
  auto read = file_range_read(*file, 0, entry.size, buffer, &cancel,
                              [&](std::span<const std::uint8_t> piece) {
                                sha.update(piece);
                                reporter.bytes += piece.size();
                                progress_emit(reporter, false);
                                return true;
                              });
  if (!read) return std::unexpected(std::move(read.error()));
  // Second check, after the last byte: a file altered during the pass could give a digest of mixed
  // old and new contents, so an error is returned instead.
  if (auto same = open_file_unchanged(*file, entry); !same) {
    return std::unexpected(std::move(same.error()));
  }
  return sha256_digest_hex(sha.finish());
}

// Blocks: at most the recorded size plus one byte of the file opened and checked.
std::expected<shell::Bytes, gateway::GatewayError> read_small_file(const FileTokenEntry& entry) {
  // Opens once, without the retries that file_busy_check makes, so a busy file fails here at once.
  const FileOpenResult opened = file_open_for_read(entry.path);
  if (opened.fd < 0) return std::unexpected(file_open_failure(opened));
  // Owns the descriptor from here on, so the early return below closes it too.
  const OpenFile file(opened.fd);
  if (auto same = open_file_unchanged(file, entry); !same) {
    return std::unexpected(std::move(same.error()));
  }
  return file_read_whole(file, entry.size);
}

}  // namespace

boost::asio::awaitable<HashResult> upload_hash_run(HashArgs args, UploadEventSink events,
                                                   std::shared_ptr<UploadManager> mgr) {
  const auto* webview = std::get_if<WebviewSource>(&args.source);
  // Refused before a job is registered or a number is drawn from the counter.
  if (webview && !args.job_id) {
    co_return std::unexpected(
        gateway::GatewayError::invalid_argument("a webview hash needs a jobId"));
  }
  // With the counter at 1 the id is "hash-1" and the counter moves to 2; fetch_add gives jobs that
  // start at the same moment different numbers.
  const std::string job_id =
      args.job_id ? *args.job_id : "hash-" + std::to_string(mgr->piece_counter.fetch_add(1));
  // Lives until the coroutine ends, so the job is deregistered on each way out below.
  auto guard = upload_job_start(mgr, job_id);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto reporter = std::make_shared<ProgressReporter>(events, mgr->clock(), 0);

  HashResult digest;
  if (webview) {
    const WebviewJob job{job_id, mgr, events, guard->cancel(), send::StallPolicy{}};
    digest = co_await hash_webview(*webview, job, *reporter);
  } else {
    auto entry = upload_token_resolve(*mgr, std::get<TokenSource>(args.source).token);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    // The task holds its own entry, cancel receiver and share of the reporter, so it does not lean
    // on this coroutine's locals.
    auto task = [entry = std::move(*entry), cancel = guard->cancel(), reporter] {
      return hash_token_file(entry, cancel, *reporter);
    };
    try {
      digest = co_await async::run_long_blocking(std::move(task));
    } catch (...) {
      digest = std::unexpected(gateway::GatewayError::invalid_argument(
          "hash stopped: " + exception_text(std::current_exception())));
    }
  }
  // Forced, because the throttle may have held back the event for the last bytes.
  if (digest) progress_emit(*reporter, true);
  co_return digest;
}

boost::asio::awaitable<shell::Outcome> uploads_hash(HashArgs args, shell::Channel channel,
                                                    std::shared_ptr<UploadManager> mgr) {
  UploadEventSink events = [channel = std::move(channel)](const UploadProgressEvent& event) {
    upload_event_send(channel, event);
  };
  auto digest = co_await upload_hash_run(std::move(args), std::move(events), std::move(mgr));
  if (!digest) co_return gateway::gateway_failure(digest.error());
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("sha256"), *digest);
  // The writer appends to out, so the object must be closed before the string is moved away.
  object.close();
  co_return shell::Answer::raw_json(std::move(out));
}

boost::asio::awaitable<std::expected<shell::Bytes, gateway::GatewayError>> upload_read_small_run(
    std::string token, std::shared_ptr<UploadManager> mgr) {
  auto entry = upload_token_resolve(*mgr, token);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // Uses the size recorded with the token, so a file that was too large then is refused without
  // being opened. Exactly 33,554,432 bytes still passes.
  if (entry->size > kSmallReadLimit) {
    co_return std::unexpected(
        gateway::GatewayError::invalid_argument("file is larger than one part; send it in parts"));
  }
  auto task = [entry = std::move(*entry)] { return read_small_file(entry); };
  // An exception from the blocking task, such as a failed allocation, becomes an ordinary error
  // result.
  try {
    co_return co_await async::run_blocking(std::move(task));
  } catch (...) {
    co_return std::unexpected(gateway::GatewayError::invalid_argument(
        "read stopped: " + exception_text(std::current_exception())));
  }
}

boost::asio::awaitable<shell::Outcome> uploads_read_small(std::string token,
                                                          std::shared_ptr<UploadManager> mgr) {
  auto bytes = co_await upload_read_small_run(std::move(token), std::move(mgr));
  if (!bytes) co_return gateway::gateway_failure(bytes.error());
  co_return shell::Answer::raw_bytes(std::move(*bytes));
}

}  // namespace tessary::uploads
