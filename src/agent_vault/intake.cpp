/*
 * Turns a signed intake key statement into a key id and raw public key, or refuses it. A JSON
 * value is read into an IntakeKeyDto, whose form, expiry, organisation and agent
 * check_intake_statement tests before any signature work. It rebuilds the signed text with
 * intake_statement and verifies the signature over that, so what is proved is the values read, not
 * the bytes received. The key text is decoded last.
 */
#include "agent_vault/intake.hpp"

#include "base/text/base64.hpp"

namespace tessary::agent_vault {
namespace {

// 1,216 bytes are 405 groups of three plus one byte, so unpadded base64url takes 405 * 4 + 2 =
// 1622 characters.
constexpr std::size_t kPublicKeyTextSize = 1622;
constexpr std::uint64_t kEpochLimit = std::uint64_t{1} << 53;

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// 1 to 64 of A-Z, a-z, 0-9, '-' and '_'.
bool is_statement_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!is_base64url_char(c)) return false;
  }
  return true;
}

// Does no bounds check: the caller must know that from + count lies within text. After a
// non-digit, out holds only the part read so far.
bool digits(std::string_view text, std::size_t from, std::size_t count, int& out) {
  out = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  // Years start in March here, so January and February belong to the year before and the leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, which keeps yoe within 0
  // to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::expected<IntakeKeyDto, json::ReadError> read_intake_key_statement(const json::Value& value) {
  return json::read_record_from_value<IntakeKeyDto>(value);
}

std::optional<std::int64_t> parse_expires_at(std::string_view text) {
  // The fixed positions read below exist only because shorter text is refused here.
  if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  int millis = 0;
  if (text.size() > 20) {
    if (text[19] != '.' || text.size() < 22) return std::nullopt;
    const std::string_view fraction = text.substr(20, text.size() - 21);
    for (char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // Pads a short fraction and ignores digits past the third: ".5" goes 5, 50, 500.
    for (std::size_t i = 0; i < 3; ++i) {
      millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before days_in_month runs, which would index outside its table for month 0
  // or 13.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::int64_t seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return seconds * 1000 + millis;
}

std::string intake_statement(const IntakeKeyDto& s) {
  json::Value object = json::Value::object();
  object["agentId"] = s.agent_id;
  object["epoch"] = s.epoch;
  object["expiresAt"] = s.expires_at;
  object["keyId"] = s.key_id;
  object["orgId"] = s.org_id;
  object["publicKey"] = s.public_key;
  // Constants, not s.purpose and s.v, so the signature cannot show a change to those two;
  // check_intake_statement compares them itself.
  object["purpose"] = "intake";
  object["v"] = std::uint64_t{1};
  return key_statement("intake", object);
}

std::optional<VerifiedIntakeKey> check_intake_statement(
    const IntakeKeyDto& s, std::string_view org_id, std::string_view agent_id,
    std::uint64_t now_millis, std::vector<VaultSigner> pinned,
    const std::vector<Transition>& transitions) {
  if (pinned.empty()) return std::nullopt;
  if (s.v != 1 || s.purpose != "intake") return std::nullopt;
  if (!is_valid_vault_key_id(s.key_id)) return std::nullopt;
  if (s.public_key.size() != kPublicKeyTextSize) return std::nullopt;
  for (char c : s.public_key) {
    if (!is_base64url_char(c)) return std::nullopt;
  }
  if (!is_statement_id(s.org_id) || !is_statement_id(s.agent_id)) return std::nullopt;
  if (s.epoch >= kEpochLimit) return std::nullopt;
  const auto expiry = parse_expires_at(s.expires_at);
  if (!expiry) return std::nullopt;
  const std::string statement = intake_statement(s);
  if (s.org_id != org_id || s.agent_id != agent_id) return std::nullopt;
  // The sign is tested before the cast: -1000 would become a huge unsigned number and pass as a
  // distant expiry.
  if (*expiry <= 0 || now_millis >= static_cast<std::uint64_t>(*expiry)) return std::nullopt;
  const auto signer = verify_key_transitions(s.sig.signing_key_id, std::move(pinned), transitions);
  if (!signer) return std::nullopt;
  if (!verify_hybrid_signature(*signer, crypto::as_bytes(statement), s.sig)) return std::nullopt;
  // Text of the right length and alphabet can still fail to decode, so this is tested even after a
  // valid signature.
  auto public_key = text::base64url_decode(s.public_key);
  if (!public_key || public_key->size() != 1216) return std::nullopt;
  return VerifiedIntakeKey{s.key_id, std::move(*public_key)};
}

}  // namespace tessary::agent_vault
