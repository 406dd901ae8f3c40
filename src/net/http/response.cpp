/*
 * Holds the caller's end of an HTTP transfer: the head is kept as plain values, while the body is
 * fetched on demand from the Exchange behind `exchange_`. Both reading primitives hop to the
 * exchange's strand and hand it a waiter, and read_all() is a loop over next_piece(). Destruction
 * and move assignment end an unsettled transfer by posting to the same strand. A moved-from
 * response has a null `exchange_`: its reads give an error and its destructor does nothing.
 */
#include "net/http/response.hpp"

#include <utility>

#include "net/http/exchange.hpp"

namespace tessary::net::http {
namespace {

using PieceResult = std::expected<std::optional<std::string>, Error>;

boost::asio::awaitable<PieceResult> no_transfer() {
  Error error;
  error.kind = ErrorKind::kOther;
  error.message = "the response has no transfer (moved from)";
  co_return std::unexpected(std::move(error));
}

// The strand is copied out before the exchange is moved into the posted handler. The handler holds
// a reference of its own, so the exchange lives until it has run, even when the response was the
// last owner.
void abandon(std::shared_ptr<detail::Exchange> exchange) {
  if (!exchange || exchange->settled()) return;
  const auto strand = exchange->strand();
  boost::asio::post(strand, [exchange = std::move(exchange)] { exchange->abandon(); });
}

}  // namespace

Response::Response(std::shared_ptr<detail::Exchange> exchange, int status,
                   std::vector<Header> headers, std::string url, HttpVersion version)
    : exchange_(std::move(exchange)),
      status_(status),
      headers_(std::move(headers)),
      url_(std::move(url)),
      version_(version) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  // Without this test a self-assignment would abandon the response's own transfer.
  if (this != &other) {
    abandon(std::move(exchange_));
    exchange_ = std::move(other.exchange_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    url_ = std::move(other.url_);
    version_ = other.version_;
  }
  return *this;
}

Response::~Response() { abandon(std::move(exchange_)); }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& header : headers_) {
    if (same_header_name(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<Error> Response::status_error() const {
  if (status_ < 400) return std::nullopt;
  return Error::from_status(status_, url_);
}

boost::asio::awaitable<PieceResult> Response::next_piece() {
  if (!exchange_) return no_transfer();
  return detail::run_on_strand<PieceResult>(
      exchange_, [](detail::Exchange& exchange, detail::Waiter<PieceResult> waiter) {
        exchange.next_piece(std::move(waiter));
      });
}

boost::asio::awaitable<std::expected<std::size_t, Error>> Response::next_into(std::string& sink,
                                                                              std::size_t room) {
  using FillResult = detail::Exchange::FillResult;
  if (!exchange_) {
    auto missing = co_await no_transfer();
    co_return std::unexpected(std::move(missing.error()));
  }
  // Answered without a trip to the strand. The end of the body gives 0 as well, so only
  // body_complete() tells the two apart.
  if (room == 0) co_return std::size_t{0};
  co_return co_await detail::run_on_strand<FillResult>(
      exchange_, [&sink, room](detail::Exchange& exchange, detail::Waiter<FillResult> waiter) {
        exchange.fill(std::move(waiter), sink, room);
      });
}

bool Response::body_complete() const { return exchange_ && exchange_->body_taken(); }

boost::asio::awaitable<std::expected<std::string, Error>> Response::read_all(std::size_t limit) {
  std::string body;
  while (true) {
    PieceResult piece = co_await next_piece();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return body;
    // `body` never grows past `limit`, so the subtraction cannot wrap, while a sum of the two
    // sizes could. With a limit of 10 and 8 bytes held, a piece of 3 fails and one of 2 is taken.
    if ((*piece)->size() > limit - body.size()) {
      Error error;
      error.kind = ErrorKind::kBody;
      error.too_large = true;
      error.url = url_;
      error.message = "error reading response body for url (" + url_ + ")";
      error.causes.push_back("the body is larger than " + std::to_string(limit) + " bytes");
      co_return std::unexpected(std::move(error));
    }
    body += **piece;
    if (body_complete()) co_return body;
  }
}

}  // namespace tessary::net::http
