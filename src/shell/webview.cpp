/*
 * Implements a light handle on a web view: it shares the application core and the window's record,
 * and holds no view state of its own beyond an optional page id. Changing state is read under the
 * record's mutex, while actions go through the core or its backend by label. A handle can outlive
 * its view, so several actions first check the record's alive flag.
 */
#include "shell/webview.hpp"

#include <utility>

#include "shell/app.hpp"
#include "shell/app_core.hpp"
#include "shell/backend.hpp"

namespace tessary::shell {

Webview::Webview(std::shared_ptr<detail::AppCore> core,
                 std::shared_ptr<detail::WindowRecord> record, std::optional<std::uint64_t> page)
    : core_(std::move(core)), record_(std::move(record)), page_(page) {}

const std::string& Webview::label() const { return record_->label; }

Window Webview::window() const { return Window(core_, record_); }

App Webview::app() const { return App(core_); }

bool Webview::is_alive() const {
  std::lock_guard lock(record_->mutex);
  return record_->alive;
}

// Returns a copy, because the lock ends with the call.
std::string Webview::url() const {
  std::lock_guard lock(record_->mutex);
  return record_->url;
}

std::uint64_t Webview::page_id() const {
  // A handle made for one page keeps reporting that id, even after the record has moved on to
  // another page.
  if (page_) return *page_;
  std::lock_guard lock(record_->mutex);
  return record_->page_id;
}

void Webview::navigate(std::string url) const { core_->navigate(*record_, url); }

std::expected<void, std::string> Webview::reload() const {
  // is_alive has released the mutex again, so the backend is called without it held.
  if (!is_alive()) return std::unexpected(std::string("the web view is gone"));
  return core_->backend().reload(record_->label);
}

std::expected<void, std::string> Webview::print() const {
  if (!is_alive()) return std::unexpected(std::string("the web view is gone"));
  return core_->backend().print(record_->label);
}

void Webview::print_to_pdf(const PdfSettings& settings, PdfCallback done) const {
  // With the web view gone there is no error to return: `done` is destroyed without being called.
  if (is_alive()) core_->backend().print_to_pdf(record_->label, settings, std::move(done));
}

std::expected<void, std::string> Webview::set_engine_visible(bool visible) const {
  if (!is_alive()) return std::unexpected(std::string("the web view is gone"));
  return core_->backend().set_engine_visible(record_->label, visible);
}

std::expected<void, std::string> Webview::watch_process_failures(
    ProcessFailureWatcher watcher) const {
  auto shared = std::make_shared<const ProcessFailureWatcher>(std::move(watcher));
  // The alive check and the insertion share one lock, so no watcher is added to a record already
  // marked dead. The watcher passed in is consumed even when this fails.
  std::lock_guard lock(record_->mutex);
  if (!record_->alive) return std::unexpected(std::string("the web view is gone"));
  record_->failure_watchers.push_back(std::move(shared));
  return {};
}

std::expected<void, std::string> Webview::add_web_message_listener(
    WebMessageListener listener) const {
  auto shared = std::make_shared<const WebMessageListener>(std::move(listener));
  std::lock_guard lock(record_->mutex);
  if (!record_->alive) return std::unexpected(std::string("the web view is gone"));
  record_->message_listeners.push_back(std::move(shared));
  return {};
}

void Webview::emit(std::string_view name, std::string json_text) const {
  core_->emit(record_->label, std::string(name), std::move(json_text));
}

}  // namespace tessary::shell
