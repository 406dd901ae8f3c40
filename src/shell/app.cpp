/*
 * Implements the App handle as a thin layer over the shared AppCore, so every copy of an App acts
 * on the same application. Calls are passed on with their arguments turned into owned strings
 * where the core keeps them for later, and window records coming back are wrapped in Window or
 * Webview handles that hold the core as well. insert_state is the one place where managed states
 * are checked on registration.
 */
#include "shell/app.hpp"

#include <utility>

#include <fmt/core.h>

#include "base/panic.hpp"
#include "shell/app_core.hpp"

namespace tessary::shell {
namespace detail {

void insert_state(StateMap& states, const std::type_info& type, std::shared_ptr<void> state) {
  if (!state) panic(fmt::format("a null state of type {} cannot be managed", type.name()));
  // emplace leaves an existing entry as it is and reports false, so a duplicate cannot replace a
  // state already handed out.
  if (!states.emplace(type, std::move(state)).second) {
    panic(fmt::format("a state of type {} is managed already", type.name()));
  }
}

}  // namespace detail

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

int App::run(RunEventHandler handler) { return core_->run(std::move(handler)); }

void App::exit(int code) const { core_->exit(code); }

void App::restart() const { core_->restart(); }

MainLoop& App::main_loop() const { return core_->loop(); }

void App::post(MainLoop::Task task) const { core_->loop().post(std::move(task)); }

bool App::is_main_thread() const { return core_->loop().is_main_thread(); }

bool App::emit(std::string_view name, std::string json_text) const {
  // No target: every window's page gets the event.
  return core_->emit(std::nullopt, std::string(name), std::move(json_text));
}

bool App::emit_to(std::string_view label, std::string_view name, std::string json_text) const {
  return core_->emit(std::string(label), std::string(name), std::move(json_text));
}

ListenerId App::listen(std::string name, EventListener listener) const {
  return core_->listen(std::move(name), std::move(listener));
}

ListenerId App::listen_all(EventListener listener) const {
  // No name: the listener hears each event.
  return core_->listen(std::nullopt, std::move(listener));
}

void App::unlisten(ListenerId id) const { core_->unlisten(id); }

std::optional<Window> App::get_window(std::string_view label) const {
  auto record = core_->find(label);
  if (!record) return std::nullopt;
  return Window(core_, std::move(record));
}

std::optional<Webview> App::get_webview(std::string_view label) const {
  // The same lookup as get_window: one record stands for a window and its web view, under one
  // label.
  auto record = core_->find(label);
  if (!record) return std::nullopt;
  return Webview(core_, std::move(record));
}

std::vector<Window> App::windows() const {
  std::vector<Window> windows;
  // records() returns a copy of the list, so no lock is held while the handles are built.
  for (auto& record : core_->records()) windows.emplace_back(core_, std::move(record));
  return windows;
}

std::expected<Window, std::string> App::create_window(WindowConfig config,
                                                      WindowHooks hooks) const {
  auto record = core_->create_window(config, std::move(hooks));
  if (!record) return std::unexpected(std::move(record.error()));
  return Window(core_, std::move(*record));
}

const Context& App::context() const { return core_->context(); }

const std::vector<std::string>& App::app_origins() const { return core_->app_origins(); }

std::expected<AppPaths, std::string> App::paths() const {
  return app_paths(core_->context().config.identifier, process_env);
}

std::shared_ptr<void> App::state_erased(const std::type_info& type) const {
  // Stored and looked up under the same typeid(T), which is what makes the static cast in
  // state<T>() valid.
  return core_->state(type);
}

void App::manage_erased(const std::type_info& type, std::shared_ptr<void> state) const {
  core_->manage(type, std::move(state));
}

}  // namespace tessary::shell
