// A stand-in for the agent-desktop helper: every test's helper, built as "agent-desktop.exe".
//
// Its plan is the JSON file named by TESSARY_FAKE_HELPER_PLAN (a name the runner passes on; the
// plan lives outside the helper home, which ending a session deletes):
//
//   {"log": "/tmp/x/runs.jsonl",            one JSON line per run, see below
//    "variables": ["AGENT_DESKTOP_HOME"],   variables whose values the log line lists
//    "rules": [ {
//       "args": ["session", "start"],       matches when the arguments, after a leading
//                                           "--session=..." one, begin with these (none: any)
//       "session": true,                    also only with (true) or without (false) a session
//       "answers": ["{...}", "{...}"],      the n-th matching run prints the n-th answer (the
//                                           last one again after that), e.g. session starts
//       "stdout": "{\"ok\":true}",          bytes for standard output (when no answers)
//       "stdout_mib": 33,                   or that many MiB of 'x'
//       "stderr": "text",
//       "mkdirs": ["sessions/s1"],          folders to make, relative to the working folder
//       "sleep_ms": 100,
//       "hang": true,                       then never exit
//       "exit": 3 } ]}                      the exit status (0 when absent)
//
// The log line: {"argv":[...],"cwd":"...","pid":N,"rule":i or null,"variables":{"NAME":text or
// null}}. Without a plan, or when no rule matches, it prints an error envelope with the code
// "FAKE_NO_PLAN" or "FAKE_NO_RULE".
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace {

namespace json = tessary::json;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int fail_envelope(std::string_view code, std::string_view message) {
  std::string out = R"({"ok":false,"error":{"code":)";
  json::write_string(out, code);
  out += R"(,"message":)";
  json::write_string(out, message);
  out += "}}";
  write_all(1, out);
  return 0;
}

bool rule_matches(const json::Value& rule, const std::vector<std::string>& args, bool session) {
  if (!rule.is_object()) return false;
  if (auto wanted = rule.find("session"); wanted != rule.end() && wanted->is_boolean()) {
    if (wanted->get<bool>() != session) return false;
  }
  auto prefix = rule.find("args");
  if (prefix == rule.end() || !prefix->is_array()) return true;
  if (prefix->size() > args.size()) return false;
  for (std::size_t i = 0; i < prefix->size(); ++i) {
    if (!(*prefix)[i].is_string() || (*prefix)[i].get<std::string>() != args[i]) return false;
  }
  return true;
}

// How many earlier runs of the log matched rule `index`. The caller holds the log's lock.
std::size_t earlier_matches(int log_fd, std::size_t index) {
  std::string text;
  char chunk[65536];
  ::lseek(log_fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t got = ::read(log_fd, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  std::size_t count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto entry = json::parse(line);
    if (!entry || !entry->is_object()) continue;
    auto rule = entry->find("rule");
    if (rule != entry->end() && rule->is_number_unsigned() && rule->get<std::size_t>() == index) {
      ++count;
    }
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> all_args(argv + 1, argv + argc);
  std::vector<std::string> args = all_args;
  const bool session = !args.empty() && args.front().starts_with("--session=");
  if (session) args.erase(args.begin());

  const char* plan_path = std::getenv("TESSARY_FAKE_HELPER_PLAN");
  if (plan_path == nullptr) return fail_envelope("FAKE_NO_PLAN", "no plan for the fake helper");
  const std::optional<std::string> plan_text = read_file(plan_path);
  std::optional<json::Value> plan;
  if (plan_text) {
    if (auto parsed = json::parse(*plan_text); parsed && parsed->is_object()) plan = *parsed;
  }
  if (!plan) return fail_envelope("FAKE_NO_PLAN", "the fake helper's plan does not read");

  std::optional<std::size_t> chosen;
  const json::Value rules = plan->value("rules", json::Value::array());
  if (rules.is_array()) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rule_matches(rules[i], args, session)) {
        chosen = i;
        break;
      }
    }
  }

  // The log line, and the number of earlier runs of the same rule, under the log's lock.
  std::size_t earlier = 0;
  if (auto log = plan->find("log"); log != plan->end() && log->is_string()) {
    const int fd =
        ::open(log->get<std::string>().c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX);
      if (chosen) earlier = earlier_matches(fd, *chosen);
      json::Value line = json::Value::object();
      line["argv"] = json::Value::array();
      for (const std::string& arg : all_args) line["argv"].push_back(arg);
      std::error_code error;
      line["cwd"] = std::filesystem::current_path(error).string();
      line["pid"] = static_cast<std::uint64_t>(::getpid());
      line["rule"] = chosen ? json::Value(static_cast<std::uint64_t>(*chosen)) : json::Value();
      line["variables"] = json::Value::object();
      for (const auto& name : plan->value("variables", json::Value::array())) {
        if (!name.is_string()) continue;
        const char* value = std::getenv(name.get<std::string>().c_str());
        line["variables"][name.get<std::string>()] = value ? json::Value(value) : json::Value();
      }
      write_all(fd, json::to_json(line) + "\n");
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  }

  if (!chosen) return fail_envelope("FAKE_NO_RULE", "no rule of the plan matches");
  const json::Value& rule = rules[*chosen];

  for (const auto& folder : rule.value("mkdirs", json::Value::array())) {
    std::error_code ignored;
    if (folder.is_string()) std::filesystem::create_directories(folder.get<std::string>(), ignored);
  }
  if (auto text = rule.find("stderr"); text != rule.end() && text->is_string()) {
    write_all(2, text->get<std::string>());
  }
  if (auto answers = rule.find("answers");
      answers != rule.end() && answers->is_array() && !answers->empty()) {
    const json::Value& answer = (*answers)[std::min(earlier, answers->size() - 1)];
    if (answer.is_string()) write_all(1, answer.get<std::string>());
  } else if (auto text = rule.find("stdout"); text != rule.end() && text->is_string()) {
    write_all(1, text->get<std::string>());
  } else if (auto mib = rule.find("stdout_mib"); mib != rule.end() && mib->is_number_unsigned()) {
    const std::string block(1 << 20, 'x');
    for (std::uint64_t i = 0; i < mib->get<std::uint64_t>(); ++i) write_all(1, block);
  }
  if (auto ms = rule.find("sleep_ms"); ms != rule.end() && ms->is_number_unsigned()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms->get<std::uint64_t>()));
  }
  if (rule.value("hang", false)) {
    for (;;) ::pause();
  }
  return rule.value("exit", 0);
}
