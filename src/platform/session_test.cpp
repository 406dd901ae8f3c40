#include "platform/session.hpp"

#include <systemd/sd-login.h>

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

TEST(IsRemoteSession, TestsOverrideTheSystemsAnswerUntilReset) {
  is_remote_session_override(true);
  EXPECT_TRUE(is_remote_session());
  is_remote_session_override(false);
  EXPECT_FALSE(is_remote_session());
  is_remote_session_override(std::nullopt);

  // A process outside every logind session (a container, a service) is not remote.
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) < 0) {
    EXPECT_FALSE(is_remote_session());
  } else {
    EXPECT_EQ(is_remote_session(), sd_session_is_remote(session) > 0);
    free(session);
  }
}

}  // namespace
}  // namespace tessary::platform
