/*
 * Runs the save commands against a scripted save dialog, a stub service and a real temporary
 * directory. A test queues the path the dialog will return, calls a command by name with JSON
 * arguments, then checks the outcome, the bytes on disk and the names the dialog was offered.
 * Dialog answers are queued before the call that uses them, and fetching tests also sign in and
 * add routes first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chat/files/files_test_support.hpp"
#include "chat/files/save_commands.hpp"

namespace tessary::chat::files {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::err;
using testing::ok;

// Binary mode keeps "\r\n" visible as written. A file that cannot be opened reads as an empty
// string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Saves : public testing::FilesTest {
 protected:
  void SetUp() override {
    testing::FilesTest::SetUp();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, not the
    // temporary path itself. Each test gets a directory of its own.
    std::string pattern = (fs::temp_directory_path() / "saves-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    testing::FilesTest::TearDown();
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(Saves, TextGoesWhereThePersonPicksAndACancelWritesNothing) {
  // A queued nullopt plays the person cancelling the dialog.
  dialogs_->queue_save(std::nullopt);
  EXPECT_EQ(call("save_text_file", R"({"suggestedName":"a.txt","contents":"x"})"), ok("false"));
  // Nothing queued: the dialog is dismissed too.
  EXPECT_EQ(call("save_text_file", R"({"suggestedName":"b.txt","contents":"x"})"), ok("false"));
  EXPECT_TRUE(fs::is_empty(dir_));

  // The suggested name is c.txt but the pick is notes.txt: the pick decides where the bytes go.
  // The "\r\n" and the non-ASCII letter must survive unchanged.
  dialogs_->queue_save(path("notes.txt"));
  EXPECT_EQ(call("save_text_file", R"({"suggestedName":"c.txt","contents":"line\r\nçok"})"),
            ok("true"));
  EXPECT_EQ(read(path("notes.txt")), "line\r\nçok");
  // Empty contents are still written, so the earlier text in the same file must be gone.
  dialogs_->queue_save(path("notes.txt"));
  EXPECT_EQ(call("save_text_file", R"({"suggestedName":"d.txt","contents":""})"), ok("true"));
  EXPECT_EQ(read(path("notes.txt")), "");
  // Cancelled dialogs count as well, since the name was offered before the person answered.
  EXPECT_EQ(suggested(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
}

TEST_F(Saves, BytesTakeTheirNameFromTheUploadHeader) {
  dialogs_->queue_save(path("one.bin"));
  dialogs_->queue_save(path("two.bin"));
  // The explicit length 2 is needed because the text begins with a zero byte; without it the
  // string would be empty.
  EXPECT_EQ(upload("save_bytes_file", shell::Payload::bytes(bytes_of(std::string("\0\1", 2))),
                   R"({"suggestedName":"pic.png","other":1})"),
            ok("true"));
  // The same command takes its bytes as base64 in a JSON body, where "aGk=" is "hi", and its
  // metadata as a percent-encoded array holding just the name.
  EXPECT_EQ(upload("save_bytes_file", shell::Payload::json(R"({"base64":"aGk="})"),
                   "%5B%22arr.bin%22%5D"),
            ok("true"));
  EXPECT_EQ(read(path("one.bin")), std::string("\0\1", 2));
  EXPECT_EQ(read(path("two.bin")), "hi");
  EXPECT_EQ(suggested(), (std::vector<std::string>{"pic.png", "arr.bin"}));
}

TEST_F(Saves, BytesFaultsComeInOrderBodyHeaderRecord) {
  const std::string missing =
      R"({"kind":"invalid_argument","message":"missing x-tessary-upload header"})";
  const shell::Payload good = shell::Payload::bytes(bytes_of("b"));
  EXPECT_EQ(upload("save_bytes_file", good, std::nullopt), err(missing));
  // Raw non-ASCII bytes make the header count as absent, even when they are valid UTF-8.
  EXPECT_EQ(upload("save_bytes_file", good, "{\"suggestedName\":\"\xC3\xA9\"}"), err(missing));
  // The header is absent here too, so an answer about the body proves the body is judged first.
  const auto bad_body = upload("save_bytes_file", shell::Payload::json("{}"), std::nullopt);
  EXPECT_NE(bad_body.json_text.find("upload body: "), std::string::npos) << bad_body.json_text;
  // In turn: a repeated key, a wrong type, an absent field, and text that is not JSON.
  for (const char* meta : {R"({"suggestedName":"a","suggestedName":"b"})", R"({"suggestedName":1})",
                           R"({})", "not json"}) {
    const auto refused = upload("save_bytes_file", good, meta);
    EXPECT_TRUE(refused.json_text.starts_with(R"({"kind":"serialization")"))
        << meta << " " << refused.json_text;
  }
  EXPECT_TRUE(suggested().empty());
}

TEST_F(Saves, AnExportChecksItsInputsBeforeAnyRequest) {
  sign_in();
  // This route would answer 200, so the empty request list further down shows that the command
  // itself did the refusing.
  service_->add_route(test::RouteMatch::starts_with("GET", "/v2/artifacts/"),
                      test::Reply::text(200, "a,b\n"));
  const std::string refused =
      R"({"kind":"invalid_argument","message":"export needs a file id and xlsx or csv"})";
  const std::string tail64(64, 'a');
  struct Case {
    std::string file_id;
    std::string format;
  };
  // Each case breaks one rule: format in capitals, unsupported or empty; then an id with nothing
  // after the prefix, an unknown prefix, 65 characters after it, or a dot.
  for (const Case& c : std::vector<Case>{{"att_1", "XLSX"},
                                         {"att_1", "pdf"},
                                         {"att_1", ""},
                                         {"att_", "csv"},
                                         {"doc_1", "csv"},
                                         {"att_" + tail64 + "b", "csv"},
                                         {"fil_a.b", "csv"}}) {
    EXPECT_EQ(call("artifact_save_export", R"({"fileId":")" + c.file_id + R"(","format":")" +
                                               c.format + R"(","filename":"x"})"),
              err(refused))
        << c.file_id << " " << c.format;
  }
  EXPECT_TRUE(requests().empty());

  // Exactly 64 characters after the prefix is the upper limit and must pass.
  dialogs_->queue_save(path("sheet.csv"));
  EXPECT_EQ(call("artifact_save_export",
                 R"({"fileId":"att_)" + tail64 + R"(","format":"csv","filename":"S.csv"})"),
            ok("true"));
  EXPECT_EQ(read(path("sheet.csv")), "a,b\n");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v2/artifacts/att_" + tail64 + "/export?format=csv");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
}

TEST_F(Saves, FetchedFilesAreSavedOverWhatWasThere) {
  sign_in();
  // The space in the filename is encoded for the URL, while the dialog is offered the plain name.
  route("GET", "/v2/runs/r/artifacts/my%20report.pdf/download", test::Reply::text(200, "PDF"));
  route("GET", "/v2/conversations/c/files/f/download", test::Reply::text(200, "file"));
  route("GET", "/v2/chat/attachments/c/a/download", test::Reply::text(200, "att"));
  route("GET", "/v2/artifacts/fil_1/content", test::Reply::text(200, "content"));
  // Longer than anything saved below, so a write that failed to shorten the file would leave a
  // visible tail.
  std::ofstream(path("over.txt")) << "an old and much longer content";

  struct Case {
    std::string command;
    std::string args;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"chat_save_artifact", R"({"runId":"r","filename":"my report.pdf"})", "PDF"},
      {"chat_save_file", R"({"conversationId":"c","fileId":"f","filename":"f.docx"})", "file"},
      {"chat_save_attachment", R"({"conversationId":"c","attachmentId":"a","filename":"a.png"})",
       "att"},
      {"artifact_save_file", R"({"fileId":"fil_1","filename":"c.md"})", "content"},
  };
  for (const Case& c : cases) {
    // All cases save to one path, so each also overwrites the result of the one before.
    dialogs_->queue_save(path("over.txt"));
    EXPECT_EQ(call(c.command, c.args), ok("true")) << c.command;
    EXPECT_EQ(read(path("over.txt")), c.written) << c.command;
  }
  EXPECT_EQ(suggested(), (std::vector<std::string>{"my report.pdf", "f.docx", "a.png", "c.md"}));
}

TEST_F(Saves, AFailedFetchShowsNoDialogAndAFailedWriteNamesThePath) {
  sign_in();
  route("GET", "/v2/runs/r/artifacts/x/download", test::Reply::text(200, "bytes"));
  route("GET", "/v2/chat/attachments/c/a/download", test::Reply::text(200, "bytes"));
  // No route matches this file, so the stub service answers 404 with its own body, which comes
  // back inside the error.
  EXPECT_EQ(call("chat_save_file", R"({"conversationId":"c","fileId":"gone","filename":"x"})"),
            err(R"({"kind":"http","status":404,"body":"no route\n"})"));
  EXPECT_TRUE(suggested().empty());

  std::ofstream(path("plain")) << "p";
  // "plain" is a regular file, so a path below it cannot be opened and the system reports "Not a
  // directory".
  dialogs_->queue_save(path("plain") + "/x");
  EXPECT_EQ(call("chat_save_artifact", R"({"runId":"r","filename":"x"})"),
            err(R"({"kind":"invalid_argument","message":"failed to write artifact to )" +
                path("plain") + R"(/x: Not a directory"})"));
  // Picking the directory itself makes the write fail after a good fetch.
  dialogs_->queue_save(dir_.string());
  EXPECT_EQ(
      call("chat_save_attachment", R"({"conversationId":"c","attachmentId":"a","filename":"y"})"),
      err(R"({"kind":"invalid_argument","message":"failed to write attachment to )" +
          dir_.string() + R"(: Is a directory"})"));
  // save_text_file passes no word of its own, so the message uses the default "file".
  dialogs_->queue_save(dir_.string());
  EXPECT_EQ(call("save_text_file", R"({"suggestedName":"z","contents":"x"})"),
            err(R"({"kind":"invalid_argument","message":"failed to write file to )" +
                dir_.string() + R"(: Is a directory"})"));
}

}  // namespace
}  // namespace tessary::chat::files
