/*
 * Fetches conversation files, attachments and artifacts from the gateway's api into memory. Each
 * fetch operation builds a path and wraps its progress channel or byte limit in a small reader;
 * the fetch template adds the width query, sends the GET through file_get and hands the response
 * to that reader. The reader pulls the body piece by piece into one buffer, either reporting
 * progress or enforcing an optional limit. Errors come back as the unexpected side of the result,
 * and a failure midway drops the bytes already read. No state is kept between calls.
 */
#include "chat/files/file_fetch.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/core.h>

#include "base/json/writer.hpp"
#include "base/text/percent.hpp"
#include "gateway/api_request.hpp"
#include "gateway/command_error.hpp"

namespace tessary::chat::files {
namespace {

using text::url_path_segment_encode;

// Shared by the check on the declared length and the check on received bytes, so a caller sees the
// same error whichever one trips.
gateway::GatewayError preview_limit_error(std::uint64_t max_bytes) {
  return gateway::GatewayError::invalid_argument(
      fmt::format("artifact exceeds the {}-byte preview limit", max_bytes));
}

// One memcpy into the buffer (a char range inserted into bytes is copied element by element).
void append(shell::Bytes& bytes, std::string_view piece) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(piece.data());
  bytes.insert(bytes.end(), data, data + piece.size());
}

// Room for a body that declares its length, up to `bound`: a larger declaration, true or not,
// gets no more, and the buffer grows past it only as bytes arrive.
void reserve_declared(shell::Bytes& bytes, std::optional<std::uint64_t> declared,
                      std::uint64_t bound) {
  // Taking the minimum before the cast keeps a huge 64-bit declaration from reaching reserve: with
  // a bound of 512 MiB, a declared 3 GiB reserves 512 MiB. Without a declaration nothing is
  // reserved.
  if (declared) bytes.reserve(static_cast<std::size_t>(std::min(*declared, bound)));
}

// A reservation the body did not fill (a declared length that lied) is given back.
void release_unused(shell::Bytes& bytes) {
  // Only spare room larger than the content counts, since shrinking may copy the whole buffer: 100
  // bytes in a capacity of 150 stay as they are, 100 bytes in a capacity of 250 are shrunk.
  if (bytes.capacity() - bytes.size() > bytes.size()) bytes.shrink_to_fit();
}

// The GET of `path` and its body read by `read`.
template <typename Read>
boost::asio::awaitable<FetchResult> fetch(const gateway::GatewayState& state, std::string path,
                                          std::optional<std::uint32_t> width, Read read) {
  // The query goes on after the path's segments were encoded, so its question mark stays a
  // separator.
  path += width_query(width);
  auto response = co_await file_get(state, std::move(path));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The response lives in this coroutine's frame and the reader takes it by reference, so the read
  // has to be awaited here rather than returned as an awaitable.
  co_return co_await read(*response);
}

}  // namespace

std::string width_query(std::optional<std::uint32_t> width) {
  // Zero counts as no width, so the path stays without a query.
  if (!width || *width == 0) return {};
  return "?w=" + std::to_string(std::min(*width, kMaxWidth));
}

void download_progress_write(const shell::Channel& channel, std::uint64_t received,
                             std::optional<std::uint64_t> total) {
  std::string out;
  out.reserve(48);
  // Written by hand because only digits or null are inserted and nothing needs escaping: 65536 of
  // 100000 bytes gives {"received":65536,"total":100000}.
  out += R"({"received":)";
  out += std::to_string(received);
  out += R"(,"total":)";
  out += total ? std::to_string(*total) : std::string("null");
  out += '}';
  (void)channel.send_json(std::move(out));
}

std::optional<std::uint64_t> declared_length(const net::http::Response& response) {
  const auto value = response.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto* end = value->data() + value->size();
  const auto [at, error] = std::from_chars(value->data(), end, length);
  // The whole value must be one decimal number that fits 64 bits. "120" gives 120, while "120,
  // 120", "-5" or an overflowing number gives none, and the readers then treat the length as
  // unknown.
  if (error != std::errc() || at != end) return std::nullopt;
  return length;
}

boost::asio::awaitable<std::expected<net::http::Response, gateway::GatewayError>> file_get(
    const gateway::GatewayState& state, std::string path) {
  auto snapshot = co_await gateway::gateway_api_snapshot(state);
  // Without a snapshot there is neither a base for the URL nor anything to send with, so it ends
  // before a request is built.
  if (!snapshot) co_return std::unexpected(gateway::GatewayError::not_initialized());
  net::http::Request request;
  request.method = "GET";
  // The same snapshot supplies the base here and goes to api_send below, so one request can't mix
  // two gateway states.
  request.url = snapshot->base + path;
  co_return co_await gateway::api_send(state, *snapshot, std::move(request));
}

boost::asio::awaitable<FetchResult> download_with_progress(net::http::Response& response,
                                                           const shell::Channel* progress,
                                                           async::Clock& clock) {
  const std::optional<std::uint64_t> declared = declared_length(response);
  // The total is only for the messages; the declared length still sizes the buffer when there is
  // no channel.
  const std::optional<std::uint64_t> total = progress ? declared : std::nullopt;
  shell::Bytes bytes;
  reserve_declared(bytes, declared, kReserveLimit);
  if (progress) download_progress_write(*progress, 0, total);
  std::uint64_t sent_bytes = 0;
  // The opening message counts as the last one sent, so the first interval runs from here.
  async::Clock::SteadyTime sent_at = clock.steady_now();
  for (;;) {
    auto piece = co_await response.next_piece();
    // A failed read ends the download without a closing progress message.
    if (!piece) co_return std::unexpected(gateway::command_error_from_request_error(piece.error()));
    // An empty optional marks the end of the body, as distinct from the error handled above.
    if (!*piece) break;
    append(bytes, **piece);
    if (!progress) continue;
    const std::uint64_t received = bytes.size();
    const async::Clock::SteadyTime now = clock.steady_now();
    // Both thresholds must pass. With 40,000-byte chunks arriving every 60 ms, the first sends
    // nothing, the second reports 80,000, and the next message waits for at least 145,536. The
    // subtraction is only reached when the clock has not gone backwards.
    if (received - sent_bytes >= kProgressBytes && now >= sent_at &&
        now - sent_at >= kProgressInterval) {
      download_progress_write(*progress, received, total);
      sent_bytes = received;
      sent_at = now;
    }
  }
  // Sent regardless of the thresholds, so a small or fast download still reports its full length;
  // it may repeat the count of the message before it.
  if (progress) download_progress_write(*progress, bytes.size(), total);
  release_unused(bytes);
  co_return bytes;
}

boost::asio::awaitable<FetchResult> download_within(net::http::Response& response,
                                                    std::optional<std::uint64_t> max_bytes) {
  const std::optional<std::uint64_t> declared = declared_length(response);
  // Refuses before any of the body is read or memory is reserved. A declared length equal to the
  // limit passes.
  if (max_bytes && declared && *declared > *max_bytes) {
    co_return std::unexpected(preview_limit_error(*max_bytes));
  }
  shell::Bytes bytes;
  reserve_declared(bytes, declared,
                   max_bytes ? std::min<std::uint64_t>(*max_bytes, kReserveLimit) : kReserveLimit);
  for (;;) {
    auto piece = co_await response.next_piece();
    if (!piece) co_return std::unexpected(gateway::command_error_from_request_error(piece.error()));
    if (!*piece) break;
    // Checked before the append, so the buffer never holds more than the limit, even when the
    // declared length is absent or too low. With a limit of 100 and 90 bytes held, a piece of 10
    // fits and one of 11 is refused.
    if (max_bytes && bytes.size() + (*piece)->size() > *max_bytes) {
      co_return std::unexpected(preview_limit_error(*max_bytes));
    }
    append(bytes, **piece);
  }
  release_unused(bytes);
  co_return bytes;
}

// The ids are taken by value so the coroutine owns them across suspensions. The state, the clock
// and the channel are only referred to and must outlive the awaitable.
boost::asio::awaitable<FetchResult> conversation_file_fetch(
    const gateway::GatewayState& state, std::string conversation_id, std::string file_id,
    std::optional<std::uint32_t> width, const shell::Channel* progress, async::Clock& clock) {
  // The lambda is not a coroutine itself: it passes its captures on as arguments, so the download
  // does not depend on the lambda object while suspended.
  auto read = [progress, &clock](net::http::Response& response) {
    return download_with_progress(response, progress, clock);
  };
  co_return co_await fetch(state, conversation_file_path(conversation_id, file_id), width, read);
}

boost::asio::awaitable<FetchResult> chat_attachment_fetch(const gateway::GatewayState& state,
                                                          std::string conversation_id,
                                                          std::string attachment_id,
                                                          std::optional<std::uint32_t> width) {
  // No limit and no progress: the body is read to its end, whatever its size.
  auto read = [](net::http::Response& response) { return download_within(response, std::nullopt); };
  co_return co_await fetch(state, chat_attachment_path(conversation_id, attachment_id), width,
                           read);
}

boost::asio::awaitable<FetchResult> run_artifact_fetch(const gateway::GatewayState& state,
                                                       std::string run_id, std::string filename,
                                                       std::optional<std::uint32_t> width,
                                                       const shell::Channel* progress,
                                                       async::Clock& clock) {
  auto read = [progress, &clock](net::http::Response& response) {
    return download_with_progress(response, progress, clock);
  };
  co_return co_await fetch(state, run_artifact_path(run_id, filename), width, read);
}

boost::asio::awaitable<FetchResult> artifact_content_fetch(const gateway::GatewayState& state,
                                                           std::string file_id,
                                                           std::optional<std::uint32_t> width,
                                                           std::optional<std::uint64_t> max_bytes) {
  // An empty max_bytes turns both limit checks off, leaving kReserveLimit as the only bound on the
  // reservation.
  auto read = [max_bytes](net::http::Response& response) {
    return download_within(response, max_bytes);
  };
  co_return co_await fetch(state, artifact_content_path(file_id), width, read);
}

// Ids are encoded one by one rather than the finished path as a whole, which keeps the template's
// own slashes as separators.
std::string conversation_file_path(std::string_view conversation_id, std::string_view file_id) {
  return fmt::format("/v2/conversations/{}/files/{}/download",
                     url_path_segment_encode(conversation_id), url_path_segment_encode(file_id));
}

std::string chat_attachment_path(std::string_view conversation_id, std::string_view attachment_id) {
  return fmt::format("/v2/chat/attachments/{}/{}/download",
                     url_path_segment_encode(conversation_id),
                     url_path_segment_encode(attachment_id));
}

// The artifact is addressed by its filename within the run, so the name is encoded like an id and
// stays a single segment.
std::string run_artifact_path(std::string_view run_id, std::string_view filename) {
  return fmt::format("/v2/runs/{}/artifacts/{}/download", url_path_segment_encode(run_id),
                     url_path_segment_encode(filename));
}

std::string artifact_content_path(std::string_view file_id) {
  return fmt::format("/v2/artifacts/{}/content", url_path_segment_encode(file_id));
}

// Ends at the attachment id itself, without the download suffix that the space thread path has.
std::string inbox_attachment_path(std::string_view agent_id, std::string_view message_id,
                                  std::string_view attachment_id) {
  return fmt::format("/v2/agents/{}/inbox/messages/{}/attachments/{}",
                     url_path_segment_encode(agent_id), url_path_segment_encode(message_id),
                     url_path_segment_encode(attachment_id));
}

std::string space_thread_attachment_path(std::string_view space_id, std::string_view thread_id,
                                         std::string_view attachment_id) {
  return fmt::format("/v2/spaces/{}/threads/{}/attachments/{}/download",
                     url_path_segment_encode(space_id), url_path_segment_encode(thread_id),
                     url_path_segment_encode(attachment_id));
}

}  // namespace tessary::chat::files
