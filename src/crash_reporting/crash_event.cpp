#include "crash_reporting/crash_event.hpp"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/core.h>

#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/system_random.hpp"
#include "base/unix_time.hpp"
#include "crash_reporting/crash_redact.hpp"

namespace tessary::crash_reporting {
namespace {

constexpr int kMaxFrames = 64;

// An id of zeros still names the event when the generator fails.
std::string random_event_id() { return system_random_hex_16().value_or(std::string(32, '0')); }

const void* own_module_base() {
  static const void* base = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&own_module_base), &info) != 0 ? info.dli_fbase
                                                                               : nullptr;
  }();
  return base;
}

void redact(std::optional<std::string>& text) {
  if (text) text = crash_text_redact(*text);
}

void write_key(std::string& out, std::string_view key) {
  json::write_string(out, key);
  out.push_back(':');
}

void write_frames(std::string& out, const std::vector<CrashFrame>& frames) {
  out += "{\"frames\":[";
  // Outermost first, as the protocol orders them.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it != frames.rbegin()) out.push_back(',');
    out.push_back('{');
    write_key(out, "instruction_addr");
    json::write_string(out, fmt::format("{:#x}", it->instruction_addr));
    if (!it->function.empty()) {
      out.push_back(',');
      write_key(out, "function");
      json::write_string(out, it->function);
    }
    if (!it->module.empty()) {
      out.push_back(',');
      write_key(out, "package");
      json::write_string(out, it->module);
    }
    out += it->in_app ? ",\"in_app\":true}" : ",\"in_app\":false}";
  }
  out += "]}";
}

}  // namespace

std::optional<json::Value> crash_before_breadcrumb(json::Value) { return std::nullopt; }

void crash_event_tag(CrashEvent& event, std::string_view key, std::string_view value) {
  auto it = std::ranges::find(event.tags, key, &CrashTags::value_type::first);
  if (it != event.tags.end()) {
    it->second = value;
  } else {
    event.tags.emplace_back(std::string(key), std::string(value));
  }
}

void crash_before_send(CrashEvent& event, const CrashIdentity& identity) {
  auto has_tag = [&](std::string_view key) {
    return std::ranges::find(event.tags, key, &CrashTags::value_type::first) != event.tags.end();
  };
  for (const auto& [key, value] : identity.tags) {
    if (!has_tag(key)) event.tags.emplace_back(key, value);
  }
  if (identity.device_id && !has_tag("device_id")) {
    event.tags.emplace_back("device_id", *identity.device_id);
  }
  if (identity.human_id) event.user = CrashUser{.id = identity.human_id};
  if (event.user) {
    if (event.user->id && human_id_valid(*event.user->id)) {
      event.user = CrashUser{.id = event.user->id};
    } else {
      event.user.reset();
    }
  }
  event.server_name.reset();
  event.request.reset();
  event.breadcrumbs.clear();
  redact(event.culprit);
  redact(event.transaction);
  redact(event.message);
  redact(event.logentry_message);
  for (CrashException& exception : event.exceptions) {
    exception.value = crash_text_redact(exception.value);
  }
  for (auto& tag : event.tags) {
    tag.first = log::safe_text(tag.first, kTagKeyMaxBytes);
    tag.second = log::safe_text(crash_text_redact(tag.second), kTagValueMaxBytes);
  }
}

std::vector<CrashFrame> capture_stack() {
  std::array<void*, kMaxFrames> addresses{};
  const int count = ::backtrace(addresses.data(), kMaxFrames);
  std::vector<CrashFrame> frames;
  // Leave out this function and its caller (the event builder).
  for (int i = 2; i < count; ++i) {
    CrashFrame frame;
    frame.instruction_addr =
        reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
    Dl_info info{};
    if (dladdr(addresses[static_cast<std::size_t>(i)], &info) != 0) {
      if (info.dli_sname != nullptr) frame.function = info.dli_sname;
      if (info.dli_fname != nullptr) frame.module = info.dli_fname;
      frame.in_app = info.dli_fbase == own_module_base();
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

CrashEvent panic_event(std::string_view message, const std::source_location& where) {
  CrashEvent event;
  event.event_id = random_event_id();
  event.timestamp_ms = unix_time_millis();
  event.level = "fatal";
  event.culprit = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  event.exceptions.push_back(CrashException{.type = "panic",
                                            .value = crash_text_redact(message),
                                            .mechanism = "panic",
                                            .handled = false,
                                            .frames = capture_stack()});
  return event;
}

CrashEvent message_event(std::string_view message, const CrashTags& tags) {
  CrashEvent event;
  event.event_id = random_event_id();
  event.timestamp_ms = unix_time_millis();
  event.level = "error";
  event.message = std::string(message);
  event.stacktrace = capture_stack();
  for (const auto& [key, value] : tags) crash_event_tag(event, key, value);
  return event;
}

std::string crash_event_json(const CrashEvent& event, const CrashClientInfo& info) {
  std::string out = "{";
  write_key(out, "event_id");
  json::write_string(out, event.event_id);
  out +=
      fmt::format(",\"timestamp\":{}.{:03}", event.timestamp_ms / 1000, event.timestamp_ms % 1000);
  out += ",\"platform\":\"native\",";
  write_key(out, "level");
  json::write_string(out, event.level);
  out += ',';
  write_key(out, "release");
  json::write_string(out, info.release);
  out += ',';
  write_key(out, "environment");
  json::write_string(out, info.environment);
  auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    out += ',';
    write_key(out, key);
    json::write_string(out, *value);
  };
  optional_text("message", event.message);
  if (event.logentry_message) {
    out += ",\"logentry\":{\"message\":";
    json::write_string(out, *event.logentry_message);
    out += '}';
  }
  optional_text("culprit", event.culprit);
  optional_text("transaction", event.transaction);
  optional_text("server_name", event.server_name);
  if (!event.exceptions.empty()) {
    out += ",\"exception\":{\"values\":[";
    for (std::size_t i = 0; i < event.exceptions.size(); ++i) {
      const CrashException& exception = event.exceptions[i];
      if (i > 0) out += ',';
      out += '{';
      write_key(out, "type");
      json::write_string(out, exception.type);
      out += ',';
      write_key(out, "value");
      json::write_string(out, exception.value);
      out += ",\"mechanism\":{\"type\":";
      json::write_string(out, exception.mechanism);
      out += exception.handled ? ",\"handled\":true}" : ",\"handled\":false}";
      out += ",\"stacktrace\":";
      write_frames(out, exception.frames);
      out += '}';
    }
    out += "]}";
  }
  if (!event.stacktrace.empty()) {
    out += ",\"stacktrace\":";
    write_frames(out, event.stacktrace);
  }
  out += ",\"tags\":{";
  for (std::size_t i = 0; i < event.tags.size(); ++i) {
    if (i > 0) out += ',';
    write_key(out, event.tags[i].first);
    json::write_string(out, event.tags[i].second);
  }
  out += '}';
  if (event.user) {
    json::Value user = event.user->data;
    if (event.user->id) user["id"] = *event.user->id;
    if (event.user->email) user["email"] = *event.user->email;
    if (event.user->username) user["username"] = *event.user->username;
    if (event.user->ip_address) user["ip_address"] = *event.user->ip_address;
    out += ",\"user\":";
    json::write_value(out, user);
  }
  if (event.request) {
    out += ",\"request\":";
    json::write_value(out, *event.request);
  }
  if (!event.breadcrumbs.empty()) {
    out += ",\"breadcrumbs\":{\"values\":";
    json::write_value(out, json::Value(event.breadcrumbs));
    out += '}';
  }
  // Operating system, device and runtime, as the tags name them.
  out +=
      ",\"contexts\":{\"os\":{\"name\":\"windows\"},\"device\":{\"arch\":\"aarch64\"},"
      "\"runtime\":{\"name\":\"gcc\",\"version\":";
  json::write_string(out, __VERSION__);
  out += "}},\"sdk\":{\"name\":\"tessary.crash\",\"version\":";
  json::write_string(out, info.release);
  out += "}}";
  return out;
}

std::string crash_envelope(const CrashEvent& event, std::string_view payload,
                           std::string_view dsn) {
  std::string out = "{\"event_id\":";
  json::write_string(out, event.event_id);
  out += ",\"dsn\":";
  json::write_string(out, dsn);
  out += fmt::format(
      "}}\n{{\"type\":\"event\",\"length\":{},\"content_type\":\"application/json\"}}\n",
      payload.size());
  out += payload;
  out += '\n';
  return out;
}

}  // namespace tessary::crash_reporting
