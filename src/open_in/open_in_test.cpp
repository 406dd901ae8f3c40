/*
 * Checks the code that puts a copy of a document into the open-in folder for another app: how
 * names become paths, which file kinds are let through, when a path counts as a copy, and how a
 * copy is written. The name tests are plain calls, while the others work on real files under a
 * TempFolder that is removed when the test ends. OpenInCopyTest drives the blocking copy from an
 * open source descriptor, and the last test calls open_in_copy_write with fill and place steps of
 * its own.
 */
#include "open_in/open_in.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/unique_fd.hpp"
#include "support/file_size_limit.hpp"

namespace tessary::open_in {
namespace {

namespace fs = std::filesystem;
using gateway::GatewayError;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "open-in-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so the pattern has to be a mutable string and not a
    // temporary's c_str().
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and a
  // following read or stat sees all the bytes.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so callers compare with the text they
// expect.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenInNames, Fnv1aAndTheGroupOfACachedDocument) {
  // With no input bytes the hash stays at the FNV-1a 64-bit offset basis. The group name is that
  // same hash in lower-case hex after "doccache-".
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(doc_copy_group(""), "doccache-cbf29ce484222325");
  EXPECT_EQ(doc_copy_group("a"), "doccache-af63dc4c8601ec8c");
  EXPECT_EQ(doc_copy_version(1048576), "s1048576");
}

// Replacement goes by character and not by byte: the two-byte U+015F becomes one '_', so "/../"
// and that letter give five. The cut to 80 comes out the same way: 79 z's and two such letters
// keep room for one '_'. An empty name becomes "_" so that it still forms a path segment.
TEST(OpenInNames, Segments) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "_"},
      {"Art-9_x", "Art-9_x"},
      {"a b/../\xc5\x9f", "a_b_____"},
      {std::string(100, 'z'), std::string(80, 'z')},
      {std::string(79, 'z').append("\xc5\x9f\xc5\x9f"), std::string(79, 'z').append("_")},
  };
  for (const auto& c : cases) EXPECT_EQ(open_in_sanitize_name(c.in), c.out) << c.in;
  // Group and version are sanitized as segments, but the file name is treated more gently: it
  // loses the space in front and the dot and space behind, while '?' and the inner dot stay.
  EXPECT_EQ(open_in_copy_path("/o", "g/..", "", " x?.pdf. "), fs::path("/o/g___/_/x?.pdf"));
}

// The last extension decides, in either case of letters, and it needs a name before it:
// "b.tar.jpeg" passes, while ".pdf", "a.pdf.zip" and "a.pdf " with its trailing space do not.
TEST(OpenInNames, KindsOpenedOutsideTheApp) {
  const struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"R.PDF", true},    {"a.xlsx", true},     {"b.tar.jpeg", true}, {"c.Md", true},
      {"x.exe", false},   {"x.html", false},    {".pdf", false},      {"pdf", false},
      {"report.", false}, {"a.pdf.zip", false}, {"a.pdf ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(open_in_kind_allowed(c.name), c.allowed) << c.name;
  // The byte 0xFF cannot occur in UTF-8, so this path is refused although it ends in ".pdf".
  EXPECT_FALSE(open_in_path_kind_allowed(fs::path("/o/g/v/bad\xff.pdf")));
}

TEST(OpenInCopyCheck, AcceptsOnlyPlainCopiesOfAllowedKindsInsideTheFolder) {
  TempFolder root;
  const fs::path folder = root.path() / "open-in";
  const fs::path copy = folder / "g" / "v" / "a.pdf";
  write(copy, "x");
  write(root.path() / "outside.pdf", "x");
  write(folder / "g" / "v" / "page.html", "x");
  // A directory with an allowed extension, so that its type and not its name is what gets it
  // refused.
  fs::create_directories(folder / "g" / "v" / "inner.pdf");
  fs::create_symlink(root.path() / "outside.pdf", folder / "g" / "v" / "out.pdf");
  // This link leads to a good copy inside the folder, which shows that links are refused for being
  // links and not just for where they lead.
  fs::create_symlink(copy, folder / "g" / "v" / "in.pdf");

  // A ".." that stays inside the folder is accepted, and the answer is the canonical path rather
  // than the one passed in.
  EXPECT_EQ(open_in_copy_check(folder, folder / "g" / ".." / "g" / "v" / "a.pdf"),
            fs::canonical(copy));
  const GatewayError not_copy = GatewayError::invalid_argument("path is not an open-in copy");
  const fs::path refused[] = {
      root.path() / "outside.pdf",      folder,
      folder / "g" / "v" / "inner.pdf", folder / "g" / "v" / "out.pdf",
      folder / "g" / "v" / "in.pdf",    folder / "g" / "v" / "missing.pdf",
      folder / ".." / "outside.pdf",
  };
  for (const fs::path& path : refused) {
    EXPECT_EQ(open_in_copy_check(folder, path), std::unexpected(not_copy)) << path;
  }
  // A plain file inside the folder passes as a copy, so the refusal here is about its kind and has
  // its own message.
  EXPECT_EQ(open_in_copy_check(folder, folder / "g" / "v" / "page.html"),
            std::unexpected(
                GatewayError::invalid_argument("this kind of file is not opened outside the app")));
  // When the folder itself cannot be resolved, the error names the cache and the system's reason,
  // even though the path asked for exists.
  EXPECT_EQ(open_in_copy_check(root.path() / "gone", root.path() / "outside.pdf"),
            std::unexpected(GatewayError::invalid_argument(
                "open-in cache unavailable: No such file or directory")));
}

class OpenInCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write(root_.path() / "source.bin", "the document's bytes");
    // The source must be written before it is opened, and the test body then copies from this one
    // descriptor.
    source_ = UniqueFd(::open((root_.path() / "source.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(source_.get(), 0);
  }
  // Generation 0 is the one a fresh cache_ accepts; passing another number plays the part of a
  // wipe that happened after the copy began.
  std::expected<fs::path, GatewayError> copy(const fs::path& target, std::uint64_t generation = 0) {
    return open_in_copy_blocking(source_.get(), target, folder(), generation, cache_);
  }
  fs::path folder() const { return root_.path() / "open-in"; }
  // Counts names starting with a dot as well, so a partial file left behind would show. It throws
  // if the folder does not exist.
  std::size_t entries(const fs::path& dir) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }

  // Declared first and so destroyed last: source_ is closed before the folder is removed.
  TempFolder root_;
  UniqueFd source_;
  doc_cache::DocCache cache_;
};

TEST_F(OpenInCopyTest, CopiesOnceIntoTheVersionFolderOfTheSize) {
  const std::string group = doc_copy_group("/v2/artifacts/f1/content");
  // The source holds 20 bytes, so "s20" is its true version. The copy to "s21" below succeeds too,
  // which shows that the size in the name is a label that the copy does not compare with the
  // source.
  const fs::path small = open_in_copy_path(folder(), group, doc_copy_version(20), "R.PDF");
  const fs::path large = open_in_copy_path(folder(), group, doc_copy_version(21), "R.PDF");
  const auto small_copy = copy(small);
  ASSERT_EQ(small_copy, fs::canonical(small));
  EXPECT_EQ(read(small), "the document's bytes");
  const auto large_copy = copy(large);
  ASSERT_EQ(large_copy, fs::canonical(large));
  EXPECT_EQ(entries(folder() / group), 2u);

  // An existing copy is answered as it is.
  write(small, "edited");
  struct stat before {};
  ASSERT_EQ(::stat(small.c_str(), &before), 0);
  const auto time = fs::last_write_time(small);
  ASSERT_EQ(copy(small), fs::canonical(small));
  EXPECT_EQ(read(small), "edited");
  EXPECT_EQ(fs::last_write_time(small), time);
  struct stat after {};
  ASSERT_EQ(::stat(small.c_str(), &after), 0);
  // A fresh copy moved into place would have another inode, even if its bytes and time were made
  // to match.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(entries(small.parent_path()), 1u);
}

TEST_F(OpenInCopyTest, RefusalsWriteNothing) {
  const fs::path exe = open_in_copy_path(folder(), "g", "v", "x.exe");
  EXPECT_EQ(copy(exe), std::unexpected(GatewayError::invalid_argument(
                           "this kind of file is not opened outside the app")));
  // The kind is refused before any folder is created, so even the open-in folder is absent.
  EXPECT_FALSE(fs::exists(folder()));

  // A wipe since the start drops the finished copy and its partial file.
  const fs::path pdf = open_in_copy_path(folder(), "g", "v", "x.pdf");
  EXPECT_EQ(copy(pdf, 7), std::unexpected(GatewayError::invalid_argument(
                              "signed out while the document was being opened")));
  // Counting entries needs the version folder to exist, so this also shows that the copy got as
  // far as creating it before being dropped.
  EXPECT_EQ(entries(pdf.parent_path()), 0u);
}

TEST(OpenInCopyWrite, AFailedCopyLeavesNoPartialFileAndAPlacedOneCameThroughAPartialName) {
  TempFolder temp;
  const fs::path target = temp.path() / "g" / "v" / "x.pdf";
  {
    // A full disk part-way through the bytes.
    test::FileSizeLimit limit(4096);
    // 65,536 bytes against a limit of 4,096 make fill fail after part of the data can already be
    // in the partial file.
    const std::string bytes(64 * 1024, 'x');
    auto fill = [&](int fd) {
      return fd_write_all(
          fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    const auto written = open_in_copy_write(target, fill);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("could not write the copy: "))
        << written.error().message;
  }
  EXPECT_TRUE(fs::is_empty(target.parent_path()));
  EXPECT_FALSE(fs::exists(target));

  std::string seen;
  // Takes the place of the step that moves the finished partial file to its target. It sees the
  // whole text "copy", so filling is complete before placing starts, and it reports failure as an
  // errno value.
  auto place = [&](const fs::path& partial, const fs::path& to) -> std::expected<void, int> {
    seen = partial.filename().string();
    EXPECT_EQ(read(partial), "copy");
    EXPECT_EQ(to, target);
    return std::unexpected(EROFS);
  };
  auto fill = [](int fd) {
    return fd_write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>("copy"), 4));
  };
  const auto refused = open_in_copy_write(target, fill, place);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("could not place the copy: "))
      << refused.error().message;
  EXPECT_TRUE(seen.starts_with(".partial-")) << seen;
  // The prefix of 9 characters is followed by 36 more. The leading dot sets a partial file apart
  // from a copy.
  EXPECT_EQ(seen.size(), std::string(".partial-").size() + 36);
  EXPECT_TRUE(fs::is_empty(target.parent_path()));

  // Without a place argument the default step is used, and the earlier failures do not stand in
  // the way of a new copy to the same target.
  ASSERT_TRUE(open_in_copy_write(target, fill));
  EXPECT_EQ(read(target), "copy");
  // The copy is readable and writable by its owner alone, whatever the source allowed.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace tessary::open_in
