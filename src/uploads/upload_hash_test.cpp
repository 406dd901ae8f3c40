/*
 * Checks whole-file hashing and the small read against real files, with the test itself playing
 * the web view. Token hashes simply block until they finish, while web-view hashes are spawned so
 * that the test can wait for a need event, feed bytes under its sequence number and then collect
 * the digest. Events gather in a log, which the tests compare with the manager's budget, counter
 * and running jobs. The last test goes below the jobs and tries the bounded read on a pipe.
 */
#include "uploads/upload_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/async/test_support.hpp"
#include "crypto/hash.hpp"
#include "uploads/file_range.hpp"
#include "uploads/upload_test_support.hpp"

namespace tessary::uploads {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::invalid;
using HashResult = std::expected<std::string, gateway::GatewayError>;

class UploadHashTest : public testing::UploadFixture {
 protected:
  // Blocks until the hash ends, so it suits token files and refusals. A web-view source that got
  // as far as asking for bytes would wait here with nobody to feed it.
  HashResult hash(UploadSource source, std::optional<std::string> job_id = std::nullopt) {
    HashArgs args{std::move(source), std::move(job_id)};
    return runtime_.block_on(upload_hash_run(std::move(args), log_.sink(), manager_));
  }
  std::future<HashResult> start_hash(UploadSource source, std::string job_id) {
    HashArgs args{std::move(source), std::move(job_id)};
    return spawn(upload_hash_run(std::move(args), log_.sink(), manager_));
  }
  // Waits for at least count need events. If they do not come, the expectation fails but the short
  // list is still returned, so callers check its size before indexing.
  std::vector<NeedEvent> needs_once(std::size_t count) {
    EXPECT_TRUE(async::testing::eventually([&] { return log_.of<NeedEvent>().size() >= count; }));
    return log_.of<NeedEvent>();
  }
  std::uint64_t last_progress() {
    auto progress = log_.of<ProgressEvent>();
    // The largest 64-bit value stands for "no event", which keeps it apart from the 0 that an
    // empty file reports.
    return progress.empty() ? ~0ULL : progress.back().bytes;
  }
};

TEST_F(UploadHashTest, ATokensFileHashesAsSha256sumDoes) {
  constexpr std::size_t kMiB = 1 << 20;
  // Sizes around the 1 MiB read buffer: nothing, exactly one buffer, one byte over, and three
  // buffers with 7 bytes left.
  for (std::size_t size : {std::size_t{0}, kMiB, kMiB + 1, 3 * kMiB + 7}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 4096 makes neighbouring 4 KiB blocks differ,
    // so blocks taken in the wrong order would change the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string path = write_file("f-" + std::to_string(size), bytes);
    const auto digest = hash(TokenSource{token_for(path)});
    ASSERT_TRUE(digest.has_value()) << error_of(digest);
    EXPECT_EQ(*digest, sha256sum(path));
    EXPECT_EQ(last_progress(), size) << "the last progress event counts the whole file";
  }
  EXPECT_FALSE(job_running("hash-1"));
  // Every default id took its own number.
  EXPECT_EQ(manager_->piece_counter.load(), 5u);
}

TEST_F(UploadHashTest, AFileChangedAfterItsTokenOrCutShortFails) {
  const std::string path = write_file("a.bin", std::string(3 << 20, 'x'));
  const std::string token = token_for(path);

  // Same size, another last-write time: refused before a byte is read.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  // UTIME_OMIT in the first slot leaves the access time as it is.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(error_of(hash(TokenSource{token})),
            invalid("file_changed: the file changed while it was uploading"));
  EXPECT_TRUE(log_.events().empty());

  // Cut short once hashing is under way: the read that finds the end too early fails.
  const std::string second = token_for(path);
  // The sink runs on the hashing thread, so the cut happens before the next read. The first
  // piece's event triggers it and leaves 10 bytes past the first mebibyte, far short of the 3 MiB
  // recorded with the token.
  log_.on_event([&](const UploadProgressEvent&) { truncate(path.c_str(), (1 << 20) + 10); });
  EXPECT_EQ(error_of(hash(TokenSource{second})),
            invalid("file could not be read: unexpected end of file"));
  EXPECT_EQ(log_.of<ProgressEvent>().size(), 1u) << "no last progress after a failure";

  EXPECT_EQ(error_of(hash(TokenSource{"nope"})), invalid("unknown file token"));
}

TEST_F(UploadHashTest, AWebviewFileIsPulledInRangesOfAtMost8MiB) {
  // One byte more than 8 MiB, which forces a second range of length 1.
  auto result = start_hash(WebviewSource{"blob:1", 8'388'609}, "h-1");
  auto needs = needs_once(1);
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0].offset, 0u);
  EXPECT_EQ(needs[0].len, 8'388'608u);
  // The whole budget is 96 MiB, so one full range in flight leaves 88 MiB.
  EXPECT_EQ(manager_->buffer_budget.available(), 100'663'296u - 8'388'608u);
  // A second job under the same id is refused while the first runs.
  EXPECT_EQ(error_of(hash(WebviewSource{"blob:1", 1}, "h-1")),
            invalid("an upload job with that id is already running"));

  EXPECT_EQ(feed("h-1", needs[0].seq, shell::Bytes(8'388'608, 'a')), "null");
  needs = needs_once(2);
  ASSERT_EQ(needs.size(), 2u);
  EXPECT_EQ(needs[1].offset, 8'388'608u);
  EXPECT_EQ(needs[1].len, 1u);
  EXPECT_EQ(manager_->buffer_budget.available(), 100'663'296u - 1u)
      << "each range's permits go back before the next is asked";
  EXPECT_EQ(feed("h-1", needs[1].seq, shell::Bytes{'b'}), "null");

  const HashResult digest = result.get();
  // SHA-256 does not depend on how its input is split, only on the order, so two updates stand for
  // the whole file.
  crypto::Sha256 expected;
  expected.update(shell::Bytes(8'388'608, 'a'));
  expected.update(shell::Bytes{'b'});
  EXPECT_EQ(digest, sha256_digest_hex(expected.finish()));
  EXPECT_EQ(last_progress(), 8'388'609u);
  EXPECT_EQ(manager_->buffer_budget.available(), 100'663'296u);
  EXPECT_FALSE(job_running("h-1"));
}

TEST_F(UploadHashTest, AWebviewHashCanBeCancelledAndNeedsAJobId) {
  EXPECT_EQ(error_of(hash(WebviewSource{"blob:1", 5})), invalid("a webview hash needs a jobId"));
  // Still at its starting value: the refusal comes before a default id is made.
  EXPECT_EQ(manager_->piece_counter.load(), 1u);
  EXPECT_TRUE(log_.events().empty());

  auto result = start_hash(WebviewSource{"blob:1", 5}, "h-2");
  // Waiting for the request first makes sure the cancel hits a job that is waiting for bytes, not
  // one still starting.
  needs_once(1);
  uploads_cancel(*manager_, "h-2");
  EXPECT_EQ(error_of(result.get()), invalid("cancelled"));
  EXPECT_TRUE(log_.of<ProgressEvent>().empty());
  // The request that was never answered must not stay behind.
  EXPECT_TRUE(manager_->pending_pieces.empty());
}

TEST_F(UploadHashTest, ASmallReadHandsOverTheWholeFileUpTo32MiB) {
  EXPECT_EQ(runtime_.block_on(upload_read_small_run(token_for(write_file("e", "")), manager_)),
            shell::Bytes{});
  EXPECT_EQ(runtime_.block_on(upload_read_small_run(token_for(write_file("t", "text")), manager_)),
            (shell::Bytes{'t', 'e', 'x', 't'}));
  // Exactly the limit passes and one byte more is refused. Sparse files give these lengths without
  // writing 32 MiB.
  auto largest = runtime_.block_on(
      upload_read_small_run(token_for(sparse_file("32", kSmallReadLimit)), manager_));
  ASSERT_TRUE(largest.has_value()) << error_of(largest);
  EXPECT_EQ(largest->size(), kSmallReadLimit);
  EXPECT_EQ(error_of(runtime_.block_on(upload_read_small_run(
                token_for(sparse_file("33", kSmallReadLimit + 1)), manager_))),
            invalid("file is larger than one part; send it in parts"));

  const std::string path = write_file("c", "four");
  const std::string token = token_for(path);
  // Five bytes where four were recorded, so the size alone shows the change even if both writes
  // carry the same timestamp.
  write_file("c", "fives");
  EXPECT_EQ(error_of(runtime_.block_on(upload_read_small_run(token, manager_))),
            invalid("file_changed: the file changed while it was uploading"));
  EXPECT_EQ(error_of(runtime_.block_on(upload_read_small_run("nope", manager_))),
            invalid("unknown file token"));
}

TEST_F(UploadHashTest, AFileSwappedForAFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string path = write_file("swapped", "four");
  // Both tokens are issued while the path is still a regular file, so the refusal has to come from
  // the later open.
  const std::string read_token = token_for(path);
  const std::string hash_token = token_for(path);
  swap_for_fifo(path);
  const std::string refused = invalid("file could not be read: not a regular file");

  auto read = spawn(upload_read_small_run(read_token, manager_));
  // A blocking open of a FIFO for reading waits for a writer, and get() would then hang; readiness
  // is therefore asserted first.
  ASSERT_TRUE(ready_without_writer(read, path)) << "the small read waited in open()";
  EXPECT_EQ(error_of(read.get()), refused);

  auto hashed = start_hash(TokenSource{hash_token}, "fifo-hash");
  ASSERT_TRUE(ready_without_writer(hashed, path)) << "the hash waited in open()";
  EXPECT_EQ(error_of(hashed.get()), refused);
}

TEST(FileReadWhole, NeverReadsMoreThanOneByteBeyondTheExpectedSize) {
  // Written, expected, accepted: 11 bytes against 10 fail, 10 pass, and 4 pass as well, because
  // only a surplus is an error for this function.
  for (const auto& [written, expected, ok] :
       {std::tuple{11, 10, false}, std::tuple{10, 10, true}, std::tuple{4, 10, true}}) {
    // A pipe has no file size to look up, so only reading can reveal the eleventh byte.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string bytes(static_cast<std::size_t>(written), 'p');
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), written);
    // With the write end closed, the reader meets the end of the data instead of waiting for more.
    close(fds[1]);
    const OpenFile file(fds[0]);
    auto read = file_read_whole(file, static_cast<std::uint64_t>(expected));
    EXPECT_EQ(read.has_value(), ok) << written;
    if (read) {
      EXPECT_EQ(read->size(), static_cast<std::size_t>(written));
    }
  }
}

}  // namespace
}  // namespace tessary::uploads
