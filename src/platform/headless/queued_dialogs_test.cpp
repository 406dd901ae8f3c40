#include "platform/headless/queued_dialogs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace tessary::platform {
namespace {

using Files = std::optional<std::vector<std::string>>;
using namespace std::chrono_literals;

Files open_files(QueuedDialogs& dialogs, bool multiple) {
  std::promise<Files> answer;
  dialogs.open_files(multiple, [&](Files files) { answer.set_value(std::move(files)); });
  return answer.get_future().get();
}

TEST(QueuedDialogs, AnswersEachKindInItsOwnOrderAndNothingQueuedIsNoChoice) {
  QueuedDialogs dialogs;
  std::vector<std::string> shown;
  dialogs.on_shown([&](const QueuedDialogs::Shown& what) {
    if (const auto* files = std::get_if<QueuedDialogs::FilesShown>(&what)) {
      shown.push_back(files->multiple ? "files multiple" : "files single");
    } else {
      shown.push_back("folder");
    }
  });
  dialogs.queue_files(std::vector<std::string>{"/a", "/b"});
  dialogs.queue_folder("/f");
  dialogs.queue_files(std::nullopt);
  dialogs.queue_files(std::vector<std::string>{"/c", "/d"});

  EXPECT_EQ(open_files(dialogs, true), (std::vector<std::string>{"/a", "/b"}));
  std::optional<std::string> folder;
  dialogs.pick_folder([&](std::optional<std::string> answer) { folder = std::move(answer); });
  EXPECT_EQ(folder, "/f");
  EXPECT_EQ(open_files(dialogs, true), std::nullopt);
  // A single-file dialog cannot return more than one path.
  EXPECT_EQ(open_files(dialogs, false), std::vector<std::string>{"/c"});
  EXPECT_EQ(open_files(dialogs, true), std::nullopt);
  dialogs.pick_folder([&](std::optional<std::string> answer) { folder = std::move(answer); });
  EXPECT_EQ(folder, std::nullopt);
  EXPECT_EQ(shown, (std::vector<std::string>{"files multiple", "folder", "files multiple",
                                             "files single", "files multiple", "folder"}));
}

TEST(QueuedDialogs, ADelayedAnswerComesLaterFromAnotherThread) {
  QueuedDialogs dialogs;
  dialogs.queue_files(std::vector<std::string>{"/late"}, 50ms);
  const auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> answered_on;
  const auto opened = std::chrono::steady_clock::now();
  dialogs.open_files(false, [&](Files) { answered_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(answered_on.get_future().get(), caller);
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 50ms);
}

}  // namespace
}  // namespace tessary::platform
