#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::platform {

// The icon of a message box.
enum class MessageKind { kInfo, kWarning, kError };

// "info", "warning", "error".
const char* message_kind_name(MessageKind kind);

// A choice of file types in a file dialog: its label and the extensions it shows (no dots).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

// Runs once, when the person has closed the box.
using MessageClosed = std::move_only_function<void()>;

// The system's dialogs. Calls return at once; each answer comes later, exactly once, through its
// callback, on any thread.
class Dialogs {
 public:
  using FilesDone = std::function<void(std::optional<std::vector<std::string>>)>;
  using FolderDone = std::function<void(std::optional<std::string>)>;
  using SaveDone = std::function<void(std::optional<std::string>)>;

  virtual ~Dialogs() = default;

  // File dialogs, on a thread of the platform's: `done` gets the person's answer, none when the
  // dialog was dismissed or its answer could not be had. No title, no filters, no starting
  // folder; any remembered folder is the platform's. Several files may be chosen when
  // `multiple` is true, one otherwise.
  virtual void open_files(bool multiple, FilesDone done) = 0;
  virtual void pick_folder(FolderDone done) = 0;
  // The save dialog with `suggested_name` as its initial file name and nothing else set: `done`
  // gets the local file path chosen, none when the dialog was dismissed or failed to open.
  virtual void save_file(std::string suggested_name, SaveDone done) = 0;
  // The same with `filters` offered in order; a platform without filters shows the plain one.
  virtual void save_file_filtered(std::string suggested_name, std::vector<FileFilter> filters,
                                  SaveDone done) {
    (void)filters;
    save_file(std::move(suggested_name), std::move(done));
  }

  // Puts up a modal message box with one OK button (called from the main loop). `on_closed`
  // runs once when it closes; a box that can never be shown runs it at once.
  virtual void message(MessageKind kind, std::string title, std::string text,
                       MessageClosed on_closed) = 0;
};

}  // namespace tessary::platform
