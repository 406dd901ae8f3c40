#include "base/fd_write_all.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"

namespace tessary {
namespace {

void ignore_signal(int) {}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// A pipe holds far less than the text, so the writer blocks, and the signals sent to it while it
// does cut its writes short (after some bytes) or interrupt them (before any).
TEST(FdWriteAll, GoesOnAfterShortAndInterruptedWrites) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: a blocked write returns early
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const std::string text = pattern(std::size_t{4} << 20);

  std::atomic<bool> done{false};
  std::expected<void, int> written;
  std::thread writer([&] {
    written = fd_write_all(write_end.get(), text);
    write_end.reset();  // the reader sees the end of what was written
    done = true;
  });
  const pthread_t writer_thread = writer.native_handle();

  std::string received;
  char buffer[4096];
  for (;;) {
    if (!done) ::pthread_kill(writer_thread, SIGUSR1);
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &before, nullptr);

  EXPECT_TRUE(written.has_value());
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text) << "the bytes arrived out of order or changed";
}

TEST(FdWriteAll, FailsWithTheWritesErrno) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  EXPECT_EQ(fd_write_all(read_end.get(), std::string_view("x")), std::unexpected(EBADF));
  EXPECT_TRUE(fd_write_all(write_end.get(), std::string_view()).has_value());
}

// The bytes land at the offset given, the file's own offset stays where it was, and a descriptor
// that cannot seek fails with its errno.
TEST(FdPwriteAll, WritesAtTheOffsetAndLeavesTheFileOffset) {
  UniqueFd file(::memfd_create("pwrite", MFD_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  ASSERT_TRUE(fd_write_all(file.get(), std::string_view("abcdefgh")));
  const std::string_view middle = "XYZ";
  ASSERT_TRUE(fd_pwrite_all(
      file.get(), std::span(reinterpret_cast<const std::uint8_t*>(middle.data()), middle.size()),
      2));
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 8);
  char read_back[8];
  ASSERT_EQ(::pread(file.get(), read_back, sizeof read_back, 0), 8);
  EXPECT_EQ(std::string_view(read_back, sizeof read_back), "abXYZfgh");

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const std::uint8_t one = 1;
  EXPECT_EQ(fd_pwrite_all(write_end.get(), std::span(&one, 1), 0), std::unexpected(ESPIPE));
}

}  // namespace
}  // namespace tessary
