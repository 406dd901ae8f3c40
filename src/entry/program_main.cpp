/*
 * Maps the command line to one of three entry functions and ends the process with the code that
 * function returns. The choice reads only the arguments, and each path leaves through
 * exit_process, so control does not come back to the caller.
 */
#include "entry/program_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace tessary::entry {
namespace {

bool is_marker(const char* arg, const char* marker) {
  return arg != nullptr && std::strcmp(arg, marker) == 0;
}

}  // namespace

Mode choose_mode(std::span<const char* const> args) {
  if (args.size() <= 1) return Mode::kApplication;
  const auto rest = args.subspan(1);
  // All arguments are searched before the proxy marker is tested, so "ssh-proxy
  // --tessary-extract-pdf" is an extraction.
  for (const char* arg : rest) {
    if (is_marker(arg, kExtractionMarker)) return Mode::kExtraction;
  }
  if (is_marker(rest.front(), kSshProxyMarker)) return Mode::kSshProxy;
  return Mode::kApplication;
}

void exit_process(int code) {
  // _Exit flushes no streams, so output still buffered here would be lost.
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(code);
}

void program_main(int argc, const char* const* argv, const ModeEntries& entries) {
  const std::span<const char* const> args(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
  switch (choose_mode(args)) {
    case Mode::kExtraction:
      exit_process(entries.extract_document_main());
    case Mode::kSshProxy:
      exit_process(entries.ssh_proxy_main(args));
    case Mode::kApplication:
      break;
  }
  exit_process(entries.app_run(args));
}

}  // namespace tessary::entry
