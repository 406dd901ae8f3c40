/*
 * Tests the store through its file: round trips, the exact plaintext, malformed files, a missing
 * folder or key, waiting saves and the effects of a removal on the link. `save` and `load_fresh`
 * each work on a new state, so what one stores reaches the other only through the file, as it
 * would across a restart. The store functions report failures in the log and not to their caller,
 * so the tests look at captured log lines, recorded events and the file. The last two tests call
 * pure functions on plain vectors and need no fixture.
 */
#include "local_mcp/store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "local_mcp/local_mcp_test_support.hpp"
#include "local_mcp/server_list.hpp"
#include "support/log_capture.hpp"

namespace tessary::local_mcp {
namespace {

using testing::RecordingLink;
using testing::StateFixture;

// The whole line with level and target, compared exactly. Failed decryption and failed parsing
// share it, because load_records reports both in the same way.
const std::string kDecodeWarn =
    "WARN app_lib::local_mcp::store: local-mcp store did not decrypt/decode; starting empty";

// Mixes present and absent optional members: only the metadata of the OAuth part is set, the first
// tool has a schema but no annotations, and the second has just a name. A round trip thus covers
// both the null and the left-out form.
ServerRecord oauth_record() {
  ServerRecord record;
  record.id = "lm_1";
  record.name = "Notes";
  record.url = "https://notes.example/mcp";
  record.auth =
      AuthOAuth{std::nullopt, json::Value{{"issuer", "https://id.example"}}, std::nullopt};
  record.transport = ServerTransport::kSse;
  record.headers = {{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}};
  record.tools = {ToolSummary{"search", "Searches", json::Value{{"type", "object"}}, std::nullopt},
                  ToolSummary{"bare", std::nullopt, std::nullopt, std::nullopt}};
  record.status = ServerStatus::kOnline;  // no connection: loads as ready
  record.last_error = "timed out";
  record.added_at = "2026-01-02T03:04:05Z";
  return record;
}

// Its needs_auth status is not rewritten on load, so the loaded record must equal this one without
// any adjustment.
ServerRecord static_record() {
  ServerRecord record;
  record.id = "lm_2";
  record.name = "Files";
  record.url = "http://127.0.0.1:9000/mcp";
  record.auth = AuthStatic{"secret-token"};
  record.status = ServerStatus::kNeedsAuth;
  record.added_at = "2026-01-03T00:00:00Z";
  return record;
}

ServerRecord computer_record(std::string connection = "dc_1", std::string human = "person-1") {
  ServerRecord record;
  record.id = "lm_builtin_computer";
  record.name = "Computer on Desk";
  record.url = std::string(kBuiltinComputerUrl);
  record.transport = ServerTransport::kBuiltIn;
  // Must be built before the next line moves `connection` away. The default "dc_1" gives
  // "dr1.org-1.device.dc_1".
  record.relay_token = "dr1.org-1.device." + connection;
  record.connection_id = std::move(connection);
  record.human_id = std::move(human);
  record.org_id = "org-1";
  record.external_account_id = "computer@device";
  record.status = ServerStatus::kOnline;  // with a connection: loads as offline
  record.added_at = "2026-01-04T00:00:00Z";
  return record;
}

// The other built-in URL, with a connection and a token but no human_id. Computer-only rules must
// pass it by even though its transport is the same.
ServerRecord uyap_record() {
  ServerRecord record;
  record.id = "lm_builtin_uyap";
  record.name = "UYAP";
  record.url = std::string(kBuiltinUyapUrl);
  record.transport = ServerTransport::kBuiltIn;
  record.connection_id = "dc_uyap";
  record.relay_token = "dr1.org-1.device.uyap";
  record.org_id = "org-1";
  record.status = ServerStatus::kError;
  record.added_at = "2026-01-05T00:00:00Z";
  return record;
}

class StoreTest : public StateFixture {
 protected:
  // Puts `records` into a fresh state and saves them.
  void save(const std::vector<ServerRecord>& records) {
    auto state = new_state();
    // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in
    // the coroutine's frame, while captures stay in the lambda object, which a suspended coroutine
    // may outlive.
    block_on([](LocalMcpState& state,
                std::vector<ServerRecord> records) -> boost::asio::awaitable<void> {
      {
        // This guard must be gone before the save starts, or the save would wait for a read lock
        // that its own caller blocks.
        auto servers = co_await state.servers.write();
        *servers = std::move(records);
      }
      co_await local_mcp_store_save(state);
    }(*state, records));
  }
  // Returns a copy made under the read lock, so tests can compare the records after the lock is
  // released.
  std::vector<ServerRecord> load(LocalMcpState& state) {
    return block_on([](LocalMcpState& state) -> boost::asio::awaitable<std::vector<ServerRecord>> {
      co_await local_mcp_store_load(state);
      auto servers = co_await state.servers.read();
      co_return *servers;
    }(state));
  }
  // A new state has its loaded flag unset, so this does read the file; calling `load` again on a
  // used state would not.
  std::vector<ServerRecord> load_fresh() {
    auto state = new_state();
    return load(*state);
  }
};

TEST_F(StoreTest, RecordsRoundTripThroughTheFileWithOnlineNormalised) {
  save({oauth_record(), static_record(), computer_record()});
  ASSERT_EQ(events().size(), 1u);

  const auto loaded = load_fresh();
  ASSERT_EQ(loaded.size(), 3u);
  // The expected records are rebuilt from the helpers with only the status changed, so the
  // comparison covers every other member. Online becomes ready without a connection id and offline
  // with "dc_1".
  ServerRecord oauth = oauth_record();
  oauth.status = ServerStatus::kReady;
  ServerRecord computer = computer_record();
  computer.status = ServerStatus::kOffline;
  EXPECT_EQ(loaded[0], oauth);
  EXPECT_EQ(loaded[1], static_record());
  EXPECT_EQ(loaded[2], computer);
}

TEST_F(StoreTest, FileHoldsTheLabelAndTheExactJson) {
  ServerRecord record = static_record();
  record.tools = {
      ToolSummary{"t", std::nullopt, std::nullopt, json::Value{{"readOnlyHint", true}}}};
  ServerRecord oauth;
  oauth.id = "o";
  oauth.auth = AuthOAuth{};
  oauth.added_at = "x";
  save({record, oauth});
  // Compared as text because parsing would hide key order and the difference between null and a
  // missing key. The record's absent optionals appear as null, while the tool simply lacks
  // "description" and "inputSchema". Unset plain strings such as the second record's name are
  // written as "".
  EXPECT_EQ(file_plaintext(),
            "tessary:local-mcp:v1\n"
            R"([{"id":"lm_2","name":"Files","url":"http://127.0.0.1:9000/mcp",)"
            R"("auth":{"kind":"static","token":"secret-token"},"transport":"streamable_http",)"
            R"("headers":[],"relay_token":null,"connection_id":null,"human_id":null,)"
            R"("org_id":null,"account_label":null,"external_account_id":null,)"
            R"("server_name":null,"server_version":null,)"
            R"("tools":[{"name":"t","annotations":{"readOnlyHint":true}}],"status":"needs_auth",)"
            R"("last_error":null,"added_at":"2026-01-03T00:00:00Z"},)"
            R"({"id":"o","name":"","url":"","auth":{"kind":"o_auth","www_authenticate":null,)"
            R"("metadata":null,"credentials":null},"transport":"streamable_http","headers":[],)"
            R"("relay_token":null,"connection_id":null,"human_id":null,"org_id":null,)"
            R"("account_label":null,"external_account_id":null,"server_name":null,)"
            R"("server_version":null,"tools":[],"status":"ready","last_error":null,)"
            R"("added_at":"x"}])");
}

// Holds just the keys that have neither a default nor an optional type. It is valid by itself, so
// a case built on it fails because of what that case adds.
constexpr std::string_view kMinimal =
    R"({"id":"a","name":"n","url":"u","auth":{"kind":"none"},"status":"ready","added_at":"t"})";

TEST_F(StoreTest, AbsentTransportHeadersAndToolsDefaultAndUnknownKeysAreSkipped) {
  // The unknown key comes first and holds a nested array and object, so skipping has to pass a
  // whole value and not one token. The auth object has an unknown key of its own ahead of its
  // kind. The spaces and the line feed after the array are white space, which is allowed there.
  write_plaintext(
      "tessary:local-mcp:v1\n"
      R"([{"future":[1,{"x":2}],"id":"a","name":"n","url":"u",)"
      R"("auth":{"other":1,"kind":"static","token":"k"},"relay_token":null,"status":"error",)"
      R"("added_at":"t","tools":[{"name":"x","description":null}]}]  )"
      "\n");
  const auto loaded = load_fresh();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].transport, ServerTransport::kStreamableHttp);
  EXPECT_TRUE(loaded[0].headers.empty());
  EXPECT_EQ(loaded[0].auth, AuthState(AuthStatic{"k"}));
  EXPECT_EQ(loaded[0].status, ServerStatus::kError);
  ASSERT_EQ(loaded[0].tools.size(), 1u);
  // The description is null in the text, not left out, and must still read as absent.
  EXPECT_FALSE(loaded[0].tools[0].description.has_value());
}

struct BadFile {
  // Becomes the last part of the test's name, so it must be unique among the cases and made of
  // characters that GoogleTest accepts in a name.
  const char* name;
  std::string plaintext;
};

class StoreBadFileTest : public StoreTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(StoreBadFileTest, LoadsEmptyWithAWarnAndLeavesTheFile) {
  // The fixture seals the text so that the store can open it, which means that the label check or
  // the JSON reader has to refuse it, not the decryption.
  write_plaintext(GetParam().plaintext);
  // The raw file is compared before and after, because starting empty must not overwrite a file
  // that could not be understood.
  const std::string before = file_bytes();
  test::LogCapture log({"app_lib::local_mcp::store"});
  EXPECT_TRUE(load_fresh().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{kDecodeWarn});
  EXPECT_EQ(file_bytes(), before);
}

// Supplies a correct label, line feed and array brackets, so that only the inserted text can be
// wrong. It may hold several records joined by commas.
std::string with_record(std::string_view record) {
  return "tessary:local-mcp:v1\n[" + std::string(record) + "]";
}

// LabelWithoutLineFeed is one character too short and OtherLabel differs in the last character of
// the label, so both stop at the label check. NothingAfterTheLabel passes that check but leaves an
// empty text, which is not JSON. The others fail while the JSON is read; in OneBadRecordOfTwo the
// good first record is dropped with the bad one, since a list is never loaded in part.
INSTANTIATE_TEST_SUITE_P(
    Files, StoreBadFileTest,
    ::testing::Values(
        BadFile{"LabelWithoutLineFeed", "tessary:local-mcp:v1"},
        BadFile{"NothingAfterTheLabel", "tessary:local-mcp:v1\n"},
        BadFile{"OtherLabel", "tessary:local-mcp:v2\n[]"},
        BadFile{"TrailingText", with_record(kMinimal) + " x"},
        BadFile{"MissingStatus",
                with_record(R"({"id":"a","name":"n","url":"u","auth":{"kind":"none"},)"
                            R"("added_at":"t"})")},
        BadFile{"MissingAddedAt",
                with_record(R"({"id":"a","name":"n","url":"u","auth":{"kind":"none"},)"
                            R"("status":"ready"})")},
        BadFile{"RepeatedKey", with_record(R"({"id":"a","id":"b","name":"n","url":"u",)"
                                           R"("auth":{"kind":"none"},"status":"ready",)"
                                           R"("added_at":"t"})")},
        BadFile{"RepeatedAuthKey",
                with_record(R"({"id":"a","name":"n","url":"u","auth":{"kind":"none",)"
                            R"("kind":"none"},"status":"ready","added_at":"t"})")},
        BadFile{"ThreeStringHeader",
                with_record(R"({"id":"a","name":"n","url":"u","auth":{"kind":"none"},)"
                            R"("headers":[["a","b","c"]],"status":"ready","added_at":"t"})")},
        BadFile{"UnknownStatus",
                with_record(R"({"id":"a","name":"n","url":"u","auth":{"kind":"none"},)"
                            R"("status":"paused","added_at":"t"})")},
        BadFile{"UnknownAuthKind",
                with_record(R"({"id":"a","name":"n","url":"u","auth":{"kind":"basic"},)"
                            R"("status":"ready","added_at":"t"})")},
        BadFile{"OneBadRecordOfTwo", with_record(std::string(kMinimal) + R"(,{"id":"b"})")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, AFileOfAnotherKeyReadsEmpty) {
  // Nothing has been saved yet, and opening an output stream does not create missing folders.
  std::filesystem::create_directories(data_dir());
  // These 64 bytes are not a sealed blob of the store's key, so the load fails at opening them,
  // before any label is looked at.
  std::ofstream(store_file(), std::ios::binary) << std::string(64, 'x');
  test::LogCapture log({"app_lib::local_mcp::store"});
  EXPECT_TRUE(load_fresh().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{kDecodeWarn});
}

TEST_F(StoreTest, TheFileIsReadOncePerProcessAndAMissingFileIsSilent) {
  test::LogCapture log;
  auto state = new_state();
  EXPECT_TRUE(load(*state).empty());
  // Goes through a different state and puts a record into the file. A second read by the first
  // state would bring that record back, so its list staying empty proves that the loaded flag
  // stopped it.
  save({static_record()});
  EXPECT_TRUE(load(*state).empty());  // not read again
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoreTest, AnUnavailableFolderOnLoadIsLoggedAndCountsAsTheLoad) {
  data_dir_ok_ = false;
  test::LogCapture log({"app_lib::local_mcp"});
  auto state = new_state();
  EXPECT_TRUE(load(*state).empty());
  // The flag is set although nothing was read, so later loads on this state return at once and do
  // not log the warning again.
  EXPECT_TRUE(state->loaded.load());
  // The message is the store's own text, then the kind of token store error, then the resolver's
  // reason. It goes to the general target, not to the "::store" one that the decode warning uses.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN app_lib::local_mcp: local-mcp store unavailable: token store "
                             "unavailable: no home folder"});
}

TEST_F(StoreTest, ASaveWithoutTheKeyStillEmitsTheList) {
  keys_ok_ = false;
  test::LogCapture log({"app_lib::local_mcp"});
  save({static_record()});
  // The event follows the list in memory, so it is sent even though the write failed.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_TRUE(events()[0].starts_with(R"(local-mcp:changed [{"id":"lm_2",)")) << events()[0];
  // The key is fetched before the folder or the file is touched, so the failure leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "WARN app_lib::local_mcp: local-mcp store save failed: token store "))
      << log.lines()[0];
}

TEST_F(StoreTest, SavesWaitingBehindAnotherWriteTheNewestList) {
  auto state = new_state();
  // Holding the mutex keeps the spawned save from copying the list until the test lets go.
  auto hold = block_on(state->save_mutex.lock());
  auto save_task = [](LocalMcpState& state) -> boost::asio::awaitable<void> {
    co_await local_mcp_store_save(state);
  };
  // Shared ownership keeps the flag alive for the spawned task as well as for the wait below.
  auto first = std::make_shared<std::atomic<bool>>(false);
  runtime_.spawn([&, first]() -> boost::asio::awaitable<void> {
    co_await save_task(*state);
    first->store(true);
  });
  // The record is added while the save cannot get past the mutex. A save that copied the list
  // before taking the mutex could miss it and write an empty array.
  block_on([](LocalMcpState& state) -> boost::asio::awaitable<void> {
    auto servers = co_await state.servers.write();
    servers->push_back(static_record());
  }(*state));
  hold.unlock();
  // The flag is set after the save has returned, so once it is true both the file and the event
  // are complete and can be checked without a race.
  ASSERT_TRUE(async::testing::eventually([&] { return first->load(); }));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_NE(events()[0].find("lm_2"), std::string::npos);
  EXPECT_NE(file_plaintext().find("lm_2"), std::string::npos);
}

class RemoveTest : public StoreTest {
 protected:
  // Loads first so that the state counts as loaded, then replaces the list without saving. No file
  // or event exists at that point, so whatever a test counts afterwards comes from the removal.
  std::shared_ptr<LocalMcpState> state_with(std::vector<ServerRecord> records) {
    auto state = new_state();
    state->computer_link_set(link_);
    block_on([](LocalMcpState& state,
                std::vector<ServerRecord> records) -> boost::asio::awaitable<void> {
      co_await local_mcp_store_load(state);
      auto servers = co_await state.servers.write();
      *servers = std::move(records);
    }(*state, std::move(records)));
    return state;
  }
  std::optional<ServerRecord> remove(LocalMcpState& state, std::string id) {
    return block_on(local_mcp_store_remove(state, std::move(id)));
  }

  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
};

TEST_F(RemoveTest, AnUnknownIdSavesAndEmitsNothing) {
  auto state = state_with({static_record(), computer_record()});
  EXPECT_FALSE(remove(*state, "lm_missing").has_value());
  // The change function returned false for the unknown id, so the update ended before the save and
  // before any call to the link.
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  EXPECT_TRUE(link_->calls().empty());
}

TEST_F(RemoveTest, RemovingUyapResetsNothing) {
  auto state = state_with({uyap_record(), computer_record()});
  // The computer record stays in the list, so its connection keys are the same before and after.
  // The save runs, but neither link call is made.
  auto removed = remove(*state, "lm_builtin_uyap");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->url, kBuiltinUyapUrl);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(link_->calls().empty());
}

TEST_F(RemoveTest, RemovingComputerResetsUnderTheLockAndEndsTheSessionAfterTheSave) {
  auto state = state_with({static_record(), computer_record(), uyap_record()});
  bool locked_during_reset = false;
  // Tries the lock without waiting, since a blocking read from inside the callback would wait for
  // the very update that called it. An empty result means the write lock is held.
  link_->during_reset = [&] { locked_during_reset = !state->servers.try_read().has_value(); };
  std::size_t events_at_end = 0;
  // The save emits one event, so a count of 1 at this moment shows that the session ended after
  // the save and not before it.
  link_->during_end = [&] { events_at_end = events().size(); };

  ASSERT_TRUE(remove(*state, "lm_builtin_computer").has_value());
  EXPECT_EQ(link_->calls(), (std::vector<std::string>{"reset", "end_session"}));
  EXPECT_TRUE(locked_during_reset);
  EXPECT_EQ(events_at_end, 1u);
  // Read through a new state, so this checks the file. The remaining records keep their order.
  const auto left = load_fresh();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, "lm_2");
  EXPECT_EQ(left[1].id, "lm_builtin_uyap");
}

TEST_F(RemoveTest, WithoutALinkRemovingComputerStillSaves) {
  // Must come before state_with, which hands the pointer to the state. The update then has no link
  // to notify but still has to save.
  link_ = nullptr;
  auto state = state_with({computer_record()});
  ASSERT_TRUE(remove(*state, "lm_builtin_computer").has_value());
  EXPECT_EQ(events().size(), 1u);
}

// Keys are compared as a sequence: dc_1, dc_2 differs from dc_2, dc_1. The static record between
// the two in `forward` adds no key, so that list counts as equal to `same_keys`.
TEST(ComputerConnectionKeys, SwappedComputerRecordsAreAChange) {
  const std::vector<ServerRecord> forward = {computer_record("dc_1"), static_record(),
                                             computer_record("dc_2")};
  const std::vector<ServerRecord> swapped = {computer_record("dc_2"), computer_record("dc_1")};
  const std::vector<ServerRecord> same_keys = {computer_record("dc_1"), computer_record("dc_2")};
  EXPECT_NE(computer_connection_keys(forward), computer_connection_keys(swapped));
  EXPECT_EQ(computer_connection_keys(forward), computer_connection_keys(same_keys));
}

TEST(RelayConnectionTokens, AnnouncesBuiltInRecordsOfTheOrganisationAndPerson) {
  ServerRecord no_token = uyap_record();
  // Each of the next records breaks one condition: no token, another organisation, another person
  // on a computer record, or a transport that is not built-in although the URL is the computer's.
  no_token.relay_token.reset();
  ServerRecord other_org = uyap_record();
  other_org.org_id = "org-2";
  other_org.connection_id = "dc_other_org";
  ServerRecord other_person = computer_record("dc_someone", "person-2");
  ServerRecord not_built_in = computer_record("dc_plain");
  not_built_in.transport = ServerTransport::kStreamableHttp;
  ServerRecord uyap_any_person = uyap_record();
  // The person is checked only for the computer URL, so this record is announced for "person-1"
  // all the same.
  uyap_any_person.human_id = "person-9";
  uyap_any_person.connection_id = "dc_uyap_2";
  const std::vector<ServerRecord> records = {no_token,     other_org,    computer_record(),
                                             other_person, not_built_in, uyap_any_person};
  using Pair = std::pair<std::string, std::string>;
  // Six records go in and two pairs come out, in list order. The second pair keeps the helper's
  // token, because only its connection id was replaced.
  EXPECT_EQ(relay_connection_tokens(records, "org-1", "person-1"),
            (std::vector<Pair>{{"dc_1", "dr1.org-1.device.dc_1"},
                               {"dc_uyap_2", "dr1.org-1.device.uyap"}}));
}

}  // namespace
}  // namespace tessary::local_mcp
