#pragma once

#include <functional>
#include <string>

namespace tessary::platform {

// The icon of a message box.
enum class MessageKind { kInfo, kWarning, kError };

// "info", "warning", "error".
const char* message_kind_name(MessageKind kind);

// Runs once, when the person has closed the box.
using MessageClosed = std::move_only_function<void()>;

// Native dialogs. Calls come from the main loop and return at once; the answer comes later
// through the callback, on any thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Puts up a modal message box with one OK button. `on_closed` runs once when it closes; a box
  // that can never be shown runs it at once.
  virtual void message(MessageKind kind, std::string title, std::string text,
                       MessageClosed on_closed) = 0;
};

}  // namespace tessary::platform
