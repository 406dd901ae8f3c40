/*
 * Pins the exact texts of gateway errors and the conversions that produce them from HTTP client
 * errors and JSON reader errors, along with the reading of GatewayHost. The comparisons are on
 * whole strings, so a change in wording, member order or escaping fails here. No service is
 * started, as the inputs are built in place.
 */
#include "gateway/gateway_error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "gateway/command_error.hpp"
#include "gateway/gateway_host.hpp"
#include "net/http/error.hpp"

namespace tessary::gateway {
namespace {

// Each case holds one error with both of its texts. An empty HTTP body is still written, as
// "body":"" in the JSON and as a trailing "http 500: " in the display.
TEST(GatewayError, JsonAndDisplayOfEveryKind) {
  struct Case {
    GatewayError error;
    std::string json;
    std::string display;
  } cases[] = {
      {GatewayError::not_initialized(), R"({"kind":"not_initialized"})",
       "gateway not initialized \u2014 call gateway_init first"},
      {GatewayError::network("connection refused"),
       R"({"kind":"network","message":"connection refused"})", "network error: connection refused"},
      // A JSON body stays one string; it is never embedded as an object.
      {GatewayError::http(404, R"({"error":"gone"})"),
       R"({"kind":"http","status":404,"body":"{\"error\":\"gone\"}"})",
       R"(http 404: {"error":"gone"})"},
      {GatewayError::http(500, ""), R"({"kind":"http","status":500,"body":""})", "http 500: "},
      {GatewayError::serialization("missing field `x`"),
       R"({"kind":"serialization","message":"missing field `x`"})",
       "serialization: missing field `x`"},
      {GatewayError::invalid_argument("bad \"url\"\n"),
       R"({"kind":"invalid_argument","message":"bad \"url\"\n"})",
       "invalid argument: bad \"url\"\n"},
      {GatewayError::identity_changed(), R"({"kind":"identity_changed"})", "identity changed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway_error_serialize(c.error), c.json);
    EXPECT_EQ(gateway_error_display(c.error), c.display);
  }
}

TEST(GatewayError, InvalidUtf8InATextStillGivesValidJson) {
  const std::string json = gateway_error_serialize(GatewayError::http(502, "bad \xff byte"));
  // The single byte FF becomes U+FFFD, whose UTF-8 form is EF BF BD, and the text around it is
  // kept.
  EXPECT_EQ(json, "{\"kind\":\"http\",\"status\":502,\"body\":\"bad \xEF\xBF\xBD byte\"}");
  EXPECT_TRUE(json::parse(json).has_value());
}

TEST(CommandErrorFromRequestError, StatusErrorsBecomeHttpWithTheClientsTextOthersNetwork) {
  const auto status = net::http::Error::from_status(404, "https://api.tessary.app/x");
  // The HTTP error carries the client's own message as its body, since no reply body is at hand in
  // this conversion.
  EXPECT_EQ(command_error_from_request_error(status), GatewayError::http(404, status.message));
  EXPECT_EQ(status.message, "HTTP client error (404) for url (https://api.tessary.app/x)");

  net::http::Error refused;
  refused.kind = net::http::ErrorKind::kConnect;
  refused.message = "error sending request for url (https://api.tessary.app/x)";
  EXPECT_EQ(command_error_from_request_error(refused), GatewayError::network(refused.message));
  // Causes are appended in their order, each after " <- ", so the outermost failure is read first.
  refused.causes = {"Failed to connect", "Connection refused"};
  EXPECT_EQ(command_error_from_request_error(refused),
            GatewayError::network(refused.message + " <- Failed to connect <- Connection refused"));
}

// Column 7 counts from 1 on the second line: two spaces, the three characters of "a" with its
// quotes, one more space, and then the 1 that stands where the colon was expected.
TEST(CommandErrorSerialization, CarriesTheReadersTextWithItsPosition) {
  const auto broken = json::parse("{\n  \"a\" 1}");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(command_error_serialization(broken.error()),
            GatewayError::serialization("expected `:` at line 2 column 7"));
  // A reader of a parsed value has no position to add.
  EXPECT_EQ(command_error_serialization({"missing field `name`", std::nullopt}),
            GatewayError::serialization("missing field `name`"));
}

TEST(GatewayHost, ReadsExactlyAuthAndApi) {
  EXPECT_EQ(json::read_as_from_value<GatewayHost>(json::Value("auth")), GatewayHost::kAuth);
  EXPECT_EQ(json::read_as_from_value<GatewayHost>(json::Value("api")), GatewayHost::kApi);
  // Matching is by exact letters, so other capitalisation is refused, and so is the empty string,
  // which the message shows as an empty pair of backquotes.
  for (const char* text : {"Auth", "API", "x", ""}) {
    const auto read = json::read_as_from_value<GatewayHost>(json::Value(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message,
              "unknown variant `" + std::string(text) + "`, expected `auth` or `api`");
  }
}

}  // namespace
}  // namespace tessary::gateway
