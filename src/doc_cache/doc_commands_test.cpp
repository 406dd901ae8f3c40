/*
 * Runs the document commands against a fake range-serving service and checks their answers, the
 * progress messages, the ranges requested and the files left on disk. A test first sets the served
 * size, may install a fault hook that alters responses by range, and then opens, reads, closes or
 * wipes through the app. Transfers go on after an open has answered, so background results are
 * polled for before they are compared, and record or cache fields are read under their mutex.
 * Timeouts run on a manual clock that the tests advance themselves. The last test calls the
 * cleanup worker directly, without the fixture.
 */
#include "doc_cache/doc_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/manual_clock.hpp"
#include "doc_cache/doc_cache.hpp"
#include "doc_cache/doc_cache_test_support.hpp"
#include "doc_cache/open_in_folder.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_test_support.hpp"
#include "shell/test_app.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::doc_cache {
namespace {

using namespace doc_test;

TEST_F(DocCacheTest, OpensAfterTheFirstChunkAndFillsTheRestInTheBackground) {
  serve(5 * kMiB / 2);
  const InvokeResponse reply = open();
  ASSERT_TRUE(reply.ok()) << reply.json_text;
  // The template holds an empty id, so a correct answer is longer by exactly the 32 characters of
  // the id.
  ASSERT_EQ(reply.json_text.size(),
            std::string(R"({"docId":"","size":2621440,"complete":false})").size() + 32);
  // The prefix {"docId":" is 10 characters long, so the id fills positions 10 to 41.
  const std::string id = reply.json_text.substr(10, 32);
  EXPECT_EQ(reply.json_text, R"({"docId":")" + id + R"(","size":2621440,"complete":false})");
  EXPECT_TRUE(std::ranges::all_of(id, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));

  ASSERT_TRUE(eventually([&] { return complete(id); }));
  // Completion of the record and arrival of its last message are separate events, so each is
  // waited for; checking the messages right after completion could miss the final one.
  ASSERT_TRUE(eventually([&] {
    auto m = messages(1);
    return !m.empty() && m.back() == R"({"received":2621440,"total":2621440,"state":"done"})";
  }));
  const auto sent = ranges();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "bytes=0-1048575");
  // 2.5 MiB make three chunks: 0, 1 and a last one of 524288 bytes. The first range is fixed
  // because the open waits for it, but the other two are compared as a set since their order may
  // vary.
  EXPECT_EQ((std::set<std::string>{sent[1], sent[2]}),
            (std::set<std::string>{"bytes=2097152-2621439", "bytes=1048576-2097151"}));
  EXPECT_EQ(messages(1).front(), R"({"received":1048576,"total":2621440,"state":"filling"})");
  EXPECT_EQ(read(id, 0, 5 * kMiB / 2),
            (InvokeResponse{InvokeResponse::Kind::kOkBytes, {}, slice(0, 5 * kMiB / 2)}));
  for (const auto& request : service_->requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    // Ranges count bytes of the document itself, so a compressed body would not line up with chunk
    // offsets.
    EXPECT_EQ(request.header("accept-encoding"), "identity");
  }
}

TEST_F(DocCacheTest, ADeadListenerIsDroppedAndTheOthersKeepReceiving) {
  serve(3 * kMiB);
  const std::string id = open_id(R"("fill":false)", 1);
  ASSERT_EQ(open_id(R"("fill":false)", 2, "source"), id);
  // A listener that joins an existing record is told the current progress at once, without waiting
  // for the next chunk.
  EXPECT_EQ(messages(2, "source"),
            std::vector<std::string>{R"({"received":1048576,"total":3145728,"state":"filling"})"});
  // The reload ends the second page's channel. With no fill running, the read below is what brings
  // in chunks 1 and 2 and so causes the sends at which the dead listener is dropped.
  app_->page("source")->reload();
  ASSERT_TRUE(read(id, 0, 3 * kMiB).ok());
  EXPECT_EQ(messages(1).back(), R"({"received":3145728,"total":3145728,"state":"done"})");
  auto doc = record(id);
  std::lock_guard lock(doc->mutex);
  EXPECT_EQ(doc->listeners.size(), 1u);
}

TEST_F(DocCacheTest, ReopeningReusesTheRecordUntilTheSizeHintDiffers) {
  serve(kMiB);
  const InvokeResponse first = open();
  ASSERT_TRUE(first.ok());
  const std::string id = first.json_text.substr(10, 32);
  EXPECT_EQ(first.json_text, R"({"docId":")" + id + R"(","size":1048576,"complete":true})");
  EXPECT_EQ(messages(1),
            std::vector<std::string>{R"({"received":1048576,"total":1048576,"state":"done"})"});

  // The hint equals the known size of 1048576, so the same record is answered and gains a second
  // hold.
  EXPECT_EQ(open_id(R"("sizeHint":1048576)", 2), id);
  EXPECT_EQ(messages(2),
            std::vector<std::string>{R"({"received":1048576,"total":1048576,"state":"done"})"});
  {
    auto doc = record(id);
    std::lock_guard lock(doc->mutex);
    EXPECT_EQ(doc->users, 2u);
  }
  EXPECT_EQ(ranges().size(), 1u);  // complete: no fill, no second request

  // Its key still names it: with no holds left it stays readable.
  ASSERT_EQ(close(id), ok("null"));
  ASSERT_EQ(close(id), ok("null"));
  EXPECT_TRUE(read(id, 0, 10).ok());
  EXPECT_EQ(cache_files(), 1u);

  // The hint 7 contradicts the cached size, so the document is fetched into a new record that
  // takes over the key. The old one has neither key nor holds left, so it leaves the cache and its
  // file is deleted, which leaves one file.
  const std::string other = open_id(R"("sizeHint":7)", 3);
  EXPECT_NE(other, id);
  EXPECT_EQ(record(id), nullptr);
  EXPECT_EQ(cache_files(), 1u);
  EXPECT_FALSE(fs::exists(cache_dir() / (id + ".bin")));
  // Closing an id that the cache does not know is answered like any other close, not with an
  // error.
  EXPECT_EQ(close("0123"), ok("null"));
}

// A record stays in the cache while its key names it or a hold remains. Here the second open takes
// the key, the close takes the open's hold, and the pin is the last thing keeping the record.
TEST_F(DocCacheTest, APinnedRecordOutlivesItsSupersedingOpen) {
  serve(kMiB);
  const std::string id = open_id();
  ASSERT_TRUE(doc_cache_pin(*cache_, id).has_value());
  ASSERT_NE(open_id(R"("sizeHint":1)", 2), id);
  ASSERT_EQ(close(id), ok("null"));  // the open's hold: the pin remains
  ASSERT_NE(record(id), nullptr);
  // The release that gives back the last hold returns the record, now out of the cache. The caller
  // has to pass it to doc_cache_mark_closed, after which the file is gone; a null result means
  // there is nothing to close.
  DocHandle left = doc_cache_release(*cache_, id);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(record(id), nullptr);
  doc_cache_mark_closed({left});
  EXPECT_FALSE(fs::exists(left->path));
  EXPECT_EQ(doc_cache_release(*cache_, id), nullptr);
}

// The request count tells final failures from retried ones: 1 means the open gave up at once, 8
// means one try and seven retries. A wrong status such as 200 or a short body is retried, while a
// 404 or an unusable Content-Range is not.
TEST_F(DocCacheTest, FirstChunkFailures) {
  struct Case {
    const char* name;
    test::RangeFault fault;
    std::size_t requests;
    std::string error;
  };
  auto status = [](int code) {
    test::RangeFault fault;
    fault.status = code;
    return fault;
  };
  auto content_range = [](std::string value) {
    test::RangeFault fault;
    fault.content_range = std::move(value);
    return fault;
  };
  test::RangeFault short_body;
  short_body.cut_after = 1000;
  // An empty error text means that only the failure and the request count are checked. The total
  // 68719476737 is one byte over the 64 GiB limit, and the non-ASCII case shows that valid digits
  // followed by stray bytes are refused as a whole.
  const std::vector<Case> cases = {
      {"404", status(404), 1, network("document download failed: http 404")},
      {"200", status(200), 8, network("document download failed: http 200")},
      {"star total", content_range("bytes 0-1048575/*"), 1,
       network("document download failed: no Content-Range on a 206")},
      {"non-ASCII", content_range("bytes 0-1048575/2097152\xC3\xA9"), 1,
       network("document download failed: no Content-Range on a 206")},
      {"other start", content_range("bytes 1-1048575/2097152"), 1,
       network("document download failed: the file changed while it was being read")},
      {"short", short_body, 8, ""},
      {"total over 64 GiB", content_range("bytes 0-1048575/68719476737"), 1,
       network("document download failed: a total of 68719476737 bytes is over the 68719476736 "
               "a document may have")},
      {"total of 2^62", content_range("bytes 0-1048575/4611686018427387904"), 1,
       network("document download failed: a total of 4611686018427387904 bytes is over the "
               "68719476736 a document may have")},
  };
  serve(2 * kMiB);
  std::size_t before = 0;
  for (const Case& c : cases) {
    set_fault([&](std::string_view, std::size_t) { return c.fault; });
    const InvokeResponse reply = open();
    EXPECT_FALSE(reply.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(reply.json_text, c.error) << c.name;
    }
    // The service keeps its request list across cases, so each case is measured by the growth
    // since the previous one.
    EXPECT_EQ(service_->requests().size() - before, c.requests) << c.name;
    before = service_->requests().size();
  }
  EXPECT_EQ(asked_max_.load(), 10000u);  // the seventh retry's bound
  // A failed open must leave neither a cache file nor a record; the directory itself may be
  // missing or empty.
  EXPECT_TRUE(!fs::exists(cache_dir()) || fs::is_empty(cache_dir())) << "a failed open left a file";
  std::lock_guard lock(cache_->mutex);
  EXPECT_TRUE(cache_->docs.empty());
}

TEST_F(DocCacheTest, AnEmptyDocumentOpensComplete) {
  serve(0);
  const InvokeResponse reply = open();
  ASSERT_TRUE(reply.ok()) << reply.json_text;
  const std::string id = reply.json_text.substr(10, 32);
  EXPECT_EQ(reply.json_text, R"({"docId":")" + id + R"(","size":0,"complete":true})");
  EXPECT_EQ(messages(1), std::vector<std::string>{R"({"received":0,"total":0,"state":"done"})"});
  // The size is unknown before the first answer, so even an empty document is asked for a whole
  // mebibyte.
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-1048575"});
  EXPECT_EQ(fs::file_size(cache_dir() / (id + ".bin")), 0u);

  // Any other 416 is still a failure.
  set_fault([](std::string_view, std::size_t) {
    test::RangeFault fault;
    fault.status = 416;
    fault.content_range = "bytes */7";
    return fault;
  });
  // The hint 5 differs from the cached size 0 and so forces a new request instead of reuse. Its
  // 416 reports a total of 7, so it cannot mean an empty document.
  EXPECT_EQ(open(R"("sizeHint":5)", 2), err(network("document download failed: http 416")));
}

TEST_F(DocCacheTest, AFillThatFindsAnotherTotalFailsTheRecord) {
  serve(3 * kMiB);
  const std::string id = open_id(R"("fill":false)");
  set_fault([](std::string_view range, std::size_t) {
    test::RangeFault fault;
    // The range matches the last chunk, which is the one the read asks for; only the total of
    // 5000000 disagrees with the 3145728 learned at the open.
    if (range != "bytes=0-1048575") fault.content_range = "bytes 2097152-3145727/5000000";
    return fault;
  });
  EXPECT_EQ(read(id, 2 * kMiB, 2 * kMiB + 1),
            err(network("document unavailable: the file changed while it was being read")));
  // The mismatch fails the whole record, not just this read, and the rejected chunk is not
  // counted: received stays at the first mebibyte.
  EXPECT_EQ(messages(1).back(), R"({"received":1048576,"total":3145728,"state":"failed"})");
  // A failed record is never reused.
  set_fault({});
  // The fault is cleared first, so the new id comes from a fresh and successful fetch.
  EXPECT_NE(open_id("", 2), id);
}

TEST_F(DocCacheTest, AStalledBodyIsRetriedSoon) {
  serve(2 * kMiB);
  const std::string id = open_id(R"("fill":false)");
  set_fault([](std::string_view range, std::size_t number) {
    test::RangeFault fault;
    if (range != "bytes=0-1048575" && number == 1) {
      // The response starts but no body byte follows and the connection stays open, so only a
      // timeout can end this try.
      fault.cut_after = 0;
      fault.cut = test::Ending::kHang;
    }
    return fault;
  });
  auto reading = read_async(id, kMiB, kMiB + 5);
  // The demand task waits for the head, then for its first piece; 20 s pass twice at most.
  ASSERT_TRUE(eventually([&] { return service_->requests().size() == 2; }));
  // Each round gives the transfer 300 ms of real time before moving the clock. Three rounds add at
  // most 60 s, which stays below the 90 s after which a reader is told of a stall.
  for (int i = 0; i < 3 && reading.wait_for(300ms) != std::future_status::ready; ++i) {
    clock_.advance(20s);
  }
  EXPECT_EQ(shell::testing::await(std::move(reading)).bytes, slice(kMiB, kMiB + 5));
  // A single retry leaves the largest bound at 600, against 10000 after seven retries.
  EXPECT_EQ(asked_max_.load(), 600u);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                                "bytes=1048576-2097151"}));
}

// Neighbouring chunks are fetched as one run, here chunks 1 to 8 in a single request, with the
// last chunk 9 asked for separately. When a run breaks off, chunks already written stay done and
// only the remainder is requested again.
TEST_F(DocCacheTest, ACutRunGivesBackOnlyItsUnwrittenChunks) {
  serve(10 * kMiB);
  std::atomic<bool> cut_once{false};
  set_fault([&](std::string_view range, std::size_t) {
    test::RangeFault fault;
    // The exchange returns the earlier value, so only the first request for this run is cut, even
    // if requests are handled on several threads.
    if (range == "bytes=1048576-9437183" && !cut_once.exchange(true)) {
      // 3.5 MiB cover chunks 1, 2 and 3 and half of chunk 4. The half chunk is discarded, so the
      // next request starts at chunk 4, byte 4194304.
      fault.cut_after = 7 * kMiB / 2;
      fault.cut = test::Ending::kClose;
    }
    return fault;
  });
  const std::string id = open_id();
  ASSERT_TRUE(eventually([&] { return complete(id); }));
  auto sent = ranges();
  // Requests may overlap in time, so the order is made fixed by sorting. Sorting as text works
  // here because the leading digits 0, 1, 4 and 9 follow the offsets.
  std::ranges::sort(sent);
  EXPECT_EQ(sent, (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-9437183",
                                            "bytes=4194304-9437183", "bytes=9437184-10485759"}));
  EXPECT_EQ(read(id, 0, 10 * kMiB).bytes, slice(0, 10 * kMiB));
}

TEST_F(DocCacheTest, SigningOutMidFillFailsAfterSevenRetries) {
  serve(2 * kMiB);
  const std::string id = open_id(R"("fill":false)");
  ASSERT_EQ(app_->call("gateway_set_auth", "{}"), ok("null"));
  EXPECT_EQ(read(id, kMiB, kMiB + 1), err(network("document unavailable: signed out")));
  // Without credentials no try reaches the service: the only range seen is the one from the open.
  EXPECT_EQ(ranges().size(), 1u);
  EXPECT_EQ(asked_max_.load(), 10000u);  // the seventh retry's bound
}

TEST_F(DocCacheTest, ReadsAskForTheirChunksFirst) {
  serve(8 * kMiB);
  const std::string id = open_id(R"("fill":false)");
  EXPECT_EQ(read(id, 5 * kMiB, 5 * kMiB + 10).bytes, slice(5 * kMiB, 5 * kMiB + 10));
  // Chunk 5 first, then the last chunk that the record wanted from its start.
  ASSERT_TRUE(eventually([&] { return ranges().size() == 3; }));
  const auto asked = ranges();
  // Chunk 5 starts at 5242880 and chunk 7, the last of eight, at 7340032. The first entry is
  // skipped because it belongs to the open.
  EXPECT_EQ((std::set<std::string>(asked.begin() + 1, asked.end())),
            (std::set<std::string>{"bytes=5242880-6291455", "bytes=7340032-8388607"}));
  // A later open without `fill` starts the background fill, once.
  ASSERT_EQ(open_id("", 2), id);
  // This open may find the fill still running; a second fill would show up below as a repeated
  // range.
  ASSERT_EQ(open_id("", 3), id);
  ASSERT_TRUE(eventually([&] { return complete(id); }));
  std::set<std::string> unique;
  for (const auto& range : ranges()) EXPECT_TRUE(unique.insert(range).second) << range;
}

TEST_F(DocCacheTest, RangeBounds) {
  // The document is half a mebibyte longer than the 64 MiB a single read may cover, so a read of
  // 64 MiB and one byte is refused for its length and not for passing the end.
  const std::uint64_t size = 64 * kMiB + kMiB / 2;
  serve(size);
  const std::string id = open_id();
  struct Case {
    std::uint64_t begin;
    std::uint64_t end;
    bool allowed;
  };
  // An empty range is refused too. The last case starts one byte before 64 MiB and runs to the
  // end, which shows that the limit applies to the length and not to the offset.
  const Case cases[] = {
      {10, 10, false},        {0, 64 * kMiB + 1, false},   {0, 64 * kMiB, true},
      {size - 3, size, true}, {size - 3, size + 1, false}, {64 * kMiB - 1, size, true},
  };
  for (const Case& c : cases) {
    const InvokeResponse reply = read(id, c.begin, c.end);
    if (c.allowed) {
      EXPECT_EQ(reply.bytes, slice(c.begin, c.end)) << c.begin << "-" << c.end;
    } else {
      EXPECT_EQ(reply, err(invalid("range out of bounds"))) << c.begin << "-" << c.end;
    }
  }
  EXPECT_EQ(read("ffff", 0, 1), err(invalid("no such document (closed or wiped)")));
}

TEST_F(DocCacheTest, AWaitingReaderLearnsOfTheCloseAndOfAStall) {
  serve(6 * kMiB);
  std::atomic<bool> hang{true};
  set_fault([&](std::string_view range, std::size_t) {
    test::RangeFault fault;
    if (range != "bytes=0-1048575" && hang) {
      fault.cut_after = 0;
      fault.cut = test::Ending::kHang;
    }
    return fault;
  });
  const std::string id = open_id(R"("fill":false)");
  auto done = [&](std::size_t chunk) {
    auto doc = record(id);
    std::lock_guard lock(doc->mutex);
    return doc->chunks.states[chunk] == ChunkState::Done;
  };
  // Chunk 2 and the last chunk are asked for; both transfers hang.
  auto stalled = read_async(id, 2 * kMiB, 2 * kMiB + 1);
  ASSERT_TRUE(eventually([&] { return service_->requests().size() == 3; }));
  // The clock may move only once the three sleeps are registered; a sleep begun after the advance
  // would count its time from the later moment.
  ASSERT_TRUE(eventually([&] { return clock_.pending_sleeps() == 3; }));
  std::this_thread::sleep_for(100ms);
  // Hanging ends before the clock moves, so the retries that follow can succeed.
  hang = false;
  clock_.advance(90s);
  // The stall ends only the waiting read. The record stays healthy and chunk 2 stays wanted, as
  // the loop below shows.
  EXPECT_EQ(shell::testing::await(std::move(stalled)), err(network("document download stalled")));
  // The queued chunk still comes.
  for (int i = 0; i < 5 && !eventually([&] { return done(2); }); ++i) clock_.advance(20s);
  EXPECT_TRUE(done(2));

  hang = true;
  auto waiting = read_async(id, 4 * kMiB, 4 * kMiB + 1);
  // The wipe must find the reader already waiting. It then learns that its record was closed,
  // whereas a read started after the wipe would be told that there is no such document.
  ASSERT_TRUE(eventually([&] { return clock_.pending_sleeps() >= 2; }));
  ASSERT_EQ(app_->call("doc_cache_wipe"), ok("null"));
  EXPECT_EQ(shell::testing::await(std::move(waiting)),
            err(network("document unavailable: closed")));
  EXPECT_EQ(cache_files(), 0u);
}

TEST_F(DocCacheTest, AWipeDuringTheFirstChunkWins) {
  serve(2 * kMiB);
  set_fault([](std::string_view, std::size_t) {
    test::RangeFault fault;
    // The delayed response head keeps the open waiting long enough for the wipe to run in between.
    fault.head_delay = 300ms;
    return fault;
  });
  auto opening = open_async("", 1);
  ASSERT_TRUE(eventually([&] { return !service_->requests().empty(); }));
  ASSERT_EQ(app_->call("doc_cache_wipe"), ok("null"));
  EXPECT_EQ(shell::testing::await(std::move(opening)),
            err(invalid("the document cache was cleared")));
  EXPECT_EQ(cache_files(), 0u);
  std::lock_guard lock(cache_->mutex);
  EXPECT_TRUE(cache_->docs.empty());
  // The wipe raises the generation from 0 to 1, and the open that began under 0 must not add its
  // record or keep its file.
  EXPECT_EQ(cache_->generation, 1u);
}

TEST_F(DocCacheTest, AWipeClosesEveryRecordAndTheDocumentCopies) {
  serve(2 * kMiB);
  const std::string id = open_id(R"("fill":false)");
  const fs::path open_in = root_ / "cache" / "app.tessary.test" / "open-in";
  fs::create_directories(open_in / "doccache-1");
  fs::create_directories(open_in / "other");
  ASSERT_EQ(app_->call("doc_cache_wipe"), ok("null"));
  EXPECT_EQ(read(id, 0, 1), err(invalid("no such document (closed or wiped)")));
  EXPECT_EQ(cache_files(), 0u);
  EXPECT_TRUE(fs::exists(cache_dir()));
  // Only the entries with the doccache- prefix are removed; other content of the open-in folder
  // stays, and so does the cache directory itself.
  EXPECT_FALSE(fs::exists(open_in / "doccache-1"));
  EXPECT_TRUE(fs::exists(open_in / "other"));
  // Generation 0 is what a caller would have noted before the wipe, so the check now refuses it.
  EXPECT_EQ(doc_cache_check_generation(*cache_, 0),
            std::unexpected(
                GatewayError::invalid_argument("signed out while the document was being opened")));
}

// The budget is 3 MiB and each document has 2 MiB, so two of them exceed it. Only records without
// holds may be evicted, which is why the first one is closed before the second is opened.
TEST_F(DocCacheTest, TheBudgetEvictsIdleRecordsOldestFirst) {
  serve(2 * kMiB, 3 * kMiB);
  const std::string a = open_id();
  ASSERT_TRUE(eventually([&] { return complete(a); }));
  ASSERT_EQ(close(a), ok("null"));  // idle, still named by its key
  // Another document of the same size under another path.
  const std::string b_ref = R"({"kind":"file","runId":"r","filename":"b"})";
  auto open_b = [&](int channel) {
    return shell::testing::await(app_->page("main")->invoke(
        "doc_open", shell::Payload::json("{\"docRef\":" + b_ref + ",\"onProgress\":\"__CHANNEL__:" +
                                         std::to_string(channel) + "\"}")));
  };
  ASSERT_TRUE(open_b(2).ok());
  EXPECT_EQ(record(a), nullptr);
  EXPECT_FALSE(fs::exists(cache_dir() / (a + ".bin")));
  // Held records stay even above the budget.
  const std::string c = open_id(R"("sizeHint":2097152,"fill":true)", 3);
  ASSERT_TRUE(open_b(4).ok());
  ASSERT_NE(record(c), nullptr);
  std::lock_guard lock(cache_->mutex);
  EXPECT_EQ(cache_->docs.size(), 2u);
}

// The size gives 41 chunks, the last of only 123 bytes. Eight readers compete with the background
// fill for the same chunks, so a chunk claimed twice would appear in the counts at the end.
TEST_F(DocCacheTest, ConcurrentReadersSeeTheBytesAndNoChunkIsFetchedTwice) {
  const std::uint64_t size = 40 * kMiB + 123;
  serve(size);
  const std::string id = open_id();
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 random(r);
      for (int i = 0; i < 6; ++i) {
        const std::uint64_t begin = random() % size;
        // Each length lies between 1 byte and 3 MiB, cut off at the end of the document, so a read
        // is never empty and may touch up to four chunks.
        const std::uint64_t end = std::min(size, begin + 1 + random() % (3 * kMiB));
        if (read(id, begin, end).bytes != slice(begin, end)) ++wrong;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(eventually([&] { return complete(id); }));
  std::vector<int> fetched(41, 0);
  for (const auto& range : ranges()) {
    std::uint64_t begin = 0;
    std::uint64_t last = 0;
    ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%lu-%lu", &begin, &last), 2) << range;
    // A request may cover a run, so it is counted for each chunk inside it: bytes=1048576-9437183
    // counts for chunks 1 to 8.
    for (std::uint64_t c = begin / kMiB; c <= last / kMiB; ++c) ++fetched[c];
  }
  for (std::size_t c = 0; c < fetched.size(); ++c) EXPECT_EQ(fetched[c], 1) << c;
}

TEST(DocCacheWorker, DeletesAnEarlierRunsFilesAndDocumentCopies) {
  const fs::path root =
      fs::temp_directory_path() / ("doc-cache-worker-" + std::to_string(::getpid()));
  fs::create_directories(root / "doc-cache" / "sub");
  std::ofstream(root / "doc-cache" / "old.bin") << "x";
  fs::create_directories(root / "open-in" / "doccache-abc" / "inner");
  fs::create_directories(root / "open-in" / "keep");
  // The cache directory goes with everything nested in it, but in the open-in folder only the
  // doccache- entries do.
  doc_cache_worker(root / "doc-cache", root / "open-in");
  EXPECT_FALSE(fs::exists(root / "doc-cache"));
  EXPECT_FALSE(fs::exists(root / "open-in" / "doccache-abc"));
  EXPECT_TRUE(fs::exists(root / "open-in" / "keep"));
  doc_cache_worker(root / "doc-cache", std::nullopt);  // already gone: nothing to say
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessary::doc_cache
