/*
 * Stands in for file dialogs and message boxes. Opening a file dialog pops the front answer of its
 * kind's queue, tells the observer, then hands the answer to answer_later(), which calls back at
 * once or from a new thread. Message boxes bypass the queues and wait in a map for close(). One
 * mutex covers the queues, observer, threads and boxes, and is released before callbacks run, so
 * those may use the object again.
 */
#include "platform/headless/queued_dialogs.hpp"

#include <algorithm>
#include <utility>

namespace tessary::platform {

QueuedDialogs::~QueuedDialogs() {
  std::vector<std::jthread> threads;
  {
    const std::lock_guard lock(mutex_);
    // Joining with the mutex held would deadlock if a waiting answer called back into this object,
    // so the threads are moved out first.
    threads = std::move(delayed_);
  }
  threads.clear();  // joins
}

void QueuedDialogs::queue_files(std::optional<std::vector<std::string>> answer,
                                std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  files_.push_back({std::move(answer), delay});
}

void QueuedDialogs::queue_folder(std::optional<std::string> answer,
                                 std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  folders_.push_back({std::move(answer), delay});
}

void QueuedDialogs::queue_save(std::optional<std::string> answer, std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  saves_.push_back({std::move(answer), delay});
}

void QueuedDialogs::on_shown(std::function<void(const Shown&)> observer) {
  const std::lock_guard lock(mutex_);
  // Replaces the earlier observer. A dialog that has already copied the old one still reports to
  // it.
  observer_ = std::move(observer);
}

void QueuedDialogs::answer_later(std::chrono::milliseconds delay, std::function<void()> answer) {
  // With no delay the callback runs on the caller's thread, before the opening call returns.
  if (delay <= std::chrono::milliseconds::zero()) {
    answer();
    return;
  }
  const std::lock_guard lock(mutex_);
  delayed_.emplace_back([delay, answer = std::move(answer)] {
    std::this_thread::sleep_for(delay);
    answer();
  });
}

void QueuedDialogs::open_files(bool multiple, FilesDone done) {
  // Value-initialized to no answer and zero delay, which is what an empty queue yields: an
  // immediate dismissal.
  Queued<std::optional<std::vector<std::string>>> next{};
  std::function<void(const Shown&)> observer;
  {
    const std::lock_guard lock(mutex_);
    observer = observer_;
    if (!files_.empty()) {
      // Popped before the observer runs, so an answer the observer queues goes to a later dialog.
      next = std::move(files_.front());
      files_.pop_front();
    }
  }
  if (observer) observer(FilesShown{multiple});
  // Queued paths "/a" and "/b" become just "/a" for a single-file dialog. A dismissal or an empty
  // list passes through unchanged.
  if (!multiple && next.answer && next.answer->size() > 1) next.answer->resize(1);
  answer_later(next.delay, [done = std::move(done), answer = std::move(next.answer)]() mutable {
    done(std::move(answer));
  });
}

void QueuedDialogs::pick_folder(FolderDone done) {
  Queued<std::optional<std::string>> next{};
  std::function<void(const Shown&)> observer;
  {
    const std::lock_guard lock(mutex_);
    observer = observer_;
    if (!folders_.empty()) {
      next = std::move(folders_.front());
      folders_.pop_front();
    }
  }
  if (observer) observer(FolderShown{});
  answer_later(next.delay, [done = std::move(done), answer = std::move(next.answer)]() mutable {
    done(std::move(answer));
  });
}

void QueuedDialogs::save_file(std::string suggested_name, SaveDone done) {
  // Shares the queue and the observer event of the filtered form, with an empty filter list.
  save_file_filtered(std::move(suggested_name), {}, std::move(done));
}

void QueuedDialogs::save_file_filtered(std::string suggested_name, std::vector<FileFilter> filters,
                                       SaveDone done) {
  Queued<std::optional<std::string>> next{};
  std::function<void(const Shown&)> observer;
  {
    const std::lock_guard lock(mutex_);
    observer = observer_;
    if (!saves_.empty()) {
      next = std::move(saves_.front());
      saves_.pop_front();
    }
  }
  if (observer) observer(SaveShown{std::move(suggested_name), std::move(filters)});
  answer_later(next.delay, [done = std::move(done), answer = std::move(next.answer)]() mutable {
    done(std::move(answer));
  });
}

void QueuedDialogs::message(MessageKind kind, std::string title, std::string text,
                            MessageClosed on_closed) {
  OpenMessage shown;
  std::function<void(const Shown&)> observer;
  {
    const std::lock_guard lock(mutex_);
    observer = observer_;
    shown = {"message-" + std::to_string(++messages_shown_), kind, std::move(title),
             std::move(text)};
    // Stored before the observer hears of it, so the observer may close the box by its id.
    messages_.emplace(shown.id, HeldMessage{shown, std::move(on_closed)});
  }
  if (observer) observer(shown);
}

std::vector<OpenMessage> QueuedDialogs::open_messages() const {
  std::vector<OpenMessage> out;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, held] : messages_) out.push_back(held.message);
  }
  // Oldest first: "message-10" after "message-9".
  std::ranges::sort(out, [](const OpenMessage& a, const OpenMessage& b) {
    // Shorter ids sort first, because the map's text order would put "message-10" ahead of
    // "message-9".
    return std::pair(a.id.size(), a.id) < std::pair(b.id.size(), b.id);
  });
  return out;
}

bool QueuedDialogs::close(const std::string& id) {
  MessageClosed on_closed;
  {
    const std::lock_guard lock(mutex_);
    auto it = messages_.find(id);
    if (it == messages_.end()) return false;
    on_closed = std::move(it->second.on_closed);
    // Erased before the callback runs, so closing the same id again from inside it returns false.
    messages_.erase(it);
  }
  if (on_closed) on_closed();
  return true;
}

}  // namespace tessary::platform
