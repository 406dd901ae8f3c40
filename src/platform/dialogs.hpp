#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessary::platform {

// The system's file dialogs. Each call shows one dialog on a thread of the platform's and calls
// `done` exactly once, from any thread, with the person's answer: none when the dialog was
// dismissed or its answer could not be had. No title, no filters, no starting folder; any
// remembered folder is the platform's.
class Dialogs {
 public:
  using FilesDone = std::function<void(std::optional<std::vector<std::string>>)>;
  using FolderDone = std::function<void(std::optional<std::string>)>;

  virtual ~Dialogs() = default;

  // Several files may be chosen when `multiple` is true, one otherwise.
  virtual void open_files(bool multiple, FilesDone done) = 0;
  virtual void pick_folder(FolderDone done) = 0;
};

}  // namespace tessary::platform
