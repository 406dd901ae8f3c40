/*
 * Drives the four commands through an application object against a fake service and a temporary
 * home folder, then compares the answers, the requests the service recorded and the files on disk.
 * The fixture's SetUp routes key requests to keys_reply and manages an AgentSshHost with fixed
 * parts. Tests choose the service's answers with answer_post, answer_list and answer_delete before
 * they call a command. Those answers and the recorded bodies are shared with the service's
 * handler, so mutex_ guards them. The last test checks local_host_name without the fixture.
 */
#include "agent_ssh/ssh_commands.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent_ssh/agent_ssh_test_support.hpp"
#include "agent_ssh/files.hpp"
#include "agent_ssh/proxy_token.hpp"
#include "agent_ssh/ssh_keypair.hpp"
#include "base/json/reader.hpp"
#include "base/text/base64.hpp"
#include "gateway/gateway_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/read_file.hpp"
#include "token_store/sealed_blob.hpp"

namespace tessary::agent_ssh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::err;
using shell::testing::ok;
using tessary::test::read_file;

// The path keeps the id's capitals, underscore and dot, while the alias made from it is
// tessary-build-agent01.
constexpr std::string_view kKeysPath = "/v2/agents/Build_Agent.01/computer/ssh/keys";
constexpr std::string_view kConnectUrl = "wss://api.tessary.app/v2/agents/x/computer/ssh/connect";
constexpr std::string_view kMachineId = "machine-one";

const std::string_view kWindow[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kWindow, {}}};
// The grants are for the window "main", the page that start() invokes commands from.
const shell::AclEntry kAcl[] = {
    {"agent_ssh_local", kGrant}, {"agent_ssh_refresh_user", kGrant}, {"agent_ssh_remove", kGrant},
    {"agent_ssh_setup", kGrant}, {"gateway_init", kGrant},
};

// Builds the key from 32 equal bytes, the length of an Ed25519 public key. The same fill gives the
// same line each time, so known_hosts can be compared exactly.
std::string host_key(char fill = '\x07') {
  return "ssh-ed25519 " + text::base64_encode(ssh_ed25519_public_blob(std::string(32, fill)));
}

// The registration reply: {"data": {...}} with every member; `change` edits the inner object.
std::string created_reply(std::string key_id, const std::function<void(json&)>& change = {}) {
  // The inner braces around host_key() make an array of one string. The member "unknown" shows
  // that extra members do not spoil a reply.
  json data = {{"keyId", std::move(key_id)}, {"sshUser", "ubuntu"},
               {"hostKeys", {host_key()}},   {"proxyToken", "proxy-secret"},
               {"connectUrl", kConnectUrl},  {"unknown", 1}};
  // Runs before the object is wrapped and written out, so a test can erase a member, set it to
  // null or replace it.
  if (change) change(data);
  return json{{"data", data}}.dump();
}

std::string local_error(std::string_view message) {
  // nlohmann::json writes members sorted by name, and "kind" sorts before "message", so the text
  // has the same order as the serialiser's.
  return json{{"kind", "local"}, {"message", message}}.dump();
}

// Maps each file's path, relative to the home folder, to its contents. Two equal snapshots mean
// that no file was added, removed or altered; folders are not recorded.
std::map<std::string, std::string> snapshot(const fs::path& home) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), home).string()] = read_file(entry.path()).value_or("?");
    }
  }
  return files;
}

// A file replaced by a rename gets another inode even when its bytes are the same, so this reveals
// a rewrite that a comparison of contents would miss. Zero stands for a failed stat.
ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The application with its commands, a fake service that plays the key endpoints, and a home
// folder of its own.
class AgentSshCommandsTest : public ::testing::Test {
 public:
  void SetUp() override {
    service_ = gateway::testing::start_service();
    ASSERT_NE(service_, nullptr);
    service_->add_route(tessary::test::RouteMatch::when([](const tessary::test::RequestRecord& r) {
                          return r.path().find("/computer/ssh/keys") != std::string::npos;
                        }),
                        [this](const tessary::test::RequestRecord& r) { return keys_reply(r); });
    // Shared with the application, so a test can still change a member through host_ after SetUp,
    // as the development test does with the identifier.
    auto host = std::make_shared<AgentSshHost>();
    host->home_folder = [this] { return std::optional<fs::path>(home_.path()); };
    host->executable_path = [this] {
      // Commands may ask for the path on another thread than the one that calls set_executable.
      std::lock_guard lock(mutex_);
      return std::optional<std::string>(executable_);
    };
    host->host_name = [] { return std::string("LAPTOP-7"); };
    // Passed by address: assigning to machine_ later changes what the commands read, which is how
    // a test makes the machine id fail.
    host->machine_id = &machine_;
    host->owner = &owner_;
    host->app_identifier = identifier_;
    host_ = host;
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    // With a managed host in place, host_for does not fall back to the process's own home folder,
    // executable and machine id.
    app_ = std::make_unique<gateway::testing::GatewayApp>(
        std::move(injection), kAcl, [host](shell::Builder& builder) { builder.manage(host); });
    ASSERT_EQ(app_->init(service_->port()), ok("null"));
  }

  void TearDown() override {
    // Goes first, because a test that stopped early may have left a registration waiting in
    // keys_reply, and the service could not finish with its handler blocked. The application then
    // goes before the service it talks to.
    release_posts();
    app_.reset();
    service_.reset();
  }

  shell::InvokeResponse call(std::string command, const json& args) {
    return app_->call(std::move(command), args.dump());
  }
  shell::InvokeResponse setup(std::string_view agent = "Build_Agent.01") {
    return call("agent_ssh_setup", {{"agentId", agent}});
  }
  shell::InvokeResponse status(std::string_view agent = "Build_Agent.01") {
    return call("agent_ssh_local", {{"agentId", agent}});
  }

  // The next registration reply, the key list and the status DELETEs answer with.
  void answer_post(std::string body, int status = 200) {
    // The answer stays in force for later registrations too, until it is set again.
    std::lock_guard lock(mutex_);
    post_ = {status, std::move(body)};
  }
  void answer_list(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    list_ = {status, std::move(body)};
  }
  void answer_delete(int status) {
    std::lock_guard lock(mutex_);
    delete_status_ = status;
  }
  // Registrations wait in the service, after they are recorded, until release_posts().
  void hold_posts() {
    std::lock_guard lock(mutex_);
    hold_posts_ = true;
  }
  void release_posts() {
    {
      // The flag changes under the mutex that the waiting handler checks it with, so the wake-up
      // cannot be missed. The scope ends before the notification, so a woken handler can take the
      // mutex at once.
      std::lock_guard lock(mutex_);
      hold_posts_ = false;
    }
    released_.notify_all();
  }
  // A call from the page, answered later.
  std::future<shell::InvokeResponse> start(std::string command, const json& args) {
    // Unlike call(), this returns without waiting, so a test can keep one command open while it
    // runs others.
    return app_->page("main")->invoke(std::move(command), shell::Payload::json(args.dump()));
  }
  void set_executable(std::string path) {
    std::lock_guard lock(mutex_);
    executable_ = std::move(path);
  }

  // The registration bodies received.
  std::vector<std::string> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

  // "METHOD path" of every key request so far.
  std::vector<std::string> key_requests() const {
    // The service also records requests outside the key endpoints; they are left out here so that
    // counts and positions refer to key requests alone.
    std::vector<std::string> out;
    for (const auto& r : service_->requests()) {
      if (r.path().find("/computer/ssh/keys") != std::string::npos) {
        out.push_back(r.method + " " + r.path());
      }
    }
    return out;
  }

  fs::path dir() const { return home_.path() / ".ssh" / "tessary"; }
  std::string config() const { return read_file(dir() / "config").value_or("<none>"); }

  // The token file's record, opened with this machine's key.
  std::optional<json> token(std::string_view key_id) const {
    const auto path = proxy_token_path(home_.path(), key_id);
    const auto bytes = path ? read_file(*path) : std::nullopt;
    // A missing file, an unreadable machine id and a blob that does not open all give an empty
    // result, so a test that expects a token checks the sealing as well.
    if (!bytes) return std::nullopt;
    const auto key = proxy_token_key(machine_);
    if (!key) return std::nullopt;
    const auto plain = token_store::sealed_blob_open(crypto::as_bytes(*bytes), *key);
    if (!plain) return std::nullopt;
    return json::parse(std::string(plain->begin(), plain->end()));
  }

  test::TempHome home_;
  platform::FixedMachineIdSource machine_ =
      platform::FixedMachineIdSource::value(std::string(kMachineId));
  platform::RecordingOwnerAccess owner_;
  std::string identifier_ = "app.tessary.client";
  std::shared_ptr<AgentSshHost> host_;
  std::unique_ptr<tessary::test::FakeService> service_;
  std::unique_ptr<gateway::testing::GatewayApp> app_;

 private:
  tessary::test::Reply keys_reply(const tessary::test::RequestRecord& r) {
    // A unique_lock because the wait below has to release the mutex; meanwhile the test can still
    // read posted() and set other answers.
    std::unique_lock lock(mutex_);
    if (r.method == "POST") {
      // Recorded before the wait, so a test can tell that a held registration has reached the
      // service.
      posted_.push_back(r.body);
      released_.wait(lock, [this] { return !hold_posts_; });
      // Read after the wait, so an answer set while the registration was held is the one sent.
      return tessary::test::Reply::text(post_.first, post_.second, "application/json");
    }
    if (r.method == "GET")
      return tessary::test::Reply::text(list_.first, list_.second, "application/json");
    if (r.method == "DELETE")
      return tessary::test::Reply::text(delete_status_, "", "application/json");
    return tessary::test::Reply::text(405, "");
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hold_posts_ = false;
  // The space and the percent sign are there on purpose: the configuration has to quote the path
  // and double the percent sign.
  std::string executable_ = "/opt/Tessary 100%/tessary";
  std::pair<int, std::string> post_{200, created_reply("sshk_one")};
  std::pair<int, std::string> list_{200, R"({"keys":[]})"};
  int delete_status_ = 204;
  std::vector<std::string> posted_;
};

TEST_F(AgentSshCommandsTest, SetUpRegistersTheKeyAndWritesTheFiles) {
  EXPECT_EQ(setup(), ok(R"({"keyId":"sshk_one","hostAlias":"tessary-build-agent01",)"
                        R"("sshUser":"ubuntu"})"));
  // An assertion that ends the test, since the next line reads the first element.
  ASSERT_EQ(posted().size(), 1u);
  const json body = json::parse(posted()[0]);
  EXPECT_EQ(body["label"], "LAPTOP-7");
  const std::string public_key = body["publicKey"];
  EXPECT_TRUE(public_key.starts_with("ssh-ed25519 ")) << public_key;
  EXPECT_TRUE(public_key.ends_with(" tessary LAPTOP-7")) << public_key;
  // The line sent to the service and the one on disk must be the same key, or a login would offer
  // a key that the service does not know.
  EXPECT_EQ(read_file(dir() / "tessary-build-agent01.pub"), public_key + "\n");
  EXPECT_EQ(key_requests(), std::vector<std::string>{"POST " + std::string(kKeysPath)});

  // Read back with the key derived from the same machine id, so this also shows that the file was
  // sealed for this machine.
  EXPECT_EQ(token("sshk_one"), json({{"agentId", "Build_Agent.01"},
                                     {"keyId", "sshk_one"},
                                     {"token", "proxy-secret"},
                                     {"connectUrl", kConnectUrl}}));
  // ssh expands percent sequences in ProxyCommand, so the single "%" of the path has to appear as
  // "%%" to reach the program unchanged.
  EXPECT_NE(config().find("ProxyCommand \"/opt/Tessary 100%%/tessary\" ssh-proxy --agent "
                          "Build_Agent.01 --key sshk_one\r\n"),
            std::string::npos)
      << config();
  EXPECT_EQ(read_file(dir() / "known_hosts"), "tessary-build-agent01 " + host_key() + "\n");
  EXPECT_EQ(read_file(home_.path() / ".ssh" / "config"), "Include ~/.ssh/tessary/config\n");
  // The answer of the set-up came from the reply; this one is read from the files, and both must
  // agree.
  EXPECT_EQ(status(), ok(R"({"keyId":"sshk_one","hostAlias":"tessary-build-agent01",)"
                         R"("sshUser":"ubuntu"})"));
}

TEST_F(AgentSshCommandsTest, DevelopmentBuildsGetTheDevAlias) {
  // Takes effect although the application is already running, because host_for reads the managed
  // host afresh for each command.
  host_->app_identifier = "app.tessary.client.dev";
  // A null user is accepted and passed on as null in the answer.
  answer_post(created_reply("sshk_one", [](json& d) { d["sshUser"] = nullptr; }));
  EXPECT_EQ(setup(), ok(R"({"keyId":"sshk_one","hostAlias":"tessary-build-agent01-dev",)"
                        R"("sshUser":null})"));
  EXPECT_TRUE(fs::exists(dir() / "tessary-build-agent01-dev"));
}

TEST_F(AgentSshCommandsTest, RefusalsBeforeTheRegistrationSendNothing) {
  // Two ways for an id to fail: a leading dot, and a length of 129 characters.
  EXPECT_EQ(setup(".agent"), err(local_error("Not a valid agent.")));
  EXPECT_EQ(setup(std::string(129, 'a')), err(local_error("Not a valid agent.")));
  // Each path holds a character that keeps a special meaning inside double quotes in a shell: a
  // dollar sign, a double quote or a backtick.
  for (const char* path : {"/opt/$HOME/tessary", "/opt/a\"b/tessary", "/opt/`x`/tessary"}) {
    set_executable(path);
    EXPECT_EQ(setup(), err(local_error("Tessary is installed in a folder SSH can't use. "
                                       "Reinstall it in the default folder.")))
        << path;
  }
  // The path is checked before the machine id, so a usable one has to be back in place for the
  // next refusal to be reached.
  set_executable("/opt/tessary");
  machine_ = platform::FixedMachineIdSource::failure("no id");
  EXPECT_EQ(setup(),
            err(local_error("Couldn't read this computer's id to protect the SSH token.")));
  // Covers all the refusals above at once: none of them sent a key request or created the SSH
  // folder.
  EXPECT_TRUE(key_requests().empty());
  EXPECT_FALSE(fs::exists(home_.path() / ".ssh"));
}

TEST_F(AgentSshCommandsTest, ServiceErrorsPassThrough) {
  answer_post(R"({"error":"nope"})", 403);
  // The service's body is carried as a string, so its own quotes appear escaped inside the JSON.
  EXPECT_EQ(setup(), err(R"({"kind":"http","status":403,"body":"{\"error\":\"nope\"}"})"));
  EXPECT_FALSE(fs::exists(home_.path() / ".ssh"));
}

TEST_F(AgentSshCommandsTest, UnusableRepliesDeleteTheNewKey) {
  struct Case {
    const char* name;
    std::string agent;
    std::function<void(json&)> change;
  };
  // The first case leaves the reply unchanged: there the agent id is what fails the validation.
  // The others spoil one member of the reply each.
  const Case cases[] = {
      {"all underscores", "___", {}},
      {"host key with a comment", "a1", [](json& d) { d["hostKeys"] = {host_key() + " root@x"}; }},
      {"no host keys", "a1", [](json& d) { d["hostKeys"] = json::array(); }},
      {"ws address", "a1",
       [](json& d) { d["connectUrl"] = "ws://api.tessary.app/v2/agents/x/computer/ssh/connect"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessary::test::LogCapture log({"app_lib::agent_ssh"});
    // The service keeps its requests from one case to the next, so the count is taken relative to
    // this point.
    const std::size_t before = key_requests().size();
    answer_post(created_reply("sshk_bad", c.change));
    EXPECT_EQ(call("agent_ssh_setup", {{"agentId", c.agent}}),
              err(local_error("The server's answer could not be used. Nothing was changed.")));
    const auto requests = key_requests();
    // Two more requests: the registration, then the DELETE checked in the next line.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back(), "DELETE /v2/agents/" + c.agent + "/computer/ssh/keys/sshk_bad");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN app_lib::agent_ssh: agent_ssh_setup: "
                                                    "local install failed: invalid answer"});
    // The clean-up asks for a token file that was not written, and must not create folders on the
    // way.
    EXPECT_FALSE(fs::exists(home_.path() / ".ssh"));
  }
}

TEST_F(AgentSshCommandsTest, UnreadableRepliesDeleteNothing) {
  // The first body still contains a key id, but without the proxy token the reply does not read as
  // a whole, so the id is not used for a DELETE. The second is valid JSON of the wrong shape.
  for (const std::string& body :
       {created_reply("sshk_one", [](json& d) { d.erase("proxyToken"); }), std::string("[1]")}) {
    answer_post(body);
    EXPECT_EQ(setup(), err(local_error("The server's answer could not be read."))) << body;
  }
  EXPECT_EQ(key_requests().size(), 2u);  // the two POSTs
  EXPECT_FALSE(fs::exists(home_.path() / ".ssh"));
}

TEST_F(AgentSshCommandsTest, ANewKeyReplacesTheEarlierOne) {
  ASSERT_EQ(setup().kind, shell::InvokeResponse::Kind::kOkJson);
  // Kept to show below that the second set-up wrote a newly generated key over the first one under
  // the same alias.
  const std::string first_private = read_file(dir() / "tessary-build-agent01").value_or("");
  answer_post(created_reply("sshk_two"));
  EXPECT_EQ(setup(), ok(R"({"keyId":"sshk_two","hostAlias":"tessary-build-agent01",)"
                        R"("sshUser":"ubuntu"})"));
  // As the last request it comes after the second registration, so at no point was the agent left
  // without a registered key.
  EXPECT_EQ(key_requests().back(), "DELETE " + std::string(kKeysPath) + "/sshk_one");
  EXPECT_FALSE(token("sshk_one"));
  EXPECT_TRUE(token("sshk_two"));
  EXPECT_NE(read_file(dir() / "tessary-build-agent01"), first_private);
  EXPECT_EQ(config().find("sshk_one"), std::string::npos) << config();
}

TEST_F(AgentSshCommandsTest, AFailedSecondSetUpKeepsTheFirst) {
  // The user's own configuration is part of the snapshot, so the failed set-up is held to leaving
  // it alone too.
  test::write_text(home_.path() / ".ssh" / "config", "Host mine\n");
  ASSERT_EQ(setup().kind, shell::InvokeResponse::Kind::kOkJson);
  const auto before = snapshot(home_.path());
  // A folder under the name of the temporary file blocks the write of the managed configuration,
  // so the set-up fails after the key was registered.
  fs::create_directories(dir() / "config.tessary-tmp");

  tessary::test::LogCapture log({"app_lib::agent_ssh"});
  answer_post(created_reply("sshk_two"));
  EXPECT_EQ(setup(), err(local_error("Couldn't write the SSH settings on this computer. Nothing "
                                     "was changed.")));
  fs::remove(dir() / "config.tessary-tmp");
  // Equal snapshots prove several things together: the token of sshk_two is gone, the first
  // private key was not overwritten, and the configuration still names sshk_one.
  EXPECT_EQ(snapshot(home_.path()), before);
  EXPECT_EQ(key_requests().back(), "DELETE " + std::string(kKeysPath) + "/sshk_two");
  ASSERT_EQ(log.lines().size(), 1u);
  // Only the start is compared, because the rest is the install's own error text.
  EXPECT_TRUE(log.lines()[0].starts_with(
      "WARN app_lib::agent_ssh: agent_ssh_setup: local install failed: "));
  EXPECT_EQ(status(), ok(R"({"keyId":"sshk_one","hostAlias":"tessary-build-agent01",)"
                         R"("sshUser":"ubuntu"})"));
}

TEST_F(AgentSshCommandsTest, ASetUpWaitingForTheServiceHoldsUpNoOtherCommand) {
  using namespace std::chrono_literals;
  // agent-b is set up before registrations are held, so its status is known and can be compared
  // while the other set-up waits.
  answer_post(created_reply("sshk_b"));
  ASSERT_EQ(setup("agent-b").kind, shell::InvokeResponse::Kind::kOkJson);
  const auto b_status = status("agent-b");
  hold_posts();
  answer_post(created_reply("sshk_one"));
  auto pending = start("agent_ssh_setup", {{"agentId", "Build_Agent.01"}});
  // Polls for up to ten seconds, 2000 times 5 ms. The second body is the held registration; the
  // first came from agent-b.
  for (int i = 0; i < 2000 && posted().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(posted().size(), 2u);

  auto other = start("agent_ssh_local", {{"agentId", "agent-b"}});
  // If the waiting set-up held the lock across its request, this status could not take it and the
  // wait would run out.
  ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(other.get(), b_status);
  auto same = start("agent_ssh_local", {{"agentId", "Build_Agent.01"}});
  ASSERT_EQ(same.wait_for(20s), std::future_status::ready);
  // The same agent has no set-up yet, because files are written only after the service answers.
  EXPECT_EQ(same.get(), ok("null"));
  // Confirms that the set-up was still open while both statuses were answered; otherwise they
  // would prove nothing.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

  release_posts();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get(), ok(R"({"keyId":"sshk_one","hostAlias":"tessary-build-agent01",)"
                              R"("sshUser":"ubuntu"})"));
}

TEST_F(AgentSshCommandsTest, AnAliasAnotherAgentHoldsIsRefusedAndRemovalKeepsItsFiles) {
  answer_post(created_reply("sshk_upper"));
  // The alias is in lower case, so "Agent-1" and "agent-1" both come to tessary-agent-1.
  ASSERT_EQ(setup("Agent-1"), ok(R"({"keyId":"sshk_upper","hostAlias":"tessary-agent-1",)"
                                 R"("sshUser":"ubuntu"})"));
  const auto before = snapshot(home_.path());
  const std::size_t sent = key_requests().size();
  answer_post(created_reply("sshk_lower"));
  const std::string taken = local_error(
      "Another agent's SSH set-up on this computer already uses the name tessary-agent-1. Remove "
      "that set-up first, then try again.");
  EXPECT_EQ(setup("agent-1"), err(taken));
  EXPECT_EQ(key_requests().size(), sent);  // nothing registered
  EXPECT_EQ(snapshot(home_.path()), before);

  // Files written before such a clash was refused: two blocks for one alias. Removing one agent
  // leaves the key files and host keys the other's block names.
  const std::string upper_block = config().substr(config().find("# >>> tessary agent Agent-1"));
  // Builds the second block from the first by changing the agent id in its markers and the key id,
  // and leaves the alias as it is.
  std::string lower_block = upper_block;
  for (const auto& [from, to] :
       {std::pair{"agent Agent-1", "agent agent-1"}, std::pair{"sshk_upper", "sshk_lower"}}) {
    // The loop ends because neither replacement contains the text it replaces; the search tells
    // "Agent-1" from "agent-1".
    for (std::size_t at; (at = lower_block.find(from)) != std::string::npos;) {
      lower_block.replace(at, std::string_view(from).size(), to);
    }
  }
  test::write_text(dir() / "config", config() + "\r\n" + lower_block);
  answer_delete(204);
  EXPECT_EQ(call("agent_ssh_remove", {{"agentId", "agent-1"}, {"keyId", "sshk_lower"}}),
            ok("null"));
  EXPECT_TRUE(fs::exists(dir() / "tessary-agent-1"));
  EXPECT_TRUE(fs::exists(dir() / "tessary-agent-1.pub"));
  EXPECT_EQ(read_file(dir() / "known_hosts"), "tessary-agent-1 " + host_key() + "\n");
  // The search is case-sensitive, so the surviving header "Agent-1 key" does not match it.
  EXPECT_EQ(config().find("agent-1 key"), std::string::npos) << config();
  EXPECT_EQ(status("Agent-1"), ok(R"({"keyId":"sshk_upper","hostAlias":"tessary-agent-1",)"
                                  R"("sshUser":"ubuntu"})"));
}

TEST_F(AgentSshCommandsTest, StatusNeedsTheBlockAndTheTokenFile) {
  EXPECT_EQ(status(), ok("null"));
  EXPECT_EQ(status("-x"), err(local_error("Not a valid agent.")));
  ASSERT_EQ(setup().kind, shell::InvokeResponse::Kind::kOkJson);
  // The block is still in the configuration, but without its token file the set-up does not count.
  fs::remove(*proxy_token_path(home_.path(), "sshk_one"));
  EXPECT_EQ(status(), ok("null"));
}

TEST_F(AgentSshCommandsTest, StatusDropsInvalidBlocks) {
  const std::string header(kManagedConfigHeader);
  const std::string good =
      "# >>> tessary agent a1 key sshk_1\nHost tessary-a1\n# <<< tessary agent a1\n";
  // One good block and two bad ones: b2 has a capital letter in its alias, and b#3 has an id and
  // an alias that break the rules.
  test::write_text(
      dir() / "config",
      header + "\n\n" + good +
          "# >>> tessary agent b2 key sshk_2\nHost tessary-B2\n# <<< tessary agent b2\n"
          "# >>> tessary agent b#3 key sshk_3\nHost tessary_b3\n  User x\n"
          "# <<< tessary agent b#3\n");
  // Both a1 and b2 get a token file, so a missing token cannot be the reason that b2 answers null.
  test::write_text(dir() / "tokens" / "sshk_1.bin", "x");
  test::write_text(dir() / "tokens" / "sshk_2.bin", "x");

  tessary::test::LogCapture log({"app_lib::agent_ssh::files"});
  // Asking about one agent prunes the whole file, so the block of b#3 goes in the same pass. Its
  // id breaks the identifier rule and is logged as "<unreadable>" instead of being quoted.
  EXPECT_EQ(status("b2"), ok("null"));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "WARN app_lib::agent_ssh::files: agent_ssh: dropped an invalid SSH block for agent b2",
          "WARN app_lib::agent_ssh::files: agent_ssh: dropped an invalid SSH block for agent "
          "<unreadable>"}));
  // The good block keeps its bytes, including its plain line feeds.
  EXPECT_EQ(config(), header + "\n\n" + good);
  EXPECT_EQ(status("a1"), ok(R"({"keyId":"sshk_1","hostAlias":"tessary-a1","sshUser":null})"));
  EXPECT_EQ(log.lines().size(), 2u);  // nothing more to drop, nothing written
}

TEST_F(AgentSshCommandsTest, RefreshRewritesOnlyTheUserLine) {
  // A neighbour with a User line of its own, which must come through unchanged.
  const std::string other =
      "# >>> tessary agent zz key sshk_9\r\nHost tessary-zz\r\n"
      "  User keep\r\n# <<< tessary agent zz\r\n";
  const std::string block_head = "# >>> tessary agent a1 key sshk_1\r\nHost tessary-a1\r\n";
  const std::string block_tail =
      "  IdentityFile ~/.ssh/tessary/tessary-a1\r\n"
      "# <<< tessary agent a1\r\n";
  // The block of a1 has no User line yet, so the first refresh has to insert one after the Host
  // line.
  test::write_text(dir() / "config", "# head\r\n\r\n" + block_head + block_tail + other);
  test::write_text(dir() / "tokens" / "sshk_1.bin", "x");

  // The list may sit under "data", and an entry may be an object or a pair of key id and user. The
  // entry for sshk_0 must not be picked.
  answer_list(R"({"data":{"keys":[{"keyId":"sshk_0","sshUser":"no"},["sshk_1","bob"]]}})");
  EXPECT_EQ(call("agent_ssh_refresh_user", {{"agentId", "a1"}}),
            ok(R"({"keyId":"sshk_1","hostAlias":"tessary-a1","sshUser":"bob"})"));
  EXPECT_EQ(config(), "# head\r\n\r\n" + block_head + "  User bob\r\n" + block_tail + other);
  EXPECT_EQ(key_requests().back(), "GET /v2/agents/a1/computer/ssh/keys");

  // The same user, a user the identifier rule refuses, or no list: nothing is written.
  const ino_t written = inode(dir() / "config");
  // An object without a "keys" member counts as an empty list, while an entry without a key id,
  // tried further down, is an unreadable answer.
  for (const char* list : {R"({"keys":[{"keyId":"sshk_1","sshUser":"bob"}]})",
                           R"({"keys":[{"keyId":"sshk_1","sshUser":"bad user"}]})",
                           R"({"keys":[]})", R"({"other":1})"}) {
    answer_list(list);
    EXPECT_EQ(call("agent_ssh_refresh_user", {{"agentId", "a1"}}),
              ok(R"({"keyId":"sshk_1","hostAlias":"tessary-a1","sshUser":"bob"})"))
        << list;
  }
  EXPECT_EQ(inode(dir() / "config"), written);

  answer_list(R"({"keys":[{"sshUser":"bob"}]})");
  EXPECT_EQ(call("agent_ssh_refresh_user", {{"agentId", "a1"}}),
            err(local_error("The server's answer could not be read.")));
  answer_list("down", 502);
  EXPECT_EQ(call("agent_ssh_refresh_user", {{"agentId", "a1"}}),
            err(R"({"kind":"http","status":502,"body":"down"})"));
  const std::size_t sent = key_requests().size();
  // An agent without a set-up gets null before the service is asked, which the unchanged count
  // confirms.
  EXPECT_EQ(call("agent_ssh_refresh_user", {{"agentId", "nobody"}}), ok("null"));
  EXPECT_EQ(key_requests().size(), sent);
}

TEST_F(AgentSshCommandsTest, RemoveCleansUpAfterA404) {
  test::write_text(home_.path() / ".ssh" / "config", "Host mine\n");
  ASSERT_EQ(setup().kind, shell::InvokeResponse::Kind::kOkJson);
  // Removal has to cope with a known_hosts file that is already gone.
  fs::remove(dir() / "known_hosts");
  answer_delete(404);
  EXPECT_EQ(call("agent_ssh_remove", {{"agentId", "Build_Agent.01"}, {"keyId", "sshk_one"}}),
            ok("null"));
  EXPECT_EQ(key_requests().back(), "DELETE " + std::string(kKeysPath) + "/sshk_one");
  // The managed file stays behind with its header, so the Include line in the user's configuration
  // still has a target.
  EXPECT_EQ(config(), std::string(kManagedConfigHeader) + "\r\n\r\n");
  // The Include stands above "Host mine"; below it, ssh would apply the included file only when
  // that host matches.
  EXPECT_EQ(read_file(home_.path() / ".ssh" / "config"),
            "Include ~/.ssh/tessary/config\n\nHost mine\n");
  EXPECT_TRUE(fs::exists(home_.path() / ".ssh" / "config.tessary-backup"));
  EXPECT_FALSE(fs::exists(dir() / "tessary-build-agent01"));
  EXPECT_FALSE(fs::exists(dir() / "tessary-build-agent01.pub"));
  EXPECT_FALSE(token("sshk_one"));
  EXPECT_EQ(status(), ok("null"));
}

TEST_F(AgentSshCommandsTest, RemoveLeavesOtherKeysAndFailedDeletesAlone) {
  ASSERT_EQ(setup().kind, shell::InvokeResponse::Kind::kOkJson);
  const auto before = snapshot(home_.path());
  // The service is asked to delete the other key, but the block here names sshk_one, so the files
  // stay.
  EXPECT_EQ(call("agent_ssh_remove", {{"agentId", "Build_Agent.01"}, {"keyId", "sshk_other"}}),
            ok("null"));
  EXPECT_EQ(key_requests().back(), "DELETE " + std::string(kKeysPath) + "/sshk_other");
  answer_delete(500);
  EXPECT_EQ(call("agent_ssh_remove", {{"agentId", "Build_Agent.01"}, {"keyId", "sshk_one"}}),
            err(R"({"kind":"http","status":500,"body":""})"));
  EXPECT_EQ(snapshot(home_.path()), before);
  const std::size_t sent = key_requests().size();
  // Refused for its slash before a path is built, so the request count stays the same.
  EXPECT_EQ(call("agent_ssh_remove", {{"agentId", "Build_Agent.01"}, {"keyId", "bad/id"}}),
            err(local_error("Not a valid device.")));
  EXPECT_EQ(key_requests().size(), sent);
}

TEST(AgentSshHostName, FallsBackInOrderAndKeeps64Characters) {
  test::TempHome folder;
  const fs::path file = folder.path() / "hostname";
  const fs::path missing = folder.path() / "none";
  // The tab, the space and the line feed around the name check the trimming.
  test::write_text(file, " \tbox-1\n");
  EXPECT_EQ(local_host_name("LAPTOP-7", file), "LAPTOP-7");
  EXPECT_EQ(local_host_name("", file), "box-1");
  // A lone 0xFF byte is not valid UTF-8, so the name from the file is used.
  EXPECT_EQ(local_host_name(std::string_view("\xff"), file), "box-1");
  EXPECT_EQ(local_host_name(std::nullopt, missing), "This computer");
  // White space alone trims to nothing and counts as no name.
  test::write_text(file, "\n  \n");
  EXPECT_EQ(local_host_name(std::nullopt, file), "This computer");
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "é";
  const std::string cut = local_host_name(long_name, file);
  EXPECT_EQ(cut.size(), 128u);  // 64 characters of two bytes
}

}  // namespace
}  // namespace tessary::agent_ssh
