// crypto-probe driven from outside: every op over JSON lines, and its replies to bad requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text/base64.hpp"
#include "crypto/peer_testing.hpp"

namespace tessary {
namespace {

using crypto::testing::read_file;
using crypto::testing::vector_path;
using nlohmann::json;

// Sends all lines to one fresh probe process and returns the replies in the same order. A non-zero
// exit fails the test and shows the probe's standard error; a reply that is not JSON throws out of
// the test.
std::vector<json> probe(const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  const auto result = test::run_process(CRYPTO_PROBE, {"crypto-probe"}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<json> replies;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) replies.push_back(json::parse(line));
  EXPECT_EQ(replies.size(), lines.size());
  // Keeps indexing by request position valid after a wrong reply count: missing replies become
  // JSON null, and the comparisons fail instead of reading past the end.
  replies.resize(lines.size());
  return replies;
}

// dump() without indentation stays on one line and escapes newlines inside strings, as the line
// protocol needs.
std::string request(json body) { return body.dump(); }

// Checks X-Wing against a stored vector and ML-KEM by a round trip, in which later requests are
// built from earlier replies.
TEST(CryptoProbe, KemAndXofOps) {
  const auto vectors = json::parse(read_file(vector_path("x-wing/draft-10-appendix-c.json")));
  const auto& v = vectors[0];
  // 64 hex digits are 32 bytes, the length demanded of d, z and m.
  const std::string zeros(64, '0');
  auto replies = probe({
      request({{"op", "shake256"}, {"in", ""}, {"len", 4}}),
      request({{"op", "shake128"}, {"in", "00"}, {"len", 0}}),
      request({{"op", "xwing_keygen"}, {"seed", v["seed"]}}),
      request({{"op", "xwing_encaps"}, {"pk", v["pk"]}, {"eseed", v["eseed"]}}),
      request({{"op", "xwing_decaps"}, {"seed", v["seed"]}, {"ct", v["ct"]}}),
      request({{"op", "mlkem768_keygen"}, {"d", zeros}, {"z", zeros}}),
      request({{"op", "xwing_encaps"}, {"pk", "00"}, {"eseed", v["eseed"]}}),
  });
  // "len" counts bytes, so 4 gives eight hex digits.
  EXPECT_EQ(replies[0], json({{"out", "46b9dd2b"}}));
  EXPECT_EQ(replies[1], json({{"out", ""}}));
  EXPECT_EQ(replies[2], json({{"pk", v["pk"]}}));
  EXPECT_EQ(replies[3], json({{"ct", v["ct"]}, {"ss", v["ss"]}}));
  EXPECT_EQ(replies[4], json({{"ss", v["ss"]}}));
  const std::string ek = replies[5]["ek"], dk = replies[5]["dk"];
  // An ML-KEM-768 encapsulation key has 1184 bytes, which makes 2368 hex digits.
  EXPECT_EQ(ek.size(), 2 * 1184u);
  EXPECT_TRUE(replies[6].contains("err"));

  // The second key starts with the bytes ff ff, so its first 12-bit coefficient is 4095. That is
  // above the ML-KEM modulus 3329, and the key must be refused although its length is right.
  replies = probe({
      request({{"op", "mlkem768_encaps"}, {"ek", ek}, {"m", zeros}}),
      request({{"op", "mlkem768_encaps"}, {"ek", "ffff" + ek.substr(4)}, {"m", zeros}}),
  });
  // Must stop the test on failure, since the next request is built from this "ct".
  ASSERT_TRUE(replies[0].contains("ct"));
  EXPECT_TRUE(replies[1].contains("err"));
  replies = probe({request({{"op", "mlkem768_decaps"}, {"dk", dk}, {"ct", replies[0]["ct"]}})});
  // `replies` now holds the decapsulation, so the encapsulation is run again. The fixed m makes it
  // repeatable, and both sides must arrive at the same secret.
  EXPECT_EQ(replies[0]["ss"],
            probe({request({{"op", "mlkem768_encaps"}, {"ek", ek}, {"m", zeros}})})[0]["ss"]);
}

TEST(CryptoProbe, SignatureAndVaultOps) {
  const auto signers = json::parse(read_file(vector_path("vault/dev-signers.json")));
  const auto& p1 = signers[0];
  const json signer = {
      {"keyId", p1["keyId"]}, {"ed25519", p1["ed25519"]}, {"mldsa65", p1["mldsa65"]}};
  // "AA" decodes to a single byte, too short for a 32-byte Ed25519 key, so this signer has the
  // right shape but does not decode.
  const json bad_signer = {{"keyId", "p1"}, {"ed25519", "AA"}, {"mldsa65", p1["mldsa65"]}};
  // Has the members a signature needs, so it gets past reading and fails at verification.
  const json sig = {{"ed25519", "AA"}, {"mldsa65", "AA"}, {"signingKeyId", "p1"}};
  const std::string seed(64, '1');
  const auto pk = probe({request({{"op", "xwing_keygen"}, {"seed", seed}})})[0]["pk"];
  const auto pk_bytes = crypto::hex_decode(pk.get<std::string>()).value();
  // xwing_keygen replies in hex while envelope_seal takes base64url, so the key is converted
  // between the two.
  const std::string pk_b64 = text::base64url_encode(crypto::as_text(pk_bytes));
  const auto sealed = probe({request({{"op", "envelope_seal"},
                                      {"pk", pk_b64},
                                      {"orgId", "o"},
                                      {"agentId", "a"},
                                      {"itemId", ""},
                                      {"keyId", "k"},
                                      {"plaintext", "0102"}})})[0];
  // The envelope text is parsed here and sent back in a later request, so the test cannot go on
  // without it.
  ASSERT_TRUE(sealed.contains("envelope")) << sealed;
  const auto envelope = json::parse(sealed["envelope"].get<std::string>());
  EXPECT_EQ(envelope["purpose"], "intake");
  // Counts the top-level members, so a field added to or dropped from the written envelope shows
  // up here.
  EXPECT_EQ(envelope.size(), 8u);
  auto replies = probe({
      request({{"op", "hybrid_verify"}, {"signer", signer}, {"statement", "00"}, {"sig", sig}}),
      request({{"op", "hybrid_verify"}, {"signer", bad_signer}, {"statement", "00"}, {"sig", sig}}),
      request({{"op", "signer_walk"},
               {"wanted", "p1"},
               {"pinned", {signer}},
               {"document", R"({"transitions":[]})"}}),
      request({{"op", "signer_walk"},
               {"wanted", "A"},
               {"pinned", {signer}},
               {"document", R"({"transitions":[]})"}}),
      request({{"op", "signer_walk"},
               {"wanted", "p1"},
               {"pinned", {bad_signer}},
               {"document", R"({"transitions":[]})"}}),
      request({{"op", "mldsa65_verify"}, {"pk", "00"}, {"msg", ""}, {"sig", "00"}}),
      request({{"op", "ed25519_verify"},
               {"pk", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
               {"msg", ""},
               {"sig",
                "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590"
                "a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"}}),
      request({{"op", "envelope_open"},
               {"seed", seed},
               {"orgId", "o"},
               {"agentId", "a"},
               {"itemId", "i"},
               {"prepId", "k"},
               {"envelope", "{}"}}),
      request({{"op", "envelope_open"},
               {"seed", seed},
               {"orgId", "o"},
               {"agentId", "a"},
               {"itemId", ""},
               {"prepId", "k"},
               {"envelope", sealed["envelope"]}}),
      request({{"op", "envelope_seal"},
               {"pk", "AA="},
               {"orgId", "o"},
               {"agentId", "a"},
               {"itemId", ""},
               {"keyId", "k"},
               {"plaintext", ""}}),
  });
  // The signer decodes and the signature does not verify, which is a verdict and not an error.
  EXPECT_EQ(replies[0], json({{"valid", false}}));
  EXPECT_TRUE(replies[1].contains("err"));
  // The wanted id is already pinned, so no transition is needed.
  EXPECT_EQ(replies[2], json({{"keyId", "p1"}}));
  // "A" is not pinned, and an empty transition list leads nowhere.
  EXPECT_EQ(replies[3], json({{"untrusted", true}}));
  // The id "p1" matches, but the pinned signer does not decode.
  EXPECT_EQ(replies[4], json({{"untrusted", true}}));
  EXPECT_EQ(replies[5], json({{"valid", false}}));
  EXPECT_EQ(replies[6], json({{"valid", true}}));
  // "{}" is JSON without the envelope's fields, so it is refused before any decryption.
  EXPECT_EQ(replies[7], json({{"refused", "read"}}));
  EXPECT_EQ(replies[8], json({{"refused", "crypto"}}));  // a reveal opener refuses intake
  // "AA=" stands for one byte at most, so it cannot be an X-Wing key whichever step refuses it.
  EXPECT_EQ(replies[9], json({{"refused", "crypto"}}));
}

// The requests fail at different points: the JSON parser, the object check, the op name,
// odd-length hex, a missing "len" and a seed of one byte instead of 32.
TEST(CryptoProbe, BadRequestsAnswerAnError) {
  const auto replies = probe({
      "not json",
      "[]",
      request({{"op", "nope"}}),
      request({{"op", "shake128"}, {"in", "0"}, {"len", 1}}),
      request({{"op", "shake128"}, {"in", "00"}}),
      request({{"op", "xwing_keygen"}, {"seed", "00"}}),
  });
  for (const auto& reply : replies) {
    // A single member means that no partial result comes along with the error.
    EXPECT_EQ(reply.size(), 1u) << reply;
    EXPECT_TRUE(reply.contains("err")) << reply;
  }
}

}  // namespace
}  // namespace tessary
