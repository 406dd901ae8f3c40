/*
 * Runs a Chromium browser over its DevTools pipe and presents its windows as a desktop backend.
 * launch() starts an I/O thread that forks the browser, owns the connection and runs the event
 * loop until stop() ends it. Methods called from other threads post their work to that thread, and
 * those that need an answer wait on, or return, a future fulfilled there. Window state belongs to
 * the I/O thread; the mutex guards what callers read directly, such as the host, the scripts, the
 * open labels and the run flags. Geometry combines the browser's logical pixels with the X
 * server's physical ones.
 */
#include "shell/chromium/chromium_backend.hpp"

#include "shell/chromium/chromium_backend_impl.hpp"

namespace tessary::shell::chromium {

// A PNG starts with its header chunk, so the size sits at fixed offsets: 8 signature bytes, 4 of
// chunk length, the type at 12, the width at 16 and the height at 20. Hence the minimum of 24
// bytes. Shorter input, or input without the signature or IHDR, gives nullopt; the rest of the
// image is not checked.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      // The cast keeps a byte of 0x80 or more from being sign-extended over the bits already
      // gathered. The bytes 00 00 03 20 give 3 * 256 + 32 = 800.
      value = (value << 8) | static_cast<unsigned char>(png[at + i]);
    }
    return value;
  };
  return std::pair{be32(16), be32(20)};
}

// Locks the weak pointer under the mutex because attach() may replace it from another thread. The
// mutex is free again on return, so the caller can call into the host without holding it. The
// result is null once the host is gone.
std::shared_ptr<BackendHost> ChromiumBackend::Impl::host_ptr() {
  std::lock_guard lock(mutex);
  return host.lock();
}

// Without a connection the callback gets an error with code 0, the code of a connection failure,
// before send() returns. A caller must therefore be ready for its callback to run on its own
// stack.
void ChromiumBackend::Impl::send(const std::string& session, std::string method, json params,
                                 CdpCallback callback) {
  if (!cdp) {
    if (callback) callback(std::unexpected(CdpError{0, "the browser is not running"}));
    return;
  }
  if (!callback) {
    // Copies the name because the original is moved into the call below. The connection ignores
    // the answer to a null callback, so without this a failed command would go unnoticed.
    callback = [method](CdpResult result) {
      if (!result) log::warn(kLog, "{} failed: {}", method, result.error().message);
    };
  }
  cdp->send(std::move(method), std::move(params), session, std::move(callback));
}

// Moves work to the I/O thread, where the window map is used without a lock. The handler holds a
// shared pointer to the Impl, so the reference given to the work stays valid even if the backend
// object is destroyed meanwhile.
void ChromiumBackend::Impl::post(std::move_only_function<void(Impl&)> work) {
  boost::asio::post(io,
                    [self = shared_from_this(), work = std::move(work)]() mutable { work(*self); });
}

// Work for an unknown or closing window is dropped without a word, and work for a window that has
// no session yet is parked in its queue. Methods that owe their caller an answer through a promise
// therefore use post() and look the window up themselves.
void ChromiumBackend::Impl::with_window(std::string label,
                                        std::move_only_function<void(WindowState&)> work) {
  post([label = std::move(label), work = std::move(work)](Impl& self) mutable {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.closing) return;
    if (it->second.session.empty()) {
      it->second.queued.push_back(std::move(work));
    } else {
      work(it->second);
    }
  });
}

// The pointer leads into the window map and holds only while the entry stays there, so use it at
// once on the I/O thread and look it up again in a later callback. Null means the session's label
// has no window.
ChromiumBackend::Impl::WindowState* ChromiumBackend::Impl::window_of(const Session& session) {
  auto it = windows.find(session.label);
  return it == windows.end() ? nullptr : &it->second;
}

// Requests that match a pattern are paused until they are answered. The app host, the IPC host and
// one host per registered scheme are matched by URL; the last pattern catches document loads at
// any URL, so navigations pass through here too. The list is a snapshot: a scheme registered later
// is missing from sessions already prepared with it.
json ChromiumBackend::Impl::fetch_patterns() {
  std::vector<std::string> hosts = {std::string(kAppHost), std::string(kIpcHost)};
  {
    std::lock_guard lock(mutex);
    for (const std::string& scheme : schemes) hosts.push_back(scheme + std::string(kLocalhost));
  }
  json patterns = json::array();
  for (const std::string& host_name : hosts) {
    patterns.push_back({{"urlPattern", "http://" + host_name + "/*"}, {"requestStage", "Request"}});
  }
  patterns.push_back(
      {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
  return patterns;
}

// The shim comes first so that it is in place when the init scripts run, and these keep the order
// in which they were set. A script meant for the main frame is wrapped, since the browser would
// otherwise run it in subframes as well.
std::vector<std::string> ChromiumBackend::Impl::page_scripts(const std::string& key) {
  std::vector<std::string> out = {page_shim(key)};
  std::lock_guard lock(mutex);
  for (const InitScript& script : scripts) {
    out.push_back(script.frames == InitScript::Frames::kMainFrameOnly
                      ? main_frame_only(script.source)
                      : script.source);
  }
  return out;
}

// Here script_ids serves as a flag: non-null marks a window, whose scripts are added later, and
// null has them registered now. done runs once the commands are handed to the connection, not once
// the browser has answered, so it may rely on their order but not on their success.
void ChromiumBackend::Impl::prepare_session(const std::string& session, const std::string& key,
                                            std::vector<std::string>* script_ids,
                                            std::move_only_function<void()> done) {
  send(session, "Page.enable");
  send(session, "Runtime.enable");
  send(session, "Runtime.addBinding", {{"name", kBindingName}});
  send(session, "Fetch.enable", {{"patterns", fetch_patterns()}});
  // With flatten, child targets talk over the same pipe under session ids of their own.
  // waitForDebuggerOnStart holds each new one until it is told to run, which leaves time to
  // prepare its session before its code starts.
  send(session, "Target.setAutoAttach",
       {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  if (script_ids != nullptr) {
    // A window's scripts come with its first document's token (prepare_document).
    if (done) done();
    return;
  }
  add_scripts(session, key, nullptr, std::move(done));
}

// A non-null script_ids asks for the browser's identifiers to be kept; they go into the window's
// own list, not through the pointer. With null no tracking callback is made, and send() logs a
// failure instead.
void ChromiumBackend::Impl::add_scripts(const std::string& session, const std::string& key,
                                        std::vector<std::string>* script_ids,
                                        std::move_only_function<void()> done) {
  std::string label = sessions[session].label;
  for (const std::string& source : page_scripts(key)) {
    CdpCallback track;
    if (script_ids != nullptr) {
      // The answer arrives later, when the window may be gone, so it is looked up again by its
      // label rather than held by reference. A failed registration adds no identifier.
      track = [self = shared_from_this(), label](CdpResult result) {
        auto it = self->windows.find(label);
        if (result && it != self->windows.end() && result->contains("identifier")) {
          it->second.script_ids.push_back((*result)["identifier"].get<std::string>());
        }
      };
    }
    send(session, "Page.addScriptToEvaluateOnNewDocument", {{"source", source}}, std::move(track));
  }
  if (done) done();
}

ChromiumBackend::ChromiumBackend(ChromiumOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

// stop() joins the I/O thread, without which destroying a joinable std::thread would end the
// program. After an earlier stop() the call returns at once.
ChromiumBackend::~ChromiumBackend() { stop(); }

// Blocks until the browser has answered its first commands, its start has failed or the timeout
// has passed; the last two end in stop(). The launched flag lets one call do the work, and a later
// call returns at once without waiting for the outcome.
std::expected<void, std::string> ChromiumBackend::launch() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->launched) return {};
    impl_->launched = true;
  }
  auto ready = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answered = ready->get_future();
  // The browser is started from the I/O thread, which lives as long as the backend: its
  // parent-death signal is tied to the thread that forked it.
  impl_->thread = std::thread([impl = impl_, ready] {
    auto process = BrowserProcess::launch({.executable = impl->options.executable,
                                           .user_data_dir = impl->options.user_data_dir,
                                           .headless = impl->options.headless,
                                           .accessibility_bus = impl->options.accessibility_bus});
    if (!process) {
      ready->set_value(std::unexpected(std::move(process.error())));
      return;
    }
    impl->process = std::move(*process);
    {
      std::lock_guard lock(impl->mutex);
      impl->pid = impl->process->pid();
    }
    // The connection belongs to the Impl and keeps these handlers, so a shared pointer in them
    // would make a cycle that lasts until the connection is reset.
    std::weak_ptr<Impl> weak = impl;
    impl->cdp = std::make_shared<CdpConnection>(
        impl->io, impl->process->release_command_fd(), impl->process->release_message_fd(),
        [weak](std::string_view method, json& params, std::string_view session) {
          if (auto self = weak.lock()) self->on_event(method, params, session);
        },
        [weak] {
          if (auto self = weak.lock()) self->on_closed();
        },
        &impl->workers, &Impl::predecode);
    impl->cdp->start();
    {
      std::lock_guard lock(impl->mutex);
      impl->running = true;
    }
    // This first command proves that the browser is up and speaks the protocol. If the pipe closes
    // first, the connection fails the call, so launch() gets an error instead of waiting for the
    // whole timeout.
    impl->send("", "Browser.getVersion", json::object(), [impl, ready](CdpResult result) {
      if (!result) {
        ready->set_value(std::unexpected("the browser did not start: " + result.error().message));
        return;
      }
      impl->send("", "Target.setDiscoverTargets", {{"discover", true}});
      // New pages wait for us: a popup is decided before it loads anything.
      impl->send("", "Target.setAutoAttach",
                 {{"autoAttach", true},
                  {"waitForDebuggerOnStart", true},
                  {"flatten", true},
                  {"filter", json::array({json{{"type", "page"}}})}});
      impl->send("", "Browser.setDownloadBehavior",
                 {{"behavior", "default"}, {"eventsEnabled", true}});
      // Records the pages that are already open. A failed query leaves the list as it was and does
      // not fail the launch: the promise is fulfilled either way.
      impl->send("", "Target.getTargets", json::object(), [impl, ready](CdpResult targets) {
        if (targets) {
          for (const json& info : (*targets).value("targetInfos", json::array())) {
            if (info.value("type", "") == "page") {
              impl->initial_targets.push_back(info.value("targetId", ""));
            }
          }
        }
        if (!impl->options.headless) impl->poll_windows();
        ready->set_value({});
      });
    });
    // Returns after stop() has stopped the loop. The connection goes before the process, and both
    // are released on this thread, which is also the one that started the browser.
    impl->io.run();
    impl->cdp.reset();
    impl->process.reset();  // kills what is left of the group
  });
  // The timeout counts milliseconds, so 1500 is reported as 1.5 s. stop() comes before the return
  // so that no thread or process outlives a failed launch.
  if (answered.wait_for(impl_->options.start_timeout) != std::future_status::ready) {
    stop();
    return std::unexpected(fmt::format("the browser {} did not answer within {} s",
                                       impl_->options.executable.string(),
                                       impl_->options.start_timeout.count() / 1000.0));
  }
  auto result = answered.get();
  if (!result) stop();
  return result;
}

// Takes the mutex because the I/O thread writes the pid during launch(). x11_window_id() reads 0
// as no browser process.
pid_t ChromiumBackend::browser_pid() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pid;
}

std::future<std::expected<std::string, std::string>> ChromiumBackend::evaluate(
    std::string label, std::string expression, std::string frame) {
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  // The deadline is fixed before posting, so time spent waiting for the I/O thread counts against
  // it.
  auto deadline = std::chrono::steady_clock::now() + kFrameWait;
  impl_->post([label = std::move(label), expression = std::move(expression),
               frame = std::move(frame), deadline, promise](Impl& self) mutable {
    self.evaluate_when_ready(std::move(label), std::move(expression), std::move(frame), deadline,
                             std::move(promise));
  });
  return future;
}

// The string holds the decoded PNG bytes, not base64. A window whose session does not exist yet
// gets the same error as an unknown label, instead of being queued, so the future never waits for
// a window to open.
std::future<std::expected<std::string, std::string>> ChromiumBackend::screenshot(
    std::string label) {
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  impl_->post([label = std::move(label), promise](Impl& self) {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.session.empty()) {
      promise->set_value(std::unexpected("no window is labelled " + label));
      return;
    }
    self.send(it->second.session, "Page.captureScreenshot", {{"format", "png"}},
              [promise](CdpResult result) {
                if (!result) {
                  promise->set_value(std::unexpected(result.error().message));
                  return;
                }
                auto png = text::base64_decode((*result).value("data", ""));
                if (!png) {
                  promise->set_value(std::unexpected("the screenshot is not base64"));
                  return;
                }
                promise->set_value(as_text(*png));
              });
  });
  return future;
}

// Parsing with exceptions off turns malformed text into a discarded value, which is not an object,
// so one test rejects it together with arrays and numbers. In that case the future is ready on
// return and nothing is posted. Otherwise it yields the result as JSON text or the browser's error
// message.
std::future<std::expected<std::string, std::string>> ChromiumBackend::page_call(
    std::string label, std::string method, std::string params_json) {
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  json params = json::parse(params_json, nullptr, false);
  if (!params.is_object()) {
    promise->set_value(std::unexpected("the parameters are not a JSON object"));
    return future;
  }
  impl_->post([label = std::move(label), method = std::move(method), params = std::move(params),
               promise](Impl& self) mutable {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.session.empty()) {
      promise->set_value(std::unexpected("no window is labelled " + label));
      return;
    }
    self.send(it->second.session, std::move(method), std::move(params),
              [promise](CdpResult result) {
                if (result) {
                  promise->set_value(result->dump());
                } else {
                  promise->set_value(std::unexpected(result.error().message));
                }
              });
  });
  return future;
}

// Like page_call(), but the empty session addresses the browser itself, so no window has to exist.
std::future<std::expected<std::string, std::string>> ChromiumBackend::browser_call(
    std::string method, std::string params_json) {
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  json params = json::parse(params_json, nullptr, false);
  if (!params.is_object()) {
    promise->set_value(std::unexpected("the parameters are not a JSON object"));
    return future;
  }
  impl_->post(
      [method = std::move(method), params = std::move(params), promise](Impl& self) mutable {
        self.send("", std::move(method), std::move(params), [promise](CdpResult result) {
          if (result) {
            promise->set_value(result->dump());
          } else {
            promise->set_value(std::unexpected(result.error().message));
          }
        });
      });
  return future;
}

void ChromiumBackend::attach(std::weak_ptr<BackendHost> host) {
  std::lock_guard lock(impl_->mutex);
  impl_->host = std::move(host);
}

std::vector<std::string> ChromiumBackend::app_origins() const { return {std::string(kAppOrigin)}; }

// Replaces the whole list. page_scripts() reads it when scripts are registered for a session, so
// those already registered in the browser are not changed by this call.
void ChromiumBackend::set_init_scripts(std::vector<InitScript> scripts) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts = std::move(scripts);
}

// Set the schemes before the windows are created: fetch_patterns() reads them when a session is
// prepared.
void ChromiumBackend::set_uri_schemes(std::vector<std::string> schemes) {
  std::lock_guard lock(impl_->mutex);
  impl_->schemes = std::move(schemes);
}

// There is no return value to carry a failure, so it ends in a panic; call launch() first to
// handle the error yourself.
void ChromiumBackend::start() {
  if (auto launched = launch(); !launched) {
    panic("the web engine did not start: " + launched.error());
  }
}

// Shuts down in steps: ask the browser to close, wait for its exit, close the pipe, stop the loop,
// then join the threads. It must not run on the I/O thread, which it waits for and joins. The
// stopped flag makes later calls return at once.
void ChromiumBackend::stop() {
  bool running = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    running = impl_->running;
  }
  // If the browser process could not be started, the thread has left without entering io.run(),
  // and work posted to it would never run. Joining it is enough then.
  if (impl_->thread.joinable() && !running) {
    impl_->thread.join();
  } else if (impl_->thread.joinable()) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    impl_->post([closed](Impl& self) {
      if (self.pipe_closed || !self.cdp) {
        closed->set_value();
        return;
      }
      // The callback ignores its result on purpose: a browser that exits before answering closes
      // the pipe, which fails the pending call and ends the wait just as an answer would.
      self.send("", "Browser.close", json::object(), [closed](CdpResult) { closed->set_value(); });
    });
    done.wait_for(kCloseGrace);
    auto exited = std::make_shared<std::promise<void>>();
    auto exit_done = exited->get_future();
    impl_->post([exited](Impl& self) {
      // This blocks the I/O thread, which has nothing left to serve. Only the warning is given
      // here; the kill follows when the process object is reset after io.run() returns.
      if (self.process && !self.process->wait_exit(kCloseGrace)) {
        log::warn(kLog, "the browser did not close within 5 s; killing it");
      }
      if (self.cdp) self.cdp->close();
      exited->set_value();
    });
    // The extra second lets a task that used up the whole grace period still close the connection
    // before the loop is stopped. The two waits together take at most twice kCloseGrace plus one
    // second.
    exit_done.wait_for(kCloseGrace + std::chrono::seconds(1));
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
  }
  // Comes last and waits for running encode and parse jobs. What they still post to the stopped
  // loop is not run.
  impl_->workers.join();
}

// The label is entered before the work is posted, so a reload() or print() that follows at once
// finds the window open although the I/O thread has yet to create it.
void ChromiumBackend::create_window(const WindowConfig& config, std::string url) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->open_windows.insert(config.label);
  }
  impl_->post([config, url = std::move(url)](Impl& self) mutable {
    self.create(std::move(config), std::move(url));
  });
}

// Forgetting the page id and the label right away makes deliver_channel(), reload() and print()
// refuse the window from now on. The window's own entry is not erased here but marked as closing,
// which makes with_window() drop further work.
void ChromiumBackend::destroy_window(std::string_view label) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->pages.erase(std::string(label));
    impl_->open_windows.erase(std::string(label));
  }
  impl_->post([label = std::string(label)](Impl& self) {
    auto it = self.windows.find(label);
    if (it == self.windows.end()) return;
    it->second.closing = true;
    if (!it->second.target_id.empty()) {
      self.send("", "Target.closeTarget", {{"targetId", it->second.target_id}});
    }
  });
}

void ChromiumBackend::update_window(std::string_view label, const WindowFlags& flags) {
  if (impl_->options.headless) return;
  // A hidden window is a minimized one: the browser cannot unmap its windows.
  std::string state = flags.minimized || !flags.visible ? "minimized"
                      : flags.maximized                 ? "maximized"
                                                        : "normal";
  // Minimized or hidden wins over maximized: a hidden window with the maximized flag asks for
  // "minimized". The work uses post(), not with_window(), so an update is not held back until the
  // window has a session.
  impl_->post([label = std::string(label), state, title = flags.title](Impl& self) {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.closing) return;
    Impl::WindowState& window = it->second;
    if (window.title != title) {
      window.title = title;
      self.apply_title(window);
    }
    // Compares with the last request and also with the state last seen. If "normal" was asked for
    // and the window has since been minimized, asking for "normal" again is not a repeat and must
    // be applied.
    if (state != window.asked_state || (window.seen && window.seen->state != state)) {
      self.apply_state(window, state);
    }
  });
}

void ChromiumBackend::focus_window(std::string_view label) {
  impl_->with_window(std::string(label), [impl = impl_](Impl::WindowState& window) {
    impl->send("", "Target.activateTarget", {{"targetId", window.target_id}});
    // The focus event is raised here without waiting for the browser to confirm. host_ptr() has
    // released the mutex by now, so the host may call back into the backend.
    if (auto host = impl->host_ptr()) {
      host->window_event(window.label, {.kind = WindowEvent::Kind::kFocused, .focused = true});
    }
  });
}

// Success means that the kind is supported and the keystroke was handed on; an unknown label is
// not reported.
std::expected<void, std::string> ChromiumBackend::edit_command(std::string_view label,
                                                               PredefinedKind kind) {
  // The engine's names of its editing commands.
  static constexpr std::pair<PredefinedKind, std::string_view> kCommands[] = {
      {PredefinedKind::kUndo, "undo"},   {PredefinedKind::kRedo, "redo"},
      {PredefinedKind::kCut, "cut"},     {PredefinedKind::kCopy, "copy"},
      {PredefinedKind::kPaste, "paste"}, {PredefinedKind::kSelectAll, "selectAll"}};
  const auto* found =
      std::ranges::find(kCommands, kind, &std::pair<PredefinedKind, std::string_view>::first);
  if (found == std::end(kCommands)) {
    return unsupported("run the command " + std::string(predefined_kind_name(kind)));
  }
  const std::string_view command = found->second;
  impl_->with_window(std::string(label),
                     [impl = impl_, command = std::string(command)](Impl::WindowState& window) {
                       // The event names no key, just the editing command, so the engine performs
                       // the edit without typing a character. The key-up completes the pair.
                       impl->send(window.session, "Input.dispatchKeyEvent",
                                  {{"type", "rawKeyDown"}, {"commands", json::array({command})}});
                       impl->send(window.session, "Input.dispatchKeyEvent", {{"type", "keyUp"}});
                     });
  return {};
}

void ChromiumBackend::navigate(std::string_view label, std::string url) {
  impl_->with_window(std::string(label),
                     [impl = impl_, url = std::move(url)](Impl::WindowState& window) {
                       impl->navigate_to(window, url);
                     });
}

// The checks run on the caller's thread so that a stopped browser or unknown label is reported at
// once. The reload itself comes later, and a window destroyed in between drops it silently.
std::expected<void, std::string> ChromiumBackend::reload(std::string_view label) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped || !impl_->running || impl_->browser_gone) {
      return std::unexpected(std::string("the browser is not running"));
    }
    if (!impl_->open_windows.contains(label)) {
      return std::unexpected("no open window " + std::string(label));
    }
  }
  impl_->with_window(std::string(label),
                     [impl = impl_](Impl::WindowState& window) { impl->reload_page(window); });
  return {};
}

std::expected<void, std::string> ChromiumBackend::print(std::string_view label) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped || !impl_->running || impl_->browser_gone) {
      return std::unexpected(std::string("the browser is not running"));
    }
    if (!impl_->open_windows.contains(label)) {
      return std::unexpected("no open window " + std::string(label));
    }
  }
  // Shared with the posted work, so a page that answers after the wait has timed out still has a
  // valid promise to fulfil. The wait needs the I/O thread free, so do not call this there.
  auto taken = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = taken->get_future();
  impl_->post([label = std::string(label), taken](Impl& self) { self.print_page(label, taken); });
  if (answer.wait_for(kFrameWait) != std::future_status::ready) {
    return std::unexpected(std::string("the page did not take the print request"));
  }
  return answer.get();
}

// Paper size and margins are in inches. ReturnAsStream makes the browser answer with a handle, and
// read_stream() then fetches the document through it, so a large PDF need not fit in one message.
void ChromiumBackend::print_to_pdf(std::string_view label, const PdfSettings& settings,
                                   PdfCallback done) {
  json params = {
      {"landscape", settings.landscape},         {"displayHeaderFooter", settings.header_footer},
      {"printBackground", settings.backgrounds}, {"paperWidth", settings.width_in},
      {"paperHeight", settings.height_in},       {"marginTop", settings.margins.top},
      {"marginRight", settings.margins.right},   {"marginBottom", settings.margins.bottom},
      {"marginLeft", settings.margins.left},     {"preferCSSPageSize", false},
      {"transferMode", "ReturnAsStream"}};
  auto callback = std::make_shared<PdfCallback>(std::move(done));
  impl_->with_window(std::string(label), [impl = impl_, params = std::move(params),
                                          callback](Impl::WindowState& window) mutable {
    impl->send(window.session, "Page.printToPDF", std::move(params),
               [impl, session = window.session, callback](CdpResult result) {
                 // The callback captured the session id by value because the window reference is
                 // valid only during the work that sends the command.
                 if (!result) {
                   (*callback)(std::unexpected("printing failed: " + result.error().message));
                   return;
                 }
                 impl->read_stream(session, result->value("stream", ""),
                                   std::make_shared<std::string>(), callback);
               });
  });
}

// The target is looked up when the work runs, not when it is queued, and the script is dropped if
// the app has no context then. The unique context id ties it to that document: after a navigation
// the call fails instead of running in the next page.
void ChromiumBackend::deliver_script(std::string label, std::string expression) {
  impl_->with_window(std::move(label), [impl = impl_, expression = std::move(expression)](
                                           Impl::WindowState& window) mutable {
    auto found = impl->find_app_context(window);
    if (!found) return;
    impl->send(found->first, "Runtime.evaluate",
               {{"expression", std::move(expression)}, {"uniqueContextId", found->second}});
  });
}

// The name is quoted but the payload is inserted as it is, so it must already be JSON text. The
// name tick with the payload {"n":1} becomes i.event("tick",{"n":1}). The test of i makes the call
// do nothing in a page without the shell's object.
void ChromiumBackend::deliver_event(std::string_view label, std::string_view name,
                                    std::string_view payload) {
  deliver_script(
      std::string(label),
      fmt::format("(function(){{var i=window.__TESSARY_SHELL_INTERNALS__;if(i)i.event({},"
                  "{});}})()",
                  json_quote(name), payload));
}

// Returns false when the page the message was meant for is no longer the window's current one; a
// page id of 0 never matches. True means the message was accepted, not that it arrived.
bool ChromiumBackend::deliver_channel(std::string_view label, std::uint64_t page_id,
                                      std::uint64_t channel, Payload message) {
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->pages.find(label);
    if (it == impl_->pages.end() || page_id == 0 || it->second != page_id) return false;
  }
  // Base64 and formatting of a large payload run on a worker so that the I/O thread stays free for
  // the pipe. The bytes 01 02 03 for channel 7 become i.channel(7,"bytes","AQID").
  boost::asio::post(impl_->workers, [impl = impl_, label = std::string(label), page_id, channel,
                                     message = std::move(message)]() mutable {
    std::string kind = message.is_json() ? "json" : "bytes";
    std::string data = message.is_json() ? std::move(message.json_text)
                                         : json_quote(text::base64_encode(as_text(message.data)));
    std::string expression = fmt::format(
        "(function(){{var i=window.__TESSARY_SHELL_INTERNALS__;if(i)i.channel({},\"{}\",{});}})()",
        channel, kind, data);
    impl->with_window(label, [impl, page_id, expression = std::move(expression)](
                                 Impl::WindowState& window) mutable {
      {
        // Checks the page again, since the window may have navigated while the message was encoded
        // or queued, and a new page must not receive the old one's data.
        std::lock_guard lock(impl->mutex);
        auto it = impl->pages.find(window.label);
        if (it == impl->pages.end() || it->second != page_id) return;
      }
      auto found = impl->find_app_context(window);
      if (!found) return;
      impl->send(found->first, "Runtime.evaluate",
                 {{"expression", std::move(expression)}, {"uniqueContextId", found->second}});
    });
  });
  return true;
}

// ---- geometry: the browser's windows on the X server's screen ----

namespace {

using BoundsResult = std::expected<std::pair<int, ChromiumBackend::Impl::Bounds>, std::string>;

}  // namespace

// The browser's window of `label` (its id and bounds, logical pixels), read now. Never on the
// pipe's thread.
static BoundsResult bounds_now(const std::shared_ptr<ChromiumBackend::Impl>& impl,
                               std::string_view label) {
  // The promise is shared because the caller may give up after kGeometryWait while the answer is
  // still on its way. A window id of 0 counts as no window.
  auto promise = std::make_shared<std::promise<BoundsResult>>();
  auto answer = promise->get_future();
  impl->post([label = std::string(label), promise](ChromiumBackend::Impl& self) {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.window_id == 0) {
      promise->set_value(std::unexpected("no window is labelled " + label));
      return;
    }
    const int id = it->second.window_id;
    self.send("", "Browser.getWindowBounds", {{"windowId", id}}, [promise, id](CdpResult result) {
      if (!result) {
        promise->set_value(std::unexpected(result.error().message));
        return;
      }
      auto bounds = ChromiumBackend::Impl::bounds_from(*result);
      if (!bounds) {
        promise->set_value(std::unexpected(std::string("the browser gave no bounds")));
        return;
      }
      promise->set_value(std::pair{id, *bounds});
    });
  });
  if (answer.wait_for(kGeometryWait) != std::future_status::ready) {
    return std::unexpected(std::string("the browser did not answer"));
  }
  return answer.get();
}

// The X server does not know the labels, so the window is found by the browser's pid together with
// the window's placeholder text. A timeout, an unknown label or a failed search gives nullopt; the
// last is logged.
std::optional<std::uint64_t> ChromiumBackend::x11_window_id(std::string_view label) {
  if (impl_->options.headless) return DesktopBackend::x11_window_id(label);
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answer = promise->get_future();
  impl_->post([label = std::string(label), promise](Impl& self) {
    auto it = self.windows.find(label);
    promise->set_value(it == self.windows.end() ? std::string() : it->second.placeholder);
  });
  if (answer.wait_for(kGeometryWait) != std::future_status::ready) return std::nullopt;
  const std::string nonce = answer.get();
  const pid_t pid = browser_pid();
  if (nonce.empty() || pid == 0) return std::nullopt;
  auto window = x11_client_window(pid, nonce);
  if (!window) {
    log::warn(kLog, "no X11 window for {}: {}", label, window.error());
    return std::nullopt;
  }
  return *window;
}

// Position and size are logical pixels, and callers pass nullopt for the one they do not set.
// Success means that the request was made, not that the window has moved. It waits for the I/O
// thread, so it must not run there.
static std::expected<void, std::string> place_window(
    const std::shared_ptr<ChromiumBackend::Impl>& impl, std::string_view label,
    std::optional<std::pair<double, double>> at, std::optional<std::pair<double, double>> size) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto done = promise->get_future();
  impl->post([label = std::string(label), at, size, promise](ChromiumBackend::Impl& self) {
    auto it = self.windows.find(label);
    if (it == self.windows.end() || it->second.closing) {
      promise->set_value(false);
      return;
    }
    self.place(it->second, at, size);
    promise->set_value(true);
  });
  if (done.wait_for(kGeometryWait) != std::future_status::ready) {
    return std::unexpected(std::string("the browser did not answer"));
  }
  if (!done.get()) return std::unexpected("no window is labelled " + std::string(label));
  return {};
}

// The browser places windows in logical pixels, so a physical position is divided by the screen's
// scale: 300 at scale 1.5 becomes 200. A logical one needs no look at the X server.
std::expected<void, std::string> ChromiumBackend::set_window_position(
    std::string_view label, const WindowPosition& position) {
  if (impl_->options.headless) return DesktopBackend::set_window_position(label, position);
  double scale = 1;
  if (position.unit == WindowPosition::Unit::kPhysical) {
    auto screen = x11_screen();
    if (!screen) return std::unexpected(screen.error());
    scale = usable_scale(screen->scale);
  }
  return place_window(impl_, label, std::pair{position.x / scale, position.y / scale},
                      std::nullopt);
}

std::expected<void, std::string> ChromiumBackend::set_window_size(std::string_view label,
                                                                  double width, double height) {
  if (impl_->options.headless) return DesktopBackend::set_window_size(label, width, height);
  return place_window(impl_, label, std::nullopt, std::pair{width, height});
}

namespace {

// Where a window stands now: the screen, its usable scale, the window's bounds (logical pixels)
// and the monitor holding the largest share of it, if any.
struct WindowPlace {
  X11Screen screen;
  double scale = 1;
  ChromiumBackend::Impl::Bounds bounds;
  // An index into the monitors of this same screen reading, so do not use it with a later one.
  std::optional<std::size_t> monitor;
};

}  // namespace

static std::expected<WindowPlace, std::string> window_place(
    const std::shared_ptr<ChromiumBackend::Impl>& impl, std::string_view label) {
  auto bounds = bounds_now(impl, label);
  if (!bounds) return std::unexpected(bounds.error());
  auto screen = x11_screen();
  if (!screen) return std::unexpected(screen.error());
  const double scale = usable_scale(screen->scale);
  WindowPlace place{
      .screen = std::move(*screen), .scale = scale, .bounds = bounds->second, .monitor = {}};
  const auto& now = place.bounds;
  // The monitors are in physical pixels, so the bounds are scaled up first: at scale 1.25 a left
  // edge of 100 and a width of 800 become 125 and 1000.
  place.monitor =
      monitor_holding(place.screen.monitors, {static_cast<std::int32_t>(now.left * place.scale),
                                              static_cast<std::int32_t>(now.top * place.scale),
                                              static_cast<std::int32_t>(now.width * place.scale),
                                              static_cast<std::int32_t>(now.height * place.scale)});
  return place;
}

// Falls back from the window's monitor to the primary one, then to the first. The work area is
// converted to logical pixels: 1920 wide at scale 1.5 is 1280, so a window of 800 starts 240 from
// its left edge. For a window larger than the area, max() gives 0 and keeps its top left corner
// inside.
std::expected<void, std::string> ChromiumBackend::center_window(std::string_view label) {
  if (impl_->options.headless) return DesktopBackend::center_window(label);
  auto place = window_place(impl_, label);
  if (!place) return std::unexpected(place.error());
  const double scale = place->scale;
  const std::size_t on = place->monitor.value_or(place->screen.primary.value_or(0));
  const PhysicalRect& work = place->screen.monitors[on].work;
  const double left =
      work.x / scale + std::max(0.0, (work.width / scale - place->bounds.width) / 2);
  const double top =
      work.y / scale + std::max(0.0, (work.height / scale - place->bounds.height) / 2);
  return place_window(impl_, label, std::pair{left, top}, std::nullopt);
}

// The scale belongs to the whole X screen, so outside headless mode the label plays no part and is
// not checked.
std::expected<double, std::string> ChromiumBackend::window_scale_factor(std::string_view label) {
  if (impl_->options.headless) return DesktopBackend::window_scale_factor(label);
  auto screen = x11_screen();
  if (!screen) return std::unexpected(screen.error());
  return usable_scale(screen->scale);
}

// An empty optional is a success: the window was found but lies on no monitor. Errors are kept for
// a missing window, a silent browser or an unreadable screen.
std::expected<std::optional<Monitor>, std::string> ChromiumBackend::window_monitor(
    std::string_view label) {
  if (impl_->options.headless) return DesktopBackend::window_monitor(label);
  auto place = window_place(impl_, label);
  if (!place) return std::unexpected(place.error());
  if (!place->monitor) return std::optional<Monitor>{};
  return std::optional<Monitor>(place->screen.monitors[*place->monitor]);
}

std::expected<std::vector<Monitor>, std::string> ChromiumBackend::monitors() {
  if (impl_->options.headless) return DesktopBackend::monitors();
  auto screen = x11_screen();
  if (!screen) return std::unexpected(screen.error());
  return screen->monitors;
}

std::expected<std::optional<Monitor>, std::string> ChromiumBackend::primary_monitor() {
  if (impl_->options.headless) return DesktopBackend::primary_monitor();
  auto screen = x11_screen();
  if (!screen) return std::unexpected(screen.error());
  // A server that names no primary output counts its first monitor as primary.
  if (screen->monitors.empty()) return std::optional<Monitor>{};
  return std::optional<Monitor>(screen->monitors[screen->primary.value_or(0)]);
}

std::expected<ScreenPoint, std::string> ChromiumBackend::cursor_position() {
  if (impl_->options.headless) return DesktopBackend::cursor_position();
  return x11_pointer();
}

}  // namespace tessary::shell::chromium
