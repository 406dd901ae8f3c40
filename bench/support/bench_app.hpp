#pragma once

#include <span>
#include <string>

#include "shell/context.hpp"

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

}  // namespace tessary::bench
