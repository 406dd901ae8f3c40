#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"

namespace tessary::platform::headless {

// A message box as the headless dialogs hold it.
struct OpenMessage {
  std::string id;  // "message-<n>", n counting from 1 in the order the boxes went up
  MessageKind kind = MessageKind::kInfo;
  std::string title;
  std::string text;
  friend bool operator==(const OpenMessage&, const OpenMessage&) = default;
};

// Dialogs without a screen: every box stays open until the test (or a driver) closes it.
class HeadlessDialogs final : public Dialogs {
 public:
  // `on_shown` hears of each box as it goes up (on the caller's thread).
  explicit HeadlessDialogs(std::function<void(const OpenMessage&)> on_shown = {});

  void message(MessageKind kind, std::string title, std::string text,
               MessageClosed on_closed) override;

  // The boxes open now, oldest first.
  std::vector<OpenMessage> open_messages() const;
  // Closes the box `id` as its OK button would; false when no such box is open.
  bool close(const std::string& id);

 private:
  struct Held {
    OpenMessage message;
    MessageClosed on_closed;
  };

  const std::function<void(const OpenMessage&)> on_shown_;
  mutable std::mutex mutex_;  // guards the members below; never held while calling out
  std::size_t shown_ = 0;
  std::map<std::string, Held> open_;
};

}  // namespace tessary::platform::headless
