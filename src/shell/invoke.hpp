#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/context.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"
#include "shell/reply.hpp"
#include "shell/webview.hpp"

namespace tessary::shell {

// One IPC call as the backend hands it to the shell.
struct InvokeRequest {
  std::string command{};
  std::string window_label{};
  std::string webview_label{};
  std::string origin{};  // "scheme://host[:port]" of the calling page
  Payload payload{};     // a JSON text exactly as the page sent it, or raw bytes
  Headers headers{};
  std::string invoke_key{};  // the key the calling page carries
};

// One admitted call as command code sees it.
struct Invoke {
  std::string command;  // for a plugin's handler, without "plugin:<name>|"
  Webview webview;      // speaks for the calling page (see Webview::page_id)
  Payload payload;
  Headers headers;
  std::vector<Grant> grants;  // the access grants that admitted the call
  Reply reply;
};

// Runs on the main loop. Returns false when it does not know the command; the reply must then
// be left unanswered.
using InvokeHandler = std::function<bool(Invoke&)>;

}  // namespace tessary::shell
