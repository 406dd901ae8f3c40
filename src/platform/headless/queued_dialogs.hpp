#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/dialogs.hpp"

namespace tessary::platform {

// The headless build's dialogs: answers queued by a driver, one FIFO per kind, taken in order
// as dialogs open. A dialog opened with nothing queued is dismissed at once.
class QueuedDialogs final : public Dialogs {
 public:
  struct FilesShown {
    bool multiple = false;
  };
  struct FolderShown {};
  using Shown = std::variant<FilesShown, FolderShown>;

  // Joins the threads of dialogs still waiting out their delay.
  ~QueuedDialogs() override;

  // `delay`: how long after the dialog opens the answer comes, on a thread of its own.
  void queue_files(std::optional<std::vector<std::string>> answer,
                   std::chrono::milliseconds delay = {});
  void queue_folder(std::optional<std::string> answer, std::chrono::milliseconds delay = {});

  // Called as each dialog opens, before it is answered.
  void on_shown(std::function<void(const Shown&)> observer);

  void open_files(bool multiple, FilesDone done) override;
  void pick_folder(FolderDone done) override;

 private:
  template <typename Answer>
  struct Queued {
    Answer answer;
    std::chrono::milliseconds delay{};
  };

  void answer_later(std::chrono::milliseconds delay, std::function<void()> answer);

  std::mutex mutex_;
  std::deque<Queued<std::optional<std::vector<std::string>>>> files_;
  std::deque<Queued<std::optional<std::string>>> folders_;
  std::function<void(const Shown&)> observer_;
  std::vector<std::jthread> delayed_;
};

}  // namespace tessary::platform
