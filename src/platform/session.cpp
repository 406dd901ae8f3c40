/*
 * Answers whether the process's session is remote, from the override when one is set and otherwise
 * by asking logind afresh.
 */
#include "platform/session.hpp"

#include <systemd/sd-login.h>

#include <atomic>
#include <cstdlib>

namespace tessary::platform {
namespace {

// -1: ask logind; 0 or 1: the tests' answer.
std::atomic<int>& override_cell() {
  static std::atomic<int> cell{-1};
  return cell;
}

}  // namespace

bool is_remote_session() {
  if (const int forced = override_cell().load(); forced >= 0) return forced == 1;
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) < 0 || session == nullptr) return false;
  // A negative result is an error and counts as not remote.
  const int remote = sd_session_is_remote(session);
  // The library allocated the string; the caller must free it.
  std::free(session);
  return remote > 0;
}

void is_remote_session_override(std::optional<bool> answer) {
  override_cell().store(answer ? (*answer ? 1 : 0) : -1);
}

}  // namespace tessary::platform
