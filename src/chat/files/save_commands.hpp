#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_state.hpp"
#include "platform/dialogs.hpp"
#include "shell/command_result.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"

// The save commands: bytes the page holds, or a file fetched from the service first, written
// where the person picks in the save dialog. True when written, false when no place was chosen;
// a fetch that fails answers its error and shows no dialog.
namespace tessary::chat::files {

// The metadata of save_bytes_file, from the "x-tessary-upload" header.
struct SaveBytesMeta {
  std::string suggested_name;
};

// The failure texts: "failed to write {what} to {path}: {system error}".
inline constexpr std::string_view kWriteWhatFile = "file";
inline constexpr std::string_view kWriteWhatAttachment = "attachment";
inline constexpr std::string_view kWriteWhatArtifact = "artifact";

// Shows the save dialog proposing `suggested_name` and writes `bytes` to the chosen path.
boost::asio::awaitable<shell::Outcome> save_via_dialog(platform::Dialogs& dialogs,
                                                       std::string suggested_name,
                                                       shell::Bytes bytes,
                                                       std::string_view what = kWriteWhatFile);

// Whether an export's file id is "att_" or "fil_" and 1-64 of [A-Za-z0-9_-].
bool export_file_id_is_valid(std::string_view file_id);

boost::asio::awaitable<shell::Outcome> save_bytes_file(shell::Payload body, shell::Headers headers,
                                                       std::shared_ptr<platform::Dialogs> dialogs);
boost::asio::awaitable<shell::Outcome> save_text_file(std::string suggested_name,
                                                      std::string contents,
                                                      std::shared_ptr<platform::Dialogs> dialogs);
boost::asio::awaitable<shell::Outcome> artifact_save_export(
    std::string file_id, std::string format, std::string filename,
    std::shared_ptr<gateway::GatewayState> state, std::shared_ptr<platform::Dialogs> dialogs);
boost::asio::awaitable<shell::Outcome> artifact_save_file(
    std::string file_id, std::string filename, std::shared_ptr<gateway::GatewayState> state,
    std::shared_ptr<platform::Dialogs> dialogs);
boost::asio::awaitable<shell::Outcome> chat_save_file(std::string conversation_id,
                                                      std::string file_id, std::string filename,
                                                      std::shared_ptr<gateway::GatewayState> state,
                                                      std::shared_ptr<platform::Dialogs> dialogs);
boost::asio::awaitable<shell::Outcome> chat_save_attachment(
    std::string conversation_id, std::string attachment_id, std::string filename,
    std::shared_ptr<gateway::GatewayState> state, std::shared_ptr<platform::Dialogs> dialogs);
boost::asio::awaitable<shell::Outcome> chat_save_artifact(
    std::string run_id, std::string filename, std::shared_ptr<gateway::GatewayState> state,
    std::shared_ptr<platform::Dialogs> dialogs);

}  // namespace tessary::chat::files

template <>
struct tessary::json::RecordTraits<tessary::chat::files::SaveBytesMeta> {
  using M = tessary::chat::files::SaveBytesMeta;
  static constexpr std::string_view kName = "SaveBytesMeta";
  static constexpr auto kFields = std::make_tuple(field("suggestedName", &M::suggested_name));
};
