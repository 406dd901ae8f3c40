/*
 * Checks how JSON nodes become reference records, how a states array is filtered and which nodes a
 * wait condition selects. Inputs are mostly JSON texts read through parse, and small builders make
 * the expected records and conditions, so a table row shows only what differs from the defaults.
 * Both size limits are tested with trees that offer more nodes than may be kept.
 */
#include "computer/tools/element_node.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace tessary::computer {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function that returns void. A malformed text
// is therefore reported and the test goes on with a default value.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value());
}

// Reduces the records to their ids, so one comparison covers both which nodes were kept and their
// order.
std::vector<std::string> ids(const std::vector<RefNode>& records) {
  std::vector<std::string> out;
  for (const RefNode& record : records) out.push_back(record.ref_id);
  return out;
}

using Names = std::vector<std::string>;

// The flags default to false, so a row names one only when it expects it.
LookNode look(std::string role, Names names = {}, bool secure = false, bool popup = false,
              bool code = false) {
  LookNode out;
  out.role = std::move(role);
  out.names = std::move(names);
  out.secure = secure;
  out.popup = popup;
  out.code = code;
  return out;
}

WaitOptions wait(std::optional<std::string> role, std::optional<std::string> text) {
  WaitOptions out;
  out.role = std::move(role);
  out.text = std::move(text);
  return out;
}

TEST(RefNodes, NodesReadAsTheActLookSeesThem) {
  struct Case {
    std::string node;
    LookNode look;
  };
  // Several rows are near misses of each other. e2 is secure through a boolean true, while e5 with
  // the number 1 is not, and e4 is secure by its role alone. e6 and e7 show that "haspopup" is
  // matched with its case. In e1 the blank value is dropped from the names, and in e9 the numeric
  // name is skipped while the description still marks a code field.
  const Case cases[] = {
      {R"({"ref_id":"e1","role":"textfield","name":"Email","value":"  ","description":"Work address"})",
       look("textfield", {"Email", "Work address"})},
      {R"({"ref_id":"e2","role":"textfield","name":" Pin ","value":{"redacted":true},"description":"d"})",
       look("textfield", {" Pin ", "d"}, true)},
      {R"({"ref_id":"e3","role":"AXSecureTextField"})", look("AXSecureTextField", {}, true)},
      {R"({"ref_id":"e4","role":"PasswordBox","value":{"redacted":1}})",
       look("PasswordBox", {}, true)},
      {R"({"ref_id":"e5","role":"textfield","value":{"redacted":1}})", look("textfield")},
      {R"({"ref_id":"e6","role":"combobox","states":["focused","haspopup"]})",
       look("combobox", {}, false, true)},
      {R"({"ref_id":"e7","role":"combobox","states":["HasPopup",3]})", look("combobox")},
      {R"({"ref_id":"e8","role":"textfield","name":"Verification Code"})",
       look("textfield", {"Verification Code"}, false, false, true)},
      {R"({"ref_id":"e9","name":7,"description":"smsOTPCode"})",
       look("", {"smsOTPCode"}, false, false, true)},
      {R"({"ref_id":"e10","value":"Verification code"})",
       look("", {"Verification code"})},  // the value does not name a code field
  };
  for (const Case& c : cases) {
    const auto record = ref_node_of(parse(c.node));
    ASSERT_TRUE(record.has_value()) << c.node;
    EXPECT_EQ(record->node, c.look) << c.node;
  }
  // A numeric "ref_id" and an array in place of an object both give no record.
  EXPECT_EQ(ref_node_of(parse(R"({"ref_id":3,"role":"button"})")), std::nullopt);
  EXPECT_EQ(ref_node_of(parse(R"(["ref_id"])")), std::nullopt);
}

TEST(RefNodes, CollectWalksChildrenBeforeMatchesAndSkipsWhatItCannotRead) {
  // The walk must pass over the string "text" and go through the child without an id to reach a2.
  // a3 precedes b because the matches of a are finished before its sibling starts.
  const json::Value tree = parse(R"({"role":"window","children":[
      {"ref_id":"a","children":[{"ref_id":"a1"},"text",{"children":[{"ref_id":"a2"}]}],
       "matches":[{"ref_id":"a3"}]},
      {"ref_id":"b"}],
    "matches":[{"ref_id":"m1"}]})");
  std::vector<RefNode> records;
  ref_nodes_collect(tree, records);
  EXPECT_EQ(ids(records), (std::vector<std::string>{"a", "a1", "a2", "a3", "b", "m1"}));
}

TEST(RefNodes, CollectStopsAt4096Records) {
  json::Value tree = json::Value::object();
  tree["children"] = json::Value::array();
  // Each child has one grandchild, so 2500 pairs offer 5000 records. Depth first they come as c0,
  // g0, c1, g1, so index 2n holds c<n> and 2n+1 holds g<n>; the last index kept, 4095, is
  // therefore g2047.
  for (int i = 0; i < 2500; ++i) {
    tree["children"].push_back(json::Value{
        {"ref_id", "c" + std::to_string(i)},
        {"children", json::Value::array({json::Value{{"ref_id", "g" + std::to_string(i)}}})}});
  }
  std::vector<RefNode> records;
  ref_nodes_collect(tree, records);
  ASSERT_EQ(records.size(), kRefNodeLimit);
  EXPECT_EQ(records[0].ref_id, "c0");
  EXPECT_EQ(records[1].ref_id, "g0");
  EXPECT_EQ(records[4095].ref_id, "g2047");
}

TEST(States, OnlyTheStringItems) {
  EXPECT_EQ(states_collect(parse(R"(["focused",1,null,"haspopup"])")),
            (std::vector<std::string>{"focused", "haspopup"}));
  // A bare string is not read as a list of one.
  EXPECT_TRUE(states_collect(parse(R"("focused")")).empty());
}

TEST(WaitMatches, RoleAndTextTestsAndTheLimit) {
  // The window and the Cancel button have no "ref_id" and show up as "-" when they match. "save"
  // occurs in a name (b1), a description (b2) and values (t1, b3), so each searched member is
  // covered.
  const json::Value tree = parse(R"({"role":"window","children":[
      {"ref_id":"b1","role":"button","name":"Save changes","states":["x"]},
      {"ref_id":"b2","role":"Button","name":null,"description":"SAVE later"},
      {"ref_id":"t1","role":"textfield","value":"ÇAĞRI save"},
      {"role":"BUTTON","name":"Cancel","children":[{"ref_id":"b3","role":"button","value":"save"}]}
    ]})");
  struct Case {
    std::optional<std::string> role;
    std::optional<std::string> text;
    std::vector<std::string> refs;  // "-" for a match without a reference
  };
  const Case cases[] = {
      {"Button", std::nullopt, {"b1", "b2", "-", "b3"}},
      {std::nullopt, "save", {"b1", "b2", "t1", "b3"}},
      {"button", "Save", {"b1", "b2", "b3"}},
      {std::nullopt, "Ça\u011f", {"t1"}},
      {"link", std::nullopt, {}},
      {std::nullopt, std::nullopt, {"-", "b1", "b2", "t1", "-"}},  // the first five of six
  };
  for (const Case& c : cases) {
    std::vector<json::Value> matches;
    wait_matches_collect(wait(c.role, c.text), tree, matches);
    std::vector<std::string> refs;
    for (const json::Value& match : matches) refs.push_back(match.value("ref_id", "-"));
    EXPECT_EQ(refs, c.refs) << c.role.value_or("") << "/" << c.text.value_or("");
  }

  std::vector<json::Value> matches;
  wait_matches_collect(wait(std::nullopt, "changes"), tree, matches);
  ASSERT_EQ(matches.size(), 1u);
  // The source node also has "states"; its absence here shows that the copy keeps just the listed
  // members.
  EXPECT_EQ(matches[0], parse(R"({"ref_id":"b1","role":"button","name":"Save changes"})"));

  // A long name is bounded like every helper text the agent sees.
  const json::Value long_node =
      json::Value{{"role", "text"}, {"name", std::string(401, 'a')}, {"value", nullptr}};
  // Collecting appends and counts what is already there, so the earlier match has to go first.
  matches.clear();
  wait_matches_collect(wait(std::nullopt, std::nullopt), long_node, matches);
  ASSERT_EQ(matches.size(), 1u);
  // The 401 letters are cut to 400 and an ellipsis, and the null value is left out.
  EXPECT_EQ(matches[0], (json::Value{{"role", "text"}, {"name", std::string(400, 'a') + "…"}}));
}

}  // namespace
}  // namespace tessary::computer
