#include "net/http/head_line.hpp"

#include <string>

namespace tessary::net::http {

HeadLine head_line_read(std::string_view line, std::vector<Header>& headers) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return HeadLine::kEnd;
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return HeadLine::kStatus;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    const auto start = line.find_first_not_of(" \t");
    if (!headers.empty() && start != std::string_view::npos) {
      // The fold is one space; the value still ends without white space, and an empty value
      // starts with the fold's text.
      const auto end = line.find_last_not_of(" \t");
      std::string& value = headers.back().value;
      if (!value.empty()) value.push_back(' ');
      value.append(line.substr(start, end + 1 - start));
    }
    return HeadLine::kField;  // a fold of only white space adds nothing
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return HeadLine::kField;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return HeadLine::kField;
}

}  // namespace tessary::net::http
