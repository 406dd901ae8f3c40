/*
 * Each factory starts from a default policy and sets only what its mode needs, so none() and
 * custom() still report the default max_redirects() of 10.
 */
#include "net/http/redirect_policy.hpp"

#include <utility>

namespace tessary::net::http {

RedirectPolicy RedirectPolicy::follow(std::size_t max_redirects) {
  RedirectPolicy policy;
  policy.mode_ = Mode::kFollow;
  policy.max_redirects_ = max_redirects;
  return policy;
}

RedirectPolicy RedirectPolicy::none() {
  RedirectPolicy policy;
  policy.mode_ = Mode::kNone;
  return policy;
}

RedirectPolicy RedirectPolicy::custom(RedirectCallback decide) {
  RedirectPolicy policy;
  policy.mode_ = Mode::kCustom;
  policy.callback_ = std::move(decide);
  return policy;
}

}  // namespace tessary::net::http
