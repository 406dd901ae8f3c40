#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/read_error.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/what.hpp"

// Declarative reading of structs ("records") and plain values from JSON, straight from the text
// with the pull reader (one pass, no tree except for Value fields), or from a parsed Value.
//
// A record is declared once:
//
//   struct UploadMeta { std::string name; std::optional<std::string> mime; std::uint64_t size; };
//   template <> struct tessary::json::RecordTraits<UploadMeta> {
//     static constexpr std::string_view kName = "UploadMeta";
//     static constexpr auto kFields = std::make_tuple(
//         field("name", &UploadMeta::name),             // required
//         field("mime", &UploadMeta::mime),             // optional: null or absent -> nullopt
//         field_or_default("size", &UploadMeta::size),  // absent -> std::uint64_t{}
//         field("title", &UploadMeta::title, alias("caption"), read_with<LenientString>));
//   };
//   std::expected<UploadMeta, ReadError> meta = json::read_record<UploadMeta>(text);
//
// A record reads from an object (members in any order, unknown keys skipped but checked, a field
// given twice is an error, also through an alias) or from an array holding the fields in
// declaration order; traits declaring `static constexpr bool kObjectOnly = true;` refuse the
// array form, for texts whose format is one object. A record whose traits declare
// `static constexpr bool kDenyUnknownFields = true;` refuses an unknown key instead ("unknown field
// `x`, expected one of `a`, `b`"). Enums read from a string naming one of their variants:
//
//   template <> struct tessary::json::EnumTraits<Role> {
//     static constexpr std::string_view kName = "Role";
//     static constexpr std::array kVariants = {std::string_view("user"), std::string_view("bot")};
//   };
//
// kVariants holds either names (the enumerators are then 0, 1, 2, ... in that order) or
// std::pair<std::string_view, E> entries.
//
// Supported types: std::string, bool, the integer types, double, Value (any value, null
// included), std::vector<T>, std::optional<T> (null is nullopt), std::map<std::string, T,
// std::less<>> (an object; a repeated key keeps its last value), records and enums. Other types
// get a ValueReader specialization; a single field can use its own reader with read_with<R>,
// where R has the two static functions of a ValueReader.

namespace tessary::json {

using ReadStatus = std::expected<void, ReadError>;
// Reading from a Value: the bare message, there being no position.
using ValueStatus = std::expected<void, std::string>;

// Specialize with `static constexpr std::string_view kName` and `static constexpr auto kFields`
// (a tuple of field(...) / field_or_default(...)).
template <class T>
struct RecordTraits;

// Specialize with `static constexpr std::string_view kName` and `static constexpr kVariants`.
template <class E>
struct EnumTraits;

// How a type reads:
//   static ReadStatus read(Reader& reader, T& out);
//   static ValueStatus from_value(const Value& value, T& out);
// `read` consumes exactly one value; a type error is reported after the offending value.
template <class T>
struct ValueReader;

template <class T>
concept Record = requires {
  { RecordTraits<T>::kName } -> std::convertible_to<std::string_view>;
  RecordTraits<T>::kFields;
};

template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires {
  { EnumTraits<E>::kName } -> std::convertible_to<std::string_view>;
  EnumTraits<E>::kVariants;
};

// ---------------------------------------------------------------------------------------------
// Field declarations.

enum class Presence {
  kRequired,  // absence is "missing field"
  kOptional,  // std::optional members: absence is nullopt
  kDefault,   // field_or_default: absence is the value-initialized member type
};

template <class Owner, class Member, class Reader_, std::size_t kAliasCount>
struct Field {
  using OwnerType = Owner;
  using MemberType = Member;
  using ReaderType = Reader_;

  std::string_view key;
  Member Owner::*member;
  std::array<std::string_view, kAliasCount> aliases;
  Presence presence;
};

// Another key that fills the same field; errors name the field by its main key.
struct Alias {
  std::string_view name;
};
constexpr Alias alias(std::string_view name) { return Alias{name}; }

// Reads the field with R instead of ValueReader<Member>.
template <class R>
struct ReadWith {};
template <class R>
inline constexpr ReadWith<R> read_with{};

namespace record_detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsReadWith = false;
template <class R>
inline constexpr bool kIsReadWith<ReadWith<R>> = true;

template <class Member, class... Options>
struct ReaderOf {
  using type = ValueReader<Member>;
};
template <class Member, class R, class... Rest>
struct ReaderOf<Member, ReadWith<R>, Rest...> {
  using type = R;
};
template <class Member, class First, class... Rest>
struct ReaderOf<Member, First, Rest...> : ReaderOf<Member, Rest...> {};

template <class Owner, class Member, class... Options>
constexpr auto make_field(Presence presence, std::string_view key, Member Owner::*member,
                          Options... options) {
  static_assert(((std::is_same_v<Options, Alias> || kIsReadWith<Options>)&&...),
                "field options are alias(...) and read_with<R>");
  constexpr std::size_t kAliasCount = (std::size_t{0} + ... + std::is_same_v<Options, Alias>);
  Field<Owner, Member, typename ReaderOf<Member, Options...>::type, kAliasCount> result{
      key, member, {}, presence};
  [[maybe_unused]] std::size_t next = 0;
  (
      [&] {
        if constexpr (std::is_same_v<Options, Alias>) result.aliases[next++] = options.name;
      }(),
      ...);
  return result;
}

}  // namespace record_detail

// A field; required unless the member is a std::optional.
template <class Owner, class Member, class... Options>
constexpr auto field(std::string_view key, Member Owner::*member, Options... options) {
  return record_detail::make_field(
      record_detail::kIsOptional<Member> ? Presence::kOptional : Presence::kRequired, key, member,
      options...);
}

// A field that takes the value-initialized member type when absent.
template <class Owner, class Member, class... Options>
constexpr auto field_or_default(std::string_view key, Member Owner::*member, Options... options) {
  return record_detail::make_field(Presence::kDefault, key, member, options...);
}

// ---------------------------------------------------------------------------------------------
// Shared helpers.

namespace record_detail {

inline std::unexpected<ReadError> fail(ReadError error) {
  return std::unexpected(std::move(error));
}

// Consumes the value ahead (of kind `kind`) and reports it as not being `expected`, positioned
// after it.
inline ReadError mismatch(Reader& reader, ValueKind kind, std::string_view expected) {
  std::string what;
  switch (kind) {
    case ValueKind::kNull: {
      if (auto done = reader.read_null(); !done) return std::move(done.error());
      what = describe(Value(nullptr));
      break;
    }
    case ValueKind::kBool: {
      auto value = reader.read_bool();
      if (!value) return std::move(value.error());
      what = describe(Value(*value));
      break;
    }
    case ValueKind::kNumber: {
      auto number = reader.read_number();
      if (!number) return std::move(number.error());
      what = describe_number(*number);
      break;
    }
    case ValueKind::kString: {
      std::string scratch;
      auto text = reader.read_string(scratch);
      if (!text) return std::move(text.error());
      what = describe_string(*text);
      break;
    }
    case ValueKind::kArray:
    case ValueKind::kObject: {
      if (auto skipped = reader.skip_value(); !skipped) return std::move(skipped.error());
      what = describe(kind == ValueKind::kArray ? Value::array() : Value::object());
      break;
    }
  }
  return reader.error_here(invalid_type(what, expected));
}

// A Value's number in the reader's terms, so both routes share the range checks.
inline Number number_of(const Value& value) {
  Number number;
  if (value.is_number_unsigned()) {
    number.u = value.get_ref<const Value::number_unsigned_t&>();
  } else if (value.is_number_integer()) {
    const std::int64_t i = value.get_ref<const Value::number_integer_t&>();
    if (i >= 0) {
      number.u = static_cast<std::uint64_t>(i);
    } else {
      number.kind = Number::Kind::kSigned;
      number.i = i;
    }
  } else {
    number.kind = Number::Kind::kFloat;
    number.f = value.get_ref<const Value::number_float_t&>();
  }
  return number;
}

template <class I>
inline constexpr bool kIsInteger =
    std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
    !std::is_same_v<I, wchar_t> && !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
    !std::is_same_v<I, char32_t>;

// "u64", "i32", ...
template <class I>
constexpr std::string_view integer_name() {
  constexpr std::size_t kBits = sizeof(I) * 8;
  if constexpr (std::is_signed_v<I>) {
    if constexpr (kBits == 8) return "i8";
    if constexpr (kBits == 16) return "i16";
    if constexpr (kBits == 32) return "i32";
    if constexpr (kBits == 64) return "i64";
  } else {
    if constexpr (kBits == 8) return "u8";
    if constexpr (kBits == 16) return "u16";
    if constexpr (kBits == 32) return "u32";
    if constexpr (kBits == 64) return "u64";
  }
}

template <class I>
std::expected<I, std::string> integer_from(const Number& number) {
  constexpr std::string_view kName = integer_name<I>();
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      if (number.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return static_cast<I>(number.u);
      }
      break;
    case Number::Kind::kSigned:
      if constexpr (std::is_signed_v<I>) {
        if (number.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          return static_cast<I>(number.i);
        }
      }
      break;
    case Number::Kind::kFloat:
      return std::unexpected(invalid_type(describe_number(number), kName));
  }
  return std::unexpected(invalid_value(describe_number(number), kName));
}

inline double double_from(const Number& number) {
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      return static_cast<double>(number.u);
    case Number::Kind::kSigned:
      return static_cast<double>(number.i);
    case Number::Kind::kFloat:
      break;
  }
  return number.f;
}

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", "`a`").
inline std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string message = "unknown variant `";
  message.append(name);
  message.append("`, ");
  if (names.empty()) {
    message.append("there are no variants");
    return message;
  }
  message.append(names.size() > 2 ? "expected one of " : "expected ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message.append(names.size() == 2 ? " or " : ", ");
    message.push_back('`');
    message.append(names[i]);
    message.push_back('`');
  }
  return message;
}

inline std::string prefixed(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out.append(name);
  return out;
}

}  // namespace record_detail

// ---------------------------------------------------------------------------------------------
// Readers of the plain types.

template <>
struct ValueReader<std::string> {
  static ReadStatus read(Reader& reader, std::string& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind != ValueKind::kString) {
      return record_detail::fail(record_detail::mismatch(reader, *kind, "a string"));
    }
    // `out` doubles as the scratch buffer, so an escaped string is unescaped in place.
    out.clear();
    auto text = reader.read_string(out);
    if (!text) return record_detail::fail(std::move(text.error()));
    if (text->data() != out.data() || text->size() != out.size()) {
      out.assign(text->data(), text->size());
    }
    return {};
  }
  static ValueStatus from_value(const Value& value, std::string& out) {
    if (!value.is_string()) return std::unexpected(invalid_type(describe(value), "a string"));
    out = value.get_ref<const Value::string_t&>();
    return {};
  }
};

template <>
struct ValueReader<bool> {
  static ReadStatus read(Reader& reader, bool& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind != ValueKind::kBool) {
      return record_detail::fail(record_detail::mismatch(reader, *kind, "a boolean"));
    }
    auto value = reader.read_bool();
    if (!value) return record_detail::fail(std::move(value.error()));
    out = *value;
    return {};
  }
  static ValueStatus from_value(const Value& value, bool& out) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(describe(value), "a boolean"));
    out = value.get_ref<const Value::boolean_t&>();
    return {};
  }
};

template <class I>
requires record_detail::kIsInteger<I>
struct ValueReader<I> {
  static ReadStatus read(Reader& reader, I& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind != ValueKind::kNumber) {
      return record_detail::fail(
          record_detail::mismatch(reader, *kind, record_detail::integer_name<I>()));
    }
    auto number = reader.read_number();
    if (!number) return record_detail::fail(std::move(number.error()));
    auto value = record_detail::integer_from<I>(*number);
    if (!value) return record_detail::fail(reader.error_here(std::move(value.error())));
    out = *value;
    return {};
  }
  static ValueStatus from_value(const Value& value, I& out) {
    if (!value.is_number()) {
      return std::unexpected(invalid_type(describe(value), record_detail::integer_name<I>()));
    }
    auto result = record_detail::integer_from<I>(record_detail::number_of(value));
    if (!result) return std::unexpected(std::move(result.error()));
    out = *result;
    return {};
  }
};

// Whole numbers are accepted too.
template <>
struct ValueReader<double> {
  static ReadStatus read(Reader& reader, double& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind != ValueKind::kNumber) {
      return record_detail::fail(record_detail::mismatch(reader, *kind, "f64"));
    }
    auto number = reader.read_number();
    if (!number) return record_detail::fail(std::move(number.error()));
    out = record_detail::double_from(*number);
    return {};
  }
  static ValueStatus from_value(const Value& value, double& out) {
    if (!value.is_number()) return std::unexpected(invalid_type(describe(value), "f64"));
    out = record_detail::double_from(record_detail::number_of(value));
    return {};
  }
};

// Any value, taken whole (null is the value null).
template <>
struct ValueReader<Value> {
  static ReadStatus read(Reader& reader, Value& out) {
    auto value = reader.read_value();
    if (!value) return record_detail::fail(std::move(value.error()));
    out = std::move(*value);
    return {};
  }
  static ValueStatus from_value(const Value& value, Value& out) {
    out = value;
    return {};
  }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static ReadStatus read(Reader& reader, std::optional<T>& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind == ValueKind::kNull) {
      out.reset();
      return reader.read_null();
    }
    return ValueReader<T>::read(reader, out.emplace());
  }
  static ValueStatus from_value(const Value& value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return ValueReader<T>::from_value(value, out.emplace());
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static ReadStatus read(Reader& reader, std::vector<T>& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind != ValueKind::kArray) {
      return record_detail::fail(record_detail::mismatch(reader, *kind, "a sequence"));
    }
    if (auto begun = reader.begin_array(); !begun) return begun;
    out.clear();
    for (;;) {
      auto more = reader.next_element();
      if (!more) return record_detail::fail(std::move(more.error()));
      if (!*more) return {};
      if (auto done = read_element(reader, out); !done) return done;
    }
  }
  static ValueStatus from_value(const Value& value, std::vector<T>& out) {
    if (!value.is_array()) return std::unexpected(invalid_type(describe(value), "a sequence"));
    const auto& elements = value.get_ref<const Value::array_t&>();
    out.clear();
    out.reserve(elements.size());
    for (const Value& element : elements) {
      T item{};
      if (auto done = ValueReader<T>::from_value(element, item); !done) return done;
      out.push_back(std::move(item));
    }
    return {};
  }

 private:
  static ReadStatus read_element(Reader& reader, std::vector<T>& out) {
    if constexpr (std::is_same_v<T, bool>) {
      bool item = false;
      if (auto done = ValueReader<bool>::read(reader, item); !done) return done;
      out.push_back(item);
      return {};
    } else {
      return ValueReader<T>::read(reader, out.emplace_back());
    }
  }
};

// An object read as a map from key to value; a key given twice keeps its last value.
template <class T>
struct ValueReader<std::map<std::string, T, std::less<>>> {
  using Map = std::map<std::string, T, std::less<>>;
  static ReadStatus read(Reader& reader, Map& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind != ValueKind::kObject) {
      return record_detail::fail(record_detail::mismatch(reader, *kind, "a map"));
    }
    if (auto begun = reader.begin_object(); !begun) return begun;
    out.clear();
    std::string scratch;
    for (;;) {
      auto key = reader.next_key(scratch);
      if (!key) return record_detail::fail(std::move(key.error()));
      if (!*key) return {};
      std::string name(**key);
      T item{};
      if (auto done = ValueReader<T>::read(reader, item); !done) return done;
      out.insert_or_assign(std::move(name), std::move(item));
    }
  }
  static ValueStatus from_value(const Value& value, Map& out) {
    if (!value.is_object()) return std::unexpected(invalid_type(describe(value), "a map"));
    out.clear();
    for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
      T item{};
      if (auto done = ValueReader<T>::from_value(member, item); !done) return done;
      out.insert_or_assign(key, std::move(item));
    }
    return {};
  }
};

template <DeclaredEnum E>
struct ValueReader<E> {
  static ReadStatus read(Reader& reader, E& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind != ValueKind::kString) {
      return record_detail::fail(record_detail::mismatch(reader, *kind, expected()));
    }
    std::string scratch;
    auto text = reader.read_string(scratch);
    if (!text) return record_detail::fail(std::move(text.error()));
    if (auto value = lookup(*text); !value) {
      return record_detail::fail(reader.error_here(std::move(value.error())));
    } else {
      out = *value;
    }
    return {};
  }
  static ValueStatus from_value(const Value& value, E& out) {
    if (!value.is_string()) return std::unexpected(invalid_type(describe(value), expected()));
    auto result = lookup(value.get_ref<const Value::string_t&>());
    if (!result) return std::unexpected(std::move(result.error()));
    out = *result;
    return {};
  }

 private:
  static constexpr auto& kVariants = EnumTraits<E>::kVariants;
  static constexpr std::size_t kCount = std::size(kVariants);

  static constexpr std::string_view name_at(std::size_t i) {
    if constexpr (std::is_convertible_v<decltype(kVariants[0]), std::string_view>) {
      return kVariants[i];
    } else {
      return kVariants[i].first;
    }
  }
  static constexpr E value_at(std::size_t i) {
    if constexpr (std::is_convertible_v<decltype(kVariants[0]), std::string_view>) {
      return static_cast<E>(i);
    } else {
      return kVariants[i].second;
    }
  }
  static constexpr std::array<std::string_view, kCount> kNames = [] {
    std::array<std::string_view, kCount> names{};
    for (std::size_t i = 0; i < kCount; ++i) names[i] = name_at(i);
    return names;
  }();

  static std::string expected() { return record_detail::prefixed("enum ", EnumTraits<E>::kName); }
  static std::expected<E, std::string> lookup(std::string_view text) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kNames[i] == text) return value_at(i);
    }
    return std::unexpected(record_detail::unknown_variant(text, kNames));
  }
};

// Any string as it is; every other value (null included) as the empty string.
struct LenientString {
  static ReadStatus read(Reader& reader, std::string& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind == ValueKind::kString) return ValueReader<std::string>::read(reader, out);
    out.clear();
    if (auto skipped = reader.skip_value(); !skipped) {
      return record_detail::fail(std::move(skipped.error()));
    }
    return {};
  }
  static ValueStatus from_value(const Value& value, std::string& out) {
    if (value.is_string()) {
      out = value.get_ref<const Value::string_t&>();
    } else {
      out.clear();
    }
    return {};
  }
};

// ---------------------------------------------------------------------------------------------
// Records.

namespace record_detail {

template <class T>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<T>::kFields)>>;

template <class T, std::size_t I>
constexpr const auto& field_at() {
  return std::get<I>(RecordTraits<T>::kFields);
}

// Every key (main keys and aliases) with the field it fills.
struct KeyEntry {
  std::string_view key;
  std::size_t field = 0;
};

template <class T>
constexpr auto make_key_table() {
  constexpr std::size_t kCount = std::apply(
      [](const auto&... fields) { return (std::size_t{0} + ... + (1 + fields.aliases.size())); },
      RecordTraits<T>::kFields);
  std::array<KeyEntry, kCount> table{};
  std::apply(
      [&table](const auto&... fields) {
        std::size_t next = 0;
        std::size_t index = 0;
        (
            [&] {
              table[next++] = KeyEntry{fields.key, index};
              for (std::string_view name : fields.aliases) table[next++] = KeyEntry{name, index};
              ++index;
            }(),
            ...);
      },
      RecordTraits<T>::kFields);
  return table;
}

template <class Table>
constexpr bool keys_are_distinct(const Table& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      if (table[i].key == table[j].key) return false;
    }
  }
  return true;
}

template <class T>
inline constexpr auto kKeyTable = make_key_table<T>();

template <class T>
constexpr bool denies_unknown_fields() {
  if constexpr (requires { RecordTraits<T>::kDenyUnknownFields; }) {
    return RecordTraits<T>::kDenyUnknownFields;
  } else {
    return false;
  }
}

// "unknown field `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", "`a`"), naming the main
// keys in declaration order.
template <class T>
std::string unknown_field(std::string_view key) {
  std::array<std::string_view, kFieldCount<T>> names{};
  std::apply(
      [&names](const auto&... fields) {
        std::size_t next = 0;
        ((names[next++] = fields.key), ...);
      },
      RecordTraits<T>::kFields);
  std::string message = unknown_variant(key, names);
  message.replace(0, std::string_view("unknown variant").size(), "unknown field");
  if (names.empty()) message.replace(message.rfind("variants"), 8, "fields");
  return message;
}

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

template <class T>
std::size_t find_field(std::string_view key) {
  static_assert(keys_are_distinct(kKeyTable<T>), "a record declares a key twice");
  for (const KeyEntry& entry : kKeyTable<T>) {
    if (entry.key == key) return entry.field;
  }
  return kNoField;
}

template <class T>
std::string_view main_key(std::size_t index) {
  return [index]<std::size_t... I>(std::index_sequence<I...>) {
    std::string_view key;
    (void)((index == I ? (key = field_at<T, I>().key, true) : false) || ...);
    return key;
  }
  (std::make_index_sequence<kFieldCount<T>>{});
}

// Calls `read(field)` for the field at runtime `index`.
template <class T, class Status, class Read>
Status with_field(std::size_t index, Read&& read) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Status status;
    (void)((index == I ? (status = read(field_at<T, I>()), true) : false) || ...);
    return status;
  }
  (std::make_index_sequence<kFieldCount<T>>{});
}

// After the members: the first required field without a value in declaration order is missing;
// absent optional and defaulted fields are reset.
template <class T, class Status, class MakeError>
Status settle_absent(const std::array<bool, kFieldCount<T>>& seen, T& out, MakeError&& make_error) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Status status;
    (void)(([&] {
      if (seen[I]) return true;
      const auto& field = field_at<T, I>();
      using Member = typename std::remove_cvref_t<decltype(field)>::MemberType;
      if (field.presence == Presence::kRequired) {
        status = std::unexpected(make_error(prefixed("missing field `", field.key) + "`"));
        return false;
      }
      out.*field.member = Member{};
      return true;
    }() && ...));
    return status;
  }
  (std::make_index_sequence<kFieldCount<T>>{});
}

inline bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An error about the key just read, positioned right after its closing quote (the reader stands
// after its colon).
inline ReadError key_error(const Reader& reader, std::string message) {
  const std::string_view text = reader.text();
  std::size_t end = reader.offset();
  while (end > 0 && is_white_space(text[end - 1])) --end;
  if (end > 0 && text[end - 1] == ':') --end;
  while (end > 0 && is_white_space(text[end - 1])) --end;
  return Reader(text, end).error_here(std::move(message));
}

// "duplicate field `x`", positioned after the key.
inline ReadError duplicate_field(const Reader& reader, std::string_view key) {
  return key_error(reader, prefixed("duplicate field `", key) + "`");
}

template <class T>
std::string length_message(std::size_t present) {
  return "invalid length " + std::to_string(present) + ", expected struct " +
         std::string(RecordTraits<T>::kName) + " with " + std::to_string(kFieldCount<T>) +
         " elements";
}

// The fewest elements the array form needs. Every field by default; a record whose traits
// declare `static constexpr std::size_t kMinElements = N;` lets the fields after the first N be
// left out, and they take their values as when absent from the object form (so those fields must
// not be required).
template <class T>
constexpr std::size_t min_elements() {
  if constexpr (requires { RecordTraits<T>::kMinElements; }) {
    static_assert(RecordTraits<T>::kMinElements <= kFieldCount<T>);
    return RecordTraits<T>::kMinElements;
  } else {
    return kFieldCount<T>;
  }
}

// Gives field I the value an absent member gets.
template <class T, std::size_t I>
void reset_field(T& out) {
  const auto& field = field_at<T, I>();
  using Member = typename std::remove_cvref_t<decltype(field)>::MemberType;
  out.*field.member = Member{};
}

template <class T>
ReadStatus read_object(Reader& reader, T& out) {
  if (auto begun = reader.begin_object(); !begun) return begun;
  std::array<bool, kFieldCount<T>> seen{};
  std::string scratch;
  for (;;) {
    auto key = reader.next_key(scratch);
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    const std::size_t index = find_field<T>(**key);
    if (index == kNoField) {
      if constexpr (denies_unknown_fields<T>()) {
        return fail(key_error(reader, unknown_field<T>(**key)));
      }
      if (auto skipped = reader.skip_value(); !skipped) return fail(std::move(skipped.error()));
      continue;
    }
    if (seen[index]) return fail(duplicate_field(reader, main_key<T>(index)));
    seen[index] = true;
    auto done = with_field<T, ReadStatus>(index, [&](const auto& field) {
      using F = std::remove_cvref_t<decltype(field)>;
      return F::ReaderType::read(reader, out.*field.member);
    });
    if (!done) return done;
  }
  return settle_absent<T, ReadStatus>(
      seen, out, [&](std::string message) { return reader.error_here(std::move(message)); });
}

template <class T>
ReadStatus read_positional(Reader& reader, T& out) {
  if (auto begun = reader.begin_array(); !begun) return begun;
  bool closed = false;
  auto read_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    ReadStatus status;
    (void)(([&] {
      if (closed) {
        reset_field<T, I>(out);
        return true;
      }
      auto more = reader.next_element();
      if (!more) {
        status = fail(std::move(more.error()));
      } else if (!*more) {
        if (I >= min_elements<T>()) {
          closed = true;
          reset_field<T, I>(out);
        } else {
          status = fail(reader.error_here(length_message<T>(I)));
        }
      } else {
        const auto& field = field_at<T, I>();
        using F = std::remove_cvref_t<decltype(field)>;
        status = F::ReaderType::read(reader, out.*field.member);
      }
      return status.has_value();
    }() && ...));
    return status;
  };
  if (auto done = read_all(std::make_index_sequence<kFieldCount<T>>{}); !done) return done;
  if (closed) return {};
  auto more = reader.next_element();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return {};
  // Something follows the last field: a broken value reports itself, a good one is extra.
  if (auto kind = reader.peek(); !kind) return fail(std::move(kind.error()));
  return fail(reader.error_at_next("trailing characters"));
}

template <class T>
ValueStatus object_from_value(const Value& value, T& out) {
  std::array<bool, kFieldCount<T>> seen{};
  for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
    const std::size_t index = find_field<T>(key);
    if (index == kNoField) {
      if constexpr (denies_unknown_fields<T>()) return std::unexpected(unknown_field<T>(key));
      continue;
    }
    if (seen[index]) {
      return std::unexpected(prefixed("duplicate field `", main_key<T>(index)) + "`");
    }
    seen[index] = true;
    auto done = with_field<T, ValueStatus>(index, [&](const auto& field) {
      using F = std::remove_cvref_t<decltype(field)>;
      return F::ReaderType::from_value(member, out.*field.member);
    });
    if (!done) return done;
  }
  return settle_absent<T, ValueStatus>(seen, out, [](std::string message) { return message; });
}

template <class T>
ValueStatus positional_from_value(const Value& value, T& out) {
  const auto& elements = value.get_ref<const Value::array_t&>();
  auto read_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    ValueStatus status;
    (void)(([&] {
      if (I >= elements.size()) {
        if (elements.size() >= min_elements<T>()) {
          reset_field<T, I>(out);
        } else {
          status = std::unexpected(length_message<T>(elements.size()));
        }
      } else {
        const auto& field = field_at<T, I>();
        using F = std::remove_cvref_t<decltype(field)>;
        status = F::ReaderType::from_value(elements[I], out.*field.member);
      }
      return status.has_value();
    }() && ...));
    return status;
  };
  if (auto done = read_all(std::make_index_sequence<kFieldCount<T>>{}); !done) return done;
  if (elements.size() > kFieldCount<T>) {
    return std::unexpected("invalid length " + std::to_string(elements.size()) + ", expected " +
                           std::to_string(kFieldCount<T>) + " elements in sequence");
  }
  return {};
}

}  // namespace record_detail

template <Record T>
struct ValueReader<T> {
  static ReadStatus read(Reader& reader, T& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind == ValueKind::kObject) return record_detail::read_object(reader, out);
    if (*kind == ValueKind::kArray && kArrayForm) {
      return record_detail::read_positional(reader, out);
    }
    return record_detail::fail(record_detail::mismatch(reader, *kind, expected()));
  }
  static ValueStatus from_value(const Value& value, T& out) {
    if (value.is_object()) return record_detail::object_from_value(value, out);
    if (value.is_array() && kArrayForm) return record_detail::positional_from_value(value, out);
    return std::unexpected(invalid_type(describe(value), expected()));
  }

 private:
  static constexpr bool kArrayForm = [] {
    if constexpr (requires { RecordTraits<T>::kObjectOnly; }) {
      return !RecordTraits<T>::kObjectOnly;
    } else {
      return true;
    }
  }();

  static std::string expected() {
    return record_detail::prefixed("struct ", RecordTraits<T>::kName);
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// One value of type T from `text`; only white space may follow it.
template <class T>
std::expected<T, ReadError> read_as(std::string_view text) {
  Reader reader(text);
  T out{};
  if (auto done = ValueReader<T>::read(reader, out); !done)
    return record_detail::fail(done.error());
  if (auto done = reader.finish(); !done) return record_detail::fail(std::move(done.error()));
  return out;
}

// One value of type T starting at byte `offset` of `document` (see find_member()); positions
// count from the start of the document and nothing after the value is looked at.
template <class T>
std::expected<T, ReadError> read_as_at(std::string_view document, std::size_t offset) {
  Reader reader(document, offset);
  T out{};
  if (auto done = ValueReader<T>::read(reader, out); !done)
    return record_detail::fail(done.error());
  return out;
}

// One value of type T from a parsed value; errors carry no position.
template <class T>
std::expected<T, ReadError> read_as_from_value(const Value& value) {
  T out{};
  if (auto done = ValueReader<T>::from_value(value, out); !done) {
    return record_detail::fail(ReadError{std::move(done.error()), std::nullopt});
  }
  return out;
}

template <Record T>
std::expected<T, ReadError> read_record(std::string_view text) {
  return read_as<T>(text);
}

template <Record T>
std::expected<T, ReadError> read_record_at(std::string_view document, std::size_t offset) {
  return read_as_at<T>(document, offset);
}

template <Record T>
std::expected<T, ReadError> read_record_from_value(const Value& value) {
  return read_as_from_value<T>(value);
}

}  // namespace tessary::json
