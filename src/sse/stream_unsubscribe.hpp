#pragma once

#include <memory>
#include <string>

#include "shell/command_result.hpp"
#include "sse/stream_registry.hpp"

namespace tessary::sse {

// The synchronous unsubscribe commands (subId, the registry): cancel the stream under the id
// and answer null; an unknown or finished id is no error.
template <typename Registry>
shell::Outcome stream_unsubscribe_command(std::string sub_id, std::shared_ptr<Registry> registry) {
  // The browser view drops its input queue and acknowledgements first, so a send that comes
  // after the unsubscribe finds nothing.
  if constexpr (requires { registry->browser_remove(sub_id); }) registry->browser_remove(sub_id);
  registry->unsubscribe(sub_id);
  return shell::Answer::null();
}

}  // namespace tessary::sse
