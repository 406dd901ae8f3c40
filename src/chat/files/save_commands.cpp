/*
 * Puts bytes into a file the person picks, after fetching them from the service where needed. The
 * fetching commands get the whole content first and pass it through save_fetched, which stops on
 * an error; the others go straight to save_via_dialog. That function shows the dialog, writes on a
 * blocking lane and answers JSON true or false. Content is held in memory from the fetch until the
 * write ends.
 */
#include "chat/files/save_commands.hpp"

#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/async/blocking.hpp"
#include "base/async/clock.hpp"
#include "base/file_contents_replace.hpp"
#include "base/os_error_text.hpp"
#include "base/text/percent.hpp"
#include "chat/files/file_fetch.hpp"
#include "gateway/api_request.hpp"
#include "gateway/upload.hpp"
#include "platform/dialogs_await.hpp"

namespace tessary::chat::files {
namespace {

// Counts only what follows the four-character prefix, so the longest accepted id has 68
// characters.
constexpr std::size_t kExportIdMaxTail = 64;

// Shows the dialog for a fetch that succeeded; a failed fetch answers its error.
boost::asio::awaitable<shell::Outcome> save_fetched(platform::Dialogs& dialogs,
                                                    std::string filename, FetchResult fetched,
                                                    std::string_view what = kWriteWhatFile) {
  // Returning here is what keeps the dialog from opening when there is nothing to save.
  if (!fetched) co_return gateway::gateway_failure(fetched.error());
  co_return co_await save_via_dialog(dialogs, std::move(filename), std::move(*fetched), what);
}

// Explicit ASCII ranges keep the result independent of the locale, and bytes of multi-byte
// characters match none of them.
bool is_export_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// The name and bytes are taken by value so that they live in the coroutine across its suspensions.
// `what` is only a view, so its text must outlive the call; the kWriteWhat constants do.
boost::asio::awaitable<shell::Outcome> save_via_dialog(platform::Dialogs& dialogs,
                                                       std::string suggested_name,
                                                       shell::Bytes bytes, std::string_view what) {
  std::optional<std::filesystem::path> chosen =
      co_await platform::dialog_save_file(dialogs, std::move(suggested_name));
  // A cancel is a successful answer, which lets the caller tell it from a failed write.
  if (!chosen) co_return shell::Answer::raw_json("false");
  // A large write and its flush to disk would hold an async worker: they go to the long lane.
  auto write = [&chosen, &bytes] { return file_contents_replace(*chosen, bytes); };
  if (auto written = co_await async::run_long_blocking(std::move(write)); !written) {
    // Failed writes share the invalid_argument kind with refused inputs, so only the message tells
    // them apart, for instance "failed to write file to /tmp/d: Is a directory".
    co_return gateway::gateway_failure(gateway::GatewayError::invalid_argument(fmt::format(
        "failed to write {} to {}: {}", what, chosen->string(), os_error_text(written.error()))));
  }
  co_return shell::Answer::raw_json("true");
}

bool export_file_id_is_valid(std::string_view file_id) {
  if (!file_id.starts_with("att_") && !file_id.starts_with("fil_")) return false;
  // Both prefixes are four characters long, so one offset fits either: "att_1" leaves "1". A
  // prefix of another length would need its own offset.
  const std::string_view tail = file_id.substr(4);
  if (tail.empty() || tail.size() > kExportIdMaxTail) return false;
  for (char c : tail) {
    if (!is_export_id_char(c)) return false;
  }
  return true;
}

boost::asio::awaitable<shell::Outcome> save_bytes_file(shell::Payload body, shell::Headers headers,
                                                       std::shared_ptr<platform::Dialogs> dialogs) {
  // Decoding covers both the body and the header record, so a fault in either is answered before
  // any dialog appears.
  auto upload = gateway::upload_decode<SaveBytesMeta>(body, headers);
  if (!upload) co_return gateway::gateway_failure(upload.error());
  co_return co_await save_via_dialog(*dialogs, std::move(upload->meta.suggested_name),
                                     std::move(upload->bytes));
}

boost::asio::awaitable<shell::Outcome> save_text_file(std::string suggested_name,
                                                      std::string contents,
                                                      std::shared_ptr<platform::Dialogs> dialogs) {
  // The text is copied byte for byte: line endings stay as given and no byte order mark is added.
  shell::Bytes bytes(contents.begin(), contents.end());
  co_return co_await save_via_dialog(*dialogs, std::move(suggested_name), std::move(bytes));
}

boost::asio::awaitable<shell::Outcome> artifact_save_export(
    std::string file_id, std::string format, std::string filename,
    std::shared_ptr<gateway::GatewayState> state, std::shared_ptr<platform::Dialogs> dialogs) {
  // Both inputs are checked before the request is built. The format match is exact, so "XLSX" is
  // refused, and it matters for the URL too: format goes into the query without encoding.
  if ((format != "xlsx" && format != "csv") || !export_file_id_is_valid(file_id)) {
    co_return gateway::gateway_failure(
        gateway::GatewayError::invalid_argument("export needs a file id and xlsx or csv"));
  }
  // An id that passed the check holds only letters, digits, '-' and '_', which percent-encoding
  // leaves unchanged.
  auto response =
      co_await file_get(*state, fmt::format("/v2/artifacts/{}/export?format={}",
                                            text::url_path_segment_encode(file_id), format));
  if (!response) co_return gateway::gateway_failure(response.error());
  // A failed request has already been answered above; a failure while reading the body travels
  // inside `fetched` and is answered by save_fetched.
  FetchResult fetched = co_await download_within(*response, std::nullopt);
  co_return co_await save_fetched(*dialogs, std::move(filename), std::move(fetched));
}

boost::asio::awaitable<shell::Outcome> artifact_save_file(
    std::string file_id, std::string filename, std::shared_ptr<gateway::GatewayState> state,
    std::shared_ptr<platform::Dialogs> dialogs) {
  FetchResult fetched =
      co_await artifact_content_fetch(*state, std::move(file_id), std::nullopt, std::nullopt);
  co_return co_await save_fetched(*dialogs, std::move(filename), std::move(fetched));
}

boost::asio::awaitable<shell::Outcome> chat_save_file(std::string conversation_id,
                                                      std::string file_id, std::string filename,
                                                      std::shared_ptr<gateway::GatewayState> state,
                                                      std::shared_ptr<platform::Dialogs> dialogs) {
  // The fetch works on a reference to the state; the shared_ptr parameter, kept in the coroutine
  // frame, holds it alive until the fetch is done.
  FetchResult fetched =
      co_await conversation_file_fetch(*state, std::move(conversation_id), std::move(file_id),
                                       std::nullopt, nullptr, async::system_clock());
  co_return co_await save_fetched(*dialogs, std::move(filename), std::move(fetched));
}

boost::asio::awaitable<shell::Outcome> chat_save_attachment(
    std::string conversation_id, std::string attachment_id, std::string filename,
    std::shared_ptr<gateway::GatewayState> state, std::shared_ptr<platform::Dialogs> dialogs) {
  FetchResult fetched = co_await chat_attachment_fetch(*state, std::move(conversation_id),
                                                       std::move(attachment_id), std::nullopt);
  // The last argument changes only the wording of a failed write.
  co_return co_await save_fetched(*dialogs, std::move(filename), std::move(fetched),
                                  kWriteWhatAttachment);
}

boost::asio::awaitable<shell::Outcome> chat_save_artifact(
    std::string run_id, std::string filename, std::shared_ptr<gateway::GatewayState> state,
    std::shared_ptr<platform::Dialogs> dialogs) {
  // The filename is used twice, first to name the artifact in the request and then as the dialog's
  // suggestion, so it must not be moved here.
  FetchResult fetched = co_await run_artifact_fetch(*state, std::move(run_id), filename,
                                                    std::nullopt, nullptr, async::system_clock());
  co_return co_await save_fetched(*dialogs, std::move(filename), std::move(fetched),
                                  kWriteWhatArtifact);
}

}  // namespace tessary::chat::files
