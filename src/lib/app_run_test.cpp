#include "lib/app_run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>

namespace tessary::lib {
namespace {

TEST(ContextThread, Has8MiBOfStack) {
  std::size_t stack = 0;
  char name[32] = {};
  run_on_thread_with_stack("app-context", kContextThreadStackBytes, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  EXPECT_EQ(kContextThreadStackBytes, 8u * 1024 * 1024);
  EXPECT_GE(stack, kContextThreadStackBytes);
  EXPECT_STREQ(name, "app-context");
}

TEST(StartUpDeathTest, AnyWindowUsingTheHttpsSchemeStopsStartUp) {
  shell::Context context;
  context.config.windows.resize(3);
  EXPECT_EXIT(
      {
        refuse_https_scheme_windows(context);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  context.config.windows[2].use_https_scheme = true;
  EXPECT_DEATH(refuse_https_scheme_windows(context),
               "panic: a window sets `useHttpsScheme: true`; tessary-artifact's origin constants "
               "in src/artifact/mod assume the http/custom-scheme spelling and must be updated "
               "together with it");
}

}  // namespace
}  // namespace tessary::lib
