/*
 * Checks the JSON that local_mcp_list gives for the stored servers. One test seeds the store file
 * with two records and lists them through a new state, one lists without a file, and one changes
 * the list in memory, saves it and compares the emitted event with the listing. The expected text
 * is written out in full, so a new, missing or moved key fails the first test.
 */
#include "local_mcp/server_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_mcp/local_mcp_test_support.hpp"
#include "local_mcp/store.hpp"

namespace tessary::local_mcp {
namespace {

using testing::StateFixture;

class ListTest : public StateFixture {
 protected:
  // A failed outcome is reported here and becomes an empty string, so the test goes on to its own
  // comparison without dereferencing an empty outcome.
  std::string list(const std::shared_ptr<LocalMcpState>& state) {
    auto outcome = block_on(local_mcp_list(state));
    EXPECT_TRUE(outcome.has_value());
    return outcome ? outcome->json_text : "";
  }
};

TEST_F(ListTest, ListsRecordsWithoutTheirSecrets) {
  ServerRecord oauth;
  oauth.id = "lm_1";
  oauth.name = "Notes";
  oauth.url = "https://notes.example/mcp";
  // The OAuth values, header values and relay token are filled in so that a leak of any of them
  // would change the text expected below. Only "authKind" and a "headersCount" of 3 stand for them
  // there.
  oauth.auth = AuthOAuth{"Bearer realm=x", json::Value{{"a", 1}}, json::Value{{"b", 2}}};
  oauth.headers = {{"Authorization", "Bearer s1"}, {"X-Key", "s2"}, {"X-Other", "s3"}};
  oauth.relay_token = "dr1.secret";
  oauth.human_id = "person-1";
  oauth.external_account_id = "acct";
  oauth.tools = {ToolSummary{"search", "Searches", std::nullopt, json::Value{{"x", true}}}};
  oauth.status = ServerStatus::kNeedsAuth;
  oauth.added_at = "2026-01-02";

  ServerRecord computer;
  computer.id = "lm_builtin_computer";
  computer.name = "Computer";
  computer.url = "builtin://computer";
  computer.transport = ServerTransport::kBuiltIn;
  computer.connection_id = "dc_1";
  computer.org_id = "org-1";
  computer.account_label = "Ada";
  computer.server_name = "computer";
  computer.server_version = "0.1.674";
  computer.last_error = "gone";
  computer.status = ServerStatus::kError;
  computer.added_at = "2026-01-03";

  write_plaintext(local_mcp_store_plaintext({oauth, computer}));
  auto state = new_state();
  EXPECT_EQ(list(state),
            R"([{"id":"lm_1","name":"Notes","slug":"custom-mcp","url":"https://notes.example/mcp",)"
            R"("authKind":"oauth","transport":"streamable_http","builtIn":false,"headersCount":3,)"
            R"("status":"needs_auth","tools":[{"name":"search","description":"Searches",)"
            R"("annotations":{"x":true}}],"addedAt":"2026-01-02"},)"
            R"({"id":"lm_builtin_computer","name":"Computer","slug":"custom-mcp",)"
            R"("url":"builtin://computer","authKind":"none","transport":"built_in","builtIn":true,)"
            R"("headersCount":0,"status":"error","connectionId":"dc_1","orgId":"org-1",)"
            R"("accountLabel":"Ada","serverName":"computer","serverVersion":"0.1.674",)"
            R"("tools":[],"lastError":"gone","addedAt":"2026-01-03"}])");
  // Asking again does not read the file again.
  std::filesystem::remove(store_file());
  // With the file gone, a second load would find it missing and give "[]".
  EXPECT_NE(list(state), "[]");
}

TEST_F(ListTest, AnEmptyStoreListsNothing) { EXPECT_EQ(list(new_state()), "[]"); }

TEST_F(ListTest, TheChangedEventCarriesTheSameList) {
  ServerRecord record;
  record.id = "a";
  record.auth = AuthStatic{"t"};
  record.added_at = "x";
  auto state = new_state();
  block_on([](LocalMcpState& state, ServerRecord record) -> boost::asio::awaitable<void> {
    co_await local_mcp_store_load(state);
    {
      // The write guard has to end with this block, because the save below takes the read lock on
      // the same list.
      auto servers = co_await state.servers.write();
      servers->push_back(std::move(record));
    }
    co_await local_mcp_store_save(state);
  }(*state, record));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], "local-mcp:changed " + list(state));
}

}  // namespace
}  // namespace tessary::local_mcp
