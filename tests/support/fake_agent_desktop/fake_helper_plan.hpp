#pragma once

// Test-only: writes the fake helper's plan into a folder of its own, points the process's
// environment at it (every helper started afterwards inherits it) and reads the helper's log.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace tessary::test {

class FakeHelperPlan {
 public:
  // `plan` is the plan without "log"; the log goes beside the plan, outside any helper home.
  explicit FakeHelperPlan(json::Value plan = json::Value::object()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tessary-fake-helper-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    set(std::move(plan));
  }
  ~FakeHelperPlan() {
    ::unsetenv("TESSARY_FAKE_HELPER_PLAN");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  FakeHelperPlan(const FakeHelperPlan&) = delete;
  FakeHelperPlan& operator=(const FakeHelperPlan&) = delete;

  void set(json::Value plan) {
    plan["log"] = log_path().string();
    std::ofstream(folder_ / "plan.json", std::ios::binary | std::ios::trunc) << json::to_json(plan);
    ::setenv("TESSARY_FAKE_HELPER_PLAN", (folder_ / "plan.json").c_str(), 1);
  }

  std::filesystem::path log_path() const { return folder_ / "runs.jsonl"; }
  const std::filesystem::path& folder() const { return folder_; }

  // One parsed line per run so far.
  std::vector<json::Value> runs() const {
    std::ifstream in(log_path(), std::ios::binary);
    std::vector<json::Value> out;
    std::string line;
    while (std::getline(in, line)) {
      if (auto value = json::parse(line)) out.push_back(std::move(*value));
    }
    return out;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace tessary::test
