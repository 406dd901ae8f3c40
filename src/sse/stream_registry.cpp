/*
 * Keeps the live streams in a map and gives each subscriber the receiving end of its own cancel
 * signal. An entry that is replaced or removed is first moved into a local declared outside the
 * lock's scope, so its sender goes away with the mutex already free. Generations come from one
 * counter bumped under that mutex, which lets a loop that ended by itself tell its own entry from
 * a replacement.
 */
#include "sse/stream_registry.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace tessary::sse {

StreamSubscription StreamRegistry::subscribe(std::string id, std::string window_label) {
  auto [sender, receiver] = async::make_cancel_signal();
  std::optional<Entry> replaced;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    // Incremented before use, so the first generation is 1 and the 0 of a default
    // StreamSubscription matches no entry.
    generation = ++next_generation_;
    Entry entry{std::move(window_label), std::move(sender), generation};
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      entries_.emplace(std::move(id), std::move(entry));
    } else {
      // The live sender must leave the map before the assignment below, which would otherwise
      // destroy it under the lock.
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    }
  }
  return {std::move(receiver), generation};
}

bool StreamRegistry::unsubscribe(std::string_view id) {
  std::optional<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    removed.emplace(std::move(it->second));
    entries_.erase(it);
  }
  return true;
}

bool StreamRegistry::remove_if_current(std::string_view id, std::uint64_t generation) {
  std::optional<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // If the first subscription got 1 and its replacement 2, the first loop passes 1, finds 2 and
    // leaves the entry alone.
    if (it == entries_.end() || it->second.generation != generation) return false;
    removed.emplace(std::move(it->second));
    entries_.erase(it);
  }
  return true;
}

std::size_t StreamRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool StreamRegistry::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return entries_.find(id) != entries_.end();
}

std::size_t stream_registry_cancel_window(StreamRegistry& registry, std::string_view window_label) {
  std::vector<StreamRegistry::Entry> removed;
  {
    std::lock_guard lock(registry.mutex_);
    for (auto it = registry.entries_.begin(); it != registry.entries_.end();) {
      if (it->second.window_label == window_label) {
        removed.push_back(std::move(it->second));
        // erase returns the next entry, since the erased iterator can no longer be advanced.
        it = registry.entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (StreamRegistry::Entry& entry : removed) entry.sender.cancel();
  return removed.size();
}

}  // namespace tessary::sse
