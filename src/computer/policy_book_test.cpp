/*
 * Pins the exact text that the policy writers produce and the forms that the readers accept. A
 * sample book goes through writing and back, a table feeds whole file texts to the parser, and the
 * single-record readers are checked for their defaults and error messages.
 */
#include "computer/policy_book.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::computer {
namespace {

// Keys are added out of byte order and contain a quote, and some entries keep their defaults, so
// ordering, escaping and default values all show in the output.
PolicyBook sample_book() {
  PolicyBook book;
  PersonPolicy& person = book.people["p\"2"];
  person.enabled = true;
  AgentPolicy& agent = person.agents["b-agent"];
  agent.enabled = true;
  agent.allowed.push_back({"C:\\Apps\\z.exe", "Zed", "C:\\Apps\\z.exe", true});
  agent.allowed.push_back({"a.exe", "A", "C:\\a.exe", false});
  person.agents["a-agent"].any_app = true;
  book.people["p1"];
  return book;
}

TEST(PolicyBookWrite, FieldOrderKeyOrderAndEscaping) {
  EXPECT_EQ(policy_book_write(PolicyBook{}), R"({"people":{}})");
  // The key p"2 comes before p1 because a quote (0x22) sorts below "1" (0x31). Allowed apps are
  // not sorted: z.exe stays ahead of a.exe, as added.
  EXPECT_EQ(policy_book_write(sample_book()),
            R"({"people":{"p\"2":{"enabled":true,"agents":{"a-agent":{"enabled":false,)"
            R"("anyApp":true,"allowed":[]},"b-agent":{"enabled":true,"anyApp":false,"allowed":)"
            R"([{"id":"C:\\Apps\\z.exe","name":"Zed","path":"C:\\Apps\\z.exe","always":true},)"
            R"({"id":"a.exe","name":"A","path":"C:\\a.exe","always":false}]}}},)"
            R"("p1":{"enabled":false,"agents":{}}}})");
  EXPECT_EQ(policy_file_plaintext(PolicyBook{}), "tessary:computer-use:v1\n{\"people\":{}}");
}

TEST(PolicyBookWrite, AllowedAppsMember) {
  // The caller supplies the braces, since the function writes only a member.
  std::string out = "{";
  allowed_apps_write(out, true, "allowed", {});
  // With `first` false the comma goes in front, even though the list before it was empty.
  allowed_apps_write(out, false, "more", {{"i", "n", "p", false}});
  out.push_back('}');
  EXPECT_EQ(out, R"({"allowed":[],"more":[{"id":"i","name":"n","path":"p","always":false}]})");
}

TEST(PolicyBookRead, WrittenBookReadsBack) {
  const PolicyBook book = sample_book();
  // Compares whole books, so a field lost in either direction fails here.
  EXPECT_EQ(policy_file_parse(policy_file_plaintext(book)), book);
}

PolicyBook one_enabled_person() {
  PolicyBook book;
  book.people["p1"].enabled = true;
  return book;
}

PolicyBook person_with_app(AllowedApp app) {
  PolicyBook book;
  book.people["p1"].agents["a"].allowed.push_back(std::move(app));
  return book;
}

TEST(PolicyBookRead, FileTable) {
  struct Case {
    std::string_view name;
    std::string plaintext;
    std::optional<PolicyBook> expected;  // none: the load falls back to an empty book
  };
  const std::string h = "tessary:computer-use:v1";
  // An array gives fields by position, so [{"p1":[true]}] is a book with p1 enabled. An allowed
  // app takes 3 or 4 elements, "always" being the optional fourth, so 2 and 5 are refused. A
  // repeated field refuses the whole book, whereas a repeated person id is a map key and the last
  // one wins. Unknown keys are skipped.
  const Case cases[] = {
      {"header only", h, std::nullopt},
      {"header and line feed only", h + "\n", std::nullopt},
      {"carriage return after the header", h + "\r{\"people\":{}}", std::nullopt},
      {"other header", "tessary:computer-use:v2\n{\"people\":{}}", std::nullopt},
      {"object form", h + "\n{\"people\":{\"p1\":{\"enabled\":true}}}", one_enabled_person()},
      {"array form", h + "\n[{\"p1\":[true]}]", one_enabled_person()},
      {"white space around", h + "\n \t{ \"people\" : { \"p1\" : [ true ] } }\r\n ",
       one_enabled_person()},
      {"empty array form", h + "\n[]", PolicyBook{}},
      {"allowed app without path", h + R"(
{"people":{"p1":{"agents":{"a":{"allowed":[{"id":"i","name":"n"}]}}}}})",
       std::nullopt},
      {"duplicate people", h + "\n{\"people\":{},\"people\":{}}", std::nullopt},
      {"unknown top-level key", h + "\n{\"extra\":[1,{}],\"people\":{\"p1\":{\"enabled\":true}}}",
       one_enabled_person()},
      {"allowed app array of 2", h + R"(
{"people":{"p1":{"agents":{"a":{"allowed":[["i","n"]]}}}}})",
       std::nullopt},
      {"allowed app array of 3", h + R"(
{"people":{"p1":{"agents":{"a":{"allowed":[["i","n","p"]]}}}}})",
       person_with_app({"i", "n", "p", false})},
      {"allowed app array of 4", h + R"(
{"people":{"p1":{"agents":{"a":{"allowed":[["i","n","p",true]]}}}}})",
       person_with_app({"i", "n", "p", true})},
      {"allowed app array of 5", h + R"(
{"people":{"p1":{"agents":{"a":{"allowed":[["i","n","p",true,1]]}}}}})",
       std::nullopt},
      {"repeated person keeps the last",
       h + "\n{\"people\":{\"p1\":{\"enabled\":false},\"p1\":{\"enabled\":true}}}",
       one_enabled_person()},
      {"second value", h + "\n{\"people\":{}} {}", std::nullopt},
      {"wrong type", h + "\n{\"people\":{\"p1\":{\"enabled\":1}}}", std::nullopt},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, since the texts themselves look much alike.
    EXPECT_EQ(policy_file_parse(c.plaintext), c.expected) << c.name;
  }
}

TEST(PolicyBookRead, RecordReaders) {
  // Members may come in any order, and the absent "always" becomes false.
  EXPECT_EQ(allowed_app_read(R"({"path":"p","name":"n","id":"i"})"),
            (AllowedApp{"i", "n", "p", false}));
  // "path" has no default, so leaving it out is an error that names the field.
  auto missing = allowed_app_read(R"({"id":"i","name":"n"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `path`"), std::string::npos);
  auto duplicate = agent_policy_read(R"({"enabled":true,"enabled":false})");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().message.find("duplicate field `enabled`"), std::string::npos);
  // Two elements fill "enabled" and "anyApp" in that order, and the list that is left out stays
  // empty.
  auto agent = agent_policy_read(R"([true,true])");
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->enabled);
  EXPECT_TRUE(agent->any_app);
  EXPECT_TRUE(agent->allowed.empty());
  // A fourth element has no field to go to, so the record is refused.
  EXPECT_FALSE(agent_policy_read(R"([true,true,[],1])"));
  // Agent "a" appears twice, first with nothing set and then enabled; the second replaces the
  // first. The person's own "enabled" is absent and stays false.
  auto person = person_policy_read(R"({"agents":{"a":[],"a":[true]}})");
  ASSERT_TRUE(person);
  EXPECT_FALSE(person->enabled);
  EXPECT_TRUE(person->agents.at("a").enabled);
}

}  // namespace
}  // namespace tessary::computer
