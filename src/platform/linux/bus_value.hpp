#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

struct sd_bus_message;

// D-Bus values as a small tree, so that the desktop services build their arguments and read
// their answers without touching the bus library's message cursor.
namespace tessary::platform::bus {

struct Value {
  // The D-Bus type code: y b n q i u x t d s o g h, 'v' a variant (one item), 'a' an array
  // (`text` holds the element signature), '(' a struct (the fields), '{' a dict entry (key and
  // value).
  char type = 's';
  std::int64_t number = 0;  // every integer type, and booleans as 0 or 1
  double real = 0;
  std::string text;  // s o g; the element signature of an array
  std::vector<Value> items;
  std::shared_ptr<UniqueFd> fd;  // h: a descriptor of our own, closed with the last copy

  // The value's complete signature ("a{sv}", "(ia{sv}av)", ...).
  std::string signature() const;

  // Text of s, o or g; empty otherwise.
  const std::string& str() const;
  // The inner value of a variant; the value itself otherwise.
  const Value& unwrapped() const;
  // In an array of dict entries keyed by strings: the value (unwrapped) under `key`.
  const Value* lookup(std::string_view key) const;
  bool is_int() const;
};

Value byte(std::uint8_t v);
Value boolean(bool v);
Value i32(std::int32_t v);
Value u32(std::uint32_t v);
Value i64(std::int64_t v);
Value u64(std::uint64_t v);
Value string(std::string v);
Value object_path(std::string v);
Value variant(Value inner);
Value array(std::string element_signature, std::vector<Value> items = {});
Value structure(std::vector<Value> fields);
Value entry(Value key, Value value);
// a{sv} from (key, value) pairs; each value is wrapped in a variant.
Value vardict(std::vector<std::pair<std::string, Value>> entries);
// ay holding the bytes of `bytes`, with a terminating zero when `nul_terminated`.
Value byte_array(std::string_view bytes, bool nul_terminated = false);
// as
Value string_array(const std::vector<std::string>& items);

// Appends `value` to the message; the library's negative error number on failure.
int append(sd_bus_message* message, const Value& value);
// Reads every remaining value of the message (or of the container the cursor is in).
int read_all(sd_bus_message* message, std::vector<Value>& out);

}  // namespace tessary::platform::bus
