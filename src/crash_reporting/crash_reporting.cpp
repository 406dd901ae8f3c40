#include "crash_reporting/crash_reporting.hpp"

#include <atomic>
#include <memory>

#include "base/panic.hpp"
#include "config/context.hpp"
#include "crash_reporting/crash_client.hpp"
#include "crash_reporting/crash_event.hpp"

namespace tessary::crash_reporting {
namespace {

// Set once and never destroyed: a panic during exit still finds it.
std::atomic<CrashClient*> g_client{nullptr};

void report_panic(std::string_view message, const std::source_location& where) {
  CrashClient* client = g_client.load();
  if (client == nullptr) return;
  client->send(panic_event(message, where));
  client->flush(kCrashDeliveryWait);
}

}  // namespace

bool crash_reporting_start(CrashReportingOptions options) {
  if (g_client.load() != nullptr || !crash_dsn_parse(options.dsn)) return false;
  crash_tag_set("os", "windows");
  if (auto version = os_version_text()) crash_tag_set("os_version", *version);
  crash_tag_set("arch", "aarch64");
  CrashClientOptions client_options;
  client_options.dsn = std::move(options.dsn);
  client_options.ca_pem = std::move(options.ca_pem);
  client_options.ca_file = std::move(options.ca_file);
  client_options.info = {.release = std::string(config::kVersion),
                         .environment = std::string(kCrashEnvironment),
                         .server_name = std::string(kCrashServerName)};
  g_client.store(CrashClient::start(std::move(client_options)).release());
  set_panic_hook(report_panic);
  panic_on_terminate();
  return true;
}

bool crash_reporting_active() { return g_client.load() != nullptr; }

void crash_event_send(std::string_view message, const CrashTags& tags) {
  if (CrashClient* client = g_client.load()) client->send(message_event(message, tags));
}

void crash_flush(std::chrono::milliseconds timeout) {
  if (CrashClient* client = g_client.load()) client->flush(timeout);
}

}  // namespace tessary::crash_reporting
