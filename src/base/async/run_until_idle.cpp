#include "base/async/run_until_idle.hpp"

#include <boost/asio/io_context.hpp>

namespace tessary::async {

std::size_t run_until_idle(boost::asio::io_context& io) {
  std::size_t total = 0;
  for (;;) {
    // poll() leaves the context stopped once it runs out of work.
    io.restart();
    const std::size_t ran = io.poll();
    if (ran == 0) return total;
    total += ran;
  }
}

}  // namespace tessary::async
