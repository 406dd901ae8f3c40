/*
 * Implements the client as a thin owner of a shared driver: sending wraps the request in an
 * exchange that starts on the driver's strand, and destruction or replacement posts a shutdown
 * there.
 */
#include "net/http/client.hpp"

#include <utility>

#include "net/http/exchange.hpp"
#include "net/http/multi_driver.hpp"

namespace tessary::net::http {
namespace {

using HeadResult = std::expected<Response, Error>;

boost::asio::awaitable<HeadResult> no_client() {
  Error error;
  error.kind = ErrorKind::kCancelled;
  error.message = "the HTTP client was moved from";
  co_return std::unexpected(std::move(error));
}

// The posted handler owns the driver, keeping it alive until shutdown has run on the strand.
void shut_down(std::shared_ptr<detail::MultiDriver> driver) {
  if (!driver) return;
  // Taken before the capture below moves driver away and leaves it null.
  const auto strand = driver->strand();
  boost::asio::post(strand, [driver = std::move(driver)] { driver->shutdown(); });
}

}  // namespace

Client::Client(boost::asio::any_io_executor executor, ClientProfile profile,
               ClientInjections injections)
    : driver_(std::make_shared<detail::MultiDriver>(executor, std::move(profile),
                                                    std::move(injections))) {}

Client::Client(Client&&) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
  // Without this check a self-move would shut down the client's own driver.
  if (this != &other) {
    shut_down(std::move(driver_));
    driver_ = std::move(other.driver_);
  }
  return *this;
}

Client::~Client() { shut_down(std::move(driver_)); }

boost::asio::awaitable<HeadResult> Client::send(Request request) {
  // This is no coroutine, so driver_ is read at the call, not when the result is awaited.
  if (!driver_) return no_client();
  return detail::run_on_strand<HeadResult>(
      std::make_shared<detail::Exchange>(driver_, std::move(request)),
      [](detail::Exchange& exchange, detail::Waiter<HeadResult> waiter) {
        exchange.start(std::move(waiter));
      });
}

const ClientProfile& Client::profile() const { return driver_->profile(); }

std::size_t Client::easy_handles() const { return driver_ ? driver_->easy_handles() : 0; }

}  // namespace tessary::net::http
