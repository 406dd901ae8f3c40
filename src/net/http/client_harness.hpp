#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http/client.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::net::http {

// Runs an io_context on its own thread for the clients of one test. At the end it must run out
// of work by itself once the clients are gone: a transfer, socket wait or timer left behind
// fails the test.
class ClientHarness {
 public:
  ClientHarness() : work_(ioc_.get_executor()) {
    runner_ = std::thread([this] {
      ioc_.run();
      done_.set_value();
    });
  }
  ~ClientHarness() {
    clients_.clear();
    work_.reset();
    if (done_.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the io_context kept work after every client was destroyed";
      ioc_.stop();
    }
    runner_.join();
  }
  ClientHarness(const ClientHarness&) = delete;
  ClientHarness& operator=(const ClientHarness&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // A client that trusts the service's CA; "api.tessary.app" on any port connects there too.
  Client& client(ClientProfile profile, const test::FakeService& service,
                 std::vector<std::uint16_t> extra_ports = {}) {
    ClientInjections injections;
    injections.ca_pem = service.ca_pem();
    extra_ports.push_back(service.port());
    for (std::uint16_t port : extra_ports) {
      injections.connect_to.push_back({"api.tessary.app", port, "127.0.0.1", port});
    }
    return client(std::move(profile), std::move(injections));
  }
  Client& client(ClientProfile profile, ClientInjections injections) {
    clients_.push_back(
        std::make_unique<Client>(ioc_.get_executor(), std::move(profile), std::move(injections)));
    return *clients_.back();
  }

  // Starts the awaitable on the harness thread. (co_spawn wants default-constructible
  // results, which std::expected<Response, Error> is not.)
  template <class T>
  std::future<std::optional<T>> start(boost::asio::awaitable<T> awaitable) {
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return boost::asio::co_spawn(ioc_, wrapped(std::move(awaitable)), boost::asio::use_future);
  }

  // Runs the awaitable on the harness thread and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> awaitable,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto future = start(std::move(awaitable));
    if (future.wait_for(limit) != std::future_status::ready) {
      // A hang is the fault under test; waiting on would only hide it behind the CI timeout.
      std::fprintf(stderr, "the operation did not complete in %lld ms\n",
                   static_cast<long long>(limit.count()));
      std::abort();
    }
    return std::move(*future.get());
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::promise<void> done_;
  std::thread runner_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace tessary::net::http
