/*
 * Checks the exact refusals of the permission commands and the answers and failures of the icon
 * command. The permission commands need no state and run on a bare io_context, while the icon
 * tests go through the fixture with a probe cell and cache of their own, apart from the
 * process-wide ones.
 */
#include "computer/commands/permission.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "computer/commands/commands_test_support.hpp"

namespace tessary::computer {
namespace {

using testing::CommandsFixture;

TEST(PermissionCommands, NothingToGrantAndKindsComparedExactly) {
  auto run = [](boost::asio::awaitable<shell::Outcome> task) {
    boost::asio::io_context io;
    std::optional<shell::Outcome> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out = co_await std::move(task); },
        boost::asio::detached);
    // Returns once no work is left, so `out` has been filled before the next line reads it.
    io.run();
    return out->has_value() ? std::string("ok") : out->error();
  };
  EXPECT_EQ(run(computer_use_permission_request()), "\"this system has no permissions to grant\"");
  EXPECT_EQ(run(computer_use_permission_guide()), "\"this system has no permissions to grant\"");
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"accessibility", "\"this system has no such permission\""},
      {"screen_recording", "\"this system has no such permission\""},
      {"automation", "\"this system has no such permission\""},
      {"Accessibility", "\"no such permission\""},
      {"screenRecording", "\"no such permission\""},
      {"", "\"no such permission\""},
  };
  for (const auto& [kind, text] : kinds) {
    EXPECT_EQ(run(computer_use_open_permission(kind)), text) << kind;
  }
}

class AppIconsTest : public CommandsFixture {
 protected:
  std::string icons(std::vector<std::string> ids) {
    auto outcome =
        block_on(computer_app_icons_run(std::move(ids), *computer_, gateway_.get(), cell_, cache_));
    return outcome ? outcome->json_text : "error " + outcome.error();
  }
  ProbeCell cell_{clock_};
  IconCache cache_;
};

TEST_F(AppIconsTest, AnswersCachedIconsOfTheFirst32IdsOnceInAPrivateHome) {
  EXPECT_EQ(icons({"a"}), "error \"sign in to Tessary first\"");
  sign_in(testing::kPersonA, "org-1");
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("id" + std::to_string(i));
  // Nothing is cached yet, so the answer is empty, but the call still makes the folders checked
  // next.
  EXPECT_EQ(icons(ids), "{}");
  // The helper home is private, as everywhere else it is made.
  for (const std::filesystem::path& folder : {data_dir(), data_dir() / "computer-use"}) {
    // Equality with `owner_all` means the owner has full access and group and others have none.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << folder;
  }

  cache_.set("id0", "icon-0");
  cache_.set("id1", std::nullopt);
  cache_.set("id35", "icon-35");
  // The list now begins id0, id1, id0. The repeat is dropped, id1 has no icon, and id35 sits at
  // index 36, past the 32 places looked at, so one entry remains.
  ids.insert(ids.begin() + 2, "id0");
  EXPECT_EQ(icons(ids), R"({"id0":"icon-0"})");
}

TEST_F(AppIconsTest, FailsWithoutADataFolderOrWhenTheHomeCannotBeMade) {
  sign_in(testing::kPersonA, "org-1");
  data_dir_ok_ = false;
  EXPECT_EQ(icons({"a"}), "error \"no app data folder\"");
  data_dir_ok_ = true;
  std::filesystem::create_directories(dir_);
  // A plain file takes the place of the data folder, so a folder cannot be made beneath it. `dir_`
  // is created first because a file stream makes no parent folders.
  std::ofstream(data_dir()) << "a file where the folder should be";
  EXPECT_EQ(icons({"a"}), "error \"Not a directory\"");
}

}  // namespace
}  // namespace tessary::computer
