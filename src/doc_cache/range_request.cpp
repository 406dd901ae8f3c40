/*
 * Makes one ranged request for a document and accepts the answer only if its headers name exactly
 * the bytes wanted. doc_range_request returns with the body unread; the caller reads it through
 * next_body_bytes, run inside read_before_stall with the same StallDeadline. Each failure carries
 * a flag that says whether another try may help, and fetch_retry_delay gives the pause before that
 * try.
 */
#include "doc_cache/range_request.hpp"

#include <charconv>
#include <memory>
#include <mutex>
#include <random>
#include <variant>

#include <fmt/core.h>

#include "base/async/clock_sleep.hpp"
#include "base/async/wait_any.hpp"
#include "base/text/unicode.hpp"
#include "doc_cache/chunk_map.hpp"
#include "gateway/gateway_send.hpp"
#include "gateway/request_headers.hpp"
#include "net/http/client.hpp"

namespace tessary::doc_cache {
namespace {

std::optional<std::uint64_t> decimal(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end is checked as well:
  // "12x", "-1" and numbers over 64 bits give none.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Visible ASCII, space and tab only.
bool header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = text::trim_white_space(value);
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = value.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = decimal(range.substr(0, dash));
  const auto last = decimal(range.substr(dash + 1));
  const auto total = decimal(value.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

boost::asio::awaitable<std::expected<RangeAnswer, FetchError>> doc_range_request(
    const RequestSource& source, std::uint64_t begin, std::uint64_t end,
    std::optional<std::uint64_t> expected, async::Clock& clock) {
  std::string base;
  std::shared_ptr<net::http::Client> client;
  std::string bearer;
  {
    // The values are copied out within this block, so what the reads returned is released before
    // the request is sent.
    auto endpoints = co_await source.endpoints->read();
    // Retryable, like a missing token below, since both are read anew on each try and may be there
    // by then.
    if (!*endpoints) co_return std::unexpected(FetchError{"gateway not initialized", true});
    base = (*endpoints)->api.base;
    client = (*endpoints)->api.stream_client;
    auto token = co_await source.token->read();
    if (!*token) co_return std::unexpected(FetchError{"signed out", true});
    bearer = **token;
  }
  if (!client) co_return std::unexpected(FetchError{"gateway not initialized", true});

  net::http::Request request;
  request.method = "GET";
  request.url = base + source.key;
  request = gateway::bearer_auth_apply(std::move(request), bearer);
  // `end` is exclusive but the header's last byte is inclusive: 0 and 100 give "bytes=0-99". `end`
  // must be greater than `begin`; an `end` of 0 would wrap around.
  request = gateway::request_header_owned_set(std::move(request), "range",
                                              fmt::format("bytes={}-{}", begin, end - 1));
  // Chunks are placed by their offset in the document, which the bytes of a compressed body would
  // not match.
  request = gateway::request_header_set(std::move(request), "accept-encoding", "identity");

  auto raced = co_await async::unless(async::when_elapsed(clock, kHeadLimit),
                                      client->send(std::move(request)));
  if (!raced) co_return std::unexpected(FetchError{"no response", true});
  auto sent = std::move(*raced);
  if (!sent) co_return std::unexpected(FetchError{sent.error().display(), true});
  net::http::Response response = std::move(*sent);

  const int status = response.status();
  // An empty document has no byte 0 to give: only its first request may learn that.
  if (status == 416 && begin == 0 && !expected) {
    const auto range = response.header("content-range");
    if (range && text::trim_white_space(*range) == "bytes */0") {
      co_return RangeAnswer{std::move(response), 0};
    }
  }
  // The same request would meet these again, so they end the fill at once.
  if (status == 403 || status == 404 || status == 410 || status == 416) {
    co_return std::unexpected(FetchError{fmt::format("http {}", status), false});
  }
  // A 200 is refused as well, since it carries the whole document and not the range. Statuses such
  // as 401 or 503 may pass, so they allow a retry.
  if (status != 206) co_return std::unexpected(FetchError{fmt::format("http {}", status), true});

  const auto header = response.header("content-range");
  std::optional<ContentRange> range;
  if (header && header_text(*header)) range = parse_content_range(*header);
  if (!range) co_return std::unexpected(FetchError{"no Content-Range on a 206", false});
  if (range->total > kMaxDocumentBytes) {
    co_return std::unexpected(
        FetchError{fmt::format("a total of {} bytes is over the {} a document may have",
                               range->total, kMaxDocumentBytes),
                   false});
  }
  // Without a known size the request may reach past the end: bytes 0-999 of a 300-byte document
  // must come back as 0-299. With a known size the last byte must be the one asked for.
  const std::uint64_t want_last = expected ? end - 1 : std::min(end - 1, range->total - 1);
  if (range->first != begin || range->last != want_last ||
      (expected && range->total != *expected)) {
    co_return std::unexpected(FetchError{"the file changed while it was being read", false});
  }
  co_return RangeAnswer{std::move(response), range->total};
}

boost::asio::awaitable<std::expected<std::size_t, FetchError>> next_body_bytes(
    net::http::Response& response, StallDeadline& deadline, std::string& sink, std::size_t room) {
  // The deadline counts only while a read is pending, so time spent writing a chunk is no stall.
  deadline.waiting();
  auto got = co_await response.next_into(sink, room);
  deadline.idle();
  if (!got) co_return std::unexpected(FetchError{got.error().display(), true});
  co_return *got;
}

boost::asio::awaitable<std::expected<void, FetchError>> read_before_stall(
    StallDeadline& deadline, boost::asio::awaitable<std::expected<void, FetchError>> reading) {
  // `deadline` must be the one `reading` passes to next_body_bytes, or its expiry would say
  // nothing about this body.
  auto raced = co_await async::unless(deadline.expiry(), std::move(reading));
  if (!raced) co_return std::unexpected(FetchError{"stalled", true});
  co_return std::move(*raced);
}

RandomSource default_random_source() {
  struct Shared {
    std::mutex mutex;
    std::mt19937_64 engine{std::random_device{}()};
  };
  // Copies of the returned function share one engine, and the mutex lets them draw from several
  // threads.
  auto shared = std::make_shared<Shared>();
  return [shared](std::uint64_t max) {
    std::lock_guard lock(shared->mutex);
    return std::uniform_int_distribution<std::uint64_t>(0, max)(shared->engine);
  };
}

std::chrono::milliseconds fetch_retry_delay(std::uint32_t n, const RandomSource& random) {
  // The upper bound doubles with each failure: 600 ms for 1, 1200 for 2, 9600 for 5, and 10000
  // from 6 on. Capping the shift at 16 keeps a large `n` from overflowing. The pause is drawn from
  // 0 up to the bound, which spreads out tasks that failed together.
  const std::uint64_t doubled = std::uint64_t{300} << std::min<std::uint32_t>(n, 16);
  const std::uint64_t max = std::min<std::uint64_t>(doubled, 10'000);
  return std::chrono::milliseconds(random(max));
}

}  // namespace tessary::doc_cache
