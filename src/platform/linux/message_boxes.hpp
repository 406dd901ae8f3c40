#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialogs.hpp"

namespace tessary::platform {

// Message boxes shown by a desktop dialog program: zenity, kdialog or xmessage, whichever is
// found first. The box is the program's window; it closes when the person closes it (or its
// OK button), and then `on_closed` runs, on a thread that waited for the program. File dialogs
// belong elsewhere: these answer none at once.
class MessageBoxes final : public Dialogs {
 public:
  enum class Style { kZenity, kKdialog, kXmessage };
  struct Program {
    Style style = Style::kZenity;
    std::string path;
  };

  // The first of zenity, kdialog and xmessage on PATH when the session has a display.
  static std::optional<Program> find_program();

  // Without a program every box "closes" at once (and that is logged).
  explicit MessageBoxes(std::optional<Program> program);
  // Closes the boxes still open (their `on_closed` runs) and waits for their threads.
  ~MessageBoxes() override;

  void open_files(bool multiple, FilesDone done) override;
  void pick_folder(FolderDone done) override;
  void save_file(std::string suggested_name, SaveDone done) override;
  void message(MessageKind kind, std::string title, std::string text,
               MessageClosed on_closed) override;

  // The program's arguments for one box (the text goes on standard input for xmessage).
  static std::vector<std::string> arguments(Style style, MessageKind kind, const std::string& title,
                                            const std::string& text);

 private:
  std::optional<Program> program_;
  std::mutex mutex_;  // guards the members below
  bool closing_ = false;
  std::map<int, std::thread> open_;  // the program's pid -> the thread waiting for it
  std::vector<std::thread> finished_;
};

}  // namespace tessary::platform
