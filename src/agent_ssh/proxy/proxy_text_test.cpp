/*
 * Checks the proxy's pure text functions, mostly with tables of input and expected output:
 * cleaning of service text, matching of close reasons, the report for each kind of outcome, and
 * the parsing of the command line and of the opened token record. Each table is run through one
 * function in a loop, and a failed row prints its input or expected message. The tests use no
 * network or file.
 */
#include "agent_ssh/proxy/proxy_text.hpp"

#include <gtest/gtest.h>

#include "agent_ssh/proxy/ssh_proxy.hpp"

namespace tessary::agent_ssh {
namespace {

TEST(SanitizeServerText, DropsWhatATerminalWouldAct) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // `\x07b` would be one character, 0x7B, not BEL and then `b`.
  const Case cases[] = {
      {"", ""},
      {"  plain\t\n text  ", "plain text"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b[1;2", "a"},  // an unfinished sequence to the end
      {"a\x1b]0;title\x07"
       "b",
       "ab"},                       // OSC ended by BEL
      {"a\x1b]8;;x\x1b\\b", "ab"},  // OSC ended by ESC backslash
      {"a\x1b]unended", "a"},
      {"a\x1bXb", "ab"},  // ESC and one code point
      {"ab\x1b", "ab"},
      {"a\xc2\x9b"
       "2Jb",
       "ab"},                                                      // the one-byte CSI
      {"left\xe2\x80\xaeright\xe2\x80\x8bzero", "leftrightzero"},  // U+202E, U+200B
      {"a\xc2\xa0\xe3\x80\x80"
       "b",
       "a b"},  // U+00A0, U+3000 are white space
      {"a\x01\x7f\xef\xbb\xbf"
       "b",
       "ab"},  // controls and the BOM set no space
      {"a \x01 b", "a b"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_server_text(c.in), c.out) << c.in;

  EXPECT_EQ(sanitize_server_text(std::string(400, 'x')), std::string(300, 'x'));
  // A space and a character arrive together at 299: 301 characters.
  const std::string start(299, 'x');
  // The space is number 300 and `y` number 301; the loop then stops, so `z` is lost.
  const std::string at_299 = start + " yz";
  EXPECT_EQ(sanitize_server_text(at_299), start + " y");
  std::string wide;
  for (int i = 0; i < 310; ++i) wide += "\xc3\xa9";  // é
  // 310 letters of two bytes each are cut to 300 code points, so 600 bytes: the limit doesn't
  // count bytes or split a letter.
  EXPECT_EQ(sanitize_server_text(wide).size(), 600u);
}

TEST(SanitizeServerText, CloseReasonIsTrimmedAndCaseBlind) {
  EXPECT_TRUE(close_reason_is("  OVERFLOW \t", "overflow"));
  EXPECT_TRUE(close_reason_is("\xe3\x80\x80Revoked", "revoked"));
  // The whole trimmed reason must match, not a prefix of it.
  EXPECT_FALSE(close_reason_is("revoked!", "revoked"));
  EXPECT_FALSE(close_reason_is("", "revoked"));
}

TEST(ProxyReport, MessagesAndExitCodes) {
  struct Case {
    ProxyOutcome outcome;
    std::optional<std::string> line;
    int code;
  };
  const std::string busy = "Tessary: the agent's computer isn't available right now";
  // In the row with `\x1b[31mdown`, the colour sequence and U+202E vanish without a space while
  // the tab becomes one, which gives `down for now`. The 4403 rows show that `revoked` must be the
  // whole reason.
  const Case cases[] = {
      {ProxyOutcome::clean_end(), std::nullopt, 0},
      {ProxyOutcome::closed(4401, "Too MANY attempts"),
       "Tessary: too many failed attempts to connect. Wait a few minutes, then try again.", 2},
      {ProxyOutcome::closed(4401, ""),
       "Tessary: this computer's SSH access was removed or has expired. Set it up again in the "
       "agent's settings in Tessary.",
       2},
      {ProxyOutcome::closed(4403, " revoked "),
       "Tessary: This computer's SSH access was removed. Set it up again in the agent's settings "
       "in Tessary.",
       3},
      {ProxyOutcome::closed(4403, "revoked now"),
       "Tessary: only this agent's owner can connect to its computer.", 3},
      {ProxyOutcome::closed(4409, "  OVERFLOW "),
       "Tessary: The connection to the agent's computer was closed. Try again.", 4},
      {ProxyOutcome::closed(4409, "unverified"),
       "Tessary: The connection to the agent's computer was closed. Try again.", 4},
      {ProxyOutcome::closed(4409, " \t "), busy + ". Try again in a minute.", 4},
      {ProxyOutcome::closed(4409, "\x1b[31mdown\xe2\x80\xae for\tnow"), busy + ": down for now", 4},
      {ProxyOutcome::closed(4002, "x"),
       "Tessary: the connection to the agent's computer ended unexpectedly (code 4002). Try "
       "again.",
       5},
      {ProxyOutcome::failed("the saved connection address is not a Tessary address"),
       "Tessary: couldn't reach the agent's computer: the saved connection address is not a "
       "Tessary address",
       6},
  };
  for (const Case& c : cases) {
    // The parentheses keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ(proxy_outcome_report(c.outcome), (ProxyReport{c.line, c.code})) << c.outcome.text;
  }
}

TEST(ProxyArgs, WalksTheOptions) {
  using Args = std::vector<const char*>;
  const auto parse = [](Args args) { return parse_proxy_args(args); };
  const auto ok = parse({"t", "ssh-proxy", "--agent", "a", "--key", "sshk_1", "--agent", "b"});
  ASSERT_TRUE(ok);
  // `--agent` is given twice and the last value wins.
  EXPECT_EQ(ok->agent_id, "b");
  EXPECT_EQ(ok->key_id, "sshk_1");

  const std::string usage = "usage: ssh-proxy --agent <agentId> --key <keyId>";
  // Options are read in pairs from index 2, and the first problem ends the parse. The mode must
  // stand at index 1, so `ssh-proxy` after `--user` gives the usage line rather than an unknown
  // option.
  const std::pair<Args, std::string> failures[] = {
      {{"t", "ssh-proxy", "--agent", "a", "--key"}, "--key needs a value"},
      {{"t", "ssh-proxy", "--user", "u"}, "unknown option --user"},
      {{"t", "ssh-proxy", "--agent", ".a", "--key", "k"}, "--agent value is not valid"},
      {{"t", "ssh-proxy", "--agent", "a"}, usage},
      {{"t", "ssh-proxy"}, usage},
      {{"t"}, usage},
      {{"t", "--user", "ssh-proxy"}, usage},
  };
  for (const auto& [args, message] : failures) {
    const auto parsed = parse(args);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error(), message);
  }
}

TEST(ProxySecretRead, MembersOnceInAnyOrder) {
  // The unknown member `x` is skipped with its nested values.
  const auto secret = read_proxy_secret(
      R"( {"token":"t","x":[1,{"y":2}],"connectUrl":"wss://h","keyId":"k","agentId":"a"} )");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->agent_id, "a");
  EXPECT_EQ(secret->key_id, "k");
  EXPECT_EQ(secret->token.view(), "t");
  EXPECT_EQ(secret->connect_url, "wss://h");
  // In turn: a missing member, a repeated agentId, a repeated token, a token that isn't a string,
  // text after the object, and a value that isn't an object.
  for (const char* text : {
           R"({"agentId":"a","keyId":"k","token":"t"})",
           R"({"agentId":"a","agentId":"a","keyId":"k","token":"t","connectUrl":"u"})",
           R"({"agentId":"a","keyId":"k","token":"t","token":"t","connectUrl":"u"})",
           R"({"agentId":"a","keyId":"k","token":1,"connectUrl":"u"})",
           R"({"agentId":"a","keyId":"k","token":"t","connectUrl":"u"} x)",
           R"([])",
       }) {
    EXPECT_FALSE(read_proxy_secret(text)) << text;
  }
}

}  // namespace
}  // namespace tessary::agent_ssh
