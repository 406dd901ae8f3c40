/*
 * Checks the frame reader, the frame writer and the choice of connections to announce. Reading is
 * table-driven: each ReadCase gives a text and either the frame it must become or a part of the
 * error it must cause. Writing is compared as whole strings, so a change of member order or
 * spacing fails. The collection test fills the state with records of two organisations and asks
 * before and after a sign-in.
 */
#include "local_mcp/relay/frames.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_mcp/local_mcp_test_support.hpp"

namespace tessary::local_mcp::relay {
namespace {

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<S2C> frame;  // none: unreadable
  std::string error_part{};  // a part of the error text
};

class S2CReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(S2CReadTest, Reads) {
  const ReadCase& c = GetParam();
  auto frame = relay_s2c_read(c.text);
  if (c.frame) {
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a frame. ASSERT also leaves the test before the dereference below.
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    EXPECT_EQ(*frame, *c.frame);
  } else {
    ASSERT_FALSE(frame.has_value());
    // Only a part of the text is compared, so wording around it, such as a position, can change
    // without breaking the case.
    EXPECT_NE(frame.error().to_string().find(c.error_part), std::string::npos)
        << frame.error().to_string();
  }
}

// FullRequest has its members in reverse with "type" last, which shows that order does not matter
// to the reader. UnknownType uses "hello", a name the device writes but does not accept. TypeTwice
// fails in the pass that reads the tag, MemberTwice in the pass that reads the cancel frame. The
// lambda at the end makes each case's name part of the test name, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, S2CReadTest,
    ::testing::Values(
        ReadCase{"Ping", R"({"type":"ping","v":1})", S2C(PingFrame{})},
        ReadCase{"PingWithExtras", R"({"type":"ping","extra":true})", S2C(PingFrame{})},
        ReadCase{"Pong", R"( {"v":7,"type":"pong"} )", S2C(PongFrame{})},
        ReadCase{"HelloAckWithoutHosted", R"({"type":"hello_ack"})", S2C(HelloAckFrame{})},
        ReadCase{"HelloAck", R"({"type":"hello_ack","hosted":["a","b"]})",
                 S2C(HelloAckFrame{{"a", "b"}})},
        ReadCase{"BareRequest",
                 R"({"type":"http_request","requestId":"r","connectionId":"c","method":"GET"})",
                 S2C(HttpRequestFrame{"r", "c", "GET", {}, std::nullopt})},
        ReadCase{"NullBodyIsNone",
                 R"({"type":"http_request","requestId":"r","connectionId":"c","method":"GET",)"
                 R"("body":null})",
                 S2C(HttpRequestFrame{"r", "c", "GET", {}, std::nullopt})},
        ReadCase{"FullRequest",
                 R"({"body":"e30=","headers":[["a","1"],["b","2"]],"method":"POST",)"
                 R"("connectionId":"c","requestId":"r","type":"http_request"})",
                 S2C(HttpRequestFrame{"r", "c", "POST", {{"a", "1"}, {"b", "2"}}, "e30="})},
        ReadCase{"Cancel", R"({"type":"cancel","requestId":"r"})", S2C(CancelFrame{"r"})},
        ReadCase{"Revoked", R"({"type":"connection_revoked","connectionId":"c"})",
                 S2C(ConnectionRevokedFrame{"c"})},
        ReadCase{"HeaderOfOne",
                 R"({"type":"http_request","requestId":"r","connectionId":"c","method":"GET",)"
                 R"("headers":[["a"]]})",
                 std::nullopt, "[name, value]"},
        ReadCase{"HeaderOfThree",
                 R"({"type":"http_request","requestId":"r","connectionId":"c","method":"GET",)"
                 R"("headers":[["a","b","c"]]})",
                 std::nullopt, "[name, value]"},
        ReadCase{"UnknownType", R"({"type":"hello"})", std::nullopt,
                 "unknown variant `hello`, expected one of `http_request`"},
        ReadCase{"NoType", R"({"requestId":"r"})", std::nullopt, "missing field `type`"},
        ReadCase{"TypeNotAString", R"({"type":5})", std::nullopt, "invalid type"},
        ReadCase{"TypeTwice", R"({"type":"ping","type":"pong"})", std::nullopt,
                 "duplicate field `type`"},
        ReadCase{"MemberTwice", R"({"type":"cancel","requestId":"a","requestId":"b"})",
                 std::nullopt, "duplicate field `requestId`"},
        ReadCase{"MissingMember", R"({"type":"cancel"})", std::nullopt,
                 "missing field `requestId`"},
        ReadCase{"MemberOfAnotherType", R"({"type":"cancel","requestId":1})", std::nullopt,
                 "invalid type"},
        ReadCase{"TrailingText", R"({"type":"ping"} x)", std::nullopt, "trailing characters"},
        ReadCase{"NotAnObject", R"(["ping"])", std::nullopt, "invalid type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(C2SWrite, FramesAreWrittenInTheirFixedOrder) {
  EXPECT_EQ(relay_c2s_write(HelloFrame{"d", {{"c", "t"}}, "0.1.674"}),
            R"({"type":"hello","v":1,"deviceId":"d","connections":[{"connectionId":"c",)"
            R"("token":"t"}],"app":{"version":"0.1.674"}})");
  // With no connections the member is still written, as an empty array.
  EXPECT_EQ(relay_c2s_write(HelloFrame{"d", {}, "0.1.674"}),
            R"({"type":"hello","v":1,"deviceId":"d","connections":[],)"
            R"("app":{"version":"0.1.674"}})");
  EXPECT_EQ(relay_c2s_write(ConnectionsUpdateFrame{{{"a", "1"}, {"b", "2"}}}),
            R"({"type":"connections_update","v":1,"connections":[{"connectionId":"a",)"
            R"("token":"1"},{"connectionId":"b","token":"2"}]})");
  // The header value is a"b in memory; the raw string expects its quote escaped in the output.
  // Headers go out as arrays of two, the same shape the reader takes.
  EXPECT_EQ(relay_c2s_write(HttpResponseFrame{"r", 404, {{"content-type", "a\"b"}}}),
            R"({"type":"http_response","v":1,"requestId":"r","status":404,)"
            R"("headers":[["content-type","a\"b"]]})");
  EXPECT_EQ(relay_c2s_write(HttpBodyFrame{"r", "AA=="}),
            R"({"type":"http_body","v":1,"requestId":"r","data":"AA=="})");
  EXPECT_EQ(relay_c2s_write(HttpEndFrame{"r"}), R"({"type":"http_end","v":1,"requestId":"r"})");
  EXPECT_EQ(relay_c2s_write(HttpErrorFrame{"r", "cancelled", "cancelled by relay"}),
            R"({"type":"http_error","v":1,"requestId":"r","code":"cancelled",)"
            R"("message":"cancelled by relay"})");
  // A pong has no members of its own, so only the two common ones appear.
  EXPECT_EQ(relay_c2s_write(PongReplyFrame{}), R"({"type":"pong","v":1})");
}

class CollectTest : public testing::StateFixture {};

TEST_F(CollectTest, AnnouncesOnlyTheSignedInOrganisationsConnections) {
  auto state = new_state();
  // Connection id and token are derived from the record's id, so "u" gives c_u and t_u and an
  // expected pair can be traced to its record.
  auto builtin = [](std::string id, std::string url, std::string org, std::string human) {
    ServerRecord record;
    record.id = id;
    record.url = std::move(url);
    record.transport = ServerTransport::kBuiltIn;
    record.connection_id = "c_" + id;
    record.relay_token = "t_" + id;
    record.org_id = std::move(org);
    record.human_id = std::move(human);
    return record;
  };
  block_on(
      [](LocalMcpState& state, std::vector<ServerRecord> records) -> boost::asio::awaitable<void> {
        // The write access ends with this coroutine, and block_on waits for that, so the records
        // are in place before the first collect call reads them.
        auto servers = co_await state.servers.write();
        *servers = std::move(records);
      }(*state, {builtin("u", "builtin://uyap", "org-1", ""),
                 builtin("me", "builtin://computer", "org-1", "person-1"),
                 builtin("other", "builtin://computer", "org-1", "person-2"),
                 builtin("elsewhere", "builtin://uyap", "org-2", "")}));
  auto collect = [&](std::string org) { return block_on(relay_connections_collect(*state, org)); };
  // The records for org-1 are already there, so the empty list comes from the missing identity and
  // not from missing records.
  EXPECT_TRUE(collect("org-1").empty());  // nobody signed in
  sign_in("person-1", "org-1");
  // Of the three org-1 records, "u" names no person and "me" names person-1, so both are announced
  // in record order. "other" is a computer record of person-2 and is left out.
  EXPECT_EQ(collect("org-1"), (std::vector<RelayConnection>{{"c_u", "t_u"}, {"c_me", "t_me"}}));
  // "elsewhere" does belong to org-2, so what empties this list is the comparison of the
  // identity's organisation with the one asked for.
  EXPECT_TRUE(collect("org-2").empty());  // not the identity's organisation
}

}  // namespace
}  // namespace tessary::local_mcp::relay
