/*
 * Drives the pick-files command on one io_context against a dialog that stays open until the test
 * answers it. start() runs the command up to the point where it waits for the dialog, and answer()
 * completes the dialog and lets the reply arrive as JSON text. Between the two a test may run
 * another command on the same manager. Commands and assertions share that manager, so a token
 * named in a reply can be looked up in its map.
 */
#include "uploads/upload_commands.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/manual_clock.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/json/reader.hpp"
#include "platform/headless/counting_power.hpp"

namespace tessary::uploads {
namespace {

namespace fs = std::filesystem;

// Keeps the open dialog's completion so that a test decides when the person answers.
class HeldDialogs final : public platform::Dialogs {
 public:
  void open_files(bool multiple, FilesDone done) override {
    shown_multiple.push_back(multiple);
    files_done = std::move(done);
  }
  void pick_folder(FolderDone done) override { folder_done = std::move(done); }
  // Answers at once as if dismissed, so code that opens a save dialog does not hang.
  void save_file(std::string, SaveDone done) override { done(std::nullopt); }
  void message(platform::MessageKind, std::string, std::string,
               platform::MessageClosed on_closed) override {
    if (on_closed) on_closed();
  }

  std::vector<bool> shown_multiple;
  FilesDone files_done;
  FolderDone folder_done;
};

class PickFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs from deleting each other's files.
    folder_ = fs::temp_directory_path() /
              ("uploads-pick-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "sub");
    file_ = (folder_ / "report.pdf").string();
    // Twelve characters, the size expected in the reply. The temporary stream closes at the end of
    // the statement, so the bytes are written before a token is issued.
    std::ofstream(file_, std::ios::binary) << "twelve bytes";
    fs::create_directory_symlink(folder_ / "sub", folder_ / "to-sub");
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Starts the command; the reply's JSON text lands in `reply` once it ends.
  void start(bool multiple) {
    boost::asio::co_spawn(
        io_,
        [this, multiple]() -> boost::asio::awaitable<void> {
          const PickFilesArgs args{multiple};
          auto outcome = co_await uploads_pick_files(args, manager_, dialogs_);
          // The "error " prefix is not valid JSON, so a failure cannot pass for a reply.
          reply_ = outcome ? outcome->json_text : "error " + outcome.error();
        },
        boost::asio::detached);
    async::run_until_idle(io_);
  }
  void answer(std::optional<std::vector<std::string>> paths) {
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(dialogs_->files_done);
    dialogs_->files_done(std::move(paths));
    async::run_until_idle(io_);
  }

  fs::path folder_;
  std::string file_;
  boost::asio::io_context io_;
  async::ManualClock clock_;
  platform::CountingPower power_;
  // Built from clock_ and power_, so it must stay declared below them: members are initialised in
  // order of declaration and destroyed in reverse.
  std::shared_ptr<UploadManager> manager_ = std::make_shared<UploadManager>(clock_, power_);
  std::shared_ptr<HeldDialogs> dialogs_ = std::make_shared<HeldDialogs>();
  std::optional<std::string> reply_;
};

TEST_F(PickFilesTest, EachChosenFileGetsItsOwnTokenAndOthersAreLeftOut) {
  start(true);
  EXPECT_EQ(dialogs_->shown_multiple, std::vector<bool>{true});
  EXPECT_FALSE(reply_.has_value()) << "the command waits for the person";
  // Five paths give two tokens: the regular file counts twice because it was chosen twice, while
  // the folder, the link to a folder and the missing path drop out.
  answer(std::vector<std::string>{file_, (folder_ / "sub").string(), (folder_ / "to-sub").string(),
                                  (folder_ / "gone.txt").string(), file_});
  ASSERT_TRUE(reply_.has_value());
  const auto value = json::parse(*reply_);
  ASSERT_TRUE(value.has_value()) << *reply_;
  ASSERT_EQ(value->size(), 2u) << *reply_;
  const json::Value& first = (*value)[0];
  const json::Value& second = (*value)[1];
  EXPECT_NE(first["token"], second["token"]);
  for (const json::Value* picked : {&first, &second}) {
    EXPECT_EQ((*picked)["name"], "report.pdf");
    EXPECT_EQ((*picked)["size"], 12);
    EXPECT_TRUE((*picked)["lastModified"].is_number_integer());
    EXPECT_EQ(manager_->tokens.at((*picked)["token"].get<std::string>()).path,
              fs::canonical(file_).string());
  }
  EXPECT_EQ(manager_->tokens.size(), 2u);
}

TEST_F(PickFilesTest, ADismissedDialogGivesAnEmptyArray) {
  start(false);
  EXPECT_EQ(dialogs_->shown_multiple, std::vector<bool>{false});
  answer(std::nullopt);
  EXPECT_EQ(reply_, "[]");
}

TEST_F(PickFilesTest, AFileChosenAfterASignOutIsRefused) {
  start(true);
  auto roots = std::make_shared<SetUploadRoots>();
  // The lambda captures locals by reference, so it has to finish in the run below, while they are
  // still in scope.
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        auto token = co_await uploads_cancel_all_command(std::nullopt, manager_, roots);
        EXPECT_EQ(token->json_text, json::to_json(json::Value(manager_->drop.drop_token)));
      },
      boost::asio::detached);
  async::run_until_idle(io_);
  // The file itself is still valid; the cancel-all that ran while the dialog was open is what
  // leaves it out.
  answer(std::vector<std::string>{file_});
  EXPECT_EQ(reply_, "[]");
  EXPECT_TRUE(manager_->tokens.empty());
}

}  // namespace
}  // namespace tessary::uploads
