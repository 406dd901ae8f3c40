#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/blocking.hpp"
#include "base/json/record.hpp"
#include "shell/webview.hpp"
#include "uploads/upload_manager.hpp"

namespace tessary::uploads {

// The web message that announces a drop; the dropped files travel with it.
struct DropMessage {
  std::string drop_id;
  std::string nonce;  // must be the current drop token
};

// The origin of an http or https `url` as a browser serialises it ("scheme://host", ":port" only
// when it is not the scheme's default); none for an address that does not parse and for an opaque
// origin.
std::optional<std::string> http_origin_of(std::string_view url);

// Whether a message from `source` comes from one of the application's pages, served under one
// of `app_origins` in its http or its https form.
bool drop_source_is_app(std::string_view source, const std::vector<std::string>& app_origins);

// Handles one web message of an application page (main loop): messages from elsewhere and
// messages that are no drop are ignored; a drop with a wrong token gets [] at once; the files of
// a good one get their tokens on `pool` and reach the pending-drop table.
void drop_message_handle(const std::shared_ptr<UploadManager>& mgr,
                         const std::vector<std::string>& app_origins,
                         const shell::WebMessage& message, async::BlockingPool& pool);

// Listens for dropped files on `webview` for its life; `pool` outlives the application.
void drop_listener_install(shell::Webview& webview, async::BlockingPool& pool);

}  // namespace tessary::uploads

template <>
struct tessary::json::RecordTraits<tessary::uploads::DropMessage> {
  using T = tessary::uploads::DropMessage;
  static constexpr std::string_view kName = "DropMessage";
  static constexpr auto kFields =
      std::make_tuple(field("tessaryDrop", &T::drop_id), field("nonce", &T::nonce));
};
