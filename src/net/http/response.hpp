#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http/error.hpp"
#include "net/http/header.hpp"

namespace tessary::net::http {

namespace detail {
class Exchange;
}

enum class HttpVersion { kUnknown, kHttp10, kHttp11, kHttp2, kHttp3 };

// A response whose head has arrived; the body is read piece by piece. Dropping it (or
// cancelling a read) ends the transfer and frees its handle.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }  // in order, names as sent
  const std::string& url() const { return url_; }                  // after redirects
  HttpVersion version() const { return version_; }
  // The first value of the header, name compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
  // An error of kind kStatus when the status is 400 or above.
  std::optional<Error> status_error() const;

  // The next body piece, or an empty optional once the body is complete.
  boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> next_piece();
  // Appends the next body bytes, at most `room` (above 0), to `sink`, and gives their count: 0
  // once the body is complete. Bytes go from libcurl's buffer straight into `sink`, which must
  // stay alive and untouched until this completes.
  boost::asio::awaitable<std::expected<std::size_t, Error>> next_into(std::string& sink,
                                                                      std::size_t room);
  // True once next_piece() or next_into() has handed out the last piece of a body that ended well:
  // reading on would only give the end.
  bool body_complete() const;
  // The whole (rest of the) body; an error of kind kBody when it exceeds `limit` bytes.
  boost::asio::awaitable<std::expected<std::string, Error>> read_all(std::size_t limit);

 private:
  friend class detail::Exchange;
  Response(std::shared_ptr<detail::Exchange> exchange, int status, std::vector<Header> headers,
           std::string url, HttpVersion version);

  std::shared_ptr<detail::Exchange> exchange_;
  int status_ = 0;
  std::vector<Header> headers_;
  std::string url_;
  HttpVersion version_ = HttpVersion::kUnknown;
};

}  // namespace tessary::net::http
