/*
 * Checks prefix stripping, the time conversion and both identity readers. The Linux reader runs
 * against this very process and a temporary directory, so those tests need /proc and a writable
 * temp location.
 */
#include "computer/identity.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::computer {
namespace {

TEST(StripVerbatimPrefix, WindowsForms) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> expected;
  };
  // The edges are a lower-case "unc", which is stripped like any other text, and the prefix alone,
  // which gives an empty text rather than none.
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

TEST(LinuxAppIdentityReader, Processes) {
  const LinuxAppIdentityReader reader;
  // /proc/self/exe and the entry for getpid() lead to the same executable, so its path is the
  // expected answer.
  const std::string own = std::filesystem::canonical("/proc/self/exe").native();
  EXPECT_EQ(reader.process_image_path(::getpid()), (AppIdentity{own, own}));
  EXPECT_EQ(reader.process_image_path(0), std::nullopt);
  EXPECT_EQ(reader.process_image_path(-1), std::nullopt);
  // One past the largest accepted pid, 4294967295.
  EXPECT_EQ(reader.process_image_path(4'294'967'296LL), std::nullopt);
}

TEST(LinuxAppIdentityReader, Files) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tessary-identity-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own mutable
  // buffer.
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const std::filesystem::path file = dir / "app.exe";
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before it
  // is read.
  std::ofstream(file) << "one";
  const LinuxAppIdentityReader reader;
  // The extra "." must vanish from the id, since the reader reports the canonical path.
  auto first = reader.executable_identity(dir / "." / "app.exe");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, file.native());
  EXPECT_EQ(first->path, file.native());
  EXPECT_TRUE(first->fingerprint.starts_with("3:")) << first->fingerprint;
  // The size goes from 3 to 9 bytes, so the fingerprint differs even if both writes get the same
  // modification time.
  std::ofstream(file) << "rewritten";
  auto second = reader.executable_identity(file);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_NE(second->fingerprint, first->fingerprint);

  EXPECT_EQ(reader.executable_identity(dir), std::nullopt);
  EXPECT_EQ(reader.executable_identity(dir / "missing"), std::nullopt);
  // The byte 0xFF never occurs in valid UTF-8. The file is really created below, so the empty
  // answer comes from its name and not from a missing file.
  const std::filesystem::path odd = dir /
                                    "bad\xFF"
                                    "name";
  std::ofstream(odd) << "x";
  EXPECT_EQ(reader.executable_identity(odd), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(WindowsFileTime, CountsFrom1601) {
  EXPECT_EQ(windows_file_time(0, 0), 116'444'736'000'000'000u);
  // One second adds 10,000,000 units, and 999 ns adds 9 because the division drops the remainder.
  EXPECT_EQ(windows_file_time(1, 999), 116'444'736'010'000'009u);
}

TEST(FakeAppIdentityReader, AnswersFromItsTables) {
  FakeAppIdentityReader reader;
  reader.processes[42] = "C:\\a.exe";
  reader.fingerprints["C:\\a.exe"] = "1:2:3";
  EXPECT_EQ(reader.process_image_path(42), (AppIdentity{"C:\\a.exe", "C:\\a.exe"}));
  EXPECT_EQ(reader.process_image_path(43), std::nullopt);
  EXPECT_EQ(reader.executable_identity("C:\\a.exe"),
            (FileIdentity{"C:\\a.exe", "C:\\a.exe", "1:2:3"}));
}

}  // namespace
}  // namespace tessary::computer
