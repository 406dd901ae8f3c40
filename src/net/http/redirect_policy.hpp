#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tessary::net::http {

// One redirect the client is about to follow.
struct RedirectAttempt {
  int status = 0;
  std::string from{};          // the URL that answered with the redirect
  std::string to{};            // the absolute target
  std::size_t followed = 0;    // redirects already followed for this request
  bool leaves_origin = false;  // scheme, host or port differ
};

struct RedirectDecision {
  enum class Action { kFollow, kStop, kFail };
  Action action = Action::kFollow;
  std::string message{};  // for kFail: why

  static RedirectDecision follow() { return {Action::kFollow, {}}; }
  // The redirect response becomes the answer.
  static RedirectDecision stop() { return {Action::kStop, {}}; }
  static RedirectDecision fail(std::string message) { return {Action::kFail, std::move(message)}; }
};

using RedirectCallback = std::function<RedirectDecision(const RedirectAttempt&)>;

class RedirectPolicy {
 public:
  enum class Mode { kFollow, kNone, kCustom };

  // The client default: follow, at most `max_redirects`, then fail with "too many redirects".
  static RedirectPolicy follow(std::size_t max_redirects = 10);
  // Redirect responses are answers like any other.
  static RedirectPolicy none();
  // `decide` runs on the client's strand for every redirect.
  static RedirectPolicy custom(RedirectCallback decide);

  Mode mode() const { return mode_; }
  std::size_t max_redirects() const { return max_redirects_; }
  const RedirectCallback& callback() const { return callback_; }

 private:
  Mode mode_ = Mode::kFollow;
  std::size_t max_redirects_ = 10;
  RedirectCallback callback_;
};

}  // namespace tessary::net::http
