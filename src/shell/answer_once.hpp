#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace tessary::shell::detail {

// Reports an answer given to a call that was already answered (or moved away): a panic in debug
// builds, a warning otherwise.
void report_second_answer(std::string_view what);

// Hands one value to `deliver`, once, from whichever thread answers. An object destroyed without
// having answered delivers `on_drop()` so the asking side never waits forever.
template <typename T>
class AnswerOnce {
 public:
  using Deliver = std::move_only_function<void(T)>;
  using OnDrop = T (*)();

  AnswerOnce(Deliver deliver, OnDrop on_drop, std::string_view what)
      : state_(std::make_unique<State>(std::move(deliver), on_drop, what)) {}
  AnswerOnce(AnswerOnce&&) noexcept = default;
  AnswerOnce& operator=(AnswerOnce&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AnswerOnce() { drop(); }

  void answer(T value) {
    if (!state_) {
      report_second_answer("a moved-from answer");
      return;
    }
    if (state_->answered.exchange(true)) {
      report_second_answer(state_->what);
      return;
    }
    state_->deliver(std::move(value));
  }

  bool pending() const { return state_ && !state_->answered.load(); }

 private:
  struct State {
    State(Deliver d, OnDrop o, std::string_view w) : deliver(std::move(d)), on_drop(o), what(w) {}
    Deliver deliver;
    OnDrop on_drop;
    std::string_view what;
    std::atomic<bool> answered{false};
  };

  void drop() {
    if (state_ && !state_->answered.exchange(true)) state_->deliver(state_->on_drop());
    state_.reset();
  }

  std::unique_ptr<State> state_;
};

}  // namespace tessary::shell::detail
