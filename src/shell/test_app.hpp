#pragma once

// Test-only: a small application on the headless backend with its own access table.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/headless/loop_thread.hpp"

namespace tessary::shell {

inline void PrintTo(const InvokeResponse& response, std::ostream* os) {
  static constexpr const char* kKinds[] = {"ok_json", "ok_bytes", "err"};
  *os << kKinds[static_cast<int>(response.kind)] << "(" << response.json_text;
  if (response.kind == InvokeResponse::Kind::kOkBytes) *os << response.bytes.size() << " bytes";
  *os << ")";
}

inline void PrintTo(const Payload& payload, std::ostream* os) {
  if (payload.is_json()) {
    *os << "json(" << payload.json_text << ")";
  } else {
    *os << "bytes(" << payload.data.size() << ")";
  }
}

namespace headless {
inline void PrintTo(const ReceivedEvent& event, std::ostream* os) {
  *os << event.name << "(" << event.payload << ")";
}
}  // namespace headless

namespace testing {

inline InvokeResponse ok(std::string json_text) {
  return {InvokeResponse::Kind::kOkJson, std::move(json_text), {}};
}
inline InvokeResponse err(std::string json_text) {
  return {InvokeResponse::Kind::kErr, std::move(json_text), {}};
}

// "main" may call every command but b's web-view grant and set_title; "menubar" may call b
// through its web-view label; "plugin:window|set_title" is only for "source". "c" is allowed
// and denied at once.
inline constexpr std::string_view kMain[] = {"main"};
inline constexpr std::string_view kMenubar[] = {"menubar"};
inline constexpr std::string_view kSource[] = {"source"};
inline const Grant kMainGrant[] = {{ExecutionContext::kLocal, kMain, {}}};
inline const Grant kMainOrMenubarWebview[] = {{ExecutionContext::kLocal, kMain, {}},
                                              {ExecutionContext::kLocal, {}, kMenubar}};
inline const Grant kSourceGrant[] = {{ExecutionContext::kLocal, kSource, {}}};
inline const AclEntry kAllow[] = {
    {"a", kMainGrant},
    {"async", kMainGrant},
    {"b", kMainOrMenubarWebview},
    {"bytes", kMainGrant},
    {"c", kMainGrant},
    {"drop", kMainGrant},
    {"echo", kMainGrant},
    {"headers", kMainGrant},
    {"plugin:echo", kMainGrant},
    {"plugin:echo|decline", kMainGrant},
    {"plugin:echo|say", kMainGrant},
    {"plugin:ghost|x", kMainGrant},
    {"plugin:mute|x", kMainGrant},
    {"plugin:window|set_title", kSourceGrant},
    {"stream", kMainGrant},
    {"who", kMainGrant},
    {"x", kMainGrant},
};
inline const AclEntry kDeny[] = {{"c", kMainGrant}};

inline Acl test_acl() { return {kAllow, kDeny, {}}; }

inline WindowConfig window_config(std::string label) {
  WindowConfig config;
  config.label = std::move(label);
  config.url = "index.html";
  config.title = config.label;
  return config;
}

inline Context test_context(std::vector<std::string> labels = {"main", "menubar", "source"}) {
  Context context;
  context.config.identifier = "app.tessary.test";
  for (auto& label : labels) context.config.windows.push_back(window_config(std::move(label)));
  context.acl = test_acl();
  return context;
}

// The future's value, or a test failure and T{} when it is not ready within ten seconds.
template <typename T>
T await(std::future<T> future) {
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within ten seconds";
    return T{};
  }
  return future.get();
}

// Holds threads from its construction until open() or its end: each runs a job that waits for
// the gate, so work posted to them meanwhile waits.
class Hold {
 public:
  // `post` hands a job to the threads held; it is called `threads` times, and the hold is in
  // place once every job runs.
  template <typename Post>
  Hold(Post post, std::ptrdiff_t threads) : gate_(std::make_shared<Gate>()) {
    auto started = std::make_shared<std::latch>(threads);
    for (std::ptrdiff_t i = 0; i < threads; ++i) {
      post([gate = gate_, started] {
        started->count_down();
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->open; });
      });
    }
    started->wait();
  }
  ~Hold() { open(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  void open() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_;
};

// Holds the main loop from its construction until open() or its end, so that work posted
// meanwhile waits.
class LoopBlock : public Hold {
 public:
  explicit LoopBlock(const App& app)
      : Hold([&app](std::function<void()> job) { app.post(std::move(job)); }, 1) {}
};

class TestApp {
 public:
  explicit TestApp(Builder builder, Context context = test_context()) {
    auto backend = std::make_unique<headless::HeadlessBackend>();
    backend_ = backend.get();
    auto app = builder.build(std::move(context), std::move(backend));
    if (!app) {
      std::fprintf(stderr, "building the test application failed: %s\n", app.error().c_str());
      std::abort();
    }
    app_.emplace(std::move(*app));
  }

  // Runs the main loop on its own thread and waits until start-up is done.
  void start(RunEventHandler handler = {}) {
    loop_ = std::make_unique<headless::LoopThread>(*app_, std::move(handler));
    idle();
  }
  void idle() const { EXPECT_TRUE(loop_->wait_idle()); }
  std::optional<int> join() { return loop_->join(); }

  App& app() { return *app_; }
  headless::HeadlessBackend& backend() { return *backend_; }
  std::shared_ptr<headless::HeadlessPage> page(std::string_view label) {
    auto page = backend_->page(label);
    EXPECT_NE(page, nullptr) << "no page " << label;
    return page;
  }

  InvokeResponse call(std::string_view label, std::string command, std::string json = "{}",
                      headless::InvokeOptions options = {}) {
    auto page = this->page(label);
    if (!page) return {};
    return await(
        page->invoke(std::move(command), Payload::json(std::move(json)), std::move(options)));
  }

 private:
  headless::HeadlessBackend* backend_ = nullptr;
  std::optional<App> app_;
  std::unique_ptr<headless::LoopThread> loop_;  // last: stops before the rest goes
};

}  // namespace testing
}  // namespace tessary::shell
