#pragma once

#include <span>

namespace tessary::entry {

// The three ways the executable runs, chosen from the command line before anything else starts.
enum class Mode {
  kApplication,  // the desktop application
  kExtraction,   // document-text extraction: document on stdin, text on stdout
  kSshProxy,     // the SSH client's proxy command
};

// The whole-argument markers that select the two non-application modes.
inline constexpr char kExtractionMarker[] = "--tessary-extract-pdf";
inline constexpr char kSshProxyMarker[] = "ssh-proxy";

// The bodies of the modes. Each returns the process exit code; the proxy mode and the
// application read the whole command line (program name first).
struct ModeEntries {
  int (*extract_document_main)();
  int (*ssh_proxy_main)(std::span<const char* const> args);
  int (*app_run)(std::span<const char* const> args);
};

// Picks the mode from the raw argument bytes; `args[0]` is the program name and is never
// looked at. The extraction marker anywhere after the program name wins; otherwise the proxy
// marker counts only as the first argument; anything else runs the application.
Mode choose_mode(std::span<const char* const> args);

// The process entry: runs the chosen mode and ends the process with its code.
[[noreturn]] void program_main(int argc, const char* const* argv, const ModeEntries& entries);

// Flushes buffered standard output and ends the process with `code` at once, without running
// destructors of live objects or exit handlers.
[[noreturn]] void exit_process(int code);

}  // namespace tessary::entry
