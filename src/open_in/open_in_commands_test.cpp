/*
 * Drives the open-in commands through the application's own command calls and compares exact
 * answers, the files left on disk and the calls a recording opener received. The fixture adds
 * request builders to the document cache's fixture, which supplies the served document, the
 * open-in folder and the opener. Several tests also read the record's user count, since a command
 * must give back its hold on success and on failure alike.
 */
#include "open_in/open_in_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <string>

#include "doc_cache/doc_cache_test_support.hpp"
#include "open_in/open_in.hpp"

namespace tessary::open_in {
namespace {

using namespace doc_cache::doc_test;
using Kind = platform::headless::RecordingOpener::Kind;

// Escapes only quotes and backslashes, so a"b becomes "a\"b". Inputs must hold no control
// characters; UTF-8 bytes pass through unchanged.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The serialized form of a serialization error, as a failed command answers it.
std::string serialization(std::string message) {
  return gateway::gateway_error_serialize(GatewayError::serialization(std::move(message)));
}

// The helpers go through command names and JSON bodies, so argument decoding is tested along with
// the work behind it.
class OpenInCommandsTest : public doc_cache::doc_test::DocCacheTest {
 protected:
  InvokeResponse open_external(const std::string& id, std::string_view filename) {
    return app_->call("doc_open_external",
                      "{\"docId\":\"" + id + "\",\"filename\":" + json_string(filename) + "}");
  }
  InvokeResponse with_path(std::string_view command, const fs::path& path) {
    return app_->call(std::string(command), "{\"path\":" + json_string(path.string()) + "}");
  }
  // The header is passed on exactly as given, which lets tests send malformed, array-shaped or
  // percent-encoded metadata. The call waits for the answer.
  InvokeResponse cache_file(std::string header, std::string_view bytes) {
    shell::headless::InvokeOptions options;
    options.headers.push_back({"x-tessary-upload", std::move(header)});
    return shell::testing::await(app_->page("main")->invoke(
        "cache_file_for_open", shell::Payload::bytes(shell::Bytes(bytes.begin(), bytes.end())),
        std::move(options)));
  }
  // Takes the record's lock because commands change the count from other threads.
  std::uint64_t users(const std::string& id) {
    auto doc = record(id);
    std::lock_guard lock(doc->mutex);
    return doc->users;
  }
  // Gives an empty text for a file that cannot be opened, so a missing copy fails a comparison
  // with non-empty contents.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The name is used as it stands, so this fits only names that the file name clean-up leaves
  // unchanged.
  fs::path doc_copy(std::uint64_t size, std::string_view name) const {
    return open_in_dir() / doc_copy_group(kPath) / doc_copy_version(size) / name;
  }
};

TEST_F(OpenInCommandsTest, ACompleteDocumentIsCopiedOnceAndOpened) {
  serve(kMiB + 3);
  const std::string id = open_id();
  // The command never waits for a download, so the test has to.
  ASSERT_TRUE(eventually([&] { return complete(id); }));
  ASSERT_EQ(open_external(id, "Q3 report.PDF"), ok("null"));
  const fs::path copy = doc_copy(kMiB + 3, "Q3 report.PDF");
  EXPECT_EQ(contents(copy), *data_);
  EXPECT_EQ(opener_->calls(), (std::vector<platform::headless::RecordingOpener::Call>{
                                  {Kind::kOpen, fs::canonical(copy).string()}}));
  // Inode and modification time are kept to tell reuse from rewriting: a second copy renamed into
  // place would be a different file with equal contents.
  struct stat first {};
  ASSERT_EQ(::stat(copy.c_str(), &first), 0);

  ASSERT_EQ(open_external(id, "Q3 report.PDF"), ok("null"));
  struct stat second {};
  ASSERT_EQ(::stat(copy.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(opener_->calls().size(), 2u);
  // The one user left is the opening itself; both commands have released their pins.
  EXPECT_EQ(users(id), 1u);

  // The copy is one the other commands accept; the opener's failures are reported.
  ASSERT_EQ(with_path("reveal_in_finder", copy), ok("null"));
  EXPECT_EQ(opener_->calls().back(), (platform::headless::RecordingOpener::Call{
                                         Kind::kReveal, fs::canonical(copy).string()}));
  // The chosen application is accepted but changes nothing: the recorded call is a plain open.
  ASSERT_EQ(app_->call("open_file_with",
                       "{\"path\":" + json_string(copy.string()) + ",\"appPath\":\"/usr/bin/x\"}"),
            ok("null"));
  EXPECT_EQ(opener_->calls().back().kind, Kind::kOpen);
  // Each queued failure meets the next opener call, which shows the two prefixes, "could not
  // reveal" and "could not open".
  opener_->queue_failure("no handler");
  EXPECT_EQ(with_path("reveal_in_finder", copy), err(invalid("could not reveal: no handler")));
  opener_->queue_failure("no handler");
  EXPECT_EQ(with_path("open_file_with", copy), err(invalid("could not open: no handler")));
  opener_->queue_failure("no handler");
  EXPECT_EQ(open_external(id, "Q3 report.PDF"), err(invalid("could not open: no handler")));
  EXPECT_EQ(users(id), 1u);

  // A wipe takes the copies of cached documents with it.
  ASSERT_EQ(app_->call("doc_cache_wipe"), ok("null"));
  // Two levels above the file is the group folder, so the wipe has to remove every version of the
  // document's copies, not just this file.
  EXPECT_FALSE(fs::exists(copy.parent_path().parent_path()));
}

// Both copies are long work: they are made while every thread of short file work is held (the
// opener, which only hands the path over, waits for one).
TEST_F(OpenInCommandsTest, CopiesTakeNoThreadOfShortFileWork) {
  serve(kMiB + 3);
  const std::string id = open_id();
  ASSERT_TRUE(eventually([&] { return complete(id); }));
  const fs::path copy = doc_copy(kMiB + 3, "Q3 report.PDF");
  auto held = hold_short_lane();
  // Not awaited yet: the copy can finish, but the opener step needs a short thread and cannot run
  // until the gate opens.
  auto opened = app_->page("main")->invoke(
      "doc_open_external",
      shell::Payload::json("{\"docId\":\"" + id + "\",\"filename\":\"Q3 report.PDF\"}"));
  EXPECT_TRUE(eventually([&] { return fs::exists(copy); }));
  // cache_file blocks its caller, so it runs on a thread of its own and the test can limit the
  // wait to 30 seconds.
  auto cached = std::async(std::launch::async, [this] {
    return cache_file(R"({"artifactId":"a","version":"v","name":"Plan.docx"})", "bytes");
  });
  const bool answered = cached.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Opened before the assertion. If that fails, the future's destructor still waits for its
  // thread, which could hang while the lane is held.
  held->open();
  ASSERT_TRUE(answered) << "the web-view copy waited for a thread of short file work";
  EXPECT_EQ(cached.get(),
            ok(json_string(fs::canonical(open_in_dir() / "a" / "v" / "Plan.docx").string())));
  EXPECT_EQ(shell::testing::await(std::move(opened)), ok("null"));
  EXPECT_EQ(contents(copy), *data_);
}

// Whatever the order, a wipe leaves no copy of a cached document behind: it either comes before
// the rename (the copy is dropped) or removes the placed copy with its group.
TEST_F(OpenInCommandsTest, AWipeRacingTheCopyLeavesNoCopy) {
  serve(kMiB);
  // Even rounds wipe at once and odd rounds wait 1, 3, up to 11 milliseconds, so the wipe meets
  // the copy at different stages.
  for (int round = 0; round < 12; ++round) {
    // Opened anew in each round, because the wipe at the end of the round before closed the
    // document.
    const std::string id = open_id();
    auto opening = app_->page("main")->invoke(
        "doc_open_external",
        shell::Payload::json("{\"docId\":\"" + id + "\",\"filename\":\"a.pdf\"}"));
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    ASSERT_EQ(app_->call("doc_cache_wipe"), ok("null"));
    // The answer is ignored, since success and refusal are both right depending on who came first.
    shell::testing::await(std::move(opening));
    std::error_code error;
    // Empty folders may remain, but a regular file may not, and that includes a leftover
    // ".partial-" file. With the error argument, a missing folder simply gives no entries.
    for (const auto& entry : fs::recursive_directory_iterator(open_in_dir(), error)) {
      EXPECT_FALSE(entry.is_regular_file()) << round << " " << entry.path();
    }
  }
}

TEST_F(OpenInCommandsTest, RefusalsWriteNothingAndGiveTheHoldBack) {
  serve(3 * kMiB);
  const std::string id = open_id(R"("fill":false)");
  EXPECT_EQ(open_external(id, "a.pdf"), err(invalid("the document is not downloaded yet")));
  EXPECT_EQ(users(id), 1u);
  EXPECT_EQ(ranges().size(), 1u);  // nothing fetched for it
  // Reading the whole range completes the record, so the next refusal can only come from the
  // file's kind.
  ASSERT_TRUE(read(id, 0, 3 * kMiB).ok());
  EXPECT_EQ(open_external(id, "x.exe"),
            err(invalid("this kind of file is not opened outside the app")));
  // The kind was refused before even the open-in folder was created.
  EXPECT_FALSE(fs::exists(open_in_dir()));
  EXPECT_EQ(users(id), 1u);
  // An unknown id already fails at the pin, so there is no hold to give back.
  EXPECT_EQ(open_external("beef", "a.pdf"), err(invalid("no such document (closed or wiped)")));
  EXPECT_TRUE(opener_->calls().empty());
}

TEST_F(OpenInCommandsTest, PathsThatAreNoCopiesAreRefused) {
  serve(kMiB);
  // A folder with an allowed extension, so its kind cannot be what gets it refused.
  fs::create_directories(open_in_dir() / "g" / "v" / "dir.pdf");
  std::ofstream(root_ / "outside.pdf") << "x";
  std::ofstream(open_in_dir() / "g" / "v" / "page.html") << "x";
  // The link lies inside the folder and points to a real file outside it, so following it would
  // leave the open-in folder.
  fs::create_symlink(root_ / "outside.pdf", open_in_dir() / "g" / "v" / "link.pdf");
  // The first five fail on place or file type. Only page.html is a plain file in the right place,
  // and so it reaches the kind check and its different message.
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {root_ / "outside.pdf", "path is not an open-in copy"},
      {open_in_dir(), "path is not an open-in copy"},
      {open_in_dir() / "g" / "v" / "dir.pdf", "path is not an open-in copy"},
      {open_in_dir() / "g" / "v" / "link.pdf", "path is not an open-in copy"},
      {open_in_dir() / "g" / "v" / "gone.pdf", "path is not an open-in copy"},
      {open_in_dir() / "g" / "v" / "page.html", "this kind of file is not opened outside the app"},
  };
  // Both commands share one check, so each case must give the same error from either.
  for (const auto& c : cases) {
    EXPECT_EQ(with_path("reveal_in_finder", c.path), err(invalid(c.error))) << c.path;
    EXPECT_EQ(with_path("open_file_with", c.path), err(invalid(c.error))) << c.path;
  }
  EXPECT_TRUE(opener_->calls().empty());
}

TEST_F(OpenInCommandsTest, AppsForFileMakesOneProbePerKind) {
  serve(kMiB);
  const fs::path probe = open_in_dir() / ".probe" / "probe.pdf";
  // In turn: an unknown kind, an inner space, an inner dot, nothing, only white space, and 18
  // characters where 16 is the limit.
  for (const char* extension : {"exe", "p df", "pdf.zip", "", "  ", "pdfpdfpdfpdfpdfpdf"}) {
    EXPECT_EQ(app_->call("apps_for_file", "{\"extension\":" + json_string(extension) + "}"),
              err(invalid("unsupported extension")))
        << extension;
  }
  EXPECT_FALSE(fs::exists(open_in_dir()));
  // Four spellings of one kind; the bytes after PDF are an em space, which is trimmed like any
  // white space.
  for (const char* extension : {"pdf", ".pdf", " PDF\xe2\x80\x83", "..Pdf"}) {
    EXPECT_EQ(app_->call("apps_for_file", "{\"extension\":" + json_string(extension) + "}"),
              ok("[]"))
        << extension;
    // After the first call the empty probe is given contents, so a later call that truncated it
    // would be noticed.
    if (fs::exists(probe) && fs::file_size(probe) == 0) std::ofstream(probe) << "kept";
  }
  EXPECT_EQ(contents(probe), "kept");
  // A single entry shows that all the spellings shared one probe.
  EXPECT_EQ(std::distance(fs::directory_iterator(open_in_dir() / ".probe"), {}), 1);
}

TEST_F(OpenInCommandsTest, CacheFileForOpenWritesOnceAndRenewsTheFolderTime) {
  serve(kMiB);
  const InvokeResponse first =
      cache_file(R"({"artifactId":"art 1","version":"v2","name":"Plan.docx"})", "first");
  // The space in "art 1" is not allowed in a segment and becomes '_'.
  const fs::path copy = open_in_dir() / "art_1" / "v2" / "Plan.docx";
  ASSERT_EQ(first, ok(json_string(fs::canonical(copy).string())));
  EXPECT_EQ(contents(copy), "first");

  // Sets the folder's modification time to 1000 seconds after the epoch and leaves the access time
  // alone, so any renewal is plain to see.
  const struct timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.parent_path().c_str(), old, 0), 0);
  // The metadata is sent as an array this time, with the fields in declared order. It leads to the
  // same copy, and the new bytes are dropped.
  EXPECT_EQ(cache_file(R"(["art 1","v2","Plan.docx"])", "second"), first);
  EXPECT_EQ(contents(copy), "first");
  struct stat st {};
  ASSERT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  // The copy is the only entry, so no partial file stayed beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), {}), 1);

  // Non-ASCII text only percent-encoded.
  EXPECT_EQ(cache_file("{\"artifactId\":\"a\",\"version\":\"v\",\"name\":\"\xc5\x9f.pdf\"}", "x"),
            err(invalid("missing x-tessary-upload header")));
  const InvokeResponse encoded =
      cache_file(R"({"artifactId":"a","version":"v","name":"%C5%9F.pdf"})", "x");
  // %C5%9F decodes to the two UTF-8 bytes of one letter, which the file name keeps.
  EXPECT_EQ(encoded,
            ok(json_string(fs::canonical(open_in_dir() / "a" / "v" / "\xc5\x9f.pdf").string())));

  EXPECT_EQ(cache_file(R"({"artifactId":"h","version":"v","name":"page.html"})", "x"),
            err(invalid("this kind of file is not opened outside the app")));
  EXPECT_FALSE(fs::exists(open_in_dir() / "h"));
  // Column 32 is the closing brace, where the record ends without its name.
  EXPECT_EQ(cache_file(R"({"artifactId":"n","version":"v"})", "x"),
            err(serialization("missing field `name` at line 1 column 32")));
}

}  // namespace
}  // namespace tessary::open_in
