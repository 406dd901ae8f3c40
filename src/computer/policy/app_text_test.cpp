/*
 * Checks both text functions on Windows-style and slash-separated paths, then changes one
 * permission step by step to show which rule decides.
 */
#include "computer/policy/app_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessary::computer {
namespace {

TEST(AppTextTest, DisplayNameIsTheFileNameWithoutItsEnding) {
  struct Case {
    std::string id;
    std::string path;
    std::string name;
  };
  // The last three cases fall back to the id: ".exe" is nothing but an ending, and the empty path
  // and the lone backslashes have no name part.
  const Case cases[] = {
      {"C:\\W\\Notepad.EXE", "C:\\W\\Notepad.EXE", "Notepad"},
      {"C:\\W\\paint.exe", "C:\\W\\paint.exe", "paint"},
      {"x", "C:\\Program Files\\Tool\\", "Tool"},
      {"x", "/Applications/Safari.app", "Safari"},
      {"x", "C:\\W\\archive.tar.exe", "archive.tar"},
      {"x", "C:\\W\\readme.txt", "readme.txt"},
      {"C:\\W\\.exe", "C:\\W\\.exe", "C:\\W\\.exe"},
      {"the-id", "", "the-id"},
      {"the-id", "\\\\", "the-id"},
  };
  for (const Case& c : cases) EXPECT_EQ(app_display_name(c.id, c.path), c.name) << c.path;
}

TEST(AppTextTest, VerdictComparesIdsOnly) {
  AppPermission permission;
  permission.agent_enabled = true;
  // Id, name and path all differ, so a match on the wrong field would show.
  permission.allowed.push_back({"C:\\Apps\\Paint.exe", "Paint", "D:\\elsewhere.exe", false});
  const auto kind = [&](std::string_view text) {
    const auto verdict = app_text_verdict(true, permission, text);
    return verdict ? std::optional<GateKind>() : std::optional(verdict.error().kind);
  };
  EXPECT_EQ(kind("c:\\apps\\paint.EXE"), std::nullopt);
  // This is the entry's name, which does not count as its id.
  EXPECT_EQ(kind("Paint"), GateKind::kNotAllowed);
  EXPECT_EQ(kind("C:\\Apps\\KeePassXC.exe"), GateKind::kProtected);
  EXPECT_EQ(kind("C:\\Windows\\cmd.exe"), GateKind::kNotAllowed);
  // Apps without an entry now pass, except one such as cmd.exe in System32 that can run any
  // command.
  permission.any_app = true;
  EXPECT_EQ(kind("C:\\Anything\\else.exe"), std::nullopt);
  EXPECT_EQ(kind("C:\\Windows\\System32\\cmd.exe"), GateKind::kRunsAnyCommand);
  const auto refused = app_text_verdict(true, permission, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(refused.error().text, "C:\\Windows\\System32\\cmd.exe");
  // Off wins even over an entry with the same id.
  permission.agent_enabled = false;
  EXPECT_EQ(kind("C:\\Apps\\Paint.exe"), GateKind::kComputerOff);
}

}  // namespace
}  // namespace tessary::computer
