/*
 * Pins down the canonical JSON text and its digest, from single numbers up to whole tool calls.
 * Fixed tables cover the borders between plain and exponent form, the whole numbers a double
 * cannot hold, key order and string escapes. Two tests take an outside program as the judge
 * instead: node for the text of 100000 doubles and openssl for the SHA-256, so both must be
 * installed where the tests run.
 */
#include "computer/canonical.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "support/subprocess.hpp"

namespace tessary::computer {
namespace {

// A refused value marks the test as failed but does not stop it, so the caller still compares
// whatever text was appended before the refusal.
std::string written(const json::Value& value) {
  std::string out;
  EXPECT_TRUE(canonical_value_write(value, out)) << value.dump();
  return out;
}

TEST(CanonicalNumber, EcmaScriptForms) {
  // The table sits on the points where the form changes: 123456789012345680000 is below 1e21 and
  // stays plain while 1e21 takes an exponent, and 0.000001 stays plain while 1e-7 does not. The
  // extremes are the smallest subnormal, 5e-324, and the largest finite double.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-0.0, "0"},
      {1.5, "1.5"},
      {12.25, "12.25"},
      {-1000, "-1000"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1e16, "10000000000000000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(canonical_number(x), text) << text;
  EXPECT_FALSE(canonical_number(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(canonical_number(std::numeric_limits<double>::quiet_NaN()));
}

// Node's String(x) is the reference for the number form.
TEST(CanonicalNumber, MatchesNodeForSeededRandomDoubles) {
  // The fixed seed makes the engine deliver the same sequence in every run, so a reported mismatch
  // can be reproduced.
  std::mt19937_64 random(20261216);
  std::vector<double> values = {1e21, 1e-7, 5e-324, 123456789012345680000.0, -0.0, 0.1};
  // The parity follows the number of values kept, so a raw pattern that turns out infinite or NaN
  // is drawn again as a raw pattern. The other half keeps 53 random bits, scales them into [0, 1)
  // and multiplies by a power of ten from -25 to 24.
  while (values.size() < 100000) {
    // Half raw bit patterns (every exponent), half everyday magnitudes.
    double x = values.size() % 2 == 0 ? std::bit_cast<double>(random())
                                      : std::ldexp(static_cast<double>(random() >> 11), -53) *
                                            std::pow(10.0, static_cast<int>(random() % 50) - 25);
    if (std::isfinite(x)) values.push_back(x);
  }
  std::string input;
  // Each double travels as the decimal integer of its bit pattern, so no decimal formatting of the
  // double on this side can hide or cause a difference. The script reads it as a BigInt, because a
  // plain number would lose bits above 2^53.
  for (const double x : values) input += std::to_string(std::bit_cast<std::uint64_t>(x)) + "\n";
  const char* script =
      "const lines=require('fs').readFileSync(0,'utf8').trim().split('\\n');"
      "const v=new DataView(new ArrayBuffer(8));const out=[];"
      "for(const l of lines){v.setBigUint64(0,BigInt(l));out.push(String(v.getFloat64(0)));}"
      "process.stdout.write(out.join('\\n')+'\\n');";
  const auto result = test::run_process("/usr/bin/env", {"env", "node", "-e", script}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  std::size_t i = 0;
  std::size_t mismatches = 0;
  for (std::string line; std::getline(lines, line) && i < values.size(); ++i) {
    // Every mismatch is counted, but only the first five are printed, which keeps the log readable
    // when a whole range is wrong.
    if (canonical_number(values[i]) != line && ++mismatches <= 5) {
      ADD_FAILURE() << "bits " << std::bit_cast<std::uint64_t>(values[i]) << ": node " << line
                    << ", ours " << canonical_number(values[i]).value_or("none");
    }
  }
  // If node printed too few lines the loop would end early without a mismatch; this count catches
  // that.
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(mismatches, 0u);
}

TEST(CanonicalWrite, IntegersMustSurviveTheFloat) {
  std::string out;
  // 9007199254740993 is 2^53 + 1, the first whole number a double skips. The two largest integers
  // round up to 2^64 and 2^63, just outside their own types, so a check that merely casts the
  // double back would overflow.
  EXPECT_FALSE(canonical_value_write(json::Value(std::uint64_t{9007199254740993}), out));
  EXPECT_FALSE(canonical_value_write(json::Value(std::int64_t{-9007199254740993}), out));
  EXPECT_FALSE(canonical_value_write(json::Value(std::uint64_t{18446744073709551615u}), out));
  EXPECT_FALSE(canonical_value_write(json::Value(std::int64_t{9223372036854775807}), out));
  EXPECT_EQ(written(json::Value(std::uint64_t{9007199254740992})), "9007199254740992");
  // -2^63 is a power of two and therefore exact, yet the text is not the integer's own digits: the
  // shortest digits that identify the double are padded with zeros.
  EXPECT_EQ(written(json::Value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854776000");
  EXPECT_EQ(written(json::Value(1)), "1");
  EXPECT_EQ(written(json::Value(1.0)), "1");
  // A failing number deep inside fails the whole digest.
  EXPECT_FALSE(
      tool_call_digest("click", json::Value::parse(R"({"a":[1,{"b":9007199254740993}]})")));
}

// Whole numbers past 64 bits, as the built-in server reads a call: only those a double holds
// exactly can be digested.
TEST(CanonicalWrite, WholeNumbersBeyond64BitsMustBeExactDoubles) {
  struct Case {
    std::string number;
    std::optional<std::string> written;  // none: no digest
  };
  // The first two are 2^64 + 1 and -(2^63 + 1), which fall between doubles. The last two are 2^64
  // and -2^70, both exact; -2^70 is past 1e21 in size and so takes an exponent.
  const Case cases[] = {
      {"18446744073709551617", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"18446744073709551616", "18446744073709552000"},
      {"-1180591620717411303424", "-1.1805916207174113e+21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    auto arguments =
        json::parse(R"({"n":)" + c.number + "}", json::ReadOptions{.inexact_whole_as_nan = true});
    // Parsing has to succeed for all the cases, so that a missing digest below comes from the
    // canonical form and not from the reader.
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(tool_call_digest("click", *arguments).has_value(), c.written.has_value());
    std::string out;
    if (c.written) {
      EXPECT_TRUE(canonical_value_write(arguments->at("n"), out));
      EXPECT_EQ(out, *c.written);
    }
  }
}

TEST(CanonicalWrite, SortsKeysByBytesAndEscapesExactly) {
  // A key that is a prefix of another sorts first, so "a" precedes "aa", while array items keep
  // their order.
  EXPECT_EQ(written(json::Value::parse(R"({"b":1,"a":[true,null,false],"aa":{}})")),
            R"({"a":[true,null,false],"aa":{},"b":1})");
  // Byte order, not code point order of UTF-16: "é" (C3 A9) sorts after "z".
  EXPECT_EQ(written(json::Value::parse(R"({"é":1,"z":2,"Z":3})")), R"({"Z":3,"z":2,"é":1})");
  EXPECT_EQ(written(json::Value("tab\there \"q\" \\ é\x7f\b\f\n\r\x01\x1f")),
            "\"tab\\there \\\"q\\\" \\\\ é\x7f\\b\\f\\n\\r\\u0001\\u001f\"");
}

TEST(ToolCallDigest, EqualsOpensslSha256OfTheCanonicalText) {
  struct Case {
    std::string name;
    json::Value arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"snapshot", json::Value::object(), R"({"arguments":{},"name":"snapshot"})"},
      {"type", json::Value::parse(R"({"text":"h\u00e9","x":2.50,"at":[1e21]})"),
       R"({"arguments":{"at":[1e+21],"text":"hé","x":2.5},"name":"type"})"},
  };
  for (const Case& c : cases) {
    const auto result =
        test::run_process("/usr/bin/openssl", {"openssl", "dgst", "-sha256", "-r"}, c.text);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // With -r openssl prints the digest first and a file mark after it, so the first 64 characters
    // are the hex text.
    EXPECT_EQ(tool_call_digest(c.name, c.arguments), result.out.substr(0, 64)) << c.text;
  }
}

}  // namespace
}  // namespace tessary::computer
