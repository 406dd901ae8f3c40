/*
 * Keeps message boxes in a map from message() until close() takes them out, with one mutex over
 * the map and the id counter. Both callbacks run after the mutex is released, so they may call
 * back into the same object.
 */
#include "platform/headless/headless_dialogs.hpp"

#include <algorithm>
#include <utility>

namespace tessary::platform {

const char* message_kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::kInfo:
      return "info";
    case MessageKind::kWarning:
      return "warning";
    case MessageKind::kError:
      return "error";
  }
  return "info";
}

namespace headless {

HeadlessDialogs::HeadlessDialogs(std::function<void(const OpenMessage&)> on_shown)
    : on_shown_(std::move(on_shown)) {}

void HeadlessDialogs::message(MessageKind kind, std::string title, std::string text,
                              MessageClosed on_closed) {
  OpenMessage shown;
  {
    std::lock_guard lock(mutex_);
    shown = {"message-" + std::to_string(++shown_), kind, std::move(title), std::move(text)};
    open_.emplace(shown.id, Held{shown, std::move(on_closed)});
  }
  // The box is already in open_ here, so the observer can close it by its id straight away.
  if (on_shown_) on_shown_(shown);
}

std::vector<OpenMessage> HeadlessDialogs::open_messages() const {
  std::vector<OpenMessage> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, held] : open_) out.push_back(held.message);
  }
  // Oldest first: "message-10" after "message-9".
  std::ranges::sort(out, [](const OpenMessage& a, const OpenMessage& b) {
    // The map sorts ids as text, which puts "message-10" before "message-9"; comparing lengths
    // first restores numeric order.
    return std::pair(a.id.size(), a.id) < std::pair(b.id.size(), b.id);
  });
  return out;
}

bool HeadlessDialogs::close(const std::string& id) {
  MessageClosed on_closed;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    // Taken out before the erase destroys it. Of two racing closers, only the one that finds the
    // entry runs it.
    on_closed = std::move(it->second.on_closed);
    open_.erase(it);
  }
  if (on_closed) on_closed();
  return true;
}

}  // namespace headless
}  // namespace tessary::platform
