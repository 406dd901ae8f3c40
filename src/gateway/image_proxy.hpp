#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_state.hpp"
#include "shell/command_result.hpp"

namespace tessary::gateway {

// The most body bytes an image may have, declared or read.
inline constexpr std::size_t kImageSizeLimit = 8'388'608;
// The whole exchange: connecting, redirects and the body.
inline constexpr std::chrono::seconds kImageFetchLimit{30};

// GET of an image on one of the two blob hosts through the image client, with no credentials and
// no lock of the state; the JSON string "data:{content type as received};base64,{data}".
// Failures answer the page with the GatewayError object.
boost::asio::awaitable<shell::Outcome> fetch_image_command(std::string url,
                                                           std::shared_ptr<GatewayState> state);

}  // namespace tessary::gateway
