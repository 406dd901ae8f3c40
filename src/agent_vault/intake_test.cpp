/*
 * Tests the expiry parser on its own, then the statement checks through a fixture that pins test
 * signers and fixes the time. Statements are built and signed by the test support code, changed
 * before or after signing, passed through JSON text into an IntakeKeyDto and checked. Changing a
 * field before signing keeps the signature valid, so a refusal comes from the rule under test;
 * changing it afterwards tests the signature or a rule that runs ahead of it.
 */
#include "agent_vault/intake.hpp"

#include <gtest/gtest.h>

#include "agent_vault/vault_test_support.hpp"
#include "base/json/reader.hpp"

namespace tessary::agent_vault {
namespace {

using nlohmann::json;
using testing::IntakeFields;

TEST(ParseExpiresAt, ReadsOnlyTheRestrictedUtcForm) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> millis;
  };
  // The refused texts each break one rule where they can: "2030-01-01T00:00:0Z" has 19 characters,
  // one too few, and "2030-01-01T00:00:00.Z" has a point but no digit. A time before 1970 still
  // parses, to a negative number; it is check_intake_statement that refuses it.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2030-01-01T00:00:00Z", 1893456000000},
      {"2030-01-01T00:00:00.5Z", 1893456000500},
      {"2030-01-01T00:00:00.123999999999Z", 1893456000123},  // cut, not rounded
      {"2030-01-01T00:00:59.9999Z", 1893456059999},
      {"2016-12-31T23:59:60Z", 1483228800000},  // a leap second is the next second's start
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2030-01-01T00:00:00+00:00", std::nullopt},
      {"2030-01-01T00:00:00.Z", std::nullopt},
      {"2030-01-01 00:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00", std::nullopt},
      {"2030-01-01T00:00:0Z", std::nullopt},
      {"2030-01-01T00:00:00.5aZ", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-01-00T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:60:00Z", std::nullopt},
      {"2030-01-01T00:00:61Z", std::nullopt},
      {"2030-01-01t00:00:00z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_expires_at(c.text), c.millis) << c.text;
}

class IntakeCheck : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1893456000000;  // 2030-01-01T00:00:00Z

  static std::vector<VaultSigner> pinned() {
    auto signers = pinned_vault_signers(config::kApiHost, testing::test_signer_tables());
    // Records a failure without stopping, as a fatal assertion cannot be used in a function that
    // returns a value. The empty list given back then makes every check refuse.
    EXPECT_TRUE(signers);
    return signers ? std::move(*signers) : std::vector<VaultSigner>{};
  }
  static std::optional<IntakeKeyDto> read(const json& statement) {
    // Goes through text so the reader sees the number types a real reply would give: 1.0 is
    // written as "1.0" and stays a floating-point number.
    auto value = json::parse(statement.dump());
    auto dto = read_intake_key_statement(value);
    if (!dto) return std::nullopt;
    return *dto;
  }
  static bool passes(const json& statement, std::string_view org = "org_1",
                     std::string_view agent = "agent_1", std::uint64_t now = kNow) {
    // An unreadable statement is a test failure here, so a plain false means that a check refused
    // it. No transitions are given, so the signer must itself be pinned.
    auto dto = read(statement);
    EXPECT_TRUE(dto) << statement.dump();
    return dto && check_intake_statement(*dto, org, agent, now, pinned(), {}).has_value();
  }
};

TEST_F(IntakeCheck, AStatementSignedByThePinnedKeyGivesItsKey) {
  IntakeFields fields;
  // One millisecond after kNow, the smallest margin that passes; at kNow + 1 the two are equal and
  // the statement is refused.
  fields.expires_at = "2030-01-01T00:00:00.001Z";
  const json statement = testing::intake_statement_json(fields);
  auto dto = read(statement);
  ASSERT_TRUE(dto);
  const auto key = check_intake_statement(*dto, "org_1", "agent_1", kNow, pinned(), {});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_id, "ik_1");
  EXPECT_EQ(key->public_key, testing::unb64(testing::intake_key().public_key));
  // An expiry equal to now has expired; no signers pinned, nothing passes.
  EXPECT_FALSE(passes(statement, "org_1", "agent_1", kNow + 1));
  EXPECT_FALSE(check_intake_statement(*dto, "org_1", "agent_1", kNow, {}, {}));
  // The signed bytes do not depend on the member order of the reply.
  json array = json::array();
  // The array form carries no names, so this order must match the record's field order.
  for (const char* name :
       {"v", "purpose", "keyId", "publicKey", "orgId", "agentId", "epoch", "expiresAt", "sig"}) {
    array.push_back(statement[name]);
  }
  EXPECT_TRUE(passes(array));
}

TEST_F(IntakeCheck, EveryRuleOfTheStatementIsChecked) {
  struct Case {
    const char* name;
    // Runs before signing, so the signature covers the changed value.
    std::function<void(IntakeFields&)> change;
    // Runs on the finished statement and leaves its signature as it was.
    std::function<void(json&)> after_signing;
    std::string org = "org_1";
    bool passes = false;
  };
  // For "v 2" and "purpose reveal" the rebuilt text is the same as the signed one, since
  // intake_statement writes both as constants; only the direct comparison refuses them. The
  // "org.1" case also asks for "org.1", so the mismatch rule cannot be what refuses it. The epoch
  // and key length cases sit on either side of their limits.
  const std::vector<Case> cases = {
      {"epoch 2^53 - 1", [](IntakeFields& f) { f.epoch = 9007199254740991; }, {}, "org_1", true},
      {"epoch 2^53", [](IntakeFields& f) { f.epoch = 9007199254740992; }, {}},
      {"expired", [](IntakeFields& f) { f.expires_at = "2029-12-31T23:59:59Z"; }, {}},
      {"another agent", [](IntakeFields& f) { f.agent_id = "agent_2"; }, {}},
      {"another organisation", [](IntakeFields& f) { f.org_id = "org_2"; }, {}},
      {"an organisation with '.'", [](IntakeFields& f) { f.org_id = "org.1"; }, {}, "org.1"},
      {"a key id with '/'", [](IntakeFields& f) { f.key_id = "ik/1"; }, {}},
      {"v 2", {}, [](json& s) { s["v"] = 2; }},
      {"purpose reveal", {}, [](json& s) { s["purpose"] = "reveal"; }},
      {"changed after signing", {}, [](json& s) { s["epoch"] = 8; }},
      {"a signer not pinned", {}, [](json& s) { s["sig"]["signingKeyId"] = "A"; }},
      {"a 1,621-character key",
       {},
       [](json& s) { s["publicKey"] = s["publicKey"].get<std::string>().substr(1); }},
      {"a 1,623-character key",
       {},
       [](json& s) { s["publicKey"] = s["publicKey"].get<std::string>() + "A"; }},
  };
  for (const auto& c : cases) {
    IntakeFields fields;
    // An empty function tests false, and calling one would throw.
    if (c.change) c.change(fields);
    json statement = testing::intake_statement_json(fields);
    if (c.after_signing) c.after_signing(statement);
    EXPECT_EQ(passes(statement, c.org), c.passes) << c.name;
  }
}

TEST_F(IntakeCheck, AKeyTextWithLeftoverBitsFailsAfterTheSignature) {
  // The 1,622nd character carries 2 bits beyond the 1,216 bytes; a signed text that sets them
  // passes every text rule and the signature, then fails to decode.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string key = testing::intake_key().public_key;
  // Flips the lowest of the character's six bits, which belongs to no byte of the key. The result
  // is still in the alphabet and the length is unchanged.
  key.back() = kAlphabet[kAlphabet.find(key.back()) ^ 1];
  // Signs again after the key is replaced; with the old signature the check would stop there and
  // never reach the decoding.
  auto signed_with = [](std::string public_key) {
    IntakeKeyDto dto = *read(testing::intake_statement_json({}));
    dto.public_key = std::move(public_key);
    const json sig = testing::sign("p1", intake_statement(dto));
    dto.sig = {sig["ed25519"], sig["mldsa65"], sig["signingKeyId"]};
    return dto;
  };
  // The untouched key passes by the same route, so the refusal below is due to the flipped bit
  // alone.
  EXPECT_TRUE(check_intake_statement(signed_with(testing::intake_key().public_key), "org_1",
                                     "agent_1", kNow, pinned(), {}));
  const IntakeKeyDto dto = signed_with(key);
  EXPECT_FALSE(check_intake_statement(dto, "org_1", "agent_1", kNow, pinned(), {}));
}

TEST_F(IntakeCheck, UnreadableStatements) {
  const json good = testing::intake_statement_json({});
  // Each change breaks the reading itself, before any check: an unknown member, also inside sig, a
  // missing one, or a wrong type. 1.0 is refused although it equals 1.
  const std::vector<std::function<void(json&)>> changes = {
      [](json& s) { s["comment"] = "extra"; }, [](json& s) { s["v"] = 1.0; },
      [](json& s) { s["v"] = "1"; },           [](json& s) { s["epoch"] = 7.5; },
      [](json& s) { s.erase("expiresAt"); },   [](json& s) { s["sig"]["extra"] = 1; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy each time, so one change cannot hide the effect of another.
    json statement = good;
    changes[i](statement);
    EXPECT_FALSE(read(statement)) << i;
  }
}

}  // namespace
}  // namespace tessary::agent_vault
