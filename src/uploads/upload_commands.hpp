#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "platform/dialogs.hpp"
#include "shell/command_result.hpp"
#include "uploads/set_upload_roots.hpp"
#include "uploads/upload_manager.hpp"

namespace tessary::uploads {

struct PickFilesArgs {
  bool multiple = false;
};

// One token per chosen file, in the dialog's order; a file whose token cannot be issued (a
// folder, a vanished path, a sign-out while the dialog was open) is left out silently. A
// dismissed dialog gives [].
boost::asio::awaitable<shell::Outcome> uploads_pick_files(
    PickFilesArgs args, std::shared_ptr<UploadManager> mgr,
    std::shared_ptr<platform::Dialogs> dialogs);

// Synchronous: a cancel takes effect before any later call of the page runs.
shell::Outcome uploads_cancel_command(std::string job_id, std::shared_ptr<UploadManager> mgr);

// Replies the new drop token as a JSON string.
boost::asio::awaitable<shell::Outcome> uploads_cancel_all_command(
    std::optional<bool> forget_folders, std::shared_ptr<UploadManager> mgr,
    std::shared_ptr<SetUploadRoots> roots);

// Synchronous, as the cancel.
shell::Outcome uploads_kick_command(std::shared_ptr<UploadManager> mgr);

}  // namespace tessary::uploads

template <>
struct tessary::json::RecordTraits<tessary::uploads::PickFilesArgs> {
  using T = tessary::uploads::PickFilesArgs;
  static constexpr std::string_view kName = "PickFilesArgs";
  static constexpr auto kFields = std::make_tuple(field_or_default("multiple", &T::multiple));
};
