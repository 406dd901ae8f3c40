/*
 * Returns a token's permits once: core_ is emptied before give_back(), so releasing again does
 * nothing.
 */
#include "base/async/detail/permit_token.hpp"

#include <utility>

#include "base/async/detail/permit_core.hpp"

namespace tessary::async::detail {

void PermitToken::release() noexcept {
  if (auto core = std::exchange(core_, nullptr)) core->give_back(count_);
}

}  // namespace tessary::async::detail
