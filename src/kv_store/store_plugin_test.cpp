/*
 * Runs store commands as JSON text against a table on a temporary folder and compares both the
 * answers and the bytes that end up on disk. The fixture's helpers flatten the outcomes into
 * strings: an answer, an error with a prefix, or "unknown" for a command the table does not have.
 * The tests follow a store through changes and a second table on the same folder, then defaults
 * and outside edits, then refused calls.
 */
#include "kv_store/store_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "support/read_file.hpp"

namespace tessary::kv_store {
namespace {

namespace fs = std::filesystem;

class StoreTableTest : public ::testing::Test {
 protected:
  // Removes the parent, which carries the process id, so the table's own folder does not exist at
  // the start and the store has to create it.
  void SetUp() override { fs::remove_all(folder_.parent_path()); }
  void TearDown() override { fs::remove_all(folder_.parent_path()); }

  // The answer's JSON text, or "error: " and its text.
  std::string run(std::string_view command, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    auto answer = table_.run(command, parsed.value_or(json::Value()));
    if (!answer) return "unknown";
    return *answer ? **answer : "error: " + answer->error();
  }

  std::string file(std::string_view name) {
    return test::read_file(folder_ / name).value_or("missing");
  }

  const fs::path folder_ = fs::temp_directory_path() /
                           ("tessary-kv-store-" + std::to_string(::getpid())) /
                           "app.tessary.client";
  // Has to stay below folder_, since members are initialized in the order of their declaration and
  // the table copies that path.
  StoreTable table_{folder_};
};

TEST_F(StoreTableTest, ChangesReachTheFileAtOnceAndAreReadBackByTheNextRun) {
  const std::string rid = run("load", R"({"path":"app-state.json"})");
  ASSERT_EQ(rid, "1");
  EXPECT_EQ(run("get_store", R"({"path":"app-state.json"})"), "1");
  EXPECT_EQ(run("load", R"({"path":"app-state.json"})"), "1");
  EXPECT_EQ(file("app-state.json"), "missing");  // nothing written before a change
  EXPECT_EQ(run("set", R"({"rid":1,"key":"device_id","value":"dev_0123"})"), "null");
  EXPECT_EQ(file("app-state.json"), R"({"device_id":"dev_0123"})");
  EXPECT_EQ(run("set", R"({"rid":1,"key":"prefs","value":{"theme":"dark","n":[1,2]}})"), "null");
  // Keys come back sorted, so "n" stands before "theme" although it was sent after it.
  EXPECT_EQ(run("get", R"({"rid":1,"key":"prefs"})"), R"({"n":[1,2],"theme":"dark"})");
  EXPECT_EQ(run("get", R"({"rid":1,"key":"absent"})"), "null");
  EXPECT_EQ(run("has", R"({"rid":1,"key":"prefs"})"), "true");
  EXPECT_EQ(run("length", R"({"rid":1})"), "2");
  EXPECT_EQ(run("keys", R"({"rid":1})"), R"(["device_id","prefs"])");
  EXPECT_EQ(run("entries", R"({"rid":1})"),
            R"([["device_id","dev_0123"],["prefs",{"n":[1,2],"theme":"dark"}]])");
  EXPECT_EQ(run("delete", R"({"rid":1,"key":"prefs"})"), "true");
  // The key is already gone, so the second delete answers false instead of an error.
  EXPECT_EQ(run("delete", R"({"rid":1,"key":"prefs"})"), "false");
  EXPECT_EQ(run("values", R"({"rid":1})"), R"(["dev_0123"])");
  EXPECT_EQ(file("app-state.json"), R"({"device_id":"dev_0123"})");
  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "app-state.json").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the file and its folder are open
  // to their owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A later run of the program finds what this one set.
  StoreTable later(folder_);
  // A new table counts its ids from 1 again, so rid 1 below belongs to this table and not to the
  // fixture's.
  ASSERT_TRUE(later.run("load", *json::parse(R"({"path":"app-state.json"})")));
  EXPECT_EQ(**later.run("get", *json::parse(R"({"rid":1,"key":"device_id"})")), R"("dev_0123")");
}

TEST_F(StoreTableTest, DefaultsResetClearAndReload) {
  EXPECT_EQ(run("load", R"({"path":"settings.json","defaults":{"zoom":1}})"), "1");
  EXPECT_EQ(run("get", R"({"rid":1,"key":"zoom"})"), "1");
  EXPECT_EQ(run("set", R"({"rid":1,"key":"zoom","value":2})"), "null");
  EXPECT_EQ(run("reset", R"({"rid":1})"), "null");
  EXPECT_EQ(file("settings.json"), R"({"zoom":1})");
  EXPECT_EQ(run("clear", R"({"rid":1})"), "null");
  EXPECT_EQ(file("settings.json"), "{}");
  // Changes the file without the table knowing; the entries in memory stay empty from "clear"
  // until the reload takes in the new content.
  std::ofstream(folder_ / "settings.json") << R"({"zoom":3,"extra":true})";
  EXPECT_EQ(run("reload", R"({"rid":1})"), "null");
  EXPECT_EQ(run("entries", R"({"rid":1})"), R"([["extra",true],["zoom",3]])");
  EXPECT_EQ(run("save", R"({"rid":1})"), "null");
  EXPECT_EQ(file("settings.json"), R"({"extra":true,"zoom":3})");
  // A file that holds no object is read as the defaults and replaced by the next change only.
  std::ofstream(folder_ / "broken.json") << "not json";
  // The id is 2 because settings.json already holds 1 in this table.
  EXPECT_EQ(run("load", R"({"path":"broken.json","defaults":{"a":1}})"), "2");
  EXPECT_EQ(run("keys", R"({"rid":2})"), R"(["a"])");
  EXPECT_EQ(file("broken.json"), "not json");
}

TEST_F(StoreTableTest, APathOutsideTheFolderAndMalformedCallsAreRefused) {
  // The names fail for different reasons: a slash, backslash or space is outside the allowed
  // characters, ".hidden.json" starts with a dot, "state.txt" has the wrong ending, and ".json"
  // has five characters where six are needed.
  for (const char* path : {"../escape.json", "/etc/passwd.json", "a/b.json", ".hidden.json",
                           "state.txt", ".json", "", "a\\b.json", "a b.json"}) {
    const std::string args = std::string(R"({"path":)") + json::to_json(json::Value(path)) + "}";
    EXPECT_TRUE(run("load", args).starts_with("error: invalid args `path`")) << path;
    EXPECT_EQ(run("get_store", args), "null") << path;
  }
  // Refused loads must not create the folder.
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(run("load", "{}"), "error: missing required key path");
  EXPECT_EQ(run("load", R"({"path":"a.json","defaults":[1]})"),
            "error: invalid args `defaults`: expected an object");
  EXPECT_EQ(run("get", R"({"rid":9,"key":"k"})"), "error: no store has the id 9");
  EXPECT_EQ(run("get", R"({"key":"k"})"), "error: missing required key rid");
  // The load of the same name with bad defaults has failed above without taking an id or leaving a
  // store, so this one still gets 1.
  EXPECT_EQ(run("load", R"({"path":"a.json"})"), "1");
  EXPECT_EQ(run("set", R"({"rid":1,"key":"k"})"), "error: missing required key value");
  // The key is checked before the value, so its type is what the error reports.
  EXPECT_EQ(run("set", R"({"rid":1,"key":5,"value":1})"),
            "error: invalid args `key`: expected a string");
  // The shape of the arguments is checked before rid, so an array is not reported as a missing
  // key.
  EXPECT_EQ(run("get", "[1]"), "error: expected a JSON object");
  // The command name is checked first of all, before the arguments are looked at.
  EXPECT_EQ(run("unheard_of", "{}"), "unknown");
}

}  // namespace
}  // namespace tessary::kv_store
