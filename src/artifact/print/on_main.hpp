#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/one_shot.hpp"
#include "shell/app.hpp"

namespace tessary::artifact {

// Runs `work` on the main loop and resumes with its result; none when the loop dropped it.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_main(const shell::App& app,
                                                                        F work) {
  using R = std::invoke_result_t<F&>;
  auto [sender, receiver] = async::make_one_shot<R>();
  auto held = std::make_shared<std::optional<async::OneShotSender<R>>>(std::move(sender));
  app.post([held, work = std::move(work)]() mutable {
    if (!*held) return;
    auto taken = std::move(**held);
    held->reset();
    std::move(taken).send(work());
  });
  held.reset();
  co_await receiver.wait();
  co_return receiver.take();
}

}  // namespace tessary::artifact
