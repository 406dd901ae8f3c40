/*
 * Builds the compile-time table that ties each command name the web view can call to its handler
 * and to a typed description of the handler's arguments. A row says whether the handler runs
 * synchronously or as a coroutine, and its descriptors say where each argument comes from: a JSON
 * field, the whole raw request, a managed state, a channel, the application handle or the calling
 * web view. Small adapter coroutines come first, for handlers whose own parameters don't match
 * what a row can supply. Control passes from a row to its adapter, if it has one, and then to the
 * feature's function; command_table() exposes the rows to other code.
 */
#include "agent_ssh/ssh_commands.hpp"
#include "agent_vault/vault_commands.hpp"
#include "artifact/print/print_commands.hpp"
#include "artifact/view_commands.hpp"
#include "cad_pack/pack_install.hpp"
#include "chat/commands/chat_confirm_command.hpp"
#include "chat/commands/chat_run_replay_command.hpp"
#include "chat/commands/chat_stream_command.hpp"
#include "chat/commands/chat_thread_subscribe_command.hpp"
#include "chat/commands/chat_upload_attachment.hpp"
#include "chat/files/content_put.hpp"
#include "chat/files/download_commands.hpp"
#include "chat/files/save_commands.hpp"
#include "chat/set_upload/set_member.hpp"
#include "chat/set_upload/set_pick_folder.hpp"
#include "chat/set_upload/set_upload_send.hpp"
#include "claude_auth/claude_auth.hpp"
#include "computer/app_verdict.hpp"
#include "computer/commands/agent_policy.hpp"
#include "computer/commands/asks.hpp"
#include "computer/commands/permission.hpp"
#include "computer/commands/status.hpp"
#include "computer/commands/switch.hpp"
#include "computer/computer_app.hpp"
#include "computer_browser_ws/browser_commands.hpp"
#include "computer_browser_ws/browser_subscribe.hpp"
#include "computer_stream/computer_stream_command.hpp"
#include "config/deployment.hpp"
#include "crash_reporting/crash_commands.hpp"
#include "doc_cache/doc_commands.hpp"
#include "external/open_url_external.hpp"
#include "gateway/agent_computer.hpp"
#include "gateway/gateway_commands.hpp"
#include "gateway/image_proxy.hpp"
#include "gateway/picture_upload.hpp"
#include "hang/hang_watchdog.hpp"
#include "lib/dispatcher.hpp"
#include "lib/platform_commands.hpp"
#include "local_mcp/server_list.hpp"
#include "masking/commands/extract_document.hpp"
#include "masking/commands/mask_commands.hpp"
#include "masking/commands/vault_commands.hpp"
#include "me_stream/me_stream_command.hpp"
#include "menubar_window/menubar.hpp"
#include "open_in/open_in_commands.hpp"
#include "quit_guard/quit_commands.hpp"
#include "snap_overlay/snap_overlay.hpp"
#include "source_window/source_window.hpp"
#include "spaces/space_stream_command.hpp"
#include "sse/stream_registries.hpp"
#include "sse/stream_unsubscribe.hpp"
#include "threads/thread_stream_command.hpp"
#include "token_store/session/session_store.hpp"
#include "uploads/byte_feed.hpp"
#include "uploads/drop_registry.hpp"
#include "uploads/send_parts.hpp"
#include "uploads/upload_commands.hpp"
#include "uploads/upload_hash.hpp"
#include "uyap/commands.hpp"
#include "webview_health/webview_health.hpp"
#include "window_present/window_present.hpp"
#include "work_stream/work_stream_command.hpp"

namespace tessary::lib {
namespace {

using namespace args;

// The document is the whole raw body; the command takes no JSON arguments.
boost::asio::awaitable<Outcome> extract_document_row(Request request) {
  // Named: GCC 12 miscompiles a brace-initialised default argument inside co_await.
  masking::ExtractChildOptions options;
  // Both arguments are moved out of this coroutine's own frame: the request was taken by value and
  // is not read again, so a large document need not be duplicated here. The options keep their
  // defaults, because a WholeRequest row has no argument from which they could be set. Awaiting
  // here, rather than handing back the inner awaitable, keeps the frame and its locals alive until
  // the extraction has finished.
  co_return co_await masking::extract_document(std::move(request.payload), std::move(options));
}

// A document-set file the web view holds: the raw body, its metadata in the headers.
boost::asio::awaitable<Outcome> set_upload_file_row(Request request,
                                                    std::shared_ptr<gateway::GatewayState> state) {
  // The state is dereferenced, and the payload and headers are passed as lvalues, so this frame
  // goes on owning all three while the upload runs. The co_await is what makes that hold: request
  // and state are destroyed only after set_upload_file has completed, so a reference to them stays
  // valid across its suspensions. Returning the inner awaitable without awaiting it would end
  // their lifetime early. The generic raw-body adapter doesn't fit here, since it passes the
  // shared pointer itself and moves the two request parts.
  co_return co_await chat::set_upload::set_upload_file(*state, request.payload, request.headers);
}

// A command that takes the raw body and its request headers, and one managed state: the upload
// commands of the agent computer and chat, the files the web view hands over, and the upload
// byte feed (a piece's identity is its "x-tessary-upload" header).
template <auto Command, typename S>
boost::asio::awaitable<Outcome> raw_body_row(Request request, std::shared_ptr<S> state) {
  // Command is a template argument, so each instantiation is a separate function that a table row
  // can name directly. For example, the "uploads_feed" row instantiates this with
  // uploads::uploads_feed and UploadManager, and its descriptors WholeRequest and
  // State<UploadManager, "mgr"> fill request and state in that order. S must therefore be the type
  // named in the row's State descriptor. Moving payload and headers out of the same request is
  // sound in whatever order the arguments are evaluated, because they are separate members and
  // neither is read afterwards.
  co_return co_await Command(std::move(request.payload), std::move(request.headers),
                             std::move(state));
}

// The print commands wait on the system clock and open their windows on the view origin.
artifact::PrintEnvironment print_environment() {
  // The fields are filled by position: the clock first, then the origin. The origin is turned into
  // a std::string of its own, so the result doesn't depend on how the constant is stored. Both
  // print adapters call this for each command they run, so no environment is shared between two
  // print jobs, and a change made here reaches printing and PDF saving alike.
  return {async::system_clock(), std::string(config::kViewOrigin)};
}
// This adapter exists because the print environment is not something a row can supply: the
// descriptors cover only the request's fields, the application handle and managed states. Its five
// parameters follow the five descriptors of the "artifact_print" row one for one: html, title,
// page, AppHandle, then the artifact registry. A parameter added or moved here needs the same
// change in that row.
boost::asio::awaitable<Outcome> artifact_print_row(
    std::string html, std::string title, artifact::PrintPage page, shell::App app,
    std::shared_ptr<artifact::ArtifactRegistry> views) {
  // The environment goes last, after everything that came from the row. The strings, the
  // application handle and the registry pointer are moved because this frame has no further use
  // for them; page is simply passed along. The environment is a temporary of the awaited
  // expression, so it lives until artifact_print has completed, even if the print suspends in
  // between.
  co_return co_await artifact::artifact_print(std::move(html), std::move(title), page,
                                              std::move(app), std::move(views),
                                              print_environment());
}
// Takes the same route as artifact_print_row, with a suggested file name and the dialogs service
// added. The first three parameters are all std::string, in the order html, suggested_name, title,
// which matches the row's "html", "suggestedName", "title". The compiler can't tell them apart, so
// swapping two of them here or in the row would still build and would put the title where the file
// name belongs. Note that the second string is the title in the plain print command but the
// suggested name in this one.
boost::asio::awaitable<Outcome> artifact_save_pdf_row(
    std::string html, std::string suggested_name, std::string title, artifact::PrintPage page,
    shell::App app, std::shared_ptr<artifact::ArtifactRegistry> views,
    std::shared_ptr<platform::Dialogs> dialogs) {
  // The argument order repeats that of the parameters, with the print environment appended after
  // the dialogs. Keep the name ahead of the title here too, since a swap between two strings
  // passes the type check. The moved pointers hand this frame's share of the registry and the
  // dialogs to the callee, so neither may be used after this statement.
  co_return co_await artifact::artifact_save_pdf(
      std::move(html), std::move(suggested_name), std::move(title), page, std::move(app),
      std::move(views), std::move(dialogs), print_environment());
}

// The bytes the web view holds are the raw body; their copy's name is the upload header.
boost::asio::awaitable<Outcome> cache_file_for_open_row(Request request, shell::App app) {
  // The headers have to travel with the payload, because the name for the copy is found there and
  // not in a JSON argument. This command needs the application handle instead of a managed state,
  // so it can't go through raw_body_row, which expects a shared pointer to one. Each value is
  // moved once and not touched again.
  co_return co_await open_in::cache_file_for_open(std::move(request.payload),
                                                  std::move(request.headers), std::move(app));
}

// Descriptors after the handler fill its parameters from left to right, so both lists must change
// together; the quoted names are the keys the web view sends. A subscribing row and its
// unsubscribe row must name the same registry, or the subId is looked up in the wrong one:
// chat_stream, chat_confirm, chat_thread_subscribe and chat_run_replay all use ChatStreamRegistry,
// so chat_stream_unsubscribe serves all four. A row with a SecretText argument or the "secret"
// object must be a secret_async_command. The array is constexpr, so whatever a row holds must be a
// constant expression.
constexpr CommandRow kCommands[] = {
    // Platform queries.
    sync_command<"host_os", host_os>(),
    sync_command<"display_prefs", display_prefs>(),
    sync_command<"updater_is_enabled", updater_is_enabled>(),
    sync_command<"deep_link_scheme", deep_link_scheme, AppHandle>(),
    sync_command<"ipc_raw_body_probe", ipc_raw_body_probe, WholeRequest>(),

    // Document-text extraction for masking.
    async_command<"extract_document", extract_document_row, WholeRequest>(),

    // Masking and the mask vaults.
    async_command<"mask_text", masking::mask_text, Json<"text", std::string>,
                  Optional<"vaultId", std::string>,
                  OptionalRecord<"promote", std::vector<masking::Promotion>>,
                  Json<"unmaskedAttachments", std::uint64_t>,
                  OptionalRecord<"mentions", std::vector<masking::MentionSpan>>,
                  State<masking::VaultStore, "store">>(),
    async_command<"mask_extracted_document", masking::mask_extracted_document,
                  Json<"text", std::string>, Optional<"vaultId", std::string>,
                  OptionalRecord<"mentions", std::vector<masking::MentionSpan>>,
                  State<masking::VaultStore, "store">>(),
    async_command<"mask_vaults_attach", masking::mask_vaults_attach, Json<"humanId", std::string>,
                  State<masking::VaultStore, "store">, AppHandle>(),
    async_command<"mask_vaults_reconcile", masking::mask_vaults_reconcile,
                  Json<"orgId", std::string>, Json<"conversationIds", std::vector<std::string>>,
                  State<masking::VaultStore, "store">>(),
    async_command<"mask_vault_forget_conversation", masking::mask_vault_forget_conversation,
                  Json<"conversationId", std::string>, State<masking::VaultStore, "store">>(),
    async_command<"mask_vault_bind", masking::mask_vault_bind, Json<"vaultId", std::string>,
                  Json<"conversationId", std::string>, Json<"orgId", std::string>,
                  State<masking::VaultStore, "store">>(),
    sync_command<"mask_vault_for_conversation", masking::mask_vault_for_conversation,
                 Json<"conversationId", std::string>, State<masking::VaultStore, "store">>(),
    sync_command<"mask_lease_release", masking::mask_lease_release, Json<"vaultId", std::string>,
                 Json<"leaseId", std::string>, State<masking::VaultStore, "store">>(),
    async_command<"mask_names", masking::mask_names, Json<"text", std::string>,
                  State<masking::VaultStore, "store">>(),

    // Liveness: boot stages, pings, heartbeats and the run marker.
    sync_command<"boot_stage", webview_health::boot_stage, Json<"stage", std::string>,
                 Optional<"detail", std::string>, State<webview_health::WebviewHealth>,
                 CallingWebview>(),
    sync_command<"ui_pong", webview_health::ui_pong, Json<"nonce", std::uint64_t>,
                 State<webview_health::WebviewHealth>>(),
    sync_command<"ui_heartbeat", hang::ui_heartbeat, Json<"visible", bool>,
                 State<webview_health::WebviewHealth>, CallingWebview>(),
    sync_command<"stall_excused", hang::stall_excused, Json<"withinMs", std::uint64_t>>(),
    sync_command<"run_marker_exit_ahead", hang::run_marker_exit_ahead, Json<"clean", bool>>(),

    // Quitting and the main window.
    sync_command<"app_set_unsaved", quit_guard::app_set_unsaved, Json<"unsaved", bool>,
                 State<quit_guard::QuitGuard>>(),
    sync_command<"app_quit_prompting", quit_guard::app_quit_prompting, State<quit_guard::QuitGuard>,
                 AppHandle>(),
    sync_command<"app_quit_confirmed", quit_guard::app_quit_confirmed, State<quit_guard::QuitGuard>,
                 AppHandle>(),
    async_command<"present_main_window", window_present::present_main_window, AppHandle>(),

    // Crash-report identity.
    sync_command<"device_id_elect", crash_reporting::device_id_elect,
                 Json<"candidate", std::string>>(),
    sync_command<"diagnostics_identity", crash_reporting::diagnostics_identity>(),
    sync_command<"sentry_identify", crash_reporting::sentry_identify,
                 Optional<"humanId", std::string>, CallingWebview>(),

    // Gateway.
    async_command<"computer_set_wallpaper",
                  raw_body_row<gateway::computer_set_wallpaper_command, gateway::GatewayState>,
                  WholeRequest, State<gateway::GatewayState>>(),
    async_command<"computer_upload_file",
                  raw_body_row<gateway::computer_upload_file_command, gateway::GatewayState>,
                  WholeRequest, State<gateway::GatewayState>>(),
    async_command<"computer_put_file",
                  raw_body_row<gateway::computer_put_file_command, gateway::GatewayState>,
                  WholeRequest, State<gateway::GatewayState>>(),
    async_command<"computer_wallpaper_bytes", gateway::computer_wallpaper_bytes_command,
                  Json<"agentId", std::string>, State<gateway::GatewayState>>(),
    async_command<"agent_upload_avatar",
                  raw_body_row<gateway::agent_upload_avatar_command, gateway::GatewayState>,
                  WholeRequest, State<gateway::GatewayState>>(),
    async_command<"org_upload_logo",
                  raw_body_row<gateway::org_upload_logo_command, gateway::GatewayState>,
                  WholeRequest, State<gateway::GatewayState>>(),
    async_command<"members_upload_avatar",
                  raw_body_row<gateway::members_upload_avatar_command, gateway::GatewayState>,
                  WholeRequest, State<gateway::GatewayState>>(),
    async_command<"claude_auth_begin", claude_auth::claude_auth_begin_command,
                  State<platform::Opener, "opener">>(),
    async_command<"claude_auth_complete", claude_auth::claude_auth_complete_command,
                  Json<"code", std::string>, State<gateway::GatewayState>>(),
    async_command<"fetch_image", gateway::fetch_image_command, Json<"url", std::string>,
                  State<gateway::GatewayState>>(),
    async_command<"computer_file_bytes", gateway::computer_file_bytes_command,
                  Json<"agentId", std::string>, Json<"path", std::string>,
                  State<gateway::GatewayState>>(),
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

    // The document cache.
    async_command<"doc_open", doc_cache::doc_open, Json<"docRef", doc_cache::DocRef>,
                  Optional<"sizeHint", std::uint64_t>, Optional<"fill", bool>,
                  Channel<"onProgress">, State<gateway::GatewayState>,
                  State<doc_cache::DocCache, "cache">, AppHandle>(),
    async_command<"doc_read_range", doc_cache::doc_read_range, Json<"docId", std::string>,
                  Json<"begin", std::uint64_t>, Json<"end", std::uint64_t>,
                  State<doc_cache::DocCache, "cache">>(),
    async_command<"doc_close", doc_cache::doc_close, Json<"docId", std::string>,
                  State<doc_cache::DocCache, "cache">>(),
    async_command<"doc_cache_wipe", doc_cache::doc_cache_wipe, State<doc_cache::DocCache, "cache">,
                  AppHandle>(),
    async_command<"doc_save_as", doc_cache::doc_save_as, Json<"docId", std::string>,
                  Json<"filename", std::string>, State<doc_cache::DocCache, "cache">,
                  State<platform::Dialogs, "dialogs">>(),

    // Guarded views, their rewrite, and printing artifacts.
    sync_command<"artifact_view_register", artifact::artifact_view_register,
                 Json<"id", std::string>, Json<"html", std::string>,
                 State<artifact::ArtifactRegistry, "registry">>(),
    sync_command<"artifact_view_release", artifact::artifact_view_release, Json<"id", std::string>,
                 State<artifact::ArtifactRegistry, "registry">>(),
    sync_command<"artifact_strip_hint_links", artifact::artifact_strip_hint_links,
                 Json<"html", std::string>>(),
    sync_command<"email_view_register", artifact::email_view_register, Json<"id", std::string>,
                 Json<"html", std::string>, Json<"remoteImages", bool>,
                 State<artifact::EmailRegistry, "registry">>(),
    sync_command<"email_view_release", artifact::email_view_release, Json<"id", std::string>,
                 State<artifact::EmailRegistry, "registry">>(),
    sync_command<"mcp_app_register", artifact::mcp_app_register, Json<"id", std::string>,
                 Json<"html", std::string>, Json<"csp", std::string>,
                 State<artifact::AppRegistry, "registry">>(),
    sync_command<"mcp_app_release", artifact::mcp_app_release, Json<"id", std::string>,
                 State<artifact::AppRegistry, "registry">>(),
    async_command<"artifact_print", artifact_print_row, Json<"html", std::string>,
                  Json<"title", std::string>, Json<"page", artifact::PrintPage>, AppHandle,
                  State<artifact::ArtifactRegistry, "registry">>(),
    async_command<"artifact_save_pdf", artifact_save_pdf_row, Json<"html", std::string>,
                  Json<"suggestedName", std::string>, Json<"title", std::string>,
                  Json<"page", artifact::PrintPage>, AppHandle,
                  State<artifact::ArtifactRegistry, "registry">,
                  State<platform::Dialogs, "dialogs">>(),
    // Open-in copies and files handed to other applications.
    async_command<"doc_open_external", open_in::doc_open_external, Json<"docId", std::string>,
                  Json<"filename", std::string>, State<doc_cache::DocCache, "cache">,
                  State<platform::Opener, "opener">, AppHandle>(),
    async_command<"reveal_in_finder", open_in::reveal_in_finder, Json<"path", std::string>,
                  State<platform::Opener, "opener">, AppHandle>(),
    async_command<"open_file_with", open_in::open_file_with, Json<"path", std::string>,
                  Optional<"appPath", std::string>, State<platform::Opener, "opener">, AppHandle>(),
    async_command<"apps_for_file", open_in::apps_for_file, Json<"extension", std::string>,
                  AppHandle>(),
    async_command<"cache_file_for_open", cache_file_for_open_row, WholeRequest, AppHandle>(),

    // The viewer packs.
    async_command<"cad_pack_ready", cad_pack::cad_pack_ready, Channel<"onProgress">,
                  State<cad_pack::PackSet, "packs">, AppHandle>(),
    async_command<"step_pack_ready", cad_pack::step_pack_ready, Channel<"onProgress">,
                  State<cad_pack::PackSet, "packs">, AppHandle>(),

    // Computer use.
    // Local MCP servers.
    async_command<"local_mcp_list", local_mcp::local_mcp_list, State<local_mcp::LocalMcpState>>(),
    async_command<"uyap_esign_carrier_set", uyap::uyap_esign_carrier_set, Json<"enabled", bool>,
                  Json<"orgId", std::string>, State<local_mcp::LocalMcpState>>(),

    async_command<"computer_use_stop", computer::computer_use_stop_command,
                  State<computer::ComputerState>>(),
    sync_command<"computer_use_blocked_apps", computer::computer_use_blocked_apps>(),
    // The computer-use settings page.
    async_command<"computer_use_status", computer::computer_use_status, Optional<"fresh", bool>,
                  AppHandle>(),
    async_command<"computer_use_set_enabled", computer::computer_use_set_enabled,
                  Json<"enabled", bool>, Json<"orgId", std::string>,
                  State<local_mcp::LocalMcpState, "mcp">, State<computer::ComputerState>>(),
    async_command<"computer_use_agent_access", computer::computer_use_agent_access,
                  Json<"agentId", std::string>, State<computer::ComputerState>,
                  State<gateway::GatewayState>>(),
    async_command<"computer_use_set_agent_enabled", computer::computer_use_set_agent_enabled,
                  Json<"agentId", std::string>, Json<"enabled", bool>,
                  State<computer::ComputerState>, State<gateway::GatewayState>>(),
    async_command<"computer_use_set_agent_any_app", computer::computer_use_set_agent_any_app,
                  Json<"agentId", std::string>, Json<"on", bool>, State<computer::ComputerState>,
                  State<gateway::GatewayState>>(),
    async_command<"computer_use_set_agent_app", computer::computer_use_set_agent_app,
                  Json<"agentId", std::string>, Json<"id", std::string>, Json<"allowed", bool>,
                  Optional<"path", std::string>, State<computer::ComputerState>,
                  State<gateway::GatewayState>>(),
    async_command<"computer_use_set_agent_app_always", computer::computer_use_set_agent_app_always,
                  Json<"agentId", std::string>, Json<"id", std::string>, Json<"always", bool>,
                  State<computer::ComputerState>, State<gateway::GatewayState>>(),
    async_command<"computer_use_app_ask", computer::computer_use_app_ask,
                  Json<"agentId", std::string>, Json<"id", std::string>, Json<"path", std::string>,
                  State<computer::ComputerState>, State<gateway::GatewayState>>(),
    async_command<"computer_use_allow_app_now", computer::computer_use_allow_app_now,
                  Json<"agentId", std::string>, Json<"id", std::string>, Json<"path", std::string>,
                  State<computer::ComputerState>, State<gateway::GatewayState>>(),
    async_command<"computer_use_permission_request", computer::computer_use_permission_request>(),
    async_command<"computer_use_permission_guide", computer::computer_use_permission_guide>(),
    async_command<"computer_use_open_permission", computer::computer_use_open_permission,
                  Json<"kind", std::string>>(),
    async_command<"computer_use_app_icons", computer::computer_use_app_icons,
                  Json<"ids", std::vector<std::string>>, State<computer::ComputerState>,
                  State<gateway::GatewayState>>(),

    // Chat turns and the unsubscribe commands of the seven stream registries.
    async_command<"chat_stream", chat::chat_stream_command, Record<"body", chat::ChatTurnBody>,
                  Subscription<"subId", sse::ChatStreamRegistry>, Channel<"onFrame">,
                  State<gateway::GatewayState>>(),
    async_command<"chat_confirm", chat::chat_confirm_command, Json<"conversationId", std::string>,
                  Json<"confirmId", std::string>, Json<"approve", bool>,
                  Subscription<"subId", sse::ChatStreamRegistry>, Channel<"onFrame">,
                  State<gateway::GatewayState>>(),
    // Agent inbox threads and run replays.
    async_command<"chat_thread_subscribe", chat::chat_thread_subscribe_command,
                  Json<"agentId", std::string>, Json<"threadId", std::string>,
                  Subscription<"subId", sse::ChatStreamRegistry>, Channel<"onFrame">,
                  Optional<"consumerSettles", bool>, State<gateway::GatewayState>>(),
    async_command<"chat_run_replay", chat::chat_run_replay_command, Json<"runId", std::string>,
                  Subscription<"subId", sse::ChatStreamRegistry>, Channel<"onFrame">,
                  State<gateway::GatewayState>>(),
    // The live feeds.
    async_command<"thread_stream_subscribe", threads::thread_stream_subscribe,
                  Json<"threadId", std::string>, Subscription<"subId", sse::ThreadStreamRegistry>,
                  Channel<"onFrame">, State<gateway::GatewayState>>(),
    async_command<"space_stream_subscribe", spaces::space_stream_subscribe,
                  Json<"spaceId", std::string>, Subscription<"subId", sse::SpaceStreamRegistry>,
                  Channel<"onFrame">, State<gateway::GatewayState>>(),
    async_command<"computer_stream_subscribe", computer_stream::computer_stream_subscribe,
                  Json<"agentId", std::string>, Subscription<"subId", sse::ComputerStreamRegistry>,
                  Optional<"system", bool>, Channel<"onFrame">, State<gateway::GatewayState>>(),
    async_command<"work_stream_subscribe", work_stream::work_stream_subscribe,
                  Subscription<"subId", sse::WorkStreamRegistry>, Channel<"onFrame">,
                  State<gateway::GatewayState>>(),
    async_command<"me_stream_subscribe", me_stream::me_stream_subscribe,
                  Subscription<"subId", sse::MeStreamRegistry>, Channel<"onFrame">,
                  State<gateway::GatewayState>>(),
    async_command<"chat_upload_attachment",
                  raw_body_row<chat::chat_upload_attachment, gateway::GatewayState>, WholeRequest,
                  State<gateway::GatewayState>>(),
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

    // Conversation files: downloads, saves and documents put back.
    async_command<"chat_download_file", chat::files::chat_download_file,
                  Json<"conversationId", std::string>, Json<"fileId", std::string>,
                  Optional<"width", std::uint32_t>, OptionalChannel<"onProgress">,
                  State<gateway::GatewayState>>(),
    async_command<"chat_download_attachment", chat::files::chat_download_attachment,
                  Json<"conversationId", std::string>, Json<"attachmentId", std::string>,
                  Optional<"width", std::uint32_t>, State<gateway::GatewayState>>(),
    async_command<"chat_download_artifact", chat::files::chat_download_artifact,
                  Json<"runId", std::string>, Json<"filename", std::string>,
                  Optional<"width", std::uint32_t>, OptionalChannel<"onProgress">,
                  State<gateway::GatewayState>>(),
    async_command<"agent_inbox_download_attachment", chat::files::agent_inbox_download_attachment,
                  Json<"agentId", std::string>, Json<"messageId", std::string>,
                  Json<"attachmentId", std::string>, Optional<"width", std::uint32_t>,
                  OptionalChannel<"onProgress">, State<gateway::GatewayState>>(),
    async_command<"space_thread_download_attachment", chat::files::space_thread_download_attachment,
                  Json<"spaceId", std::string>, Json<"threadId", std::string>,
                  Json<"attachmentId", std::string>, Optional<"width", std::uint32_t>,
                  OptionalChannel<"onProgress">, State<gateway::GatewayState>>(),
    async_command<"artifact_download_file", chat::files::artifact_download_file,
                  Json<"fileId", std::string>, Optional<"width", std::uint32_t>,
                  Optional<"maxBytes", std::uint64_t>, State<gateway::GatewayState>>(),
    async_command<"save_bytes_file", raw_body_row<chat::files::save_bytes_file, platform::Dialogs>,
                  WholeRequest, State<platform::Dialogs, "dialogs">>(),
    async_command<"save_text_file", chat::files::save_text_file, Json<"suggestedName", std::string>,
                  Json<"contents", std::string>, State<platform::Dialogs, "dialogs">>(),
    async_command<"artifact_save_export", chat::files::artifact_save_export,
                  Json<"fileId", std::string>, Json<"format", std::string>,
                  Json<"filename", std::string>, State<gateway::GatewayState>,
                  State<platform::Dialogs, "dialogs">>(),
    async_command<"artifact_save_file", chat::files::artifact_save_file,
                  Json<"fileId", std::string>, Json<"filename", std::string>,
                  State<gateway::GatewayState>, State<platform::Dialogs, "dialogs">>(),
    async_command<"chat_save_file", chat::files::chat_save_file,
                  Json<"conversationId", std::string>, Json<"fileId", std::string>,
                  Json<"filename", std::string>, State<gateway::GatewayState>,
                  State<platform::Dialogs, "dialogs">>(),
    async_command<"chat_save_attachment", chat::files::chat_save_attachment,
                  Json<"conversationId", std::string>, Json<"attachmentId", std::string>,
                  Json<"filename", std::string>, State<gateway::GatewayState>,
                  State<platform::Dialogs, "dialogs">>(),
    async_command<"chat_save_artifact", chat::files::chat_save_artifact, Json<"runId", std::string>,
                  Json<"filename", std::string>, State<gateway::GatewayState>,
                  State<platform::Dialogs, "dialogs">>(),
    async_command<"artifact_put_content",
                  raw_body_row<chat::files::artifact_put_content, gateway::GatewayState>,
                  WholeRequest, State<gateway::GatewayState>>(),
    async_command<"chat_put_docx_reviewed",
                  raw_body_row<chat::files::chat_put_docx_reviewed, gateway::GatewayState>,
                  WholeRequest, State<gateway::GatewayState>>(),

    // Agent vault. Rows whose payload carries a secret wipe it once their arguments are gone.
    async_command<"agent_vault_reveal_prepare", agent_vault::agent_vault_reveal_prepare,
                  Json<"agentId", std::string>, Json<"itemId", std::string>,
                  State<gateway::GatewayState, "gateway">,
                  State<agent_vault::AgentVaultState, "vault">, AppHandle>(),
    secret_async_command<"agent_vault_reveal", agent_vault::agent_vault_reveal,
                         Json<"orgId", std::string>, Json<"agentId", std::string>,
                         Json<"itemId", std::string>, SecretText<"stepUpToken">,
                         Json<"prepId", std::string>, Json<"field", std::string>,
                         State<gateway::GatewayState, "gateway">,
                         State<agent_vault::AgentVaultState, "vault">, AppHandle>(),
    async_command<"agent_vault_forget", agent_vault::agent_vault_forget,
                  Json<"revealId", std::string>, State<agent_vault::AgentVaultState, "vault">>(),
    secret_async_command<
        "agent_vault_seal_hand", agent_vault::agent_vault_seal_hand, Json<"orgId", std::string>,
        Json<"agentId", std::string>, Optional<"itemId", std::string>,
        Json<"itemType", std::string>, MovedObject<"binding">, MovedObject<"secret">,
        State<gateway::GatewayState, "gateway">, State<agent_vault::AgentVaultState, "vault">>(),
    secret_async_command<"agent_vault_copy_code", agent_vault::agent_vault_copy_code,
                         SecretText<"code">, State<agent_vault::AgentVaultState, "vault">>(),
    async_command<"agent_vault_copy", agent_vault::agent_vault_copy, Json<"revealId", std::string>,
                  Json<"field", std::string>, State<agent_vault::AgentVaultState, "vault">>(),
    secret_async_command<
        "agent_vault_reveal_copy", agent_vault::agent_vault_reveal_copy, Json<"orgId", std::string>,
        Json<"agentId", std::string>, Json<"itemId", std::string>, SecretText<"stepUpToken">,
        Json<"prepId", std::string>, Json<"field", std::string>,
        State<gateway::GatewayState, "gateway">, State<agent_vault::AgentVaultState, "vault">>(),

    // Agent SSH set-up.
    async_command<"agent_ssh_setup", agent_ssh::agent_ssh_setup, Json<"agentId", std::string>,
                  State<gateway::GatewayState>, AppHandle>(),
    async_command<"agent_ssh_local", agent_ssh::agent_ssh_local, Json<"agentId", std::string>,
                  AppHandle>(),
    async_command<"agent_ssh_refresh_user", agent_ssh::agent_ssh_refresh_user,
                  Json<"agentId", std::string>, State<gateway::GatewayState>, AppHandle>(),
    async_command<"agent_ssh_remove", agent_ssh::agent_ssh_remove, Json<"agentId", std::string>,
                  Json<"keyId", std::string>, State<gateway::GatewayState>, AppHandle>(),

    // Session store.
    async_command<"auth_status", token_store::auth_status_command, State<gateway::GatewayState>>(),
    async_command<"auth_refresh_token_get", token_store::auth_refresh_token_get_command,
                  State<gateway::GatewayState>>(),
    async_command<"auth_token_persist", token_store::auth_token_persist_command,
                  Json<"token", std::string>, Optional<"refreshToken", std::string>,
                  State<gateway::GatewayState>, AppHandle>(),
    async_command<"auth_token_restore", token_store::auth_token_restore_command,
                  State<gateway::GatewayState>, AppHandle>(),
    async_command<"auth_token_clear", token_store::auth_token_clear_command,
                  State<gateway::GatewayState>, State<masking::VaultStore, "vaults">, AppHandle>(),

    // Uploads: file tokens, cancels and the sign-out hand-over.
    async_command<"uploads_pick_files", uploads::uploads_pick_files,
                  Record<"args", uploads::PickFilesArgs>, State<uploads::UploadManager, "mgr">,
                  State<platform::Dialogs, "dialogs">>(),
    sync_command<"uploads_cancel", uploads::uploads_cancel_command, Json<"jobId", std::string>,
                 State<uploads::UploadManager, "mgr">>(),
    // Asynchronous, unlike the other two: with forgetFolders it waits for the picked folders'
    // lock, which its holders keep across file reads and writes.
    async_command<"uploads_cancel_all", uploads::uploads_cancel_all_command,
                  Optional<"forgetFolders", bool>, State<uploads::UploadManager, "mgr">,
                  State<uploads::SetUploadRoots, "roots">>(),
    sync_command<"uploads_kick", uploads::uploads_kick_command,
                 State<uploads::UploadManager, "mgr">>(),
    async_command<"uploads_feed", raw_body_row<uploads::uploads_feed, uploads::UploadManager>,
                  WholeRequest, State<uploads::UploadManager, "mgr">>(),
    async_command<"uploads_hash", uploads::uploads_hash, Record<"args", uploads::HashArgs>,
                  Channel<"channel">, State<uploads::UploadManager, "mgr">>(),
    async_command<"uploads_send_parts", uploads::uploads_send_parts,
                  Record<"args", uploads::SendPartsArgs>, Channel<"channel">,
                  State<uploads::UploadManager, "mgr">, State<gateway::GatewayState>>(),
    async_command<"uploads_read_small", uploads::uploads_read_small, Json<"token", std::string>,
                  State<uploads::UploadManager, "mgr">>(),
    // Dropped files: the web message's list, and claims on a native drop.
    async_command<"uploads_take_drop", uploads::uploads_take_drop, Json<"id", std::string>,
                  State<uploads::UploadManager, "mgr">>(),
    async_command<"uploads_claim_drop", uploads::uploads_claim_drop, Json<"nonce", std::string>,
                  Json<"files", std::vector<uploads::DroppedFile>>,
                  State<uploads::UploadManager, "mgr">>(),

    // Document sets: picked folders and their files.
    async_command<"set_member_token", chat::set_upload::set_member_token_command,
                  Record<"identity", chat::set_upload::SetIdentity>, Json<"root", std::string>,
                  Json<"relativePath", std::string>, State<gateway::GatewayState>,
                  State<uploads::SetUploadRoots, "roots">, State<uploads::UploadManager, "mgr">,
                  AppHandle>(),
    async_command<"set_pick_folder", chat::set_upload::set_pick_folder_command,
                  Record<"identity", chat::set_upload::SetIdentity>, State<gateway::GatewayState>,
                  State<uploads::SetUploadRoots, "roots">, State<uploads::UploadManager, "mgr">,
                  State<platform::Dialogs, "dialogs">, AppHandle>(),
    async_command<"set_upload_path", chat::set_upload::set_upload_path_command,
                  Record<"identity", chat::set_upload::SetIdentity>,
                  Json<"collectionId", std::string>, Json<"root", std::string>,
                  Json<"relativePath", std::string>, Json<"contentType", std::string>,
                  State<gateway::GatewayState>, State<uploads::SetUploadRoots, "roots">,
                  AppHandle>(),
    async_command<"set_upload_file", set_upload_file_row, WholeRequest,
                  State<gateway::GatewayState>>(),

    // Remote browser view.
    async_command<"computer_browser_subscribe", computer_browser_ws::computer_browser_subscribe,
                  Json<"agentId", std::string>,
                  Subscription<"subId", sse::ComputerBrowserRegistry, sse::BrowserSubscription>,
                  Optional<"gate", std::string>, Optional<"screen", bool>, Channel<"onFrame">,
                  State<gateway::GatewayState>>(),
    sync_command<"computer_browser_send", computer_browser_ws::computer_browser_send,
                 Json<"subId", std::string>, Json<"frame", std::string>,
                 State<sse::ComputerBrowserRegistry>>(),
    async_command<"computer_browser_ack", computer_browser_ws::computer_browser_ack,
                  Json<"subId", std::string>, State<sse::ComputerBrowserRegistry>>(),

    // Tray, menus and the menu-bar window.
    sync_command<"desktop_set_locale", menubar_window::desktop_set_locale,
                 Json<"locale", std::string>, AppHandle>(),
    sync_command<"desktop_preferred_locales", menubar_window::desktop_preferred_locales>(),
    sync_command<"hide_menubar_window", menubar_window::hide_menubar_window, AppHandle>(),

    // The source window.
    async_command<"open_source_window", source_window::open_source_window,
                  Json<"title", std::string>, AppHandle>(),
    async_command<"close_source_window", source_window::close_source_window, AppHandle>(),

    // Links opened outside the application.
    async_command<"open_external", external::open_external, Json<"url", std::string>,
                  State<platform::Opener, "opener">>(),

    // The snap-layout overlay over the page's maximize button.
    sync_command<"window_maximize_button_rect", snap_overlay::window_maximize_button_rect,
                 Optional<"rect", snap_overlay::ButtonRect>, CallingWebview>(),
};

}  // namespace

// The table sits in the unnamed namespace, so other source files reach it through this function.
// The span is a view and copies no rows; its length comes from the array's type, so a new row is
// included without a count to update. The array has static storage duration, which means the span
// stays valid for the whole run and may be kept by the caller. Its elements are const, so a caller
// can read the rows but not change them.
std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace tessary::lib
