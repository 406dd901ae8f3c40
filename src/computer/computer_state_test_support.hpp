#pragma once

// Test-only: the start-up load run to its end on the calling thread.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "computer/computer_state.hpp"

namespace tessary::computer::testing {

inline void computer_state_load_here(ComputerState& state, std::optional<std::string> device_name,
                                     StoreLoadedWait store_loaded = {}) {
  boost::asio::io_context here;
  boost::asio::co_spawn(here,
                        computer_state_load(state, std::move(device_name), std::move(store_loaded)),
                        boost::asio::detached);
  here.run();
}

}  // namespace tessary::computer::testing
