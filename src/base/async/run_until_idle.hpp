#pragma once

#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace tessary::async {

// Runs the handlers of `io` that are ready, and those they make ready, until none is left;
// never blocks waiting for more. For tests that drive a single-threaded io_context themselves.
// Returns how many handlers ran. Must not be called while another thread runs `io`.
std::size_t run_until_idle(boost::asio::io_context& io);

}  // namespace tessary::async
