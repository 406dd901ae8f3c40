#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/opener.hpp"

namespace tessary::external {

// Opens an http, https, mailto or tel URL (scheme compared in lower case) with the system's
// handler, on the blocking pool. Failures: "not a valid URL: {parser's text}", "refusing to open
// a `{scheme}:` link", the opener's own text, or "opener task failed: {error}".
boost::asio::awaitable<std::expected<void, std::string>> open_url_external(
    std::string url, std::shared_ptr<platform::Opener> opener);

}  // namespace tessary::external
