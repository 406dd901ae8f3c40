#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace tessary::computer {

// An app an agent may act in.
struct AllowedApp {
  std::string id;
  std::string name;
  std::string path;
  bool always = false;

  friend bool operator==(const AllowedApp&, const AllowedApp&) = default;
};

struct AgentPolicy {
  bool enabled = false;
  bool any_app = false;
  std::vector<AllowedApp> allowed;  // in the order added

  friend bool operator==(const AgentPolicy&, const AgentPolicy&) = default;
};

struct PersonPolicy {
  bool enabled = false;
  std::map<std::string, AgentPolicy, std::less<>> agents;  // byte order of agent ids

  friend bool operator==(const PersonPolicy&, const PersonPolicy&) = default;
};

// The person's consent policy, one for everybody who signs in on this computer.
struct PolicyBook {
  std::map<std::string, PersonPolicy, std::less<>> people;  // byte order of person ids

  friend bool operator==(const PolicyBook&, const PolicyBook&) = default;
};

// The first line of the policy file's plaintext, followed by one line feed.
inline constexpr std::string_view kPolicyFileHeader = "tessary:computer-use:v1";

// Compact JSON, fields in declaration order, maps in key order: {"people":{...}}.
std::string policy_book_write(const PolicyBook& book);

// The policy file's plaintext: the header, a line feed, then the book's JSON.
std::string policy_file_plaintext(const PolicyBook& book);

// The book in a policy file's plaintext: more than the header's 23 bytes, the header, a line
// feed, then one book (object or array form) with only white space after it. None otherwise.
std::optional<PolicyBook> policy_file_parse(std::string_view plaintext);

// Appends one member of an object being written: a comma unless `first`, the key, a colon and
// the list as an array of {"id","name","path","always"} objects in stored order.
void allowed_apps_write(std::string& out, bool first, std::string_view key,
                        const std::vector<AllowedApp>& list);

std::expected<PersonPolicy, json::ReadError> person_policy_read(std::string_view text);
std::expected<AgentPolicy, json::ReadError> agent_policy_read(std::string_view text);
std::expected<AllowedApp, json::ReadError> allowed_app_read(std::string_view text);

}  // namespace tessary::computer

template <>
struct tessary::json::RecordTraits<tessary::computer::AllowedApp> {
  using T = tessary::computer::AllowedApp;
  static constexpr std::string_view kName = "AllowedApp";
  static constexpr std::size_t kMinElements = 3;
  static constexpr auto kFields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("path", &T::path),
                      field_or_default("always", &T::always));
};

template <>
struct tessary::json::RecordTraits<tessary::computer::AgentPolicy> {
  using T = tessary::computer::AgentPolicy;
  static constexpr std::string_view kName = "AgentPolicy";
  static constexpr std::size_t kMinElements = 0;
  static constexpr auto kFields = std::make_tuple(field_or_default("enabled", &T::enabled),
                                                  field_or_default("anyApp", &T::any_app),
                                                  field_or_default("allowed", &T::allowed));
};

template <>
struct tessary::json::RecordTraits<tessary::computer::PersonPolicy> {
  using T = tessary::computer::PersonPolicy;
  static constexpr std::string_view kName = "PersonPolicy";
  static constexpr std::size_t kMinElements = 0;
  static constexpr auto kFields = std::make_tuple(field_or_default("enabled", &T::enabled),
                                                  field_or_default("agents", &T::agents));
};

template <>
struct tessary::json::RecordTraits<tessary::computer::PolicyBook> {
  using T = tessary::computer::PolicyBook;
  static constexpr std::string_view kName = "PolicyBook";
  static constexpr std::size_t kMinElements = 0;
  static constexpr auto kFields = std::make_tuple(field_or_default("people", &T::people));
};
