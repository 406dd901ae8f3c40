#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/headless/headless_page.hpp"
#include "shell/headless/loop_thread.hpp"

namespace tessary::bench {

// A shell context with one local "main" window whose page may call what `allow` grants.
inline shell::Context bench_context(std::span<const shell::AclEntry> allow) {
  shell::Context context;
  context.config.identifier = "app.tessary.bench";
  shell::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "main";
  context.config.windows.push_back(std::move(window));
  context.acl = {allow, {}, {}};
  return context;
}

// A headless application built from `builder` with `bench_context(allow)`, its main loop running
// on a thread of its own until it has started and gone idle, and its "main" page. `page` is null
// when any of that failed.
struct HeadlessBench {
  HeadlessBench(shell::Builder& builder, std::span<const shell::AclEntry> allow) {
    auto backend = std::make_unique<shell::headless::HeadlessBackend>();
    auto* pages = backend.get();
    auto app = builder.build(bench_context(allow), std::move(backend));
    if (!app) return;
    loop.emplace(*app);
    if (!loop->wait_idle()) return;
    page = pages->page("main");
  }

  std::optional<shell::headless::LoopThread> loop;
  std::shared_ptr<shell::headless::HeadlessPage> page;
};

}  // namespace tessary::bench
