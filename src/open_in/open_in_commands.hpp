#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "doc_cache/doc_cache.hpp"
#include "gateway/gateway_error.hpp"
#include "platform/opener.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"

namespace tessary::open_in {

// One application that opens a kind of file, as apps_for_file answers it.
struct HandlerApp {
  std::string name;
  std::string bundle_path;
  bool is_default = false;
  std::optional<std::string> icon;
  std::optional<std::string> identity;  // for removing duplicates only; never sent
};

// [{"name","bundlePath","isDefault","icon"}...] in that key order.
std::string handler_apps_json(const std::vector<HandlerApp>& apps);

// The "x-tessary-upload" metadata of cache_file_for_open.
struct CacheMeta {
  std::string artifact_id;
  std::string version;
  std::string name;
};

// Copies a complete cached document to its open-in copy (once per key, size and name) and opens
// it with the default application. Never waits for a download: an incomplete or failed record is
// "the document is not downloaded yet". The document is held while this runs.
boost::asio::awaitable<shell::Outcome> doc_open_external(std::string doc_id, std::string filename,
                                                         std::shared_ptr<doc_cache::DocCache> cache,
                                                         std::shared_ptr<platform::Opener> opener,
                                                         shell::App app);

// Shows an open-in copy in the file manager.
boost::asio::awaitable<shell::Outcome> reveal_in_finder(std::string path,
                                                        std::shared_ptr<platform::Opener> opener,
                                                        shell::App app);

// Opens an open-in copy with the file type's default application; `app_path` is accepted and
// does not choose the application.
boost::asio::awaitable<shell::Outcome> open_file_with(std::string path,
                                                      std::optional<std::string> app_path,
                                                      std::shared_ptr<platform::Opener> opener,
                                                      shell::App app);

// The applications that open files of `extension` (one of the open-in kinds, after trimming
// white space and leading dots and lower-casing): always none here, once the kind's empty probe
// file exists in the open-in folder's ".probe" folder.
boost::asio::awaitable<shell::Outcome> apps_for_file(std::string extension, shell::App app);
// The probe file made (when missing) and the handlers found. Blocking.
std::expected<std::vector<HandlerApp>, gateway::GatewayError> apps_for_file_blocking(
    const std::filesystem::path& folder, std::string_view extension);

// Writes bytes the web view holds to the open-in copy of (artifactId, version, name) unless it
// exists (then only its folder's time is renewed) and answers the copy's canonical path.
boost::asio::awaitable<shell::Outcome> cache_file_for_open(shell::Payload body,
                                                           shell::Headers headers, shell::App app);
// The blocking part: the copy's canonical path. Blocking.
std::expected<std::filesystem::path, gateway::GatewayError> open_in_cache_bytes_blocking(
    const std::filesystem::path& folder, const CacheMeta& meta,
    std::span<const std::uint8_t> bytes);

}  // namespace tessary::open_in

template <>
struct tessary::json::RecordTraits<tessary::open_in::CacheMeta> {
  using M = tessary::open_in::CacheMeta;
  static constexpr std::string_view kName = "CacheMeta";
  static constexpr auto kFields = std::make_tuple(
      field("artifactId", &M::artifact_id), field("version", &M::version), field("name", &M::name));
};
