/*
 * Both commands look a view up by id in the shared registry and answer null whether or not it was
 * found, so the caller cannot tell a dropped message from a queued one.
 */
#include "computer_browser_ws/browser_commands.hpp"

#include <utility>

namespace tessary::computer_browser_ws {

shell::Outcome computer_browser_send(std::string sub_id, std::string frame,
                                     std::shared_ptr<sse::ComputerBrowserRegistry> registry) {
  if (frame.size() > kMaxInputBytes) return shell::Answer::null();
  // The copy is taken under the sender map's lock; the push happens outside it.
  if (const auto sender = registry->sender(sub_id)) sender->push(std::move(frame));
  return shell::Answer::null();
}

boost::asio::awaitable<shell::Outcome> computer_browser_ack(
    std::string sub_id, std::shared_ptr<sse::ComputerBrowserRegistry> registry) {
  if (const auto ack = registry->ack(sub_id)) {
    // The credit is counted before the wake, so a loop woken by it finds the new count.
    ack->acknowledged.fetch_add(1, std::memory_order_acq_rel);
    ack->wake.notify_all();
  }
  co_return shell::Answer::null();
}

}  // namespace tessary::computer_browser_ws
