#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

#include "agent_vault/signer.hpp"
#include "cad_pack/pack_spec.hpp"
#include "platform/dialogs.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace tessary::lib {

// The stack of the thread that builds the application context: the builder is one large
// straight-line routine.
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// Runs `body` on a new named thread with a stack of `stack_bytes` and waits for it. A thread
// that cannot be created is a panic: "unable to create thread with 8MiB stack: {error}".
void run_on_thread_with_stack(const char* name, std::size_t stack_bytes,
                              std::function<void()> body);

// Pages are served under the shell's http origin form, which the artifact scheme's origin rules
// rely on: a window configured for the https form ends start-up with a panic.
void refuse_https_scheme_windows(const shell::Context& context);

// What a driver of the whole program may set in place of the built-in configuration.
struct AppRunOptions {
  // The pinned vault signer tables; none: the built-in ones.
  std::optional<agent_vault::VaultSignerTables> vault_signers{};
  // Where crash reports go; empty (or a DSN that does not parse): no crash reporting.
  std::string crash_dsn{};
  // The native dialogs; none: headless ones that dismiss every file dialog and keep message
  // boxes open.
  std::shared_ptr<platform::Dialogs> dialogs{};
  // Opens links and files in the system's handlers (build/tessary: xdg-open); none: the
  // recording stand-in that prints each call to standard output as {"opener":"url","url":"..."},
  // {"opener":"open","path":"..."} or {"opener":"reveal","path":"..."} and starts nothing.
  std::shared_ptr<platform::Opener> opener{};
  // The system-wide shortcuts and desktop notifications of Esc-to-stop; none: recording
  // stand-ins that hold no key and show nothing.
  std::shared_ptr<platform::GlobalShortcuts> shortcuts{};
  std::shared_ptr<platform::Notifications> notifications{};
  // Starts the program again when it restarts itself; none: /proc/self/exe with the process's
  // arguments.
  std::function<void()> relaunch{};
  // The process's arguments, the program first.
  std::vector<std::string> args{};
  // Use the desktop session's own services (file dialogs and message boxes, notifications, the
  // tray, keep-awake, the file manager) wherever the session offers them, in place of the
  // stand-ins named above; a service given above is kept.
  bool desktop_services = false;
  // Where the viewer packs come from; none: the built-in host and digests.
  std::optional<cad_pack::PackSetConfig> packs{};
  // Told the managed states' types in the order they were registered, before the build.
  std::function<void(const std::vector<std::type_index>&)> states_registered{};
};

// The desktop application on the given backend: starts crash reporting with the options' DSN,
// builds the context, the plugins, the managed states and the hooks, and runs the event loop
// until the application exits. Returns the exit code. `on_built` runs on the main thread once the
// application is built, before its loop.
int app_run_on(std::unique_ptr<shell::Backend> backend,
               std::function<void(shell::App&)> on_built = {}, AppRunOptions options = {});

// The application mode of the executable; `args` is the process's command line, the program
// first (a second launch hands it to the running copy, a restart starts with it again).
int app_run(std::span<const char* const> args);

}  // namespace tessary::lib
