/*
 * Lets coroutines co_await the callback-style dialogs. Each wrapper packs its dialog call into a
 * show function, and dialog_answer runs it once the coroutine is suspended, passing a callback
 * that posts the answer back to the coroutine's executor. The awaitables start only when awaited
 * and hold dialogs by reference, so that object must still exist then.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/dialogs.hpp"

namespace tessary::platform {

namespace detail {

// Suspends the coroutine until the dialog answers; the answer resumes it on its own executor,
// so no worker thread waits for the person.
template <typename Answer, typename Show>
boost::asio::awaitable<Answer> dialog_answer(Show show) {
  auto initiate = [show = std::move(show)](auto handler) mutable {
    auto executor = boost::asio::get_associated_executor(handler);
    // The completion handler can only be moved, but the dialog callbacks are std::function and
    // need a copyable callable, so the handler sits behind a shared pointer.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    show([held, executor](Answer answer) {
      // Posting also means that a dialog which answers inside show does not resume the coroutine
      // from within that call.
      boost::asio::post(executor, [held, answer = std::move(answer)]() mutable {
        std::move (*held)(std::move(answer));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(Answer)>(std::move(initiate),
                                                               boost::asio::use_awaitable);
}

}  // namespace detail

inline boost::asio::awaitable<std::optional<std::vector<std::string>>> dialog_open_files(
    Dialogs& dialogs, bool multiple) {
  auto show = [&dialogs, multiple](Dialogs::FilesDone done) {
    dialogs.open_files(multiple, std::move(done));
  };
  return detail::dialog_answer<std::optional<std::vector<std::string>>>(std::move(show));
}

inline boost::asio::awaitable<std::optional<std::string>> dialog_pick_folder(Dialogs& dialogs) {
  auto show = [&dialogs](Dialogs::FolderDone done) { dialogs.pick_folder(std::move(done)); };
  return detail::dialog_answer<std::optional<std::string>>(std::move(show));
}

inline boost::asio::awaitable<std::optional<std::filesystem::path>> dialog_save_file(
    Dialogs& dialogs, std::string suggested_name, std::vector<FileFilter> filters = {}) {
  // Name and filters are moved out when show runs, so it is good for one call, which is all
  // dialog_answer makes.
  auto show = [&dialogs, name = std::move(suggested_name),
               filters = std::move(filters)](Dialogs::SaveDone done) mutable {
    if (filters.empty()) {
      dialogs.save_file(std::move(name), std::move(done));
    } else {
      dialogs.save_file_filtered(std::move(name), std::move(filters), std::move(done));
    }
  };
  std::optional<std::string> chosen =
      co_await detail::dialog_answer<std::optional<std::string>>(std::move(show));
  if (!chosen) co_return std::nullopt;
  co_return std::filesystem::path(std::move(*chosen));
}

}  // namespace tessary::platform
