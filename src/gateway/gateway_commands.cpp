/*
 * Adapts the gateway's operations to the shell's command form: each command awaits one operation
 * and turns its result into an answer, or its GatewayError into serialized failure text. The
 * shared state is taken by value, so the coroutine itself keeps it alive while the operation works
 * on a plain reference to it.
 */
#include "gateway/gateway_commands.hpp"

#include <utility>

#include "base/json/writer.hpp"
#include "gateway/gateway_call.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_origins.hpp"
#include "gateway/identity_change.hpp"

namespace tessary::gateway {
namespace {

shell::Outcome failure(const GatewayError& error) {
  return std::unexpected(gateway_error_serialize(error));
}

}  // namespace

boost::asio::awaitable<shell::Outcome> gateway_init_command(std::string auth_url,
                                                            std::string api_url,
                                                            std::optional<std::string> device_id,
                                                            std::shared_ptr<GatewayState> state) {
  auto done =
      co_await gateway_init(*state, std::move(auth_url), std::move(api_url), std::move(device_id));
  if (!done) co_return failure(done.error());
  co_return shell::Answer::null();
}

boost::asio::awaitable<shell::Outcome> gateway_get_base_urls_command(
    std::shared_ptr<GatewayState> state) {
  const auto bases = co_await gateway_get_base_urls(*state);
  // Having no origins configured yet is a normal answer, null, and not a failure.
  if (!bases) co_return shell::Answer::null();
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("auth"), bases->auth);
  json::write_string(object.key("api"), bases->api);
  // The object has to be closed before the text is moved out, because the writer appends the
  // closing brace to that same string.
  object.close();
  co_return shell::Answer::raw_json(std::move(out));
}

boost::asio::awaitable<shell::Outcome> gateway_request_command(
    GatewayHost host, std::string method, std::string path, std::optional<json::Value> body,
    std::optional<std::uint64_t> timeout_secs, std::shared_ptr<GatewayState> state) {
  // The pointer refers to the body held by this coroutine, which stays suspended until the call
  // ends, so it remains valid throughout. No body is passed as a null pointer.
  auto reply = co_await gateway_call_json(*state, host, std::move(method), std::move(path),
                                          body ? &*body : nullptr, timeout_secs);
  if (!reply) co_return failure(reply.error());
  // The reply is already one complete JSON text ("null" for a 204), so it is passed on raw;
  // encoding it again would turn it into a quoted string.
  co_return shell::Answer::raw_json(std::move(*reply));
}

boost::asio::awaitable<shell::Outcome> gateway_set_auth_command(std::optional<std::string> token,
                                                                std::shared_ptr<GatewayState> state,
                                                                shell::App app) {
  // Setting the token reports no error, so this command has no failure answer.
  co_await gateway_set_auth(std::move(app), *state, std::move(token));
  co_return shell::Answer::null();
}

}  // namespace tessary::gateway
