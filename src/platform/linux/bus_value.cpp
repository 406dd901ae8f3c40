/*
 * Converts between trees of Value and the contents of sd-bus messages. Writing walks the tree,
 * opening each container with the signature of its contents before appending them; reading peeks
 * at the next type and descends into containers until nothing is left. The tree marks structs '('
 * and dict entries '{' where the library uses 'r' and 'e', so both directions translate. A
 * negative error number is passed straight up, and the message or list may then be partly filled.
 */
#include "platform/linux/bus_value.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>

namespace tessary::platform::bus {
namespace {

// str() returns a reference, so its empty answer needs an object that outlives the call.
const std::string kEmpty;

Value integer(char type, std::int64_t v) {
  Value out;
  out.type = type;
  out.number = v;
  return out;
}

Value text_value(char type, std::string v) {
  Value out;
  out.type = type;
  out.text = std::move(v);
  return out;
}

// An i32 followed by a string gives "is"; the caller adds the brackets.
std::string fields_signature(const std::vector<Value>& items) {
  std::string out;
  for (const Value& item : items) out += item.signature();
  return out;
}

// An integer of the wire type T into the value's number.
template <typename T>
int read_integer(sd_bus_message* message, char type, Value& out) {
  // The library writes as many bytes as the wire type has, so T must have the size of `type`; only
  // afterwards is the number widened.
  T v{};
  const int r = sd_bus_message_read_basic(message, type, &v);
  out.number = static_cast<std::int64_t>(v);
  return r;
}

// The library reads through the pointer at the wire type's size, so the number is narrowed to T
// first. The range is not checked: 300 sent as a byte becomes 44.
template <typename T>
int append_integer(sd_bus_message* message, const Value& value) {
  const auto v = static_cast<T>(value.number);
  return sd_bus_message_append_basic(message, value.type, &v);
}

int read_basic(sd_bus_message* message, char type, Value& out) {
  out.type = type;
  switch (type) {
    case 'y':
      return read_integer<std::uint8_t>(message, type, out);
    // sd-bus passes a boolean as an int, not as a C++ bool.
    case 'b': {
      const int r = read_integer<int>(message, type, out);
      out.number = out.number != 0;
      return r;
    }
    case 'n':
      return read_integer<std::int16_t>(message, type, out);
    case 'q':
      return read_integer<std::uint16_t>(message, type, out);
    case 'i':
      return read_integer<std::int32_t>(message, type, out);
    case 'u':
      return read_integer<std::uint32_t>(message, type, out);
    // Unsigned 64-bit numbers share the signed field bit for bit: 2^64 - 1 is held as -1 and goes
    // out again unchanged.
    case 'x':
    case 't':
      return read_integer<std::int64_t>(message, type, out);
    case 'd':
      return sd_bus_message_read_basic(message, type, &out.real);
    case 's':
    case 'o':
    case 'g': {
      // The library returns a pointer into the message, so the text is copied to outlive it.
      const char* v = nullptr;
      const int r = sd_bus_message_read_basic(message, type, &v);
      if (r > 0 && v != nullptr) out.text = v;
      return r;
    }
    case 'h': {
      int v = -1;
      const int r = sd_bus_message_read_basic(message, type, &v);
      if (r <= 0) return r;
      // The message owns its descriptor; keep a copy that outlives it.
      const int own = ::fcntl(v, F_DUPFD_CLOEXEC, 3);
      if (own < 0) return -errno;
      out.fd = std::make_shared<UniqueFd>(own);
      return r;
    }
    default:
      return -EINVAL;
  }
}

// Returns 1 after reading a value, 0 at the end of the message or of the open container, and a
// negative number on failure. A container is entered, emptied through read_all and left again; the
// library refuses to leave one that still has unread values.
int read_one(sd_bus_message* message, Value& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(message, &type, &contents);
  if (r <= 0) return r;
  if (type != 'a' && type != 'v' && type != 'r' && type != 'e') {
    return read_basic(message, type, out);
  }
  r = sd_bus_message_enter_container(message, type, contents);
  if (r < 0) return r;
  out.type = type == 'r' ? '(' : type == 'e' ? '{' : type;
  // An empty array has no item to derive its element type from, so the signature is kept.
  if (type == 'a' && contents != nullptr) out.text = contents;
  r = read_all(message, out.items);
  if (r < 0) return r;
  r = sd_bus_message_exit_container(message);
  return r < 0 ? r : 1;
}

}  // namespace

// An array answers from its stored element signature, not its items, so vardict({}) still gives
// "a{sv}". A variant is "v" whatever it holds; append() takes the inner signature separately.
std::string Value::signature() const {
  switch (type) {
    case 'a':
      return "a" + text;
    case '(':
      return "(" + fields_signature(items) + ")";
    case '{':
      return "{" + fields_signature(items) + "}";
    default:
      return std::string(1, type);
  }
}

const std::string& Value::str() const {
  return type == 's' || type == 'o' || type == 'g' ? text : kEmpty;
}

// Removes a single layer: a variant inside a variant comes back as a variant.
const Value& Value::unwrapped() const {
  return type == 'v' && items.size() == 1 ? items[0] : *this;
}

// The result points into this tree and must not outlive it. The first entry wins when a key is
// repeated, and null means no such key or no array.
const Value* Value::lookup(std::string_view key) const {
  if (type != 'a') return nullptr;
  for (const Value& item : items) {
    if (item.type == '{' && item.items.size() == 2 && item.items[0].type == 's' &&
        item.items[0].text == key) {
      return &item.items[1].unwrapped();
    }
  }
  return nullptr;
}

// Booleans count as integers here, since they are kept in `number` too; a descriptor does not.
bool Value::is_int() const {
  return type == 'y' || type == 'b' || type == 'n' || type == 'q' || type == 'i' || type == 'u' ||
         type == 'x' || type == 't';
}

Value byte(std::uint8_t v) { return integer('y', v); }
Value boolean(bool v) { return integer('b', v ? 1 : 0); }
Value i32(std::int32_t v) { return integer('i', v); }
Value u32(std::uint32_t v) { return integer('u', v); }
Value i64(std::int64_t v) { return integer('x', v); }
Value u64(std::uint64_t v) { return integer('t', static_cast<std::int64_t>(v)); }
Value string(std::string v) { return text_value('s', std::move(v)); }
Value object_path(std::string v) { return text_value('o', std::move(v)); }

Value variant(Value inner) {
  Value out;
  out.type = 'v';
  out.items.push_back(std::move(inner));
  return out;
}

Value array(std::string element_signature, std::vector<Value> items) {
  Value out;
  out.type = 'a';
  out.text = std::move(element_signature);
  out.items = std::move(items);
  return out;
}

Value structure(std::vector<Value> fields) {
  Value out;
  out.type = '(';
  out.items = std::move(fields);
  return out;
}

Value entry(Value key, Value value) {
  Value out;
  out.type = '{';
  out.items.push_back(std::move(key));
  out.items.push_back(std::move(value));
  return out;
}

// The pair ("label", string("File")) becomes an entry of signature "{sv}". A value that is already
// a variant gets a second layer.
Value vardict(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<Value> items;
  items.reserve(entries.size());
  for (auto& [key, value] : entries) {
    items.push_back(entry(string(std::move(key)), variant(std::move(value))));
  }
  return array("{sv}", std::move(items));
}

// "ab" with `nul_terminated` gives the bytes 97, 98, 0. The cast keeps characters above 127 from
// turning negative where char is signed.
Value byte_array(std::string_view bytes, bool nul_terminated) {
  std::vector<Value> items;
  items.reserve(bytes.size() + 1);
  for (const char c : bytes) items.push_back(byte(static_cast<std::uint8_t>(c)));
  if (nul_terminated) items.push_back(byte(0));
  return array("y", std::move(items));
}

Value string_array(const std::vector<std::string>& items) {
  std::vector<Value> values;
  values.reserve(items.size());
  for (const std::string& item : items) values.push_back(string(item));
  return array("s", std::move(values));
}

int append(sd_bus_message* message, const Value& value) {
  switch (value.type) {
    case 'y':
      return append_integer<std::uint8_t>(message, value);
    case 'b': {
      const int v = value.number != 0;
      return sd_bus_message_append_basic(message, 'b', &v);
    }
    case 'n':
      return append_integer<std::int16_t>(message, value);
    case 'q':
      return append_integer<std::uint16_t>(message, value);
    case 'i':
      return append_integer<std::int32_t>(message, value);
    case 'u':
      return append_integer<std::uint32_t>(message, value);
    case 'x':
    case 't':
      return sd_bus_message_append_basic(message, value.type, &value.number);
    case 'd':
      return sd_bus_message_append_basic(message, 'd', &value.real);
    case 's':
    case 'o':
    case 'g':
      return sd_bus_message_append_basic(message, value.type, value.text.c_str());
    case 'h': {
      // The library duplicates the descriptor, so the Value keeps its own. Without one, -1 is
      // passed and the append fails.
      const int v = value.fd ? value.fd->get() : -1;
      return sd_bus_message_append_basic(message, 'h', &v);
    }
    case 'v':
    case 'a':
    case '(':
    case '{': {
      const char container = value.type == '(' ? 'r' : value.type == '{' ? 'e' : value.type;
      // The library wants the contents' signature without the outer brackets: a struct of an i32
      // and a string opens as 'r' with "is".
      std::string contents;
      if (value.type == 'v') {
        // The inner type has to be known before the variant is opened, so exactly one item is
        // required.
        if (value.items.size() != 1) return -EINVAL;
        contents = value.items[0].signature();
      } else if (value.type == 'a') {
        contents = value.text;
      } else {
        contents = fields_signature(value.items);
      }
      int r = sd_bus_message_open_container(message, container, contents.c_str());
      if (r < 0) return r;
      for (const Value& item : value.items) {
        r = append(message, item);
        if (r < 0) return r;
      }
      return sd_bus_message_close_container(message);
    }
    default:
      return -EINVAL;
  }
}

// Adds to `out` without clearing it. read_one calls this for a container's items, where 0 marks
// the end of that container and not of the message.
int read_all(sd_bus_message* message, std::vector<Value>& out) {
  for (;;) {
    Value value;
    const int r = read_one(message, value);
    if (r < 0) return r;
    if (r == 0) return 0;
    out.push_back(std::move(value));
  }
}

}  // namespace tessary::platform::bus
