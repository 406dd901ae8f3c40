/*
 * Checks the envelope code against a peer that seals and opens the same format, and checks that
 * each altered envelope is refused. The peer is handed a finished context string and returns raw
 * parts, from which a helper builds reveal envelopes; in the other direction it opens what was
 * sealed here, given the key seed. Both sides work from one fixed seed and one set of ids, so a
 * case differs from a good envelope only in what it changes on purpose. The remaining tests cover
 * the context string, the JSON form and the content key.
 */
#include "agent_vault/envelope.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agent_vault/vault_ids.hpp"
#include "base/text/base64.hpp"
#include "crypto/peer_testing.hpp"

namespace tessary::agent_vault {
namespace {

using crypto::testing::hex_of;
using crypto::testing::unhex;

constexpr std::string_view kOrg = "org_1";
constexpr std::string_view kAgent = "agent.7";
constexpr std::string_view kItem = "vit_abcdefgh1";
constexpr std::string_view kPrep = "rk_AAAAAAAAAAAAAAAAAAAAAA";

// Fixed, so that the peer can be given the same seed and arrive at the same key pair.
const std::vector<std::uint8_t> kSeed(32, 0x42);

crypto::XWingKeyPair test_keys() {
  return crypto::xwing_keygen(std::span<const std::uint8_t, 32>(kSeed.data(), 32));
}

std::string b64(const std::vector<std::uint8_t>& bytes) { return vault_base64url(bytes); }
// Throws on text that does not decode, which ends the test at the faulty value.
std::vector<std::uint8_t> unb64(std::string_view text) {
  return text::base64url_decode(text).value();
}

TEST(EnvelopeContext, JoinsTheLabelAndSixFields) {
  EXPECT_EQ(vault_envelope_context("reveal", "o", "a", "i", "k", "s"),
            "tessary-vault-seal-v1|reveal|o|a|i|k|s");
  // An empty item id leaves two bars side by side, so the fields after it keep their places.
  EXPECT_EQ(vault_envelope_context("intake", "o", "a", "", "k", "s"),
            "tessary-vault-seal-v1|intake|o|a||k|s");
  // Puts a bar into one field at a time, the purpose included: round 1, for instance, passes "o|"
  // as the org id. Each must be refused on its own.
  for (int field = 0; field < 6; ++field) {
    std::string parts[6] = {"reveal", "o", "a", "i", "k", "s"};
    parts[field] += "|";
    EXPECT_FALSE(vault_envelope_context(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]))
        << field;
  }
}

// An envelope for the test key, sealed by the peer with the context the opener will use.
struct PeerEnvelope {
  SealedEnvelope envelope;
  std::string plaintext;
};

// Every envelope gets kPrep as its key id and "sess_" with its index as its session id, whatever
// its context says. For an envelope that should open, the caller has to write the matching session
// into the context: the entry at index 1 needs "sess_1". Contexts that differ on purpose make the
// refusal cases.
std::vector<PeerEnvelope> peer_reveal_envelopes(
    const std::vector<std::pair<std::string, std::string>>& context_and_plaintext,
    const std::vector<std::uint8_t>& public_key) {
  std::vector<nlohmann::json> requests;
  for (const auto& [context, plaintext] : context_and_plaintext) {
    requests.push_back({{"op", "envelope_seal"},
                        {"pk", hex_of(public_key)},
                        {"context", context},
                        {"plaintext", hex_of(plaintext)}});
  }
  const auto replies = crypto::testing::run_peer(requests);
  std::vector<PeerEnvelope> out;
  // Replies are matched to requests by position.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SealedEnvelope e;
    e.v = 1;
    e.alg = std::string(kEnvelopeAlg);
    e.purpose = EnvelopePurpose::kReveal;
    e.key_id = std::string(kPrep);
    e.session_id = "sess_" + std::to_string(i);
    e.kem_ct = b64(unhex(replies[i]["kemCt"]));
    e.nonce = b64(unhex(replies[i]["nonce"]));
    e.ct = b64(unhex(replies[i]["ct"]));
    out.push_back({std::move(e), context_and_plaintext[i].second});
  }
  return out;
}

// The session comes first because it is the one value that differs per envelope; the defaults are
// the ids in kExpected, so naming one of them makes an envelope for someone else.
std::string reveal_context(std::string_view session, std::string_view org = kOrg,
                           std::string_view agent = kAgent, std::string_view item = kItem,
                           std::string_view key = kPrep) {
  return vault_envelope_context("reveal", org, agent, item, key, session).value();
}

const RevealExpectation kExpected{kOrg, kAgent, kItem, kPrep};

TEST(Envelope, SealedByThePeerOpensHereAndSealedHereOpensAtThePeer) {
  const auto keys = test_keys();
  // The second plaintext is empty, the smallest an envelope can carry.
  const auto from_peer = peer_reveal_envelopes(
      {{reveal_context("sess_0"), R"({"password":"s3cret"})"}, {reveal_context("sess_1"), ""}},
      keys.public_key);
  for (const auto& p : from_peer) {
    auto opened = open_reveal_envelope(p.envelope, kExpected, keys);
    ASSERT_TRUE(opened);
    EXPECT_EQ(crypto::as_text(crypto::ByteView(opened->data(), opened->size())), p.plaintext);
  }
  // A ct of exactly 16 bytes (the tag alone) opens to an empty plaintext.
  EXPECT_EQ(unb64(from_peer[1].envelope.ct).size(), 16u);

  const std::string secret = R"({"value":"hunter2"})";
  // The empty item id stands for a sealing that concerns no item.
  const IntakeSealing sealing{kOrg, kAgent, "", "ik_1"};
  const auto sealed = seal_intake_envelope(keys.public_key, sealing, crypto::as_bytes(secret));
  ASSERT_TRUE(sealed);
  // 16 bytes take 22 characters in unpadded base64url: 128 bits at 6 a character, rounded up.
  EXPECT_EQ(sealed->session_id.size(), 22u);
  // Sealing chose the session id itself, so the context can be rebuilt only from the id the
  // envelope carries.
  const auto context =
      vault_envelope_context("intake", kOrg, kAgent, "", "ik_1", sealed->session_id).value();
  const auto replies = crypto::testing::run_peer({{{"op", "envelope_open"},
                                                   {"seed", hex_of(kSeed)},
                                                   {"context", context},
                                                   {"kemCt", hex_of(unb64(sealed->kem_ct))},
                                                   {"nonce", hex_of(unb64(sealed->nonce))},
                                                   {"ct", hex_of(unb64(sealed->ct))}}});
  EXPECT_EQ(replies[0]["plaintext"], hex_of(secret));
  // Our envelope text reads back as the same envelope.
  const auto again = read_sealed_envelope(write_sealed_envelope(*sealed));
  ASSERT_TRUE(again);
  // SealedEnvelope has no comparison of its own, so the two are compared by their written text.
  EXPECT_EQ(write_sealed_envelope(*again), write_sealed_envelope(*sealed));
}

TEST(Envelope, SealingRefusesBadKeysAndContexts) {
  const auto keys = test_keys();
  // One byte less than the 1,216 of an X-Wing public key.
  EXPECT_FALSE(seal_intake_envelope(crypto::ByteView(keys.public_key).first(1215),
                                    {kOrg, kAgent, "", "k"}, {}));
  // The key is good here, so the refusal comes from the bar in the agent id, before anything is
  // encapsulated.
  EXPECT_FALSE(seal_intake_envelope(keys.public_key, {kOrg, "a|b", "", "k"}, {}));
}

TEST(Envelope, WrittenWithTheMembersInTableOrder) {
  // Values are given in member order. "K", "N" and "C" are no real encodings, which the writer
  // does not mind: it copies strings without checking their content.
  SealedEnvelope e{1, "xwing768+a256gcm", EnvelopePurpose::kIntake, "k", "s", "K", "N", "C"};
  EXPECT_EQ(write_sealed_envelope(e),
            R"({"v":1,"alg":"xwing768+a256gcm","purpose":"intake","keyId":"k","sessionId":"s",)"
            R"("kemCt":"K","nonce":"N","ct":"C"})");
}

TEST(Envelope, ReadingIsStrict) {
  const std::string good =
      R"({"v":1,"alg":"a","purpose":"reveal","keyId":"k","sessionId":"s","kemCt":"K","nonce":"N","ct":"C"})";
  ASSERT_TRUE(read_sealed_envelope(good));
  // The array form carries the values alone, in the same order as the members. Neither this text
  // nor the one above has a known alg or a real kemCt; the reader judges only the shape.
  EXPECT_TRUE(read_sealed_envelope(R"([1,"a","box","k","s","K","N","C"])"));
  // In order: an unknown member, a repeated one, a missing v; then v as 256 (one above what 8 bits
  // hold), as -1, as 1.0 and as a string; a purpose in the wrong case, a number for keyId, arrays
  // one value short and one too long, and a text that is neither object nor array.
  const std::string_view bad[] = {
      R"({"v":1,"alg":"a","purpose":"reveal","keyId":"k","sessionId":"s","kemCt":"K","nonce":"N","ct":"C","x":1})",
      R"({"v":1,"alg":"a","alg":"a","purpose":"reveal","keyId":"k","sessionId":"s","kemCt":"K","nonce":"N","ct":"C"})",
      R"({"alg":"a","purpose":"reveal","keyId":"k","sessionId":"s","kemCt":"K","nonce":"N","ct":"C"})",
      R"({"v":256,"alg":"a","purpose":"reveal","keyId":"k","sessionId":"s","kemCt":"K","nonce":"N","ct":"C"})",
      R"({"v":-1,"alg":"a","purpose":"reveal","keyId":"k","sessionId":"s","kemCt":"K","nonce":"N","ct":"C"})",
      R"({"v":1.0,"alg":"a","purpose":"reveal","keyId":"k","sessionId":"s","kemCt":"K","nonce":"N","ct":"C"})",
      R"({"v":"1","alg":"a","purpose":"reveal","keyId":"k","sessionId":"s","kemCt":"K","nonce":"N","ct":"C"})",
      R"({"v":1,"alg":"a","purpose":"Reveal","keyId":"k","sessionId":"s","kemCt":"K","nonce":"N","ct":"C"})",
      R"({"v":1,"alg":"a","purpose":"reveal","keyId":7,"sessionId":"s","kemCt":"K","nonce":"N","ct":"C"})",
      R"([1,"a","box","k","s","K","N"])",
      R"([1,"a","box","k","s","K","N","C","D"])",
      R"("envelope")",
  };
  for (std::string_view text : bad) EXPECT_FALSE(read_sealed_envelope(text)) << text;
}

// Every case changes one thing of a good envelope (or of what the opener expects) and must
// refuse; none of them says why.
TEST(Envelope, OpeningRefusals) {
  const auto keys = test_keys();
  // The vector is a temporary that lives until the end of this statement, long enough for the key
  // generation to read its bytes.
  const auto other_keys = crypto::xwing_keygen(
      std::span<const std::uint8_t, 32>(std::vector<std::uint8_t>(32, 7).data(), 32));
  // Envelopes sealed by the peer: [0] good, [1..5] for other org, agent, item, key, session.
  const auto peer =
      peer_reveal_envelopes({{reveal_context("sess_0"), "x"},
                             {reveal_context("sess_1", "org_2"), "x"},
                             {reveal_context("sess_2", kOrg, "agent.8"), "x"},
                             {reveal_context("sess_3", kOrg, kAgent, "vit_abcdefgh2"), "x"},
                             {reveal_context("sess_4", kOrg, kAgent, kItem, "rk_other"), "x"},
                             {reveal_context("sess_other"), "x"},
                             {reveal_context("sess_6"), "x"}},
                            keys.public_key);
  const SealedEnvelope& good = peer[0].envelope;
  // The unchanged envelope must open, or every refusal below would prove nothing.
  ASSERT_TRUE(open_reveal_envelope(good, kExpected, keys));

  using Change = std::function<void(SealedEnvelope&)>;
  // Decoded once, so that cases can change raw bytes and encode them again.
  const auto kem_ct = unb64(good.kem_ct);
  const auto nonce = unb64(good.nonce);
  const auto ct = unb64(good.ct);
  // Cuts bytes off or adds zero bytes, then encodes properly, so that the size check has to refuse
  // the result and not the decoding.
  auto resized = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size, 0);
    return vault_base64url(bytes);
  };
  // The cases follow the opener's own order: plain fields, sizes, strict base64url, then values
  // that only the context or the tag can catch. The padded nonce has the right bytes, since 12 of
  // them fill 16 characters exactly, but the "==" is refused. The envelopes sealed for another
  // org, agent or item look right in every field and fail because the opener builds its context
  // from its own expectations.
  const std::vector<std::pair<std::string, Change>> cases = {
      {"v 2", [](SealedEnvelope& e) { e.v = 2; }},
      {"v 0", [](SealedEnvelope& e) { e.v = 0; }},
      {"alg upper case", [](SealedEnvelope& e) { e.alg = "XWING768+A256GCM"; }},
      {"alg with more", [](SealedEnvelope& e) { e.alg += " "; }},
      {"purpose intake", [](SealedEnvelope& e) { e.purpose = EnvelopePurpose::kIntake; }},
      {"purpose box", [](SealedEnvelope& e) { e.purpose = EnvelopePurpose::kBox; }},
      {"another keyId", [](SealedEnvelope& e) { e.key_id = "rk_other"; }},
      {"kemCt 1119", [&](SealedEnvelope& e) { e.kem_ct = resized(kem_ct, 1119); }},
      {"kemCt 1121", [&](SealedEnvelope& e) { e.kem_ct = resized(kem_ct, 1121); }},
      {"nonce 11", [&](SealedEnvelope& e) { e.nonce = resized(nonce, 11); }},
      {"nonce 13", [&](SealedEnvelope& e) { e.nonce = resized(nonce, 13); }},
      {"ct 15", [&](SealedEnvelope& e) { e.ct = resized(ct, 15); }},
      {"padded nonce", [](SealedEnvelope& e) { e.nonce += "=="; }},
      {"'+' in kemCt", [](SealedEnvelope& e) { e.kem_ct[10] = '+'; }},
      {"'/' in ct", [](SealedEnvelope& e) { e.ct[0] = '/'; }},
      {"unused bits set",
       [](SealedEnvelope& e) {
         // 1,120 bytes leave 4 unused low bits in the last of the 1,494 characters.
         static constexpr std::string_view kAlphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         // 1,120 bytes are 373 groups of three, giving 1,492 characters, and one byte over, giving
         // two more.
         ASSERT_EQ(e.kem_ct.size(), 1494u);
         // A proper encoding leaves those bits zero, so setting the lowest picks the next
         // character, such as 'B' for 'A' or 'R' for 'Q'. A lenient decoder would return the same
         // bytes and the envelope would open; only strict decoding refuses it.
         e.kem_ct.back() = kAlphabet[kAlphabet.find(e.kem_ct.back()) | 1];
       }},
      {"sessionId with '|'", [](SealedEnvelope& e) { e.session_id = "sess|0"; }},
      {"another sessionId", [](SealedEnvelope& e) { e.session_id = "sess_9"; }},
      {"sealed for another org", [&](SealedEnvelope& e) { e = peer[1].envelope; }},
      {"sealed for another agent", [&](SealedEnvelope& e) { e = peer[2].envelope; }},
      {"sealed for another item", [&](SealedEnvelope& e) { e = peer[3].envelope; }},
      {"sealed for another key id",
       [&](SealedEnvelope& e) {
         // The envelope itself says kPrep, so it passes the key id check; the peer sealed it under
         // a context with "rk_other", and that fails at the tag.
         e = peer[4].envelope;
         e.session_id = "sess_4";
       }},
      {"sealed for another session",
       [&](SealedEnvelope& e) {
         // Sealed under "sess_other" while the envelope names "sess_5", so the opener builds a
         // different context.
         e = peer[5].envelope;
         e.session_id = "sess_5";
       }},
      {"kemCt of another envelope", [&](SealedEnvelope& e) { e.kem_ct = peer[6].envelope.kem_ct; }},
      {"flipped tag",
       [&](SealedEnvelope& e) {
         auto bytes = ct;
         // The tag stands last in ct, so this flips one bit of the tag and leaves the ciphertext
         // as it was.
         bytes.back() ^= 1;
         e.ct = vault_base64url(bytes);
       }},
  };
  for (const auto& [name, change] : cases) {
    // A fresh copy for each case, so that changes do not add up.
    SealedEnvelope e = good;
    change(e);
    EXPECT_FALSE(open_reveal_envelope(e, kExpected, keys)) << name;
  }
  // The expectations of the opener.
  EXPECT_FALSE(open_reveal_envelope(good, {kOrg, kAgent, kItem, "rk_x"}, keys));
  // The envelope is untouched; the bar in the expected org id means no context can be built.
  EXPECT_FALSE(open_reveal_envelope(good, {"org|1", kAgent, kItem, kPrep}, keys));
  // A wrong item id passes the plain checks, since the envelope carries no item id, and fails at
  // the tag.
  EXPECT_FALSE(open_reveal_envelope(good, {kOrg, kAgent, "vit_other1", kPrep}, keys));
  // A kemCt made for another key decapsulates without error and fails at the tag.
  EXPECT_FALSE(open_reveal_envelope(good, kExpected, other_keys));
}

TEST(Envelope, ContentKeyIsHkdfOverTheKemCiphertext) {
  const std::vector<std::uint8_t> ss(32, 1), kem_ct(1120, 2);
  const auto a = derive_envelope_key(ss, kem_ct, "ctx").value();
  // Only the context differs from the first key, which shows that it takes part in the derivation.
  const auto b = derive_envelope_key(ss, kem_ct, "ctx2").value();
  auto other_ct = kem_ct;
  // Changes just the last of the 1,120 bytes: with the secret and the context equal, the key still
  // has to differ, because the ciphertext is the salt.
  other_ct[1119] = 3;
  const auto c = derive_envelope_key(ss, other_ct, "ctx").value();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(hex_of(a), hex_of(b));
  EXPECT_NE(hex_of(a), hex_of(c));
}

}  // namespace
}  // namespace tessary::agent_vault
