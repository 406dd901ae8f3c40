#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http/client_profile.hpp"
#include "net/http/error.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"

namespace tessary::net::http {

namespace detail {
class MultiDriver;
}

// Sends connections for host:port to to_host:to_port instead (CURLOPT_CONNECT_TO); TLS still
// checks the certificate against `host`.
struct ConnectTo {
  std::string host{};
  std::uint16_t port = 0;
  std::string to_host{};
  std::uint16_t to_port = 0;
};

// Test-only redirections, given to the constructor and never read from the environment.
struct ClientInjections {
  std::vector<ConnectTo> connect_to{};
  // A CA to trust, PEM text or a file. When given it is the trust anchor set for the client;
  // otherwise TLS uses the system roots.
  std::string ca_pem{};
  std::string ca_file{};
};

// An HTTP client: one libcurl multi handle driven by Asio, every libcurl call on one strand.
// Proxies come from the standard environment variables. Its timers are re-armed lazily, so an
// idle client can keep io_context::run() from returning until its longest pending limit
// passes; destroying the client cancels them at once.
class Client {
 public:
  Client(boost::asio::any_io_executor executor, ClientProfile profile,
         ClientInjections injections = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Pending operations complete with a kCancelled error; live responses fail their next read.
  ~Client();

  // Completes once the final response head has arrived (redirects followed per the profile).
  // Cancelling the awaiting operation ends the transfer, and the awaiting coroutine ends there
  // with operation_aborted (as with Response::next_piece): it never sees its own cancellation as
  // a failure of the request.
  boost::asio::awaitable<std::expected<Response, Error>> send(Request request);

  const ClientProfile& profile() const;
  // libcurl easy handles alive now: one per transfer in flight.
  std::size_t easy_handles() const;

 private:
  std::shared_ptr<detail::MultiDriver> driver_;
};

}  // namespace tessary::net::http
