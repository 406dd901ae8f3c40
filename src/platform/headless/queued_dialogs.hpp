#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/dialogs.hpp"

namespace tessary::platform {

// A message box as the headless dialogs hold it.
struct OpenMessage {
  std::string id;  // "message-<n>", n counting from 1 in the order the boxes went up
  MessageKind kind = MessageKind::kInfo;
  std::string title;
  std::string text;
  friend bool operator==(const OpenMessage&, const OpenMessage&) = default;
};

// The headless build's dialogs. File dialogs take answers queued by a driver, one FIFO per
// kind, in order as they open; one opened with nothing queued is dismissed at once. Message
// boxes stay open until the test (or a driver) closes them.
class QueuedDialogs final : public Dialogs {
 public:
  struct FilesShown {
    bool multiple = false;
  };
  struct FolderShown {};
  struct SaveShown {
    std::string suggested_name;
    std::vector<FileFilter> filters;
  };
  using Shown = std::variant<FilesShown, FolderShown, OpenMessage, SaveShown>;

  // Joins the threads of dialogs still waiting out their delay.
  ~QueuedDialogs() override;

  // `delay`: how long after the dialog opens the answer comes, on a thread of its own.
  void queue_files(std::optional<std::vector<std::string>> answer,
                   std::chrono::milliseconds delay = {});
  void queue_folder(std::optional<std::string> answer, std::chrono::milliseconds delay = {});
  void queue_save(std::optional<std::string> answer, std::chrono::milliseconds delay = {});

  // Called as each dialog opens, before it is answered.
  void on_shown(std::function<void(const Shown&)> observer);

  void open_files(bool multiple, FilesDone done) override;
  void pick_folder(FolderDone done) override;
  void save_file(std::string suggested_name, SaveDone done) override;
  void save_file_filtered(std::string suggested_name, std::vector<FileFilter> filters,
                          SaveDone done) override;
  void message(MessageKind kind, std::string title, std::string text,
               MessageClosed on_closed) override;

  // The message boxes open now, oldest first.
  std::vector<OpenMessage> open_messages() const;
  // Closes the box `id` as its OK button would; false when no such box is open.
  bool close(const std::string& id);

 private:
  template <typename Answer>
  struct Queued {
    Answer answer;
    std::chrono::milliseconds delay{};
  };

  struct HeldMessage {
    OpenMessage message;
    MessageClosed on_closed;
  };

  void answer_later(std::chrono::milliseconds delay, std::function<void()> answer);

  mutable std::mutex mutex_;  // guards the members below; never held while calling out
  std::deque<Queued<std::optional<std::vector<std::string>>>> files_;
  std::deque<Queued<std::optional<std::string>>> folders_;
  std::deque<Queued<std::optional<std::string>>> saves_;
  std::function<void(const Shown&)> observer_;
  std::vector<std::jthread> delayed_;
  std::size_t messages_shown_ = 0;
  std::map<std::string, HeldMessage> messages_;
};

}  // namespace tessary::platform
