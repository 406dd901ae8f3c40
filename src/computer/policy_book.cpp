/*
 * Turns the policy book into compact JSON and back, and frames it for the policy file with a
 * header line. Writing appends to one string from the outside in: book, person, agent, then the
 * list of allowed apps. Reading hands the text to the record reader, which follows the field lists
 * declared beside the types, so a field added there needs a matching line in the writers here.
 */
#include "computer/policy_book.hpp"

#include "base/json/writer.hpp"

namespace tessary::computer {
namespace {

void write_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void write_allowed_app(std::string& out, const AllowedApp& app) {
  json::ObjectWriter object(out);
  json::write_string(object.key("id"), app.id);
  json::write_string(object.key("name"), app.name);
  json::write_string(object.key("path"), app.path);
  write_bool(object.key("always"), app.always);
  object.close();
}

void write_agent(std::string& out, const AgentPolicy& agent) {
  json::ObjectWriter object(out);
  write_bool(object.key("enabled"), agent.enabled);
  write_bool(object.key("anyApp"), agent.any_app);
  // Two members come before this one, so `first` is false and the comma gets written.
  allowed_apps_write(out, false, "allowed", agent.allowed);
  object.close();
}

void write_person(std::string& out, const PersonPolicy& person) {
  json::ObjectWriter object(out);
  write_bool(object.key("enabled"), person.enabled);
  // The nested writer appends to the same string, so it must be closed before the outer one.
  json::ObjectWriter agents(object.key("agents"));
  for (const auto& [id, agent] : person.agents) write_agent(agents.key(id), agent);
  agents.close();
  object.close();
}

}  // namespace

void allowed_apps_write(std::string& out, bool first, std::string_view key,
                        const std::vector<AllowedApp>& list) {
  // This member is written without an ObjectWriter, so the comma and colon have to be added by
  // hand.
  if (!first) out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
  json::ArrayWriter array(out);
  for (const AllowedApp& app : list) write_allowed_app(array.element(), app);
  array.close();
}

std::string policy_book_write(const PolicyBook& book) {
  std::string out;
  json::ObjectWriter object(out);
  json::ObjectWriter people(object.key("people"));
  for (const auto& [id, person] : book.people) write_person(people.key(id), person);
  people.close();
  object.close();
  return out;
}

std::string policy_file_plaintext(const PolicyBook& book) {
  std::string out(kPolicyFileHeader);
  out.push_back('\n');
  out.append(policy_book_write(book));
  return out;
}

std::optional<PolicyBook> policy_file_parse(std::string_view plaintext) {
  const std::size_t header = kPolicyFileHeader.size();
  // The length test comes first and makes plaintext[header] a valid index. With the 23-byte
  // header, byte 23 must be the line feed and the JSON starts at 24.
  if (plaintext.size() <= header || !plaintext.starts_with(kPolicyFileHeader) ||
      plaintext[header] != '\n') {
    return std::nullopt;
  }
  auto book = json::read_record<PolicyBook>(plaintext.substr(header + 1));
  // The reader's error is dropped here: callers learn only that there is no book, unlike with the
  // three readers below.
  if (!book) return std::nullopt;
  return std::move(*book);
}

std::expected<PersonPolicy, json::ReadError> person_policy_read(std::string_view text) {
  return json::read_record<PersonPolicy>(text);
}

std::expected<AgentPolicy, json::ReadError> agent_policy_read(std::string_view text) {
  return json::read_record<AgentPolicy>(text);
}

std::expected<AllowedApp, json::ReadError> allowed_app_read(std::string_view text) {
  return json::read_record<AllowedApp>(text);
}

}  // namespace tessary::computer
