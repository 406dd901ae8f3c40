#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/opener.hpp"
#include "shell/command_result.hpp"

namespace tessary::external {

// Opens an http, https, mailto or tel URL (scheme compared in lower case) with the system's
// handler, on the blocking pool, handing over the text exactly as given. Failures: "not a valid
// URL: {parser's text}" (also for a text with a C0 control or DEL anywhere, or a space at either
// end, which the check would see otherwise than the opener), "refusing to open a `{scheme}:`
// link", the opener's own text, or "opener task failed: {error}".
boost::asio::awaitable<std::expected<void, std::string>> open_url_external(
    std::string url, std::shared_ptr<platform::Opener> opener);

// The command: null once the opener took the URL, else the failure's text.
boost::asio::awaitable<shell::Outcome> open_external(std::string url,
                                                     std::shared_ptr<platform::Opener> opener);

}  // namespace tessary::external
