/*
 * Runs the space feed commands end to end against a served stream and reads the frames that reach
 * each numbered channel. One scenario covers the encoded path, the takeover of a subscription id,
 * unsubscribing and a refused connection.
 */
#include "spaces/space_stream_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sse/feed_test_support.hpp"

namespace tessary::spaces {
namespace {

using sse::testing::held;
using sse::testing::status;
using test::sse_event;

class SpaceFeed : public sse::testing::FeedTest {};

TEST_F(SpaceFeed, FollowsTheEncodedSpaceAndLogsUnderItsOwnName) {
  sign_in();
  // The route is registered in its encoded form, so an id pasted raw into the path would not match
  // it.
  serve("/v2/spaces/s%2F1%20x/stream",
        {held(sse_event(R"({"type":"space.updated","data":{"n":1}})", "", "e1"))});
  auto first = invoke("space_stream_subscribe",
                      R"({"spaceId":"s/1 x","subId":"same","onFrame":"__CHANNEL__:1"})");
  ASSERT_TRUE(frames_reach(1, 1));
  EXPECT_EQ(frames(1), std::vector<std::string>{R"({"type":"space.updated","data":{"n":1}})"});
  // A second subscription under the same id ends the first and runs on.
  auto second = invoke("space_stream_subscribe",
                       R"({"spaceId":"s/1 x","subId":"same","onFrame":"__CHANNEL__:2"})");
  EXPECT_EQ(shell::testing::await(std::move(first)), sse::testing::ok("null"));
  ASSERT_TRUE(frames_reach(1, 2));
  // The first run has ended by now, so this shows that its clean-up left the newer subscription's
  // entry in place.
  EXPECT_TRUE(space_registry_->contains("same"));
  EXPECT_EQ(app_->call("space_stream_unsubscribe", R"({"subId":"same"})"),
            sse::testing::ok("null"));
  EXPECT_EQ(shell::testing::await(std::move(second)), sse::testing::ok("null"));

  // A refusal still resolves with null; the front end learns the reason from the stream_error
  // frame.
  serve("/v2/spaces/gone/stream", {status(400)});
  auto gone = invoke("space_stream_subscribe",
                     R"({"spaceId":"gone","subId":"g","onFrame":"__CHANNEL__:3"})");
  EXPECT_EQ(shell::testing::await(std::move(gone)), sse::testing::ok("null"));
  EXPECT_EQ(frames(3),
            std::vector<std::string>{R"({"type":"stream_error","data":{"code":"http_400"}})"});
  EXPECT_TRUE(warned("space_stream_subscribe: http 400"));
}

}  // namespace
}  // namespace tessary::spaces
