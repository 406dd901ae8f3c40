#include "computer/identity.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::computer {
namespace {

TEST(StripVerbatimPrefix, WindowsForms) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {R"(\\?\C:\Apps\a.exe)", R"(C:\Apps\a.exe)"},
      {R"(\\?\UNC\server\share\a.exe)", std::nullopt},
      {R"(\\?\unc\server\share\a.exe)", R"(unc\server\share\a.exe)"},
      {R"(C:\Apps\a.exe)", std::nullopt},
      {R"(\\?\)", ""},
      {R"(\\?)", std::nullopt},
      {R"(\\?\UNC\)", std::nullopt},
      {R"(\\?\UNC)", "UNC"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tessary::computer
