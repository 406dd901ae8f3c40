/*
 * Checks the folder computation against made-up environments, so the variables of the machine
 * running the tests play no part. One table covers the order XDG variable, then HOME; the second
 * test covers the inputs that must fail.
 */
#include "shell/app_paths.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tessary::shell {
namespace {

// The lookup owns its map, so it stays valid after the caller's argument is gone. std::less<> lets
// find take the string_view directly.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppPathsTest, FollowsXdgThenHome) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string data;
    std::string local;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}},
       "/x/data/app.id",
       "/x/cache/app.id"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/app.id", "/home/u/.cache/app.id"},
      // Empty or relative XDG values are ignored.
      {{{"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "rel/cache"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/app.id",
       "/home/u/.cache/app.id"},
      {{{"XDG_CACHE_HOME", "/c"}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.id", "/c/app.id"},
  };
  for (const Case& c : cases) {
    auto paths = app_paths("app.id", env_of(c.env));
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->app_data_dir, c.data);
    EXPECT_EQ(paths->app_local_data_dir, c.local);
    EXPECT_EQ(paths->app_log_dir, c.local + "/logs");
  }
}

TEST(AppPathsTest, FailsWithoutAFolderOrAnIdentifier) {
  EXPECT_FALSE(app_paths("app.id", env_of({})));
  EXPECT_FALSE(app_paths("app.id", env_of({{"HOME", "relative"}})));
  EXPECT_FALSE(app_paths("app.id", env_of({{"XDG_DATA_HOME", "/d"}})));  // no cache folder
  // HOME is usable here, so only the identifier can cause the failure. With "a/b" the result would
  // be two folders deep.
  for (std::string_view id : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(app_paths(id, env_of({{"HOME", "/home/u"}}))) << id;
  }
}

}  // namespace
}  // namespace tessary::shell
