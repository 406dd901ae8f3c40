#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/awaitable.hpp>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/json/what.hpp"
#include "base/json/writer.hpp"
#include "base/zeroize.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "shell/invoke.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::lib {

using shell::Answer;
using shell::error_sentence;
using shell::Outcome;

// What a row takes hold of when the dispatcher accepts its call, before the call's task exists
// (a live stream's subscription); null for most rows. The task hands it to the body.
using Accepted = std::shared_ptr<void>;

// A compile-time string, so argument keys can be template arguments.
template <std::size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// Everything one call's arguments are decoded from. The payload's JSON text is parsed at most
// once, when the first value-typed argument needs it.
//
// A call whose payload carries a secret wipes the payload's text and the parsed tree when its
// arguments are released, also when its task is destroyed before the body ends.
class CallArgs {
 public:
  CallArgs(std::string_view command, shell::Invoke& call, bool secret_payload = false,
           Accepted* accepted = nullptr)
      : command_(command), call_(call), accepted_(accepted), secret_payload_(secret_payload) {}
  CallArgs(const CallArgs&) = delete;
  CallArgs& operator=(const CallArgs&) = delete;
  ~CallArgs() {
    if (secret_payload_) wipe_payload();
  }

  std::string_view command() const { return command_; }
  shell::Invoke& call() { return call_; }
  shell::App app() const { return call_.webview.app(); }
  // What the dispatcher took hold of on accepting the call, as the T the row's accept step made;
  // null when it made none.
  template <typename T>
  T* accepted() const {
    return accepted_ != nullptr ? static_cast<T*>(accepted_->get()) : nullptr;
  }

  // The member `key` of the payload's object: absent when the payload is no object or lacks
  // the key; an error text when the payload is raw bytes or does not read.
  std::expected<const json::Value*, std::string> member(std::string_view key);
  // The same, for an argument that is moved out of the tree.
  std::expected<json::Value*, std::string> member_mut(std::string_view key);

  // Zeroes the payload's text and every string of the parsed tree.
  void wipe_payload();

  // Error texts of the argument decoding.
  std::string missing_key(std::string_view key) const;
  std::string invalid_args(std::string_view key, std::string_view reason) const;
  std::string bytes_payload(std::string_view key) const;

 private:
  std::string_view command_;
  shell::Invoke& call_;
  Accepted* accepted_ = nullptr;
  std::optional<json::Value> parsed_;
  std::optional<std::string> parse_error_;
  bool secret_payload_ = false;
};

namespace args {

// A required JSON argument read as T (the camelCase key of the body's parameter).
template <FixedString Key, typename T>
struct Json {
  using type = T;
  static std::expected<T, std::string> decode(CallArgs& a) {
    auto member = a.member(Key.view());
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) return std::unexpected(a.missing_key(Key.view()));
    auto value = json::read_as_from_value<T>(**member);
    if (!value) return std::unexpected(a.invalid_args(Key.view(), value.error().message));
    return std::move(*value);
  }
};

// An optional JSON argument: a missing key, null, or a payload that is no object leave it
// absent.
template <FixedString Key, typename T>
struct Optional {
  using type = std::optional<T>;
  static std::expected<type, std::string> decode(CallArgs& a) {
    auto member = a.member(Key.view());
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr || (*member)->is_null()) return type{};
    auto value = json::read_as_from_value<T>(**member);
    if (!value) return std::unexpected(a.invalid_args(Key.view(), value.error().message));
    return type(std::move(*value));
  }
};

// A record-typed argument. It is read from the payload's text rather than from the parsed
// value, so a field given twice is refused ("duplicate field `x`") where a plain value keeps the
// last one.
template <FixedString Key, typename T>
struct Record {
  using type = T;
  static std::expected<T, std::string> decode(CallArgs& a) {
    auto member = a.member(Key.view());
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) return std::unexpected(a.missing_key(Key.view()));
    const std::string& text = a.call().payload.json_text;
    const auto offset = json::find_member(text, Key.view());
    if (!offset) return std::unexpected(a.missing_key(Key.view()));
    auto value = json::read_record_at<T>(text, *offset);
    if (!value) return std::unexpected(a.invalid_args(Key.view(), value.error().message));
    return std::move(*value);
  }
};

// An optional argument read from the payload's text like Record: a missing key or null leave it
// absent. Any type of the text reader (vectors of records included), so a field given twice
// inside is refused.
template <FixedString Key, typename T>
struct OptionalRecord {
  using type = std::optional<T>;
  static std::expected<type, std::string> decode(CallArgs& a) {
    auto member = a.member(Key.view());
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr || (*member)->is_null()) return type{};
    const std::string& text = a.call().payload.json_text;
    const auto offset = json::find_member(text, Key.view());
    if (!offset) return std::unexpected(a.missing_key(Key.view()));
    auto value = json::read_as_at<T>(text, *offset);
    if (!value) return std::unexpected(a.invalid_args(Key.view(), value.error().message));
    return type(std::move(*value));
  }
};

// A required string argument that holds a secret: moved out of the parsed tree into a
// SecretString, the tree's copy wiped.
template <FixedString Key>
struct SecretText {
  using type = SecretString;
  static std::expected<type, std::string> decode(CallArgs& a) {
    auto member = a.member_mut(Key.view());
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) return std::unexpected(a.missing_key(Key.view()));
    json::Value& value = **member;
    if (!value.is_string()) {
      return std::unexpected(
          a.invalid_args(Key.view(), json::invalid_type(json::describe(value), "a string")));
    }
    std::string& text = value.get_ref<std::string&>();
    SecretString out(text);
    wipe(text);
    return out;
  }
};

// A required JSON object argument, moved out of the parsed tree (no copy of it is made).
template <FixedString Key>
struct MovedObject {
  using type = json::Value;
  static std::expected<type, std::string> decode(CallArgs& a) {
    auto member = a.member_mut(Key.view());
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) return std::unexpected(a.missing_key(Key.view()));
    json::Value& value = **member;
    if (!value.is_object()) {
      return std::unexpected(
          a.invalid_args(Key.view(), json::invalid_type(json::describe(value), "a map")));
    }
    json::Value out = std::move(value);
    value = nullptr;
    return out;
  }
};

// The per-call channel named by the string "__CHANNEL__:<n>".
template <FixedString Key>
struct Channel {
  using type = shell::Channel;
  static std::expected<type, std::string> decode(CallArgs& a) {
    auto member = a.member(Key.view());
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) return std::unexpected(a.missing_key(Key.view()));
    const std::string text = json::to_json(**member);
    if (auto channel = shell::parse_channel(text, a.call().webview)) return std::move(*channel);
    return std::unexpected(
        fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text,
                    shell::kChannelPrefix));
  }
};

// An optional per-call channel: a missing key or null leave it absent; any other value must name
// a channel as Channel does.
template <FixedString Key>
struct OptionalChannel {
  using type = std::optional<shell::Channel>;
  static std::expected<type, std::string> decode(CallArgs& a) {
    auto member = a.member(Key.view());
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr || (*member)->is_null()) return type{};
    auto channel = Channel<Key>::decode(a);
    if (!channel) return std::unexpected(std::move(channel.error()));
    return type(std::move(*channel));
  }
};

// The managed state of type S; `Param` names the body's parameter in the error.
template <typename S, FixedString Param = "state">
struct State {
  using type = std::shared_ptr<S>;
  static std::expected<type, std::string> decode(CallArgs& a) {
    if (auto state = a.app().template state<S>()) return state;
    return std::unexpected(
        fmt::format("state `{}` of command `{}` is not managed: it must be registered before the "
                    "command is used",
                    Param.view(), a.command()));
  }
};

struct AppHandle {
  using type = shell::App;
  static std::expected<type, std::string> decode(CallArgs& a) { return a.app(); }
};

struct CallingWebview {
  using type = shell::Webview;
  static std::expected<type, std::string> decode(CallArgs& a) { return a.call().webview; }
};

// A live stream's subscription under the string argument `Key`, in the managed registry R, for
// the calling window. The dispatcher makes it when it accepts the call (accept), so that an
// unsubscribe, a reload or a second subscribe made after the call finds it even before the
// call's task runs; decoding then hands that one to the body. T is what the body holds:
// sse::SubscriptionGuard, or a kind made from the same registry, id and window label.
template <FixedString Key, typename R, typename T = sse::SubscriptionGuard>
struct Subscription {
  using type = T;
  // Null when the payload names no string id or R is not managed: decoding then reports it.
  static Accepted accept(shell::Invoke& call) {
    if (!call.payload.is_json()) return nullptr;
    const std::string& text = call.payload.json_text;
    const std::optional<std::size_t> offset = json::find_member(text, Key.view());
    if (!offset) return nullptr;
    auto id = json::read_as_at<std::string>(text, *offset);
    if (!id) return nullptr;
    std::shared_ptr<R> registry = call.webview.app().template state<R>();
    if (!registry) return nullptr;
    return std::make_shared<T>(std::move(registry), std::move(*id), call.webview.label());
  }
  static std::expected<T, std::string> decode(CallArgs& a) {
    auto id = Json<Key, std::string>::decode(a);
    if (!id) return std::unexpected(std::move(id.error()));
    auto registry = State<R, "registry">::decode(a);
    if (!registry) return std::unexpected(std::move(registry.error()));
    if (T* held = a.template accepted<T>(); held != nullptr && held->id() == *id) {
      return std::move(*held);
    }
    return T(std::move(*registry), std::move(*id), a.call().webview.label());
  }
};

// The accept step of the first argument kind that has one, or null.
template <typename... Specs>
constexpr Accepted (*accept_step())(shell::Invoke&) {
  Accepted (*step)(shell::Invoke&) = nullptr;
  (
      [&]<typename Spec>() {
        if constexpr (requires { &Spec::accept; }) {
          if (step == nullptr) step = &Spec::accept;
        }
      }.template operator()<Specs>(),
      ...);
  return step;
}

// The raw payload and the request headers, for commands that receive file bytes.
struct Request {
  shell::Payload payload;
  shell::Headers headers;
};
struct WholeRequest {
  using type = Request;
  static std::expected<type, std::string> decode(CallArgs& a) {
    return Request{a.call().payload, a.call().headers};
  }
};

}  // namespace args

// Decodes the arguments in order; the first failure answers the call and yields none.
template <typename... Specs>
std::optional<std::tuple<typename Specs::type...>> decode_args(CallArgs& a) {
  std::tuple<std::optional<typename Specs::type>...> slots;
  std::optional<std::string> error;
  auto one = [&]<std::size_t I, typename Spec>() {
    if (error) return;
    auto value = Spec::decode(a);
    if (value) {
      std::get<I>(slots).emplace(std::move(*value));
    } else {
      error = std::move(value.error());
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (one.template operator()<I, Specs>(), ...); }
  (std::index_sequence_for<Specs...>{});
  if (error) {
    a.call().reply.err(error_sentence(*error));
    return std::nullopt;
  }
  return std::apply(
      [](auto&... slot) {
        return std::optional<std::tuple<typename Specs::type...>>(std::in_place,
                                                                  std::move(*slot)...);
      },
      slots);
}

// Answers the call with a body's outcome.
void answer(shell::Reply& reply, Outcome outcome);

// A body threw: the failure is logged at Error and the call, when still unanswered, gets the
// sentence "internal error: {what}", so the page hears back and the process goes on.
void answer_internal_error(std::string_view name, shell::Reply& reply, std::exception_ptr failure);

enum class Mode { kSync, kAsync };

// One row of the command table.
struct CommandRow {
  std::string_view name;
  Mode mode;
  // Synchronous rows: decodes and runs the body on the main loop. Asynchronous rows: the same,
  // inside a task that the dispatcher started on the async runtime.
  void (*run_sync)(std::string_view name, shell::Invoke& call);
  boost::asio::awaitable<void> (*run_async)(std::string_view name, shell::Invoke call,
                                            Accepted accepted);
  // The payload carries a secret: its text and parsed tree are wiped once the arguments are
  // released, and its secret arguments are moved out of the tree, not copied.
  bool secret_payload = false;
  // Asynchronous rows: what the dispatcher takes hold of on accepting a call, on the thread that
  // accepts it and before the task is spawned; null for rows that need nothing then.
  Accepted (*accept)(shell::Invoke& call) = nullptr;
};

template <auto Body, typename... Specs>
void run_sync_body(std::string_view name, shell::Invoke& call) {
  try {
    CallArgs a(name, call);
    auto decoded = decode_args<Specs...>(a);
    if (!decoded) return;
    answer(call.reply, std::apply(Body, std::move(*decoded)));
  } catch (...) {
    answer_internal_error(name, call.reply, std::current_exception());
  }
}

template <auto Body, bool SecretPayload, typename... Specs>
boost::asio::awaitable<void> run_async_body(std::string_view name, shell::Invoke call,
                                            Accepted accepted) {
  std::exception_ptr failure;
  try {
    CallArgs a(name, call, SecretPayload, &accepted);
    auto decoded = decode_args<Specs...>(a);
    if (!decoded) co_return;
    answer(call.reply, co_await std::apply(Body, std::move(*decoded)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) answer_internal_error(name, call.reply, failure);
}

// Table rows. `Body` takes the decoded arguments in order and returns Outcome (synchronous) or
// awaitable<Outcome> (asynchronous).
template <FixedString Name, auto Body, typename... Specs>
constexpr CommandRow sync_command() {
  return {Name.view(), Mode::kSync, &run_sync_body<Body, Specs...>, nullptr, false, nullptr};
}
template <FixedString Name, auto Body, typename... Specs>
constexpr CommandRow async_command() {
  return {Name.view(), Mode::kAsync,
          nullptr,     &run_async_body<Body, false, Specs...>,
          false,       args::accept_step<Specs...>()};
}
// An asynchronous row whose payload carries a secret.
template <FixedString Name, auto Body, typename... Specs>
constexpr CommandRow secret_async_command() {
  return {Name.view(), Mode::kAsync,
          nullptr,     &run_async_body<Body, true, Specs...>,
          true,        args::accept_step<Specs...>()};
}

}  // namespace tessary::lib
