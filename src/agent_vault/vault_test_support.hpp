/*
 * Keys start from fixed seed texts or the shared signer file, and the Node peer turns them into
 * public halves, signatures and envelopes, so the code under test is checked against answers made
 * outside it. The statement and context texts are put together by hand, because signatures and
 * seals cover exact bytes. Signers, intake key and peer are created on first use and shared by the
 * whole program. VaultApp joins the gateway and vault states to a manual clock and a memory
 * clipboard; a test sends commands through it and moves time itself.
 */
#pragma once

// Test-only: the vault's commands in a small application with a fake service over TLS, a manual
// clock, an in-memory clipboard and a long-lived Node peer that seals and signs like the service.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_vault/clipboard.hpp"
#include "agent_vault/signer.hpp"
#include "agent_vault/vault_ids.hpp"
#include "agent_vault/vault_state.hpp"
#include "base/async/manual_clock.hpp"
#include "base/text/base64.hpp"
#include "config/deployment.hpp"
#include "crypto/hash.hpp"
#include "crypto/peer_testing.hpp"
#include "gateway/gateway_test_support.hpp"
#include "platform/memory_clipboard.hpp"

// POSIX leaves this declaration to the program. The peer is spawned with it and so inherits the
// test's environment.
extern char** environ;

namespace tessary::agent_vault::testing {

using crypto::testing::hex_of;
using crypto::testing::unhex;

// One Node peer process for the whole test program, answering one JSON line per request.
class LinePeer {
 public:
  // Two pipes join the processes: `in` carries requests to the child's standard input, `out`
  // brings its standard output back. The checks are EXPECT because the fatal ASSERT forms return
  // from the function, which a constructor does not allow.
  LinePeer() {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's end of each pipe becomes its standard input or output. The parent's ends are
    // closed in the child, since a copy of in[1] left open there would keep its input from ever
    // reaching end of file.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Kept in a named string so that the pointer c_str() gives to argv stays valid through the
    // spawn.
    const std::string script = std::string(TESSARY_NODE_PEERS) + "/pq_peer.mjs";
    std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                               nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ), 0);
    // Next the parent closes its copies of the child's ends. With out[1] still open here, a read
    // after the peer's exit would block instead of reporting end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing to_ gives the peer end of file on its input. The wait then blocks until it has exited
  // and reaps it, so no zombie is left.
  ~LinePeer() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // The lock covers both the write and the read of the answer, so callers on different threads
  // cannot take each other's reply.
  nlohmann::json call(const nlohmann::json& request) {
    std::lock_guard lock(mutex_);
    // dump() escapes line breaks inside strings, so the one added here is the only one in the text
    // and marks the end of the request.
    const std::string line = request.dump() + "\n";
    // A write to a pipe may take only part of a long line; the loop goes on from the first unsent
    // byte.
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::write(to_, line.data() + sent, line.size() - sent);
      if (n <= 0) return {{"err", "peer gone"}};
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      // A reply longer than one read builds up in buffer_ until its newline arrives. Bytes after
      // the newline stay there for the next call.
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        auto reply = nlohmann::json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return reply;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      // Zero means the peer closed its output, a negative value an error. The caller gets an
      // object with only "err", so members it looks for are absent.
      if (n <= 0) return {{"err", "peer gone"}};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The local static is initialised once even when threads race to it, and its destructor ends the
  // peer at program exit.
  static LinePeer& shared() {
    static LinePeer peer;
    return peer;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::mutex mutex_;
  // Output read from the peer but not yet returned as a reply; guarded by mutex_.
  std::string buffer_;
};

inline std::string b64(const std::vector<std::uint8_t>& bytes) { return vault_base64url(bytes); }
// Text that does not decode fails the running test and yields empty bytes, so the caller can go on
// to its own checks.
inline std::vector<std::uint8_t> unb64(std::string_view text) {
  auto bytes = ::tessary::text::base64url_decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// A signer whose private halves the test holds.
struct TestSigner {
  std::string key_id;
  std::vector<std::uint8_t> ed_seed, ml_seed;
  std::string ed25519, mldsa65;  // public halves, base64url
};

// The SHA-256 of a fixed text gives the same 32 bytes on each run, so keys derived from it are
// repeatable without being stored.
inline std::vector<std::uint8_t> seed_for(std::string_view text) {
  const auto digest = crypto::sha256(crypto::as_bytes(text));
  return {digest.begin(), digest.end()};
}

// p1 of the shared development signers (pinned by the tests for the api host) and "A", a newer
// key that p1 rotated to.
inline const std::map<std::string, TestSigner>& test_signers() {
  // Filled on the first call and constant afterwards, so references into the map stay valid for
  // later callers.
  static const std::map<std::string, TestSigner> signers = [] {
    std::map<std::string, TestSigner> out;
    const auto file = nlohmann::json::parse(
        crypto::testing::read_file(crypto::testing::vector_path("vault/dev-signers.json")));
    for (const auto& e : file) {
      if (e["keyId"] == "p1") {
        out["p1"] = {"p1", unhex(e["ed25519Seed"]), unhex(e["mldsa65Seed"]), e["ed25519"],
                     e["mldsa65"]};
      }
    }
    // The public halves of A are not stored anywhere: the peer derives them from the two seeds, so
    // the first use of any signer also starts the peer.
    TestSigner a{"A", seed_for("vault test signer A ed25519"),
                 seed_for("vault test signer A mldsa65"), "", ""};
    a.ed25519 = b64(unhex(
        LinePeer::shared().call({{"op", "ed25519_public"}, {"seed", hex_of(a.ed_seed)}})["pk"]));
    a.mldsa65 = b64(unhex(
        LinePeer::shared().call({{"op", "mldsa65_public"}, {"seed", hex_of(a.ml_seed)}})["pk"]));
    out["A"] = a;
    return out;
  }();
  return signers;
}

// The tables the tests pin: p1 for the production api host.
inline VaultSignerTables test_signer_tables() {
  // A is left out on purpose of this table: here only the statement from rotation_p1_to_a vouches
  // for it.
  const TestSigner& p1 = test_signers().at("p1");
  return {{std::string(config::kApiHost), {{p1.key_id, p1.ed25519, p1.mldsa65}}}};
}

// The hybrid signature of `statement` by the signer.
inline nlohmann::json sign(const std::string& signer_id, const std::string& statement) {
  // Both algorithms sign the same bytes, sent to the peer as hex. at() throws for an id other than
  // "p1" or "A".
  const TestSigner& s = test_signers().at(signer_id);
  const auto ed = LinePeer::shared().call(
      {{"op", "ed25519_sign"}, {"seed", hex_of(s.ed_seed)}, {"msg", hex_of(statement)}});
  const auto ml = LinePeer::shared().call(
      {{"op", "mldsa65_sign"}, {"seed", hex_of(s.ml_seed)}, {"msg", hex_of(statement)}});
  return {{"ed25519", b64(unhex(ed["sig"]))},
          {"mldsa65", b64(unhex(ml["sig"]))},
          {"signingKeyId", signer_id}};
}

// Gives a JSON string literal with its quotes and escapes, ready to be spliced into hand-written
// canonical text.
inline std::string jq(std::string_view text) { return nlohmann::json(text).dump(); }

// The rotation p1 -> A, signed by p1, as a vault keys document member.
inline nlohmann::json rotation_p1_to_a() {
  const TestSigner& a = test_signers().at("A");
  // The signature covers this text byte for byte, so members stand in name order without white
  // space: newId, newKeys, oldId, v. The object returned below is not itself signed but has to
  // carry the same values.
  const std::string statement = std::string(config::KEY_STATEMENT_LABEL) +
                                R"(|transition|{"newId":"A","newKeys":{"ed25519":)" +
                                jq(a.ed25519) + R"(,"mldsa65":)" + jq(a.mldsa65) +
                                R"(},"oldId":"p1","v":1})";
  return {{"v", 1},
          {"oldId", "p1"},
          {"newId", "A"},
          {"newKeys", {{"ed25519", a.ed25519}, {"mldsa65", a.mldsa65}}},
          {"sig", sign("p1", statement)}};
}

// An agent's intake key pair: the seed stays with the test.
struct IntakeKey {
  std::vector<std::uint8_t> seed;
  std::string public_key;  // base64url, 1,622 characters
};

// Made once from a fixed seed. Intake statements publish the public half, and open_intake hands
// the seed to the peer to open what was sealed to it.
inline const IntakeKey& intake_key() {
  static const IntakeKey key = [] {
    IntakeKey k{seed_for("vault test intake key"), ""};
    k.public_key = b64(
        unhex(LinePeer::shared().call({{"op", "xwing_keygen"}, {"seed", hex_of(k.seed)}})["pk"]));
    return k;
  }();
  return key;
}

// The members of an intake statement as the service signs them.
struct IntakeFields {
  std::string key_id = "ik_1";
  std::string org_id = "org_1";
  std::string agent_id = "agent_1";
  std::uint64_t epoch = 7;
  std::string expires_at = "2099-01-01T00:00:00Z";
};

// The statement object, signed by `signer_id` over its canonical text.
inline nlohmann::json intake_statement_json(const IntakeFields& f,
                                            const std::string& signer_id = "p1") {
  // Members go in name order, from agentId to v, and epoch is a bare number: 7, not "7". A test
  // that changes a member of the returned object afterwards leaves the signature over the old
  // value.
  const std::string statement =
      std::string(config::KEY_STATEMENT_LABEL) + R"(|intake|{"agentId":)" + jq(f.agent_id) +
      R"(,"epoch":)" + std::to_string(f.epoch) + R"(,"expiresAt":)" + jq(f.expires_at) +
      R"(,"keyId":)" + jq(f.key_id) + R"(,"orgId":)" + jq(f.org_id) + R"(,"publicKey":)" +
      jq(intake_key().public_key) + R"(,"purpose":"intake","v":1})";
  return {{"v", 1},
          {"purpose", "intake"},
          {"keyId", f.key_id},
          {"publicKey", intake_key().public_key},
          {"orgId", f.org_id},
          {"agentId", f.agent_id},
          {"epoch", f.epoch},
          {"expiresAt", f.expires_at},
          {"sig", sign(signer_id, statement)}};
}

// Seven parts joined by "|" in a fixed order, which sealer and opener must build alike. A reveal
// gives the label, then reveal|org_1|agent_1|vit_abcdefgh, then the key id and sess_1.
inline std::string envelope_context(std::string_view purpose, std::string_view org,
                                    std::string_view agent, std::string_view item,
                                    std::string_view key_id, std::string_view session) {
  return std::string(config::kVaultSealLabel) + "|" + std::string(purpose) + "|" +
         std::string(org) + "|" + std::string(agent) + "|" + std::string(item) + "|" +
         std::string(key_id) + "|" + std::string(session);
}

// The plaintext of an intake envelope, opened by the peer with the intake key; none when the
// peer refuses it.
inline std::optional<std::string> open_intake(const nlohmann::json& envelope, std::string_view org,
                                              std::string_view agent, std::string_view item) {
  // The key and session ids are read from the envelope, while org, agent and item come from the
  // caller, so the test states whom the envelope must have been sealed for.
  const std::string context =
      envelope_context("intake", org, agent, item, envelope["keyId"].get<std::string>(),
                       envelope["sessionId"].get<std::string>());
  const auto reply =
      LinePeer::shared().call({{"op", "envelope_open"},
                               {"seed", hex_of(intake_key().seed)},
                               {"kemCt", hex_of(unb64(envelope["kemCt"].get<std::string>()))},
                               {"nonce", hex_of(unb64(envelope["nonce"].get<std::string>()))},
                               {"ct", hex_of(unb64(envelope["ct"].get<std::string>()))},
                               {"context", context}});
  if (!reply.contains("plaintext")) return std::nullopt;
  const auto bytes = unhex(reply["plaintext"]);
  return std::string(bytes.begin(), bytes.end());
}

// A reveal envelope of `plaintext` sealed by the peer to the recipient key, for these context
// fields; `session` is the sessionId written and used.
inline nlohmann::json seal_reveal(const std::string& recipient_b64, const std::string& plaintext,
                                  std::string_view org, std::string_view agent,
                                  std::string_view item, std::string_view key_id,
                                  std::string_view session = "sess_1") {
  // The peer returns the KEM ciphertext, nonce and ciphertext in hex, and the envelope carries
  // them as base64url. The key id and session written below are the same ones bound into the
  // context.
  const auto sealed = LinePeer::shared().call(
      {{"op", "envelope_seal"},
       {"pk", hex_of(unb64(recipient_b64))},
       {"context", envelope_context("reveal", org, agent, item, key_id, session)},
       {"plaintext", hex_of(plaintext)}});
  return nlohmann::ordered_json{{"v", 1},
                                {"alg", "xwing768+a256gcm"},
                                {"purpose", "reveal"},
                                {"keyId", key_id},
                                {"sessionId", session},
                                {"kemCt", b64(unhex(sealed["kemCt"]))},
                                {"nonce", b64(unhex(sealed["nonce"]))},
                                {"ct", b64(unhex(sealed["ct"]))}};
}

inline constexpr std::string_view kVaultWindow[] = {"main"};
inline const shell::Grant kVaultGrant[] = {{shell::ExecutionContext::kLocal, kVaultWindow, {}}};
// VaultApp passes this list to the application as its access list, so a command that a new test
// calls from the page needs an entry here.
inline const shell::AclEntry kVaultCommands[] = {
    {"agent_vault_copy", kVaultGrant},        {"agent_vault_copy_code", kVaultGrant},
    {"agent_vault_forget", kVaultGrant},      {"agent_vault_reveal", kVaultGrant},
    {"agent_vault_reveal_copy", kVaultGrant}, {"agent_vault_reveal_prepare", kVaultGrant},
    {"agent_vault_seal_hand", kVaultGrant},   {"gateway_init", kVaultGrant},
};

// Waits up to five seconds for `done`.
inline bool eventually(const std::function<bool()>& done) {
  // Timed on the real steady clock, since the manual one moves only when told to. The condition is
  // tried at least once, on the calling thread, and about every 2 ms after that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One process's vault: its runtime, clock, clipboard, gateway and vault states, the dispatcher
// and the "main" page.
class VaultApp {
 public:
  VaultApp(gateway::ClientInjection injection, VaultSignerTables tables) {
    // Reads injection.clients, so it has to come before injection is moved into the gateway state
    // below.
    auto image = gateway::image_client_build(runtime_.executor(), injection.clients);
    EXPECT_TRUE(image.has_value());
    // When the image client failed to build, the test has already been marked failed; the null
    // pointer only lets construction finish.
    gateway_ = std::make_shared<gateway::GatewayState>(
        runtime_.executor(), image ? std::move(*image) : nullptr, std::move(injection));
    board_ = std::make_shared<GuardedClipboard>(clipboard_, clock_, runtime_.executor());
    vault_ = std::make_shared<AgentVaultState>(clock_, std::move(tables), board_);
    // The states are handed to the builder and the dispatcher installed before the app is made;
    // start() comes last, when everything is in place.
    shell::Builder builder;
    builder.manage(gateway_);
    builder.manage(vault_);
    dispatcher_.install(builder);
    shell::Context context = shell::testing::test_context({"main"});
    context.acl = {kVaultCommands, {}, {}};
    app_.emplace(std::move(builder), std::move(context));
    app_->start();
  }
  // The app goes first because its builder was given the states. vault_ goes before board_, which
  // it was constructed with.
  ~VaultApp() {
    app_.reset();
    vault_.reset();
    gateway_.reset();
    board_.reset();
  }
  VaultApp(const VaultApp&) = delete;
  VaultApp& operator=(const VaultApp&) = delete;

  // Returns the finished answer. Use call_later when the test must do something, such as moving
  // the clock, before the answer can come.
  shell::InvokeResponse call(std::string command, const nlohmann::json& args) {
    return app_->call("main", std::move(command), args.dump());
  }

  // The call's answer comes later; `json_text` must live until it does.
  std::future<shell::InvokeResponse> call_later(std::string command, std::string json_text) {
    return app_->page("main")->invoke(std::move(command),
                                      shell::Payload::json(std::move(json_text)));
  }

  // Moves the clock and lets the woken tasks reach their next wait.
  void advance(async::Clock::Duration duration) {
    // Without the wait, a test could look at the state before the tasks woken by the move had run.
    clock_.advance(duration);
    clock_.wait_woken();
  }

  async::ManualClock& clock() { return clock_; }
  async::Runtime& runtime() { return runtime_; }
  std::shared_ptr<gateway::GatewayState> gateway() { return gateway_; }
  std::shared_ptr<AgentVaultState> vault_ref() { return vault_; }
  platform::MemoryClipboard& clipboard() { return *clipboard_; }
  GuardedClipboard& board() { return *board_; }
  AgentVaultState& vault() { return *vault_; }

 private:
  // Declared first and so destroyed last, after the dispatcher and the states that were given the
  // runtime or its executor.
  async::Runtime runtime_{2, 1};
  async::ManualClock clock_;  // goes before the runtime, whose workers resume aborted sleeps
  // Also held by board_, so clipboard() shows a test what the guarded clipboard has written or
  // cleared.
  std::shared_ptr<platform::MemoryClipboard> clipboard_ =
      std::make_shared<platform::MemoryClipboard>();
  lib::Dispatcher dispatcher_{lib::command_table(), runtime_};
  std::shared_ptr<gateway::GatewayState> gateway_;
  std::shared_ptr<GuardedClipboard> board_;
  std::shared_ptr<AgentVaultState> vault_;
  // Optional because it can be built only in the constructor body, once the builder is filled, and
  // has to be torn down ahead of the states.
  std::optional<shell::testing::TestApp> app_;
};

}  // namespace tessary::agent_vault::testing
