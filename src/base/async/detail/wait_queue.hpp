#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tessary::async::detail {

// FIFO of suspended operations. Every entry gets a ticket so that a cancelled operation can
// withdraw itself in O(log n) while the others keep their place. Not synchronised: the owning
// primitive guards it with its own mutex.
template <typename T>
class WaitQueue {
 public:
  using Ticket = std::uint64_t;

  // Appends `item`; returns its ticket and the stored item.
  std::pair<Ticket, T&> push(T item) {
    const Ticket ticket = next_ticket_++;
    auto it = items_.emplace_hint(items_.end(), ticket, std::move(item));
    return {ticket, it->second};
  }

  // Removes the entry with `ticket` if it is still queued.
  std::optional<T> take(Ticket ticket) {
    auto it = items_.find(ticket);
    if (it == items_.end()) return std::nullopt;
    std::optional<T> item(std::move(it->second));
    items_.erase(it);
    return item;
  }

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }

  // Precondition for both: !empty().
  T& front() { return items_.begin()->second; }
  T pop_front() {
    T item = std::move(items_.begin()->second);
    items_.erase(items_.begin());
    return item;
  }

  std::vector<T> take_all() {
    std::vector<T> all;
    all.reserve(items_.size());
    for (auto& [ticket, item] : items_) all.push_back(std::move(item));
    items_.clear();
    return all;
  }

 private:
  std::map<Ticket, T> items_;
  Ticket next_ticket_ = 0;
};

}  // namespace tessary::async::detail
