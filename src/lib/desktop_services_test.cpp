#include "lib/desktop_services.hpp"

#include <gtest/gtest.h>

#include "shell/test_app.hpp"

namespace tessary::lib {
namespace {

TEST(DialogParent, IsEmptyForAWindowWithoutAnX11Id) {
  shell::testing::TestApp t{shell::Builder()};
  t.start();
  ASSERT_TRUE(t.app().get_window("main").has_value());
  EXPECT_EQ(t.app().get_window("main")->x11_window_id(), std::nullopt);
  EXPECT_EQ(dialog_parent(t.app()), "");
}

}  // namespace
}  // namespace tessary::lib
