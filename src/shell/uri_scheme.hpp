#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/answer_once.hpp"
#include "shell/context.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"

namespace tessary::shell {

struct UriSchemeRequest {
  std::string webview_label{};  // the asking web view
  std::string method{};
  std::string url{};
  Headers headers{};
  Bytes body{};
};

struct UriSchemeResponse {
  int status = 200;
  Headers headers{};
  Bytes body{};
};

// The one answer to a custom-scheme request, from any thread and at any later time; a second
// answer is ignored (a panic in debug builds). Dropped unanswered, it answers status 500.
class UriSchemeResponder {
 public:
  using Deliver = std::move_only_function<void(UriSchemeResponse)>;

  explicit UriSchemeResponder(Deliver deliver);

  void respond(UriSchemeResponse response) { once_.answer(std::move(response)); }
  bool pending() const { return once_.pending(); }

 private:
  detail::AnswerOnce<UriSchemeResponse> once_;
};

// The answer to a request for one of the application's own pages or files: 200 with its type
// (and the page policy for HTML, never cached), or 404 when nothing answers the path.
UriSchemeResponse asset_response(std::optional<AssetResponse> asset);

// Runs on the main loop; answers through the responder, now or later.
using UriSchemeHandler = std::function<void(UriSchemeRequest, UriSchemeResponder)>;

}  // namespace tessary::shell
