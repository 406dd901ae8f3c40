/*
 * Tests signer decoding, statement text, hybrid signatures, the walk along transitions and the
 * reading of keys documents and signer files. The suite holds the private seeds of its signers and
 * has a separate peer program derive the public keys and make the signatures, so the code under
 * test is compared with another implementation. p1 is the pinned start in the walk tests; A and B
 * are reached from it by rotations. rotation() gives an unsigned transition, and sign_all() the
 * signature that a test puts into it.
 */
#include "agent_vault/signer.hpp"

#include <gtest/gtest.h>

#include <map>

#include "agent_vault/vault_ids.hpp"
#include "base/json/writer.hpp"
#include "base/text/base64.hpp"
#include "crypto/hash.hpp"
#include "crypto/peer_testing.hpp"

namespace tessary::agent_vault {
namespace {

using crypto::testing::hex_of;
using crypto::testing::unhex;

// A signer whose private halves the test holds; signatures come from the peer.
struct TestSigner {
  std::string key_id;
  // Sent to the peer in hex with each request for a public key or a signature.
  std::vector<std::uint8_t> ed_seed, ml_seed;
  std::string ed25519, mldsa65;  // public halves, base64url
};

// SHA-256 of a fixed text gives the 32 bytes a seed needs, the same in every run.
std::vector<std::uint8_t> seed_for(std::string_view text) {
  const auto digest = crypto::sha256(crypto::as_bytes(text));
  return {digest.begin(), digest.end()};
}

std::string b64(const std::vector<std::uint8_t>& bytes) { return vault_base64url(bytes); }

// The development signers of the shared vectors, and two more made here.
class SignerWalk : public ::testing::Test {
 protected:
  // Runs once for the suite, so the signers' public keys cost a single call to the peer. The
  // requests go out two per signer in map order, and the replies are matched by position alone.
  static void SetUpTestSuite() {
    const auto file = nlohmann::json::parse(
        crypto::testing::read_file(crypto::testing::vector_path("vault/dev-signers.json")));
    signers_ = new std::map<std::string, TestSigner>();
    for (const auto& e : file) {
      (*signers_)[e["keyId"]] = {e["keyId"], unhex(e["ed25519Seed"]), unhex(e["mldsa65Seed"]),
                                 e["ed25519"], e["mldsa65"]};
    }
    // A and B get seeds only; their public halves are filled in from the peer's replies below.
    for (std::string id : {"A", "B"}) {
      (*signers_)[id] = {id, seed_for("test signer " + id + " ed25519"),
                         seed_for("test signer " + id + " mldsa65"), "", ""};
    }
    std::vector<nlohmann::json> requests;
    for (const auto& [id, s] : *signers_) {
      requests.push_back({{"op", "ed25519_public"}, {"seed", hex_of(s.ed_seed)}});
      requests.push_back({{"op", "mldsa65_public"}, {"seed", hex_of(s.ml_seed)}});
    }
    const auto replies = crypto::testing::run_peer(requests);
    std::size_t i = 0;
    // The map must not change between the two loops: signer number k owns replies 2k and 2k + 1,
    // Ed25519 before ML-DSA.
    for (auto& [id, s] : *signers_) {
      const std::string ed = b64(unhex(replies[i++]["pk"]));
      const std::string ml = b64(unhex(replies[i++]["pk"]));
      if (!s.ed25519.empty()) {
        // The file's public halves are those of its seeds.
        EXPECT_EQ(s.ed25519, ed) << id;
        EXPECT_EQ(s.mldsa65, ml) << id;
      }
      s.ed25519 = ed;
      s.mldsa65 = ml;
    }
  }
  static void TearDownTestSuite() {
    delete signers_;
    // Cleared so that a repeated set-up starts from null and not from a dangling pointer.
    signers_ = nullptr;
  }

  // at() throws for an unknown id, where operator[] would quietly add a signer without keys.
  static const TestSigner& signer(const std::string& id) { return signers_->at(id); }

  // The pinned set of the tests: p1 alone, as the production table would hold it.
  static std::vector<VaultSigner> pinned() {
    const TestSigner& p1 = signer("p1");
    const VaultSignerTables tables = {{"api.tessary.app", {{p1.key_id, p1.ed25519, p1.mldsa65}}}};
    // Goes through the table lookup, so the walk starts from signers decoded as seal_hand decodes
    // them.
    auto signers = pinned_vault_signers("api.tessary.app", tables);
    EXPECT_TRUE(signers);
    // EXPECT_TRUE does not stop the test, so a failed lookup must still return something; it
    // returns no signers.
    return signers ? std::move(*signers) : std::vector<VaultSigner>{};
  }

  // The signature is left empty because it covers the finished transition; the caller signs
  // transition_statement() of the result and then sets sig.
  static Transition rotation(const std::string& old_id, const std::string& new_id) {
    const TestSigner& next = signer(new_id);
    return Transition{1, old_id, new_id, {next.ed25519, next.mldsa65}, {}};
  }

  // Signs each statement with its signer through the peer.
  static std::vector<KeySig> sign_all(
      const std::vector<std::pair<std::string, std::string>>& signer_and_statement) {
    std::vector<nlohmann::json> requests;
    // Each statement takes two requests, so statement i has its Ed25519 signature in reply 2i and
    // its ML-DSA signature in reply 2i + 1. For i = 1 those are replies 2 and 3.
    for (const auto& [id, statement] : signer_and_statement) {
      const TestSigner& s = signer(id);
      requests.push_back(
          {{"op", "ed25519_sign"}, {"seed", hex_of(s.ed_seed)}, {"msg", hex_of(statement)}});
      requests.push_back(
          {{"op", "mldsa65_sign"}, {"seed", hex_of(s.ml_seed)}, {"msg", hex_of(statement)}});
    }
    const auto replies = crypto::testing::run_peer(requests);
    std::vector<KeySig> out;
    for (std::size_t i = 0; i < signer_and_statement.size(); ++i) {
      // signing_key_id is set to the id whose seeds were used, so a mismatch has to be made by
      // hand in the tests.
      out.push_back({b64(unhex(replies[2 * i]["sig"])), b64(unhex(replies[2 * i + 1]["sig"])),
                     signer_and_statement[i].first});
    }
    return out;
  }

  static std::map<std::string, TestSigner>* signers_;
};

std::map<std::string, TestSigner>* SignerWalk::signers_ = nullptr;

TEST_F(SignerWalk, TransitionStatementIsCanonical) {
  // The key texts need not decode here, as only the statement is built. They show that a slash is
  // left alone while a quote is escaped.
  const Transition t{1, "p1", "A", {"e/d", "m\"l"}, {}};
  EXPECT_EQ(transition_statement(t),
            R"(tessary-vault-keystmt-v1|transition|{"newId":"A","newKeys":{"ed25519":"e/d",)"
            R"("mldsa65":"m\"l"},"oldId":"p1","v":1})");
  EXPECT_EQ(key_statement("intake", {{"b", "\n\x01\xc3\xa9"}, {"a", 2}}),
            "tessary-vault-keystmt-v1|intake|{\"a\":2,\"b\":\"\\n\\u0001\xc3\xa9\"}");
}

TEST_F(SignerWalk, HybridSignatureNeedsBothHalves) {
  // Moved into a value, because the vector that pinned() returns is gone at the end of this
  // statement.
  const VaultSigner p1 = std::move(pinned().front());
  const std::string statement = "tessary-vault-keystmt-v1|intake|{}";
  const auto sigs = sign_all({{"p1", statement}, {"A", statement}});
  const KeySig& good = sigs[0];
  EXPECT_TRUE(verify_hybrid_signature(p1, crypto::as_bytes(statement), good));
  // One extra byte in the statement is enough to fail both halves.
  EXPECT_FALSE(verify_hybrid_signature(p1, crypto::as_bytes(statement + " "), good));

  // Changes one thing in a copy of the good signature, so a refusal is owed to that change alone.
  auto with = [&](auto change) {
    KeySig sig = good;
    change(sig);
    return verify_hybrid_signature(p1, crypto::as_bytes(statement), sig);
  };
  // Both halves would still verify; the name alone makes this fail.
  EXPECT_FALSE(with([](KeySig& s) { s.signing_key_id = "A"; }));
  // A's halves, under p1's name.
  EXPECT_FALSE(with([&](KeySig& s) { s.ed25519 = sigs[1].ed25519; }));
  // The same for the other half: a good Ed25519 signature does not make up for a foreign ML-DSA
  // one.
  EXPECT_FALSE(with([&](KeySig& s) { s.mldsa65 = sigs[1].mldsa65; }));
  // Padding is refused by the strict base64url decoding, although the bytes would be the same.
  EXPECT_FALSE(with([](KeySig& s) { s.ed25519 += "="; }));
  EXPECT_FALSE(with([](KeySig& s) {
    auto bytes = text::base64url_decode(s.mldsa65).value();
    bytes.pop_back();  // 3,308 bytes
    s.mldsa65 = vault_base64url(bytes);
  }));
  EXPECT_FALSE(with([](KeySig& s) {
    // s + L: the cofactorless equation still holds, but s is not below the group order.
    auto bytes = text::base64url_decode(s.ed25519).value();
    const auto order =
        crypto::hex_decode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010")
            .value();
    unsigned carry = 0;
    // Bytes 32 to 63 hold s in little-endian order, as does order, so the carry runs upwards. A
    // sum of 0x1f3 stores 0xf3 and carries 1. Nothing is lost at the top, since s and L are both
    // below 2^253.
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = bytes[32 + i] + order[i] + carry;
      bytes[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    s.ed25519 = vault_base64url(bytes);
  }));
  EXPECT_FALSE(with([](KeySig& s) {
    // R of small order (the identity).
    auto bytes = text::base64url_decode(s.ed25519).value();
    // A 1 followed by 31 zero bytes encodes y = 1, the neutral point, in place of R.
    std::fill(bytes.begin(), bytes.begin() + 32, 0);
    bytes[0] = 1;
    s.ed25519 = vault_base64url(bytes);
  }));
}

TEST_F(SignerWalk, WalkTable) {
  Transition p_a = rotation("p1", "A");
  Transition a_b = rotation("A", "B");
  // Has the same content as p_a, but A signs it below, so the new key vouches for itself.
  Transition p_a_by_a = rotation("p1", "A");
  // All signatures come from one peer call and are picked out by index. The last three, over "m",
  // serve to test the signers that the walk hands back.
  const auto sigs = sign_all({{"p1", transition_statement(p_a)},
                              {"A", transition_statement(a_b)},
                              {"A", transition_statement(p_a_by_a)},
                              {"p1", "m"},
                              {"A", "m"},
                              {"B", "m"}});
  p_a.sig = sigs[0];
  a_b.sig = sigs[1];
  p_a_by_a.sig = sigs[2];
  const std::map<std::string, KeySig> message_sigs = {
      {"p1", sigs[3]}, {"A", sigs[4]}, {"B", sigs[5]}};

  // Works on a copy that keeps its old signature. With v set to 2 that signature still fits, as
  // the statement always says 1, so the walk's own check of v has to refuse it.
  auto changed = [](Transition t, auto change) {
    change(t);
    return t;
  };
  // A transition of an unrelated chain: never matches, whatever it holds.
  const Transition unrelated{9, "zz", "zz", {"?", "?"}, {"bad", "bad", "nobody"}};
  // Pads the list at the end: a total of 16 means the two real transitions and 14 unrelated ones.
  auto with_unrelated = [&](std::vector<Transition> list, std::size_t total) {
    while (list.size() < total) list.push_back(unrelated);
    return list;
  };

  struct Case {
    std::string name;
    std::string wanted;
    std::vector<Transition> transitions;
    // Empty when the walk must fail.
    std::optional<std::string> reached;
  };
  // With the list a_b, p_a the walk from p1 skips a_b and ends at A, so asking for A succeeds and
  // asking for B fails. In the last case the altered p_a matches p1 and fails, so the good p_a
  // behind it is not tried.
  const std::vector<Case> cases = {
      {"the pinned key without transitions", "p1", {}, "p1"},
      {"the pinned key stays acceptable after rotations", "p1", {p_a, a_b}, "p1"},
      {"the newest key of the chain", "B", {p_a, a_b}, "B"},
      {"the walk does not stop at the wanted key", "A", {p_a, a_b}, std::nullopt},
      {"the walk never looks backwards", "B", {a_b, p_a}, std::nullopt},
      {"a later transition introduces the wanted key", "A", {a_b, p_a}, "A"},
      {"16 transitions are walked", "B", with_unrelated({p_a, a_b}, 16), "B"},
      {"17 transitions fail", "B", with_unrelated({p_a, a_b}, 17), std::nullopt},
      {"unrelated transitions are skipped", "A", {unrelated, p_a, unrelated}, "A"},
      {"v 2", "A", {changed(p_a, [](Transition& t) { t.v = 2; })}, std::nullopt},
      {"newId equal to oldId",
       "A",
       {changed(p_a, [](Transition& t) { t.new_id = "p1"; })},
       std::nullopt},
      {"newId with '/'",
       "A/B",
       {changed(p_a, [](Transition& t) { t.new_id = "A/B"; })},
       std::nullopt},
      {"newId of 129 characters",
       std::string(129, 'A'),
       {changed(p_a, [](Transition& t) { t.new_id = std::string(129, 'A'); })},
       std::nullopt},
      {"a signature by another key than oldId", "A", {p_a_by_a}, std::nullopt},
      {"a signature over another statement",
       "A",
       {changed(p_a, [](Transition& t) { t.new_keys.ed25519 = signer("B").ed25519; })},
       std::nullopt},
      {"a matching transition that fails ends the start",
       "B",
       {changed(p_a, [](Transition& t) { t.v = 2; }), p_a, a_b},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // pinned() is called for each case because the walk takes its signers by value and moves them
    // out.
    const auto reached = verify_key_transitions(c.wanted, pinned(), c.transitions);
    // Must hold before the values are compared, since reached is dereferenced below.
    ASSERT_EQ(reached.has_value(), c.reached.has_value());
    if (reached) {
      EXPECT_EQ(reached->key_id, *c.reached);
      // The signer handed back verifies that key's signatures.
      EXPECT_TRUE(
          verify_hybrid_signature(*reached, crypto::as_bytes("m"), message_sigs.at(*c.reached)));
    }
  }
  // Without a pinned signer there is nowhere to start, even for an id that is pinned elsewhere.
  EXPECT_FALSE(verify_key_transitions("p1", {}, {}));
}

TEST_F(SignerWalk, DocumentReading) {
  // "e" and "m" are no usable keys; the reader takes them as plain texts, and decoding is left to
  // the walk.
  const std::string keys = R"({"ed25519":"e","mldsa65":"m"})";
  const std::string sig = R"({"ed25519":"e","mldsa65":"m","signingKeyId":"p1"})";
  const std::string transition =
      R"({"v":1,"oldId":"p1","newId":"A","newKeys":)" + keys + R"(,"sig":)" + sig + "}";
  // The unknown member x is ignored here, at the document's own level, but refused inside the
  // records below.
  auto document = read_vault_keys_document(R"({"transitions":[)" + transition + R"(],"x":1})");
  ASSERT_TRUE(document);
  ASSERT_EQ(document->size(), 1u);
  EXPECT_EQ((*document)[0].new_keys.mldsa65, "m");
  EXPECT_EQ((*document)[0].sig.signing_key_id, "p1");
  // "data" is unwrapped; the array forms read as the objects do.
  document = read_vault_keys_document(
      R"({"data":{"transitions":[[1,"p1","A",["e","m"],["e","m","p1"]]]}})");
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)[0].new_id, "A");
  // An empty list is a valid document; a missing one is not.
  EXPECT_TRUE(read_vault_keys_document(R"({"transitions":[]})"));

  // Changes the first match only, and the text searched for has to occur, since a failed find
  // would make replace throw.
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // The searched texts pick the record: "m"} first occurs in newKeys, since in sig a comma follows
  // "m", and "p1"} occurs only at the end of sig. The value 256 is one more than the 8-bit v can
  // hold. The array form without its fifth element lacks sig.
  const std::string unreadable[] = {
      R"({"transitions":[)" + replace(transition, R"("v":1,)", R"("v":1,"comment":"x",)") + "]}",
      R"({"transitions":[)" + replace(transition, R"("m"})", R"("m","comment":1})") + "]}",
      R"({"transitions":[)" + replace(transition, R"("p1"})", R"("p1","x":1})") + "]}",
      R"({"transitions":[)" + replace(transition, R"("v":1,)", R"("v":1,"v":1,)") + "]}",
      R"({"transitions":[)" + replace(transition, R"("v":1,)", R"("v":256,)") + "]}",
      R"({"transitions":[)" + replace(transition, R"("v":1,)", "") + "]}",
      R"({"transitions":[[1,"p1","A",["e","m"]]]})",
      R"({"transitions":{}})",
      R"({"other":[]})",
      R"([[]])",
      R"({"data":[[]]})",
      R"({"data":{"transitions":[)" + replace(transition, R"("v":1,)", R"("v":1,"c":0,)") + "]}}",
      "[",
  };
  for (const std::string& text : unreadable) {
    EXPECT_FALSE(read_vault_keys_document(text)) << text;
  }
}

TEST_F(SignerWalk, DecodingSignersAndPinnedTables) {
  const TestSigner& p1 = signer("p1");
  EXPECT_TRUE(decode_vault_signer("p1", p1.ed25519, p1.mldsa65));
  // The longest id allowed; 129 characters are refused below.
  EXPECT_TRUE(decode_vault_signer(std::string(128, 'a'), p1.ed25519, p1.mldsa65));
  // Any 1,952 bytes decode as an ML-DSA-65 key.
  EXPECT_TRUE(decode_vault_signer("k", p1.ed25519, b64(std::vector<std::uint8_t>(1952, 0xff))));
  const std::string ed_off_curve = b64([] {
    std::vector<std::uint8_t> y(32, 0);
    // Little-endian, so this is y = 2, for which the curve has no point.
    y[0] = 2;
    return y;
  }());
  // Each row breaks one of the three texts and keeps the other two good. 31 and 1951 bytes are
  // each one short.
  const std::pair<std::string, std::vector<std::string>> bad[] = {
      {"empty id", {"", p1.ed25519, p1.mldsa65}},
      {"129 characters", {std::string(129, 'a'), p1.ed25519, p1.mldsa65}},
      {"'/' in the id", {"a/b", p1.ed25519, p1.mldsa65}},
      {"short Ed25519 key", {"k", b64(std::vector<std::uint8_t>(31, 1)), p1.mldsa65}},
      {"padded Ed25519 key", {"k", p1.ed25519 + "=", p1.mldsa65}},
      {"Ed25519 key off the curve", {"k", ed_off_curve, p1.mldsa65}},
      {"short ML-DSA key", {"k", p1.ed25519, b64(std::vector<std::uint8_t>(1951, 1))}},
  };
  for (const auto& [name, texts] : bad) {
    EXPECT_FALSE(decode_vault_signer(texts[0], texts[1], texts[2])) << name;
  }
  // The four punctuation marks a key id may hold; the slash among the bad rows is not one of them.
  for (char c : std::string_view("-.:_")) EXPECT_TRUE(is_valid_vault_key_id(std::string("k") + c));

  // The signer file form: each entry under its host, seeds ignored.
  const auto tables = vault_signer_tables_from_text(
      crypto::testing::read_file(crypto::testing::vector_path("vault/dev-signers.json")));
  // The file also carries seeds, which are accepted because SignerFileEntry does not deny unknown
  // members.
  ASSERT_TRUE(tables);
  const auto prod = pinned_vault_signers("api.tessary.app", *tables);
  ASSERT_TRUE(prod);
  ASSERT_EQ(prod->size(), 1u);
  EXPECT_EQ(prod->front().key_id, "p1");
  EXPECT_TRUE(signer_is_pinned("p1", *prod));
  // The whole id has to match; a prefix of a pinned one is not enough.
  EXPECT_FALSE(signer_is_pinned("p", *prod));
  EXPECT_EQ(pinned_vault_signers("api.dev.tessary.app", *tables)->front().key_id, "d1");
  // Hosts are compared byte for byte, so a port or a capital letter makes another host, and that
  // gives no set at all, not an empty one.
  EXPECT_FALSE(pinned_vault_signers("api.tessary.app:443", *tables));
  EXPECT_FALSE(pinned_vault_signers("API.tessary.app", *tables));
  EXPECT_FALSE(pinned_vault_signers("example.com", *tables));
  // A table with an entry that does not decode gives no set.
  const VaultSignerTables broken = {{"h", {{"p1", p1.ed25519, "AAAA"}}}};
  EXPECT_FALSE(pinned_vault_signers("h", broken));

  // The built-in tables decode for both API hosts and hold neither development signer.
  for (std::string_view host : {"api.tessary.app", "api.dev.tessary.app"}) {
    // Called without tables, so the default argument supplies the built-in ones.
    const auto builtin = pinned_vault_signers(host);
    ASSERT_TRUE(builtin) << host;
    ASSERT_EQ(builtin->size(), 1u);
    // The seeds of p1 and d1 lie in the test vectors, so anyone holding those could sign as them;
    // neither may be pinned in the built-in tables.
    EXPECT_FALSE(signer_is_pinned("p1", *builtin));
    EXPECT_FALSE(signer_is_pinned("d1", *builtin));
  }
}

}  // namespace
}  // namespace tessary::agent_vault
