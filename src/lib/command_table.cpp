#include "chat/commands/chat_confirm_command.hpp"
#include "chat/commands/chat_stream_command.hpp"
#include "computer_browser_ws/browser_commands.hpp"
#include "gateway/gateway_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/platform_commands.hpp"
#include "sse/stream_registries.hpp"
#include "sse/stream_unsubscribe.hpp"

namespace tessary::lib {
namespace {

using namespace args;

constexpr CommandRow kCommands[] = {
    // Platform queries.
    sync_command<"host_os", host_os>(),
    sync_command<"display_prefs", display_prefs>(),
    sync_command<"updater_is_enabled", updater_is_enabled>(),
    sync_command<"deep_link_scheme", deep_link_scheme, AppHandle>(),
    sync_command<"ipc_raw_body_probe", ipc_raw_body_probe, WholeRequest>(),

    // Gateway.
    async_command<"gateway_init", gateway::gateway_init_command, Json<"authUrl", std::string>,
                  Json<"apiUrl", std::string>, Optional<"deviceId", std::string>,
                  State<gateway::GatewayState>>(),
    async_command<"gateway_get_base_urls", gateway::gateway_get_base_urls_command,
                  State<gateway::GatewayState>>(),
    async_command<"gateway_request", gateway::gateway_request_command,
                  Json<"host", gateway::GatewayHost>, Json<"method", std::string>,
                  Json<"path", std::string>, Optional<"body", json::Value>,
                  Optional<"timeoutSecs", std::uint64_t>, State<gateway::GatewayState>>(),
    async_command<"gateway_set_auth", gateway::gateway_set_auth_command,
                  Optional<"token", std::string>, State<gateway::GatewayState>, AppHandle>(),

    // Chat turns and the unsubscribe commands of the seven stream registries.
    async_command<"chat_stream", chat::chat_stream_command, Record<"body", chat::ChatTurnBody>,
                  Json<"subId", std::string>, Channel<"onFrame">, State<gateway::GatewayState>,
                  State<sse::ChatStreamRegistry>, CallingWebview>(),
    async_command<"chat_confirm", chat::chat_confirm_command, Json<"conversationId", std::string>,
                  Json<"confirmId", std::string>, Json<"approve", bool>, Json<"subId", std::string>,
                  Channel<"onFrame">, State<gateway::GatewayState>, State<sse::ChatStreamRegistry>,
                  CallingWebview>(),
    sync_command<"chat_stream_unsubscribe",
                 sse::stream_unsubscribe_command<sse::ChatStreamRegistry>,
                 Json<"subId", std::string>, State<sse::ChatStreamRegistry>>(),
    sync_command<"thread_stream_unsubscribe",
                 sse::stream_unsubscribe_command<sse::ThreadStreamRegistry>,
                 Json<"subId", std::string>, State<sse::ThreadStreamRegistry>>(),
    sync_command<"space_stream_unsubscribe",
                 sse::stream_unsubscribe_command<sse::SpaceStreamRegistry>,
                 Json<"subId", std::string>, State<sse::SpaceStreamRegistry>>(),
    sync_command<"me_stream_unsubscribe", sse::stream_unsubscribe_command<sse::MeStreamRegistry>,
                 Json<"subId", std::string>, State<sse::MeStreamRegistry>>(),
    sync_command<"work_stream_unsubscribe",
                 sse::stream_unsubscribe_command<sse::WorkStreamRegistry>,
                 Json<"subId", std::string>, State<sse::WorkStreamRegistry>>(),
    sync_command<"computer_stream_unsubscribe",
                 sse::stream_unsubscribe_command<sse::ComputerStreamRegistry>,
                 Json<"subId", std::string>, State<sse::ComputerStreamRegistry>>(),
    sync_command<"computer_browser_unsubscribe",
                 sse::stream_unsubscribe_command<sse::ComputerBrowserRegistry>,
                 Json<"subId", std::string>, State<sse::ComputerBrowserRegistry>>(),

    // Remote browser view.
    sync_command<"computer_browser_send", computer_browser_ws::computer_browser_send,
                 Json<"subId", std::string>, Json<"frame", std::string>,
                 State<sse::ComputerBrowserRegistry>>(),
    async_command<"computer_browser_ack", computer_browser_ws::computer_browser_ack,
                  Json<"subId", std::string>, State<sse::ComputerBrowserRegistry>>(),
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace tessary::lib
