/*
 * Gathers what the computer commands share: the sign-in check, its later repeat, the settings save
 * and the building of a helper runner. The first check yields a person id, which a caller keeps
 * while it suspends and then hands to the repeat before relying on that person again.
 */
#include "computer/commands/common.hpp"

#include "base/log.hpp"
#include "computer/commands/status.hpp"
#include "computer/session_end.hpp"
#include "gateway/gateway_state.hpp"
#include "local_mcp/local_mcp_state.hpp"

namespace tessary::computer {

boost::asio::awaitable<std::expected<std::string, std::string>> computer_sign_in_guard(
    const gateway::GatewayState* gateway) {
  if (gateway == nullptr) co_return std::unexpected(std::string(kSignInFirst));
  std::optional<gateway::TokenIdentity> identity =
      co_await local_mcp::gateway_current_identity(*gateway);
  if (!identity) co_return std::unexpected(std::string(kSignInFirst));
  co_return std::move(identity->sub);
}

boost::asio::awaitable<bool> same_person_still(const gateway::GatewayState* gateway,
                                               std::string_view person_id) {
  // Reads the identity anew, so a sign-out since the first check gives false just as a change of
  // person does.
  auto again = co_await computer_sign_in_guard(gateway);
  co_return again.has_value() && *again == person_id;
}

bool computer_settings_save(ComputerState& state) {
  auto saved = computer_book_save(state);
  if (!saved)
    log::error(kCommandsLogTarget, "computer: settings did not reach disk: {}", saved.error());
  computer_emit_changed(state);
  return saved.has_value();
}

std::optional<HelperDesktopRunner> computer_helper_runner(const ComputerState& state) {
  std::optional<std::filesystem::path> home = computer_use_home(state);
  // Without a home the helper could not be given its folder, so the caller gets no runner to
  // start.
  if (!home) return std::nullopt;
  return std::optional<HelperDesktopRunner>(std::in_place, std::move(*home),
                                            state.environment().helper, kRunLimit, kAnswerCap,
                                            state.environment().clock);
}

}  // namespace tessary::computer
