/*
 * Scripts a driver's side of the dialogs: queue answers, open dialogs, then compare what the
 * callbacks and the observer received. Undelayed answers arrive before the opening call returns,
 * so most tests read results straight away. The delayed case waits on a future instead, since its
 * callback runs on another thread. Message boxes are checked from opening through a single close.
 */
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

// Turns the callback into a return value. The future blocks until the answer comes, so this works
// for immediate and delayed answers alike.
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
      // Only file and folder dialogs open in this test, so whatever is not a file dialog must be a
      // folder one.
      shown.push_back("folder");
    }
  });
  dialogs.queue_files(std::vector<std::string>{"/a", "/b"});
  dialogs.queue_folder("/f");
  // An explicit dismissal takes a place in the queue: the second file dialog gets it, and "/c"
  // waits for the third.
  dialogs.queue_files(std::nullopt);
  dialogs.queue_files(std::vector<std::string>{"/c", "/d"});

  EXPECT_EQ(open_files(dialogs, true), (std::vector<std::string>{"/a", "/b"}));
  std::optional<std::string> folder;
  dialogs.pick_folder([&](std::optional<std::string> answer) { folder = std::move(answer); });
  EXPECT_EQ(folder, "/f");
  EXPECT_EQ(open_files(dialogs, true), std::nullopt);
  // A single-file dialog cannot return more than one path.
  EXPECT_EQ(open_files(dialogs, false), std::vector<std::string>{"/c"});
  // The three queued file answers are used up, so the fourth dialog is dismissed.
  EXPECT_EQ(open_files(dialogs, true), std::nullopt);
  dialogs.pick_folder([&](std::optional<std::string> answer) { folder = std::move(answer); });
  // folder still held "/f" from the first pick, so this shows that the callback ran again and
  // delivered no choice.
  EXPECT_EQ(folder, std::nullopt);
  EXPECT_EQ(shown, (std::vector<std::string>{"files multiple", "folder", "files multiple",
                                             "files single", "files multiple", "folder"}));
}

TEST(QueuedDialogs, SaveDialogsTakeTheirOwnQueueAndShowTheSuggestedName) {
  QueuedDialogs dialogs;
  std::vector<std::string> shown;
  dialogs.on_shown([&](const QueuedDialogs::Shown& what) {
    if (const auto* save = std::get_if<QueuedDialogs::SaveShown>(&what)) {
      shown.push_back(save->suggested_name);
    }
  });
  // Queued first but left alone by the save dialogs; the folder dialog at the end still receives
  // it.
  dialogs.queue_folder("/folder");
  dialogs.queue_save("/tmp/a.txt");
  dialogs.queue_save(std::nullopt);
  std::vector<std::optional<std::string>> answers;
  // Two answers for three dialogs: a.txt gets the path, b.txt the queued dismissal, and c.txt
  // finds the queue empty.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    dialogs.save_file(name, [&](std::optional<std::string> path) { answers.push_back(path); });
  }
  EXPECT_EQ(answers,
            (std::vector<std::optional<std::string>>{"/tmp/a.txt", std::nullopt, std::nullopt}));
  EXPECT_EQ(shown, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  std::optional<std::string> folder;
  dialogs.pick_folder([&](std::optional<std::string> answer) { folder = std::move(answer); });
  EXPECT_EQ(folder, "/folder");
}

TEST(QueuedDialogs, ADelayedAnswerComesLaterFromAnotherThread) {
  QueuedDialogs dialogs;
  dialogs.queue_files(std::vector<std::string>{"/late"}, 50ms);
  const auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> answered_on;
  // Read before the dialog opens, so the measured time covers the whole delay. Only a lower bound
  // is checked, as a busy machine may take longer.
  const auto opened = std::chrono::steady_clock::now();
  dialogs.open_files(false, [&](Files) { answered_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(answered_on.get_future().get(), caller);
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 50ms);
}

TEST(QueuedDialogs, MessageBoxesStayOpenUntilClosedAndCloseOnce) {
  QueuedDialogs dialogs;
  std::vector<OpenMessage> shown;
  dialogs.on_shown([&](const QueuedDialogs::Shown& what) {
    // The observer's variant carries a message box as the same OpenMessage that open_messages()
    // returns, so both can be compared with one list.
    if (const auto* message = std::get_if<OpenMessage>(&what)) shown.push_back(*message);
  });
  int first_closed = 0;
  int second_closed = 0;
  dialogs.message(MessageKind::kError, "T1", "one", [&] { ++first_closed; });
  dialogs.message(MessageKind::kInfo, "T2", "two", [&] { ++second_closed; });

  const std::vector<OpenMessage> want = {{"message-1", MessageKind::kError, "T1", "one"},
                                         {"message-2", MessageKind::kInfo, "T2", "two"}};
  EXPECT_EQ(shown, want);
  EXPECT_EQ(dialogs.open_messages(), want);
  EXPECT_EQ(first_closed + second_closed, 0);

  EXPECT_TRUE(dialogs.close("message-2"));
  EXPECT_FALSE(dialogs.close("message-2"));
  // This id was never handed out; it gets the same false as one already closed.
  EXPECT_FALSE(dialogs.close("message-3"));
  EXPECT_EQ(second_closed, 1);
  EXPECT_EQ(first_closed, 0);
  EXPECT_EQ(dialogs.open_messages(), std::vector<OpenMessage>{want[0]});
}

TEST(QueuedDialogs, ListsOpenMessageBoxesInTheOrderTheyWentUp) {
  QueuedDialogs dialogs;
  // The ninth and tenth boxes straddle the step to two digits, where sorting ids as plain text
  // would go wrong.
  for (int i = 0; i < 11; ++i) dialogs.message(MessageKind::kWarning, "t", "x", nullptr);
  auto open = dialogs.open_messages();
  ASSERT_EQ(open.size(), 11u);
  EXPECT_EQ(open[8].id, "message-9");
  EXPECT_EQ(open[9].id, "message-10");
  EXPECT_EQ(std::string(message_kind_name(open[0].kind)), "warning");
}

}  // namespace
}  // namespace tessary::platform
