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
  registry->unsubscribe(sub_id);
  return shell::Answer::null();
}

}  // namespace tessary::sse
