/*
 * Configures the pair of origins once and reports their bases. gateway_init checks both URLs, then
 * takes the write lock, compares with what is stored or builds clients for both, and stores them
 * together. gateway_get_base_urls copies the bases out under the read lock.
 */
#include "gateway/gateway_origins.hpp"

#include <utility>

#include "gateway/gateway_clients.hpp"

namespace tessary::gateway {

boost::asio::awaitable<std::expected<void, GatewayError>> gateway_init(
    GatewayState& state, std::string auth_url, std::string api_url,
    std::optional<std::string> device_id) {
  // The auth URL is checked first, so its error wins when both are bad.
  if (auto checked = gateway_url_check(auth_url); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = gateway_url_check(api_url); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  const std::string auth_base(trim_trailing_slashes(auth_url));
  const std::string api_base(trim_trailing_slashes(api_url));

  // Held while both endpoints are built, so calls arriving meanwhile see them configured.
  auto endpoints = co_await state.endpoints->write();
  if (*endpoints) {
    if ((*endpoints)->auth.base == auth_base && (*endpoints)->api.base == api_base)
      co_return std::expected<void, GatewayError>();
    co_return std::unexpected(
        GatewayError::invalid_argument("gateway origin already configured; refusing to repoint"));
  }
  const auto& injections = state.injection().clients;
  // Both results stay in locals until both have succeeded, so a failure on the api side leaves
  // nothing configured.
  auto auth = gateway_clients_build(state.executor(), injections, auth_base, device_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto api = gateway_clients_build(state.executor(), injections, api_base, device_id);
  if (!api) co_return std::unexpected(std::move(api.error()));
  *endpoints = GatewayEndpoints{std::move(*auth), std::move(*api)};
  co_return std::expected<void, GatewayError>();
}

boost::asio::awaitable<std::optional<GatewayBaseUrls>> gateway_get_base_urls(
    const GatewayState& state) {
  auto endpoints = co_await state.endpoints->read();
  if (!*endpoints) co_return std::nullopt;
  co_return GatewayBaseUrls{(*endpoints)->auth.base, (*endpoints)->api.base};
}

}  // namespace tessary::gateway
