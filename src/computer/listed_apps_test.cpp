/*
 * Checks that odd JSON gives none instead of an error, and that the rule for reading an id stays
 * apart from the rule for which ids name a process.
 */
#include "computer/listed_apps.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace tessary::computer {
namespace {

// A failed EXPECT does not stop the test, so bad input yields a null value instead of
// dereferencing an empty result.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

TEST(ListedApps, TheAppsArrayOrNone) {
  // The parsed value is a temporary that dies with this statement, so the pointer is compared with
  // null and never followed.
  EXPECT_NE(listed_apps(parsed(R"({"apps":[]})")), nullptr);
  for (const std::string_view data : {R"({"apps":{}})", R"({"app":[]})", R"([])", R"(null)"}) {
    EXPECT_EQ(listed_apps(parsed(data)), nullptr) << data;
  }
}

// Every reader of a helper answer takes the same ids: any non-negative integer. Which of them
// name a process is for the identity reader to say.
TEST(ListedApps, APidIsANonNegativeInteger) {
  struct Case {
    std::string_view item;
    std::optional<std::uint64_t> pid;
  };
  // 4294967296 is too large for a process but still reads as an id, and 18446744073709551615 is
  // the largest unsigned 64-bit value.
  const Case cases[] = {
      {R"({"pid":0})", 0},
      {R"({"pid":4321})", 4321},
      {R"({"pid":4294967296})", 4294967296},
      {R"({"pid":18446744073709551615})", 18446744073709551615u},
      {R"({"pid":-1})", std::nullopt},
      {R"({"pid":1.5})", std::nullopt},
      {R"({"pid":"7"})", std::nullopt},
      {R"({"name":"x"})", std::nullopt},
      {R"([7])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_pid(parsed(c.item)), c.pid) << c.item;
}

TEST(ListedApps, AnIdPastTheSignedRangeNamesNoProcess) {
  FakeAppIdentityReader reader;
  reader.processes[7] = "/usr/bin/seven";
  EXPECT_EQ(pid_identity(reader, 7), (AppIdentity{"/usr/bin/seven", "/usr/bin/seven"}));
  EXPECT_EQ(pid_identity(reader, 8), std::nullopt);
  EXPECT_EQ(pid_identity(reader, 18446744073709551615u), std::nullopt);
  const LinuxAppIdentityReader linux_reader;
  // Both ids fit the signed range, so here the refusal comes from the Linux reader and not from
  // pid_identity.
  EXPECT_EQ(pid_identity(linux_reader, 0), std::nullopt);
  EXPECT_EQ(pid_identity(linux_reader, 4294967296), std::nullopt);
}

}  // namespace
}  // namespace tessary::computer
