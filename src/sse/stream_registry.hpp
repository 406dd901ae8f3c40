#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async/cancel.hpp"

namespace tessary::sse {

// What a stream loop gets from subscribing: its cancel signal and the generation that tells its
// own entry apart from a later replacement under the same id.
struct StreamSubscription {
  async::CancelReceiver cancel;
  std::uint64_t generation = 0;
};

// The live streams of one kind, by subscription id, each tagged with the window that opened it.
// Thread-safe. Removed entries are dropped after the lock is released, so the cancel they send
// never runs while the lock is held.
class StreamRegistry {
 public:
  StreamRegistry() = default;
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

  // Registers a stream; an entry already under `id` is replaced, which cancels its stream.
  StreamSubscription subscribe(std::string id, std::string window_label);
  // Removes and cancels the stream under `id`; false when there is none.
  bool unsubscribe(std::string_view id);
  // For a loop that ended by itself: removes the entry under `id` only if it is still the one of
  // `generation`, so a replacement stays. True when removed.
  bool remove_if_current(std::string_view id, std::uint64_t generation);

  std::size_t size() const;
  bool contains(std::string_view id) const;

 private:
  friend std::size_t stream_registry_cancel_window(StreamRegistry& registry,
                                                   std::string_view window_label);

  struct Entry {
    std::string window_label;
    async::CancelSender sender;
    std::uint64_t generation;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_generation_ = 0;
};

// Removes and cancels every stream whose window label equals `window_label` (byte for byte);
// returns how many.
std::size_t stream_registry_cancel_window(StreamRegistry& registry, std::string_view window_label);

}  // namespace tessary::sse
