// The browser's events, its targets and their sessions, popups and downloads, the desktop
// windows (placeholder pages, geometry, titles, the unload prompt) and the shell's windows: all
// on the I/O thread.

#include "shell/chromium/chromium_backend_impl.hpp"

namespace tessary::shell::chromium {

// Events without a session id come from the browser itself and are answered in the first block.
// The others belong to one attached page or frame and need its entry in sessions. An event for a
// session that has been forgotten is dropped, because a reply or event can still be on its way
// when the entry goes.
void ChromiumBackend::Impl::on_event(std::string_view method, json& params,
                                     std::string_view session_id) {
  if (session_id.empty()) {
    if (method == "Target.targetDestroyed") {
      target_gone(params.value("targetId", ""));
    } else if (method == "Target.attachedToTarget") {
      page_attached(params);
    } else if (method == "Target.detachedFromTarget") {
      // Losing the session does not end the window: its entry in windows stays until target_gone
      // hears that the target itself was destroyed.
      sessions.erase(params.value("sessionId", ""));
    } else if (method == "Browser.downloadWillBegin") {
      download_begins(params);
    } else if (method == "Target.targetCrashed") {
      target_crashed(params);
    } else if (method == "Target.targetInfoChanged") {
      title_changed(params.value("targetInfo", json::object()));
    }
    return;
  }
  // Handled before the session lookup below, so that a child whose parent is already forgotten
  // still reaches child_attached. There it is let run and detached instead of staying paused.
  if (method == "Target.attachedToTarget") {
    child_attached(std::string(session_id), params);
    return;
  }
  if (method == "Target.detachedFromTarget") {
    sessions.erase(params.value("sessionId", ""));
    return;
  }
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return;
  Session& session = it->second;
  if (method == "Fetch.requestPaused") {
    request_paused(std::string(session_id), session, params);
  } else if (method == "Runtime.bindingCalled") {
    binding_called(std::string(session_id), session, params);
  } else if (method == "Runtime.executionContextCreated") {
    const json& context = params["context"];
    const json& aux = context.value("auxData", json::object());
    std::string frame_id = aux.value("frameId", "");
    bool is_default = aux.value("isDefault", false);
    // A frame has one default context at a time; a document that left for another process
    // does not always report its context's end.
    if (is_default) {
      std::erase_if(session.contexts, [&](const auto& entry) {
        return entry.second.is_default && entry.second.frame_id == frame_id;
      });
    }
    session.contexts[context.value("id", 0)] = {frame_id, context.value("origin", ""),
                                                context.value("uniqueId", ""), is_default};
    // The context of our own isolated world in the top frame, on the application's origin. Its
    // unique id is what hold_ready and apply_title evaluate in, so a world of the same name in a
    // subframe or on a foreign origin must not pass.
    if (session.main && frame_id == session.target_id && aux.value("type", "") == "isolated" &&
        context.value("name", "") == kHoldWorld && context.value("origin", "") == kAppOrigin) {
      hold_ready(std::string(session_id), session, context.value("uniqueId", ""));
    }
    // The browser does not always report a commit that moved the page to another process.
    if (!session.frames.contains(frame_id)) refresh_frames(std::string(session_id));
    if (is_default && session.main && frame_id == session.target_id) {
      // Nor always in order: a new document in the main frame while one of ours is coming
      // is that document.
      WindowState* window = window_of(session);
      // The tokens differ from prepare_document until commit_page. Say token is A and script_token
      // is B: this context commits the page, token becomes B, and committed_early makes the later
      // Page.frameNavigated skip its own commit. Without the flag one document would get two
      // tickets, and the second key would replace the one already in use.
      if (window != nullptr && window->token != window->script_token) {
        commit_page(*window, window->coming_url);
        window->committed_early = true;
      }
      // Runs after the early commit above, so that the check compares against the key of the new
      // document and not that of the one before.
      check_page_side(std::string(session_id), context.value("uniqueId", ""));
    }
  } else if (method == "Runtime.executionContextDestroyed") {
    session.contexts.erase(params.value("executionContextId", 0));
  } else if (method == "Runtime.executionContextsCleared") {
    session.contexts.clear();
  } else if (method == "Page.frameRequestedNavigation" || method == "Page.frameStartedNavigating") {
    // A move within the document ("sameDocument", "historySameDocument") runs no prompt,
    // nor does a link that opens another window.
    const std::string type = params.value("navigationType", "differentDocument");
    // Notes when the main frame was last asked to leave its document; unload_prompt reads the time
    // to tell a navigation from a closing window. "historySameDocument" is caught by its ending,
    // but "sameDocument" starts with a small s and needs a comparison of its own.
    if (session.main && params.value("frameId", "") == session.target_id &&
        !type.ends_with("SameDocument") && type != "sameDocument" &&
        params.value("disposition", "currentTab") == "currentTab") {
      session.navigation_asked = std::chrono::steady_clock::now();
    }
  } else if (method == "Page.javascriptDialogOpening") {
    // Only the main page's beforeunload dialog is answered here; alert, confirm and prompt dialogs
    // pass through this branch untouched.
    if (session.main && params.value("type", "") == "beforeunload") {
      unload_prompt(std::string(session_id), session);
    }
  } else if (method == "Page.frameNavigated") {
    const json& frame = params["frame"];
    std::string url = frame.value("url", "");
    session.frames[frame.value("id", "")] = url;
    // A frame without a parentId is the root of its page. Its arrival settles the navigation, so a
    // beforeunload dialog that opens later is not mistaken for part of it.
    if (session.main && !frame.contains("parentId")) {
      session.navigation_asked.reset();
      if (WindowState* window = window_of(session)) {
        window->url = url;
        // Once per document: its context may have been reported first. The placeholder a
        // desktop window was asked for on is no page of ours.
        const bool committed = std::exchange(window->committed_early, false);
        if (!committed && !on_placeholder(*window, url)) commit_page(*window, url);
      }
    }
  } else if (method == "Page.navigatedWithinDocument") {
    session.frames[params.value("frameId", "")] = params.value("url", "");
  } else if (method == "Page.frameDetached") {
    // A frame that moves to another process is detached here and lives on there.
    if (params.value("reason", "") != "swap") session.frames.erase(params.value("frameId", ""));
  } else if (method == "Page.frameStoppedLoading") {
    if (session.main && params.value("frameId", "") == session.target_id) {
      // A navigation that ended without a new document (refused, a download, a 204).
      session.navigation_asked.reset();
      // A page can finish loading before its events are switched on, and then no load event
      // follows. The page is asked directly, but only while this session has no load on record.
      if (!session.load_reported) confirm_load(std::string(session_id));
    }
  } else if (method == "Page.loadEventFired") {
    if (!session.main) return;
    session.load_reported = true;
    // Remembers which document this load belonged to, so that confirm_load does not report the
    // same one again.
    note_reported_document(std::string(session_id));
    WindowState* window = window_of(session);
    if (window == nullptr || on_placeholder(*window, window->url)) return;
    // The size given in first_geometry is asked for once more when the first real page has loaded.
    // A size requested in the meantime wins: with settle_size 800x600 and pending_size 1000x700,
    // place gets 1000x700. The reset keeps later loads from undoing a resize by the user.
    if (window->settle_size) {
      place(*window, std::nullopt, window->pending_size.value_or(*window->settle_size));
      window->settle_size.reset();
    }
    if (auto host = host_ptr()) host->page_load_finished(window->label, window->url);
  } else if (method == "Inspector.targetCrashed") {
    // A window's page reports its end with the engine's status at the browser
    // (Target.targetCrashed); this covers the frames in processes of their own.
    if (session.popup || session.main) return;
    log::warn(kLog, "a renderer of window {} crashed", session.label);
    ProcessFailure failure{.kind = session.main ? ProcessFailure::Kind::kRenderExited
                                                : ProcessFailure::Kind::kFrameRenderExited,
                           .exit_code = 0,
                           .reason = "crashed",
                           .process_description = {}};
    if (auto host = host_ptr()) host->process_failed(session.label, std::move(failure));
  }
}

// Uses performance.timeOrigin, the moment the document began, as its identity: a reload of the
// same address gets another value, while a move within the document keeps it.
void ChromiumBackend::Impl::note_reported_document(std::string session_id) {
  send(
      session_id, "Runtime.evaluate",
      {{"expression", "performance.timeOrigin"}, {"returnByValue", true}},
      [self = shared_from_this(), session_id](CdpResult result) {
        if (!result) return;
        // The reply comes later, and the session may have been erased by then. That is why the
        // callback captures the id and looks it up again instead of holding a reference.
        auto it = self->sessions.find(session_id);
        const json& value = (*result)["result"];
        if (it == self->sessions.end() || !value.contains("value") || !value["value"].is_number()) {
          return;
        }
        it->second.reported_document = value["value"].get<double>();
      });
}

// Asks the page whether it has finished loading, for the case that its load event was missed. The
// script gives null while the document is still loading, and that answer changes nothing; a later
// event must then report the load.
void ChromiumBackend::Impl::confirm_load(std::string session_id) {
  send(session_id, "Runtime.evaluate",
       {{"expression",
         "document.readyState === 'complete' ? [location.href, performance.timeOrigin] : null"},
        {"returnByValue", true}},
       [self = shared_from_this(), session_id](CdpResult result) {
         if (!result) return;
         auto it = self->sessions.find(session_id);
         // The load event may have come between the question and this answer. Checking the flag
         // again keeps the host from hearing of one load twice.
         if (it == self->sessions.end() || it->second.load_reported) return;
         const json& value = (*result)["result"];
         if (!value.contains("value") || !value["value"].is_array() || value["value"].size() != 2 ||
             !value["value"][0].is_string() || !value["value"][1].is_number()) {
           return;
         }
         const std::string url = value["value"][0].get<std::string>();
         const double document = value["value"][1].get<double>();
         // Set before the checks below, so a finished placeholder or an already reported document
         // also counts as answered, though the host is told nothing about it.
         it->second.load_reported = true;
         if (url.empty() || document == it->second.reported_document) return;
         it->second.reported_document = document;
         WindowState* window = self->window_of(it->second);
         if (window == nullptr || on_placeholder(*window, url)) return;
         window->url = url;
         if (auto host = self->host_ptr()) host->page_load_finished(window->label, url);
       });
}

// Finds out whether a document on the application's origin runs without the scripts that define
// isTessaryShell, and loads it again if so. The question goes to one context by its unique id, so
// a context that has been replaced in the meantime cannot answer for its successor.
void ChromiumBackend::Impl::check_page_side(std::string session_id, std::string unique_id) {
  send(session_id, "Runtime.evaluate",
       {{"expression", "[location.protocol + '//' + location.host, typeof isTessaryShell]"},
        {"uniqueContextId", unique_id},
        {"returnByValue", true}},
       [self = shared_from_this(), session_id](CdpResult result) {
         auto it = self->sessions.find(session_id);
         if (!result || it == self->sessions.end()) return;
         const json value = (*result)["result"].value("value", json::array());
         // Goes on only for an answer such as [kAppOrigin, "undefined"]. A foreign origin is left
         // alone, and any other type means that the name is defined. An evaluation that failed
         // yields an empty array and stops here too.
         if (value.size() != 2 || value[0] != kAppOrigin || value[1] != "undefined") return;
         WindowState* window = self->window_of(it->second);
         // One reload per key: with key K1 the first call notes K1 in reloaded_key, and another
         // context of the same document finds them equal and stops. The key changes when
         // commit_page runs for the document loaded next.
         if (window == nullptr || window->reloaded_key == window->key) return;
         log::warn(kLog, "window {} lost its page side on a process change; loading it again",
                   window->label);
         window->reloaded_key = window->key;
         self->navigate_to(*window, window->url);
       });
}

// Reads the whole frame tree to fill in frames whose commits were not reported. It adds and
// updates entries but removes none; that is left to Page.frameDetached.
void ChromiumBackend::Impl::refresh_frames(std::string session_id) {
  send(session_id, "Page.getFrameTree", json::object(),
       [self = shared_from_this(), session_id](CdpResult result) {
         auto it = self->sessions.find(session_id);
         if (!result || it == self->sessions.end()) return;
         // A work list instead of recursion. The pointers refer into result, which lives until the
         // callback returns and is not changed during the walk.
         std::vector<const json*> todo = {&(*result)["frameTree"]};
         while (!todo.empty()) {
           const json* node = todo.back();
           todo.pop_back();
           const json& frame = (*node)["frame"];
           std::string url = frame.value("url", "");
           it->second.frames[frame.value("id", "")] = url;
           if (it->second.main && !frame.contains("parentId")) {
             // Only the address is corrected here. The token and key stay as they are, since
             // commit_page alone changes those.
             if (WindowState* window = self->window_of(it->second)) window->url = url;
           }
           if (auto children = node->find("childFrames"); children != node->end()) {
             for (const json& child : *children) todo.push_back(&child);
           }
         }
       });
}

// Runs when the pipe to the browser ends. Setting pipe_closed stops poll_windows from arming its
// timer again. The end is reported as a failure only if no stop had been asked for, and then once
// for each window.
void ChromiumBackend::Impl::on_closed() {
  pipe_closed = true;
  bool expected = false;
  {
    // pages, open_windows, stopped and browser_gone are used under the mutex. The windows map is
    // not, and the lock is released before the host is called below.
    std::lock_guard lock(mutex);
    expected = stopped;
    browser_gone = true;
    pages.clear();
    open_windows.clear();
  }
  if (expected) return;
  log::error(kLog, "the browser's pipe closed: every web view is gone");
  auto host = host_ptr();
  if (!host) return;
  for (const auto& [label, window] : windows) {
    host->process_failed(label, {.kind = ProcessFailure::Kind::kBrowserExited,
                                 .exit_code = 0,
                                 .reason = "exited",
                                 .process_description = {}});
  }
}

// Forgets a target that no longer exists. A popup has no entry in windows, so its sessions are
// removed by target id first; a window then takes along whatever sessions and uploads carry its
// label.
void ChromiumBackend::Impl::target_gone(const std::string& target_id) {
  std::erase_if(sessions, [&](const auto& entry) {
    return entry.second.popup && entry.second.target_id == target_id;
  });
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->second.target_id != target_id) continue;
    // The label and the closing flag are copied because the erase below destroys the entry they
    // come from.
    std::string label = it->first;
    bool asked = it->second.closing;
    std::erase_if(sessions, [&](const auto& entry) { return entry.second.label == label; });
    std::erase_if(uploads, [&](const auto& entry) { return entry.second.label == label; });
    windows.erase(it);
    {
      std::lock_guard lock(mutex);
      pages.erase(label);
      open_windows.erase(label);
    }
    // A window that the program closed itself is already marked as closing, so the host hears of
    // the end only when it came from elsewhere.
    if (!asked) {
      if (auto host = host_ptr())
        host->window_event(label, {.kind = WindowEvent::Kind::kDestroyed});
    }
    return;
  }
}

// Decides what becomes of a target that the browser holds paused at its start: a desktop window we
// asked for, a popup of one of our pages, or neither. Each path must resume, close or hand on the
// target, or it would stay paused for good.
void ChromiumBackend::Impl::page_attached(const json& params) {
  if (!params.value("waitingForDebugger", false)) return;
  std::string session = params.value("sessionId", "");
  const json& info = params["targetInfo"];
  std::string target_id = info.value("targetId", "");
  std::string opener = info.value("openerId", "");
  std::string opener_frame = info.value("openerFrameId", "");
  if (opener.empty()) {
    const std::string first_url = info.value("url", "");
    // A desktop window is recognised by the nonce that request_window put into its first address.
    // The request is erased before adopt, so one request can claim only one window.
    for (auto it = window_requests.begin(); it != window_requests.end(); ++it) {
      if (first_url.find(it->first) == std::string::npos) continue;
      std::string label = it->second;
      window_requests.erase(it);
      adopt(label, session, target_id);
      return;
    }
  }
  if (opener.empty() && opener_frame.empty()) {
    if (!options.headless && info.value("type", "") == "page") {
      log::warn(kLog, "closed a browser window that the application did not ask for");
      send("", "Target.closeTarget", {{"targetId", target_id}});
      return;
    }
    // Resumed first and detached second: the session id is no longer valid after the detach, and
    // the target would be left waiting.
    send(session, "Runtime.runIfWaitingForDebugger");
    send("", "Target.detachFromTarget", {{"sessionId", session}});
    return;
  }
  const Session* opened_by = nullptr;
  // The opener may be named as a target or as a frame. A frame inside a page is found through the
  // frames of its session, a frame in a process of its own through its target id. The popup takes
  // over the label of that session, so permission questions name the window it came from.
  for (const auto& [id, candidate] : sessions) {
    if ((!opener.empty() && candidate.target_id == opener) ||
        (!opener_frame.empty() &&
         (candidate.target_id == opener_frame || candidate.frames.contains(opener_frame)))) {
      opened_by = &candidate;
      break;
    }
  }
  if (opened_by == nullptr) {
    log::warn(kLog, "closed a window that no page of ours opened");
    send("", "Target.closeTarget", {{"targetId", target_id}});
    return;
  }
  std::string label = opened_by->label;
  std::string url = info.value("url", "");
  // With a real address the host is asked at once. An empty address or about:blank says nothing
  // about where the popup is going, so decided stays false and popup_request asks when the first
  // document is requested.
  if (!url.empty() && url != "about:blank") {
    auto host = host_ptr();
    if (host && !host->page_may(label, PageAsk::kNewWindow, url)) {
      refuse_popup(label, target_id);
      return;
    }
  }
  Session popup{
      .label = label, .target_id = target_id, .main = false, .contexts = {}, .frames = {}};
  popup.popup = true;
  popup.decided = !url.empty() && url != "about:blank";
  // Stored before prepare_popup lets the target run, because its first paused request must already
  // find the session.
  sessions[session] = std::move(popup);
  prepare_popup(session);
}

void ChromiumBackend::Impl::refuse_popup(const std::string& label, const std::string& target_id) {
  log::info(kLog, "window {} refused a new window", label);
  send("", "Target.closeTarget", {{"targetId", target_id}});
}

// Interception and auto-attach are sent before the target is resumed. In the other order, the
// popup's first request could leave without passing popup_request.
void ChromiumBackend::Impl::prepare_popup(const std::string& session) {
  send(session, "Fetch.enable", {{"patterns", fetch_patterns()}});
  send(session, "Target.setAutoAttach",
       {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  send(session, "Runtime.runIfWaitingForDebugger");
}

// Handles a paused request of a popup or of a frame within one. Assets and custom schemes are
// served as they are for a window, but a call to the IPC address is answered with 403, so popups
// get no way into the commands.
void ChromiumBackend::Impl::popup_request(const std::string& session_id, Session& session,
                                          json& params) {
  std::string request_id = params.value("requestId", "");
  std::string url = params["request"].value("url", "");
  // The id of a page's root frame equals its target id, which separates the popup's own document
  // from documents in its subframes.
  bool document = params.value("resourceType", "") == "Document" &&
                  params.value("frameId", "") == session.target_id;
  if (!session.decided && document) {
    auto host = host_ptr();
    if (host && !host->page_may(session.label, PageAsk::kNewWindow, url)) {
      // The paused request is failed before the window is closed, so nothing goes out to the
      // refused address. Once allowed, decided is set and later documents in this popup are not
      // asked about again.
      send(session_id, "Fetch.failRequest",
           {{"requestId", request_id}, {"errorReason", "Aborted"}});
      refuse_popup(session.label, session.target_id);
      return;
    }
    session.decided = true;
  }
  Target target = target_of(url);
  switch (target.kind) {
    case Target::kAsset:
      serve_asset(session_id, request_id, std::move(target.path));
      break;
    case Target::kScheme:
      serve_scheme(session_id, request_id, target.scheme, session.label, params["request"]);
      break;
    case Target::kIpc:
      fulfill(session_id, request_id, 403, {}, "");
      break;
    case Target::kOther:
      send(session_id, "Fetch.continueRequest", {{"requestId", request_id}});
      break;
  }
}

// Finds the page a download belongs to by its frame and asks the host on behalf of that window. A
// refusal cancels it by its guid; an allowed download needs no command and simply goes on.
void ChromiumBackend::Impl::download_begins(const json& params) {
  std::string frame_id = params.value("frameId", "");
  std::string url = params.value("url", "");
  for (const auto& [id, session] : sessions) {
    if (session.target_id != frame_id && !session.frames.contains(frame_id)) continue;
    auto host = host_ptr();
    if (host && !host->page_may(session.label, PageAsk::kDownload, url)) {
      log::info(kLog, "window {} refused a download", session.label);
      send("", "Browser.cancelDownload", {{"guid", params.value("guid", "")}});
    }
    return;
  }
}

// Takes up a target that started below one of our sessions. Only iframes are followed; a worker,
// or a child whose parent is gone, is resumed and let go.
void ChromiumBackend::Impl::child_attached(const std::string& parent_id, json& params) {
  std::string child = params.value("sessionId", "");
  const json& info = params["targetInfo"];
  std::string type = info.value("type", "");
  auto parent = sessions.find(parent_id);
  if (type != "iframe" || parent == sessions.end()) {
    send(child, "Runtime.runIfWaitingForDebugger");
    send("", "Target.detachFromTarget", {{"sessionId", child}});
    return;
  }
  Session session{.label = parent->second.label,
                  .target_id = info.value("targetId", ""),
                  .main = false,
                  .contexts = {},
                  .frames = {}};
  // Frames of a popup are popups as well: they get the popup's request handling and are never
  // given a window's token.
  if (parent->second.popup) {
    session.popup = true;
    sessions[child] = std::move(session);
    prepare_popup(child);
    return;
  }
  // Despite its name this holds the token of the window's current document, not its invoke key. It
  // stays empty when the window no longer exists.
  std::string key;
  if (auto window = windows.find(session.label); window != windows.end())
    key = window->second.token;
  sessions[child] = std::move(session);
  // The frame is resumed only from this callback, after its preparation, so that its own scripts
  // do not start first.
  prepare_session(child, key, nullptr, [self = shared_from_this(), child] {
    self->send(child, "Runtime.runIfWaitingForDebugger");
  });
}

// The check for an empty placeholder is needed because searching for an empty string succeeds in
// any address. Without it, each page of a window that never had a placeholder would count as one.
bool ChromiumBackend::Impl::on_placeholder(const WindowState& window, std::string_view url) {
  return !window.placeholder.empty() && url.find(window.placeholder) != std::string_view::npos;
}

// Has the browser open a desktop window through a second, short-lived process. The window arrives
// later as a separate event with nothing to link it to the request, so its first page is an HTML
// comment holding a fresh nonce, which page_attached looks for.
void ChromiumBackend::Impl::request_window(WindowState& window) {
  window.placeholder = window_nonce();
  const std::string url = "data:text/html,%3C!--" + window.placeholder + "--%3E";
  auto child = process
                   ? process->request_app_window({.executable = options.executable,
                                                  .user_data_dir = options.user_data_dir,
                                                  .headless = false,
                                                  .accessibility_bus = options.accessibility_bus},
                                                 url)
                   : std::unexpected(std::string("the browser is not running"));
  if (!child) {
    log::error(kLog, "window {} was not created: {}", window.label, child.error());
    return;
  }
  // Recorded after the launch but still in time: the event for the new window is handled on this
  // same thread and cannot run before this function returns.
  window_requests[window.placeholder] = window.label;
  reap_request(*child, std::chrono::steady_clock::now() + kWindowRequestWait);
}

// Collects the exit status of the helper process without blocking the I/O thread, looking again
// after 50 ms until the deadline. A waitpid result of 0 means that it still runs, and an
// interrupted call is tried again; another error means there is nothing left to collect.
void ChromiumBackend::Impl::reap_request(pid_t child,
                                         std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  pid_t done = ::waitpid(child, &status, WNOHANG);
  if (done == child || (done < 0 && errno != EINTR)) {
    if (done == child && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      log::warn(kLog, "the request for a window ended with status {}", status);
    }
    return;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    log::warn(kLog, "the request for a window did not end; killing it");
    ::kill(child, SIGKILL);
    // This wait does block, but SIGKILL cannot be ignored, so it should be short. It is needed so
    // that the killed process does not remain as a zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  // The handler holds the timer's shared pointer. Without that the timer would be destroyed at the
  // end of this function, and its wait would be cancelled.
  auto timer = std::make_shared<boost::asio::steady_timer>(io, std::chrono::milliseconds(50));
  timer->async_wait(
      [self = shared_from_this(), timer, child, deadline](const boost::system::error_code& error) {
        if (!error) self->reap_request(child, deadline);
      });
}

// Ties a new desktop window to the entry that create made for it. The window id is asked for while
// the page is being prepared, so geometry and page setup go on side by side and neither may count
// on the other being done.
void ChromiumBackend::Impl::adopt(const std::string& label, const std::string& session,
                                  const std::string& target_id) {
  auto it = windows.find(label);
  // The program may have closed the window before the browser opened it. The target is then closed
  // unused and the entry dropped.
  if (it == windows.end() || it->second.closing) {
    send("", "Target.closeTarget", {{"targetId", target_id}});
    if (it != windows.end()) windows.erase(it);
    return;
  }
  it->second.target_id = target_id;
  send("", "Browser.getWindowForTarget", {{"targetId", target_id}},
       [self = shared_from_this(), label](CdpResult result) {
         auto it = self->windows.find(label);
         if (!result) {
           log::warn(kLog, "the browser gave no window for {}: {}", label, result.error().message);
           return;
         }
         if (it == self->windows.end()) return;
         // Until this is set, window_id is 0, and apply_state, place and poll_windows take 0 as a
         // sign that the window cannot be addressed yet.
         it->second.window_id = (*result).value("windowId", 0);
         self->first_geometry(it->second);
       });
  attached(label, session, it->second.url);
}

// Sends what was asked of the window before its id was known. A size set in the meantime replaces
// the configured one: 800x600 with a pending 1024.4x768 becomes 1024x768 after rounding. The state
// goes last and in a call of its own, because the browser does not accept a position together with
// a maximized or minimized state.
void ChromiumBackend::Impl::first_geometry(WindowState& window) {
  const auto size = window.pending_size.value_or(std::pair{window.width, window.height});
  window.pending_size.reset();
  window.settle_size = size;
  send("", "Browser.setContentsSize",
       {{"windowId", window.window_id},
        {"width", static_cast<int>(std::lround(size.first))},
        {"height", static_cast<int>(std::lround(size.second))}});
  if (window.pending_place) {
    send("", "Browser.setWindowBounds",
         {{"windowId", window.window_id},
          {"bounds",
           {{"left", static_cast<int>(std::lround(window.pending_place->first))},
            {"top", static_cast<int>(std::lround(window.pending_place->second))}}}});
    window.pending_place.reset();
  }
  if (window.asked_state != "normal") {
    send("", "Browser.setWindowBounds",
         {{"windowId", window.window_id}, {"bounds", {{"windowState", window.asked_state}}}});
  }
}

// Changes the state of a window, or only notes it while there is no id; first_geometry sends it
// then. If a place or size is waiting, a request for "maximized" first goes out as "normal", since
// geometry can only be set on a normal window, and apply_pending maximizes afterwards.
void ChromiumBackend::Impl::apply_state(WindowState& window, const std::string& state) {
  window.asked_state = state;
  if (window.window_id == 0) return;
  const bool pending = window.pending_place || window.pending_size;
  send("", "Browser.setWindowBounds",
       {{"windowId", window.window_id},
        {"bounds", {{"windowState", state == "minimized" || !pending ? state : "normal"}}}});
  // When the last poll already saw a normal window there is nothing to wait for. Otherwise
  // window_seen applies the geometry once a poll reports "normal".
  if (state != "minimized" && pending && window.seen && window.seen->state == "normal") {
    apply_pending(window);
  }
}

// Sends the waiting place and size and clears them, so they are applied once. The callers make
// sure that the window was last seen in the normal state.
void ChromiumBackend::Impl::apply_pending(WindowState& window) {
  if (window.pending_place) {
    send("", "Browser.setWindowBounds",
         {{"windowId", window.window_id},
          {"bounds",
           {{"left", static_cast<int>(std::lround(window.pending_place->first))},
            {"top", static_cast<int>(std::lround(window.pending_place->second))}}}});
    window.pending_place.reset();
  }
  if (window.pending_size) {
    send("", "Browser.setContentsSize",
         {{"windowId", window.window_id},
          {"width", static_cast<int>(std::lround(window.pending_size->first))},
          {"height", static_cast<int>(std::lround(window.pending_size->second))}});
    window.pending_size.reset();
  }
  // Comes last, so that the geometry just sent becomes the one the window returns to when it is no
  // longer maximized.
  if (window.asked_state == "maximized") {
    send("", "Browser.setWindowBounds",
         {{"windowId", window.window_id}, {"bounds", {{"windowState", "maximized"}}}});
  }
}

// Stores a new place or size and sends it at once only if the window is meant to be normal and was
// seen to be. Otherwise the value waits, and a later call replaces it, so only the latest wish is
// carried out.
void ChromiumBackend::Impl::place(WindowState& window, std::optional<std::pair<double, double>> at,
                                  std::optional<std::pair<double, double>> size) {
  if (at) window.pending_place = at;
  if (size) window.pending_size = size;
  if (window.window_id != 0 && window.asked_state == "normal" && window.seen &&
      window.seen->state == "normal") {
    apply_pending(window);
  }
}

// Missing fields become 0 and a missing state becomes "normal". Only a bounds value that is no
// object gives nothing, and poll_windows then skips that reading.
std::optional<ChromiumBackend::Impl::Bounds> ChromiumBackend::Impl::bounds_from(
    const json& result) {
  const json& bounds = result.value("bounds", json::object());
  if (!bounds.is_object()) return std::nullopt;
  return Bounds{.left = bounds.value("left", 0.0),
                .top = bounds.value("top", 0.0),
                .width = bounds.value("width", 0.0),
                .height = bounds.value("height", 0.0),
                .state = bounds.value("windowState", "normal")};
}

// Asks for the bounds of each open window, then arms a timer to do so again. Moves and resizes by
// the user are noticed this way, by comparing one reading with the next. The next round does not
// wait for the answers to this one.
void ChromiumBackend::Impl::poll_windows() {
  for (auto& [label, window] : windows) {
    if (window.window_id == 0 || window.closing) continue;
    send("", "Browser.getWindowBounds", {{"windowId", window.window_id}},
         [self = shared_from_this(), label](CdpResult result) {
           auto it = self->windows.find(label);
           if (!result || it == self->windows.end()) return;
           if (auto bounds = bounds_from(*result)) self->window_seen(it->second, *bounds);
         });
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(io, kWindowPoll);
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& error) {
    if (!error && !self->pipe_closed) self->poll_windows();
  });
}

// Compares a reading with the previous one and tells the host what changed. The first reading only
// serves as the basis for the next, though waiting geometry is applied even then.
void ChromiumBackend::Impl::window_seen(WindowState& window, const Bounds& now) {
  std::optional<Bounds> before = std::exchange(window.seen, now);
  if (now.state == "normal" && window.asked_state != "minimized" &&
      (window.pending_place || window.pending_size)) {
    apply_pending(window);
  }
  if (!before) return;
  auto host = host_ptr();
  if (!host) return;
  const bool was_minimized = before->state == "minimized";
  const bool minimized = now.state == "minimized";
  // Restored (from the taskbar, say): on screen again, also when the program had hidden it,
  // since a hidden window is a minimized one.
  const bool restored = was_minimized && !minimized;
  // Takes over the state the user chose. If geometry was waiting on a minimized window, the check
  // above still saw "minimized" and held it back; the next poll finds asked_state "normal" and
  // applies it.
  if (restored) window.asked_state = now.state;
  // A change to or from minimized counts as a resize even at the same size. A window restored at
  // 800x600 is reported with that size, minimized false and visible true; a plain resize leaves
  // visible unset, as nothing is known to have changed there.
  if (was_minimized != minimized || before->width != now.width || before->height != now.height) {
    host->window_event(window.label,
                       {.kind = WindowEvent::Kind::kResized,
                        .width = now.width,
                        .height = now.height,
                        .minimized = minimized,
                        .visible = restored ? std::optional<bool>(true) : std::nullopt});
  }
  // Both readings must be of a window on screen, since the position reported for a minimized one
  // is no move by the user.
  if (!minimized && !was_minimized && (before->left != now.left || before->top != now.top)) {
    host->window_event(window.label,
                       {.kind = WindowEvent::Kind::kMoved, .x = now.left, .y = now.top});
  }
}

// Keeps the new document's isolated context and sets the window's title in it. The evaluation runs
// as a user gesture because Chromium shows no beforeunload prompt for a page that was never
// interacted with, and unload_prompt depends on that prompt to hear of a closing window.
void ChromiumBackend::Impl::hold_ready(const std::string& session_id, Session& session,
                                       std::string unique_id) {
  session.hold_context = std::move(unique_id);
  WindowState* window = window_of(session);
  if (window == nullptr) return;
  send(session_id, "Runtime.evaluate",
       {{"expression", title_script(window->title)},
        {"uniqueContextId", session.hold_context},
        {"userGesture", true}});
}

std::string ChromiumBackend::Impl::title_script(const std::string& title) {
  // A harmless expression instead of no script at all: hold_ready still has to evaluate something
  // for its user gesture to take effect.
  if (title.empty()) return "0";
  return "document.title = " + json_quote(title);
}

// Puts the window's title back when the page has changed it. A window whose own title is empty is
// skipped, so its page names it freely.
void ChromiumBackend::Impl::title_changed(const json& info) {
  if (options.headless) return;
  const std::string target_id = info.value("targetId", "");
  for (auto& [label, window] : windows) {
    if (window.target_id != target_id || window.title.empty() || window.session.empty()) continue;
    // Our own change raises this event again. Stopping at an equal title keeps the two from
    // answering each other without end.
    if (info.value("title", "") == window.title) return;
    apply_title(window);
    return;
  }
}

void ChromiumBackend::Impl::apply_title(WindowState& window) {
  auto it = sessions.find(window.session);
  // Without the isolated context there is nowhere to run the script yet; hold_ready sets the title
  // when that context appears.
  if (it == sessions.end() || it->second.hold_context.empty() || window.title.empty()) return;
  send(window.session, "Runtime.evaluate",
       {{"expression", title_script(window.title)}, {"uniqueContextId", it->second.hold_context}},
       [](CdpResult) {});
}

// Answers the beforeunload dialog, which opens both when the page navigates and when the user
// closes the window. Shutdown, a close by the program and a recent navigation are let through.
// Anything else is taken as the user closing the window: the page is kept and the host gets
// kCloseRequested to decide.
void ChromiumBackend::Impl::unload_prompt(const std::string& session_id, Session& session) {
  bool stopping = false;
  {
    std::lock_guard lock(mutex);
    stopping = stopped;
  }
  WindowState* window = window_of(session);
  // A navigation counts only for the length of kNavigationPromptWindow. A request that led nowhere
  // and was never cleared would otherwise make a much later close pass without asking the host.
  const bool navigating =
      session.navigation_asked &&
      std::chrono::steady_clock::now() - *session.navigation_asked < kNavigationPromptWindow;
  const bool leave = stopping || window == nullptr || window->closing || navigating;
  send(session_id, "Page.handleJavaScriptDialog", {{"accept", leave}});
  // Past this point window is not null, since a missing window sets leave.
  if (leave) return;
  log::info(kLog, "window {} was asked to close", window->label);
  if (auto host = host_ptr()) {
    host->window_event(window->label, {.kind = WindowEvent::Kind::kCloseRequested});
  }
}

// Reports the end of a window's main renderer with the status and exit code known to the browser.
// Popups and subframes do not match, so one crash is not reported for them under the window's
// label as well.
void ChromiumBackend::Impl::target_crashed(const json& params) {
  const std::string target_id = params.value("targetId", "");
  for (const auto& [id, session] : sessions) {
    if (!session.main || session.target_id != target_id) continue;
    const std::string status = params.value("status", "crashed");
    log::warn(kLog, "the renderer of window {} ended ({}, code {})", session.label, status,
              params.value("errorCode", 0));
    ProcessFailure failure{.kind = ProcessFailure::Kind::kRenderExited,
                           .exit_code = params.value("errorCode", 0),
                           .reason = status,
                           .process_description = "renderer",
                           .kind_value = std::nullopt,
                           .reason_code = crash_reason_code(status)};
    if (auto host = host_ptr()) host->process_failed(session.label, std::move(failure));
    return;
  }
}

// Makes the entry for a window and starts it in one of two ways. On a desktop, request_window asks
// for it and page_attached later finds it through adopt; headless, a target is created directly
// and goes through created. Both paths meet in attached.
void ChromiumBackend::Impl::create(WindowConfig config, std::string url) {
  if (windows.contains(config.label)) {
    log::error(kLog, "a window labelled {} exists already", config.label);
    return;
  }
  // The entry exists before the browser is asked, so calls for this label can already be stored in
  // it, and a second create with the same label is refused above.
  WindowState& window = windows[config.label];
  window.label = config.label;
  window.width = config.width;
  window.height = config.height;
  if (!options.headless) {
    // An application window of the browser: no tab strip and no address bar.
    window.url = std::move(url);
    window.title = config.title;
    if (config.x && config.y) window.pending_place = std::pair{*config.x, *config.y};
    // Hidden comes before maximized: a window configured as both starts out minimized.
    if (!config.visible) {
      window.asked_state = "minimized";
    } else if (config.maximized) {
      window.asked_state = "maximized";
    }
    request_window(window);
    return;
  }
  // Starts on an empty page. The real address is loaded from attached, after the scripts are
  // registered, so that its document does not run without them.
  json params = {{"url", "about:blank"},
                 {"newWindow", true},
                 {"width", static_cast<int>(config.width)},
                 {"height", static_cast<int>(config.height)}};
  // A window that starts hidden: without a screen, a window in the background (a hidden
  // target would be no page the engine can print); on a desktop, a minimized window, which
  // showing restores.
  if (!config.visible && options.headless) {
    params["background"] = true;
  } else if (!config.visible) {
    params["windowState"] = "minimized";
  }
  send("", "Target.createTarget", std::move(params),
       [self = shared_from_this(), label = config.label,
        url = std::move(url)](CdpResult result) mutable {
         if (!result) {
           log::error(kLog, "window {} was not created: {}", label, result.error().message);
           return;
         }
         self->created(label, (*result).value("targetId", ""), std::move(url));
       });
}

// Takes up a headless target once the browser has made it. If the window was closed in the
// meantime, the target is closed and the entry removed here, before a session exists.
void ChromiumBackend::Impl::created(const std::string& label, const std::string& target_id,
                                    std::string url) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  it->second.target_id = target_id;
  if (it->second.closing) {
    send("", "Target.closeTarget", {{"targetId", target_id}});
    windows.erase(it);
    return;
  }
  send("", "Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}},
       [self = shared_from_this(), label, url = std::move(url)](CdpResult result) mutable {
         if (!result) {
           log::error(kLog, "window {} could not be attached: {}", label, result.error().message);
           return;
         }
         self->attached(label, (*result).value("sessionId", ""), std::move(url));
       });
  // The browser's first page is no window of ours.
  for (const std::string& initial : std::exchange(initial_targets, {})) {
    send("", "Target.closeTarget", {{"targetId", initial}});
  }
}

// Makes the session of a window and prepares it; the real page is loaded in the callback. The
// token is empty at this point because no document of ours exists yet.
void ChromiumBackend::Impl::attached(const std::string& label, const std::string& session_id,
                                     std::string url) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  WindowState& window = it->second;
  window.session = session_id;
  sessions[session_id] = {
      .label = label, .target_id = window.target_id, .main = true, .contexts = {}, .frames = {}};
  // Headless there is no desktop window to size, so the page is given the configured size as its
  // viewport, at a scale of 1.
  if (options.headless) {
    send(session_id, "Emulation.setDeviceMetricsOverride",
         {{"width", static_cast<int>(window.width)},
          {"height", static_cast<int>(window.height)},
          {"deviceScaleFactor", 1},
          {"mobile", false}});
  }
  prepare_session(session_id, "", &window.script_ids,
                  [self = shared_from_this(), label, session_id, url = std::move(url)]() mutable {
                    auto it = self->windows.find(label);
                    if (it == self->windows.end()) return;
                    if (!self->options.headless) {
                      // Registered before the navigation below, since such a script only reaches
                      // documents created afterwards. The isolated world it names is the one
                      // on_event waits for before it calls hold_ready.
                      self->send(session_id, "Page.addScriptToEvaluateOnNewDocument",
                                 {{"source", kHoldScript}, {"worldName", kHoldWorld}});
                      // The window was paused on its placeholder page.
                      self->send(session_id, "Runtime.runIfWaitingForDebugger");
                    }
                    self->navigate_to(it->second, url);
                    // Work that was asked for before the session was ready. The list is moved out
                    // first, so that an item which queues more does not change the list being
                    // walked. The items run after the navigation was started, not after the page
                    // has loaded.
                    auto queued = std::move(it->second.queued);
                    for (auto& work : queued) work(it->second);
                  });
}

// The host is asked before anything is changed, so a refused navigation leaves the current
// document with its scripts and token. The command itself is sent from the callback, when the
// scripts for the coming document are in place.
void ChromiumBackend::Impl::navigate_to(WindowState& window, const std::string& url) {
  if (auto host = host_ptr(); host && !host->page_may(window.label, PageAsk::kNavigation, url)) {
    log::info(kLog, "window {} refused a navigation", window.label);
    return;
  }
  prepare_document(window, url, [self = shared_from_this(), label = window.label, url] {
    // Looked up again by label, because the window may have been destroyed while the scripts were
    // being registered.
    auto it = self->windows.find(label);
    if (it == self->windows.end()) return;
    it->second.prepared_url = url;
    self->send(it->second.session, "Page.navigate", {{"url", url}});
  });
}

// A reload also makes a new document, so it needs the host's consent and a fresh token just as
// navigate_to does.
void ChromiumBackend::Impl::reload_page(WindowState& window) {
  if (auto host = host_ptr();
      host && !host->page_may(window.label, PageAsk::kNavigation, window.url)) {
    log::info(kLog, "window {} refused a reload", window.label);
    return;
  }
  prepare_document(window, window.url, [self = shared_from_this(), label = window.label] {
    auto it = self->windows.find(label);
    if (it == self->windows.end()) return;
    it->second.prepared_url = it->second.url;
    self->send(it->second.session, "Page.reload", json::object());
  });
}

// Readies the session for its next document. The new value goes into script_token only: with token
// A in use and B prepared, key_for still accepts A and refuses B until commit_page makes B
// current. Calls from the old page therefore keep working while the new one is on its way.
void ChromiumBackend::Impl::prepare_document(WindowState& window, const std::string& url,
                                             std::move_only_function<void()> go) {
  window.script_token = document_token();
  window.coming_url = url;
  window.committed_early = false;
  // The old scripts are removed before the new ones are added; otherwise the coming document would
  // run both sets and see the previous token as well.
  for (const std::string& id : std::exchange(window.script_ids, {})) {
    send(window.session, "Page.removeScriptToEvaluateOnNewDocument", {{"identifier", id}});
  }
  add_scripts(window.session, window.script_token, &window.script_ids, std::move(go));
}

// Makes the prepared token current and gets a new ticket from the host. A navigation started by
// the page itself did not pass prepare_document, so its token stays the same, but the ticket and
// its key are still renewed.
void ChromiumBackend::Impl::commit_page(WindowState& window, const std::string& url) {
  window.token = window.script_token;
  PageTicket ticket;
  if (auto host = host_ptr()) ticket = host->page_load_started(window.label, url);
  window.key = ticket.invoke_key;
  // Unfinished uploads belong to the document that has just been replaced.
  std::erase_if(uploads, [&](const auto& entry) { return entry.second.label == window.label; });
  // Taken only now, after the host call, and needed only for pages, which is shared under the
  // mutex.
  std::lock_guard lock(mutex);
  pages[window.label] = ticket.page_id;
}

// Exchanges the token a page presents for the window's invoke key. The result is empty for a
// missing window, before the first commit, and for a token of an earlier document. The test for an
// empty stored token matters, since an empty token would otherwise match it.
std::string ChromiumBackend::Impl::key_for(const WindowState* window, std::string_view token) {
  if (window == nullptr || window->token.empty() || !same_secret(token, window->token)) return {};
  return window->key;
}

}  // namespace tessary::shell::chromium
