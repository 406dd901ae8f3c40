/*
 * Turns upload commands from the shell into calls on the shared UploadManager and wraps the
 * results as outcomes. Picking files awaits a dialog first; the coroutines hold their shared_ptr
 * arguments by value, so the manager outlives each wait.
 */
#include "uploads/upload_commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "platform/dialogs_await.hpp"
#include "uploads/file_token.hpp"

namespace tessary::uploads {

boost::asio::awaitable<shell::Outcome> uploads_pick_files(
    PickFilesArgs args, std::shared_ptr<UploadManager> mgr,
    std::shared_ptr<platform::Dialogs> dialogs) {
  // Read before the dialog opens: a sign-out while it is open refuses every chosen file.
  const std::uint64_t snapshot = mgr->signout_generation.load();
  auto chosen = co_await platform::dialog_open_files(*dialogs, args.multiple);
  std::vector<PickedFile> picked;
  // A dialog that yields nothing still answers with an empty list, not an error.
  if (chosen) {
    for (const std::string& path : *chosen) {
      auto issued = upload_token_issue(*mgr, path, snapshot);
      // A path that gets no token is dropped without notice, so the answer may list fewer files
      // than were chosen.
      if (issued) picked.push_back(picked_file_from_token(*issued));
    }
  }
  co_return shell::Answer::raw_json(picked_files_write(picked));
}

shell::Outcome uploads_cancel_command(std::string job_id, std::shared_ptr<UploadManager> mgr) {
  uploads_cancel(*mgr, job_id);
  return shell::Answer::null();
}

boost::asio::awaitable<shell::Outcome> uploads_cancel_all_command(
    std::optional<bool> forget_folders, std::shared_ptr<UploadManager> mgr,
    std::shared_ptr<SetUploadRoots> roots) {
  // Folders are kept unless the caller explicitly asks to forget them.
  std::string token = co_await uploads_cancel_all(*mgr, *roots, forget_folders.value_or(false));
  co_return shell::Answer::json(json::Value(std::move(token)));
}

shell::Outcome uploads_kick_command(std::shared_ptr<UploadManager> mgr) {
  uploads_kick(*mgr);
  return shell::Answer::null();
}

}  // namespace tessary::uploads
