#include "uploads/drop_listener.hpp"

#include <exception>
#include <utility>

#include "base/log.hpp"
#include "net/url/url.hpp"
#include "shell/app.hpp"
#include "uploads/drop_registry.hpp"
#include "uploads/wake_watch.hpp"

namespace tessary::uploads {

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> http_origin_of(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || !parsed->host) return std::nullopt;
  const auto port = default_port(parsed->scheme);
  if (!port) return std::nullopt;  // any other scheme has no origin these pages can share
  std::string authority = *parsed->host;
  if (parsed->port && *parsed->port != *port) authority += ":" + std::to_string(*parsed->port);
  return parsed->scheme + "://" + authority;
}

bool drop_source_is_app(std::string_view source, const std::vector<std::string>& app_origins) {
  const auto origin = http_origin_of(source);
  if (!origin) return false;
  const std::string_view authority = std::string_view(*origin).substr(origin->find("://") + 3);
  for (const std::string& app : app_origins) {
    const auto own = http_origin_of(app);
    if (!own) continue;
    const std::string_view own_authority = std::string_view(*own).substr(own->find("://") + 3);
    // The http and the https form of the application's origin, with the same host and port.
    if (authority == own_authority) return true;
  }
  return false;
}

void drop_message_handle(const std::shared_ptr<UploadManager>& mgr,
                         const std::vector<std::string>& app_origins,
                         const shell::WebMessage& message, async::BlockingPool& pool) {
  if (!drop_source_is_app(message.source, app_origins)) return;
  auto drop = json::read_record<DropMessage>(message.json);
  if (!drop) return;  // other code may post messages to the same web view

  std::uint64_t snapshot = 0;
  bool token_ok = false;
  {
    const std::lock_guard lock(mgr->drop_mutex);
    snapshot = mgr->signout_generation.load();
    token_ok = !drop->nonce.empty() && drop->nonce == mgr->drop.drop_token;
  }
  if (!token_ok) {
    drop_registry_complete(*mgr, drop->drop_id, {}, snapshot);
    return;
  }
  // Without the objects posted along, nothing is delivered: the take answers [] after its wait.
  if (!message.files) return;
  pool.submit(
      [mgr, positions = *message.files, drop_id = std::move(drop->drop_id), snapshot]() noexcept {
        try {
          DropList list = drop_handover(*mgr, positions, snapshot);
          drop_registry_complete(*mgr, drop_id, std::move(list), snapshot);
        } catch (const std::exception&) {
          // Nothing is delivered; the take answers [] after its wait.
        }
      });
}

void drop_listener_install(shell::Webview& webview, async::BlockingPool& pool) {
  auto listened = webview.add_web_message_listener(
      [&pool](shell::Webview& from, const shell::WebMessage& message) {
        const shell::App app = from.app();
        if (auto mgr = app.state<UploadManager>()) {
          drop_message_handle(mgr, app.app_origins(), message, pool);
        }
      });
  if (!listened) {
    log::warn(kUploadsLogTarget, "uploads: could not listen for dropped files: {}",
              listened.error());
  }
}

}  // namespace tessary::uploads
