// What goes into pages: web messages with their posted files, events, channel messages and
// scripts, only into a document of the application's origin. On the I/O thread.

#include "shell/chromium/chromium_backend_impl.hpp"

namespace tessary::shell::chromium {

// Queues the message before its files are known, so the queue keeps arrival order while read_files
// fills in the paths later. A session without a window drops the message.
void ChromiumBackend::Impl::web_message(const std::string& session_id, const Session& session,
                                        const ContextInfo& info, std::string_view text,
                                        const json& envelope) {
  WindowState* window = window_of(session);
  if (window == nullptr) return;
  auto pending = std::make_shared<PendingMessage>();
  auto frame = session.frames.find(info.frame_id);
  pending->message.source = frame == session.frames.end() ? std::string() : frame->second;
  // The page's own text is passed on where it can be cut out, so numbers and spacing stay as
  // written. value_or builds its argument either way, so the envelope must hold webMessage even
  // then.
  pending->message.json = raw_member(text, "webMessage").value_or(envelope["webMessage"].dump());
  // The queue and the callbacks below share this one object: what a late reply writes into it is
  // what flush_messages delivers.
  window->messages.push_back(pending);
  auto objects = envelope.find("objects");
  // Without the member the file list is set to empty; with a member of another type, files stays
  // as PendingMessage was constructed. Neither case needs a reply, so the message is ready now.
  if (objects == envelope.end() || !objects->is_number_unsigned()) {
    if (objects == envelope.end())
      pending->message.files = std::vector<std::optional<std::string>>{};
    pending->ready = true;
    flush_messages(window->label);
    return;
  }
  // The doubled braces are fmt's escapes; for 7 the script calls i.objects(7). An unsigned number
  // is the one thing inserted, so no text from the page becomes part of the script.
  std::string expression = fmt::format(
      "(function(){{var i=window.__TESSARY_SHELL_INTERNALS__;return i&&i.objects?i.objects({}):"
      "[];}})()",
      objects->get<std::uint64_t>());
  // The result is left as a reference in the page, whose objectId read_files needs. The unique
  // context id ties the call to the document that posted, not to one that replaced it.
  send(session_id, "Runtime.evaluate",
       {{"expression", std::move(expression)}, {"uniqueContextId", info.unique_id}},
       [self = shared_from_this(), session_id, label = window->label, pending](CdpResult result) {
         std::string list;
         if (result && (*result)["result"].contains("objectId")) {
           list = (*result)["result"]["objectId"].get<std::string>();
         }
         if (list.empty()) {
           // No objects to read: none the page can be said to have posted.
           pending->message.files = std::vector<std::optional<std::string>>{};
           pending->ready = true;
           self->flush_messages(label);
           return;
         }
         self->read_files(session_id, label, list, pending);
       });
}

// Lists the array's elements, asks for the path of each one that is an object, and marks the
// message ready once the last answer is in. A failed listing counts as an empty one.
void ChromiumBackend::Impl::read_files(const std::string& session_id, const std::string& label,
                                       const std::string& list,
                                       std::shared_ptr<PendingMessage> pending) {
  send(session_id, "Runtime.getProperties", {{"objectId", list}, {"ownProperties", true}},
       [self = shared_from_this(), session_id, label, list, pending](CdpResult result) {
         std::vector<std::pair<std::size_t, std::string>> items;  // index, object id
         if (result) {
           for (const json& property : (*result).value("result", json::array())) {
             const std::string name = property.value("name", "");
             // Keeps the array indexes and skips names such as "length". Nine digits at most keep
             // std::stoul from overflowing.
             if (name.empty() || name.size() > 9 ||
                 !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
               continue;
             }
             const json& value = property.value("value", json::object());
             items.emplace_back(std::stoul(name), value.value("objectId", ""));
           }
         }
         // Sorts by number, so 10 follows 9. Slots are positions in this list: indexes 0 and 2
         // would fill slots 0 and 1.
         std::ranges::sort(items);
         auto files = std::make_shared<std::vector<std::optional<std::string>>>(items.size());
         // Starts at the full count before the first request goes out, so an element finished on
         // the spot cannot end the message early: with three items and the middle one no object,
         // it goes to 2 at once and reaches 0 with the second reply.
         auto left = std::make_shared<std::size_t>(items.size());
         auto done = [self, session_id, label, list, pending, files] {
           self->send(session_id, "Runtime.releaseObject", {{"objectId", list}});
           pending->message.files = std::move(*files);
           pending->ready = true;
           self->flush_messages(label);
         };
         // With no items finish never runs, and a message left unready would hold back those
         // queued behind it.
         if (items.empty()) {
           done();
           return;
         }
         for (std::size_t at = 0; at < items.size(); ++at) {
           auto finish = [files, left, at, done](std::optional<std::string> path) mutable {
             (*files)[at] = std::move(path);
             if (--*left == 0) done();
           };
           if (items[at].second.empty()) {
             finish(std::nullopt);
             continue;
           }
           self->send(session_id, "DOM.getFileInfo", {{"objectId", items[at].second}},
                      [finish](CdpResult info) mutable {
                        // A failed call and an empty path both become nullopt, so the slot stays
                        // and later files keep their positions.
                        std::string path = info ? info->value("path", "") : std::string();
                        finish(path.empty() ? std::nullopt : std::optional(std::move(path)));
                      });
         }
       });
}

// Delivers from the front and stops at the first message still waiting for files. If A waits and B
// is ready, B's flush delivers nothing and A's later flush delivers both, in order.
void ChromiumBackend::Impl::flush_messages(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  auto& queue = it->second.messages;
  auto host = host_ptr();
  while (!queue.empty() && queue.front()->ready) {
    // Without a host the message is still removed, undelivered.
    if (host) host->web_message(label, std::move(queue.front()->message), {});
    queue.pop_front();
  }
}

// Walks the top-level members and returns a copy of the wanted value's text: webMessage in
// {"a":1,"webMessage":[1.0]} gives [1.0]. The first of duplicate names wins, and what follows it
// is not read. A text that is no object, breaks off earlier or lacks the name gives nullopt.
std::optional<std::string> ChromiumBackend::Impl::raw_member(std::string_view text,
                                                             std::string_view name) {
  tessary::json::Reader reader(text);
  std::string scratch;
  if (!reader.begin_object()) return std::nullopt;
  for (;;) {
    auto key = reader.next_key(scratch);
    if (!key || !*key) return std::nullopt;
    bool wanted = **key == name;
    auto value = reader.skip_value();
    if (!value) return std::nullopt;
    if (wanted) return std::string(*value);
  }
}

// Gives the session id and unique context id of the first match. An empty prefix means the main
// session's top frame; otherwise the window's other sessions are searched too, for a frame whose
// recorded address starts with the prefix.
std::optional<std::pair<std::string, std::string>> ChromiumBackend::Impl::find_context(
    const WindowState& window, const std::string& prefix) {
  for (const auto& [id, session] : sessions) {
    if (session.label != window.label) continue;
    if (prefix.empty() && !session.main) continue;
    for (const auto& [context_id, info] : session.contexts) {
      if (!info.is_default) continue;
      auto frame = session.frames.find(info.frame_id);
      if (frame == session.frames.end()) continue;
      bool match =
          prefix.empty() ? info.frame_id == session.target_id : frame->second.starts_with(prefix);
      if (match) return std::pair{id, info.unique_id};
    }
  }
  return std::nullopt;
}

// Stricter than find_context: looks at the window's own session and its top frame, and gives
// nothing unless that document is the application's.
std::optional<std::pair<std::string, std::string>> ChromiumBackend::Impl::find_app_context(
    const WindowState& window) {
  auto session = sessions.find(window.session);
  if (session == sessions.end()) return std::nullopt;
  for (const auto& [context_id, info] : session->second.contexts) {
    if (!info.is_default || info.frame_id != session->second.target_id) continue;
    // The context and the frame are recorded separately and can disagree around a navigation, so
    // both must name the application's origin.
    if (!is_app_origin(info.origin) ||
        !is_app_origin(frame_origin(session->second, info.frame_id))) {
      return std::nullopt;
    }
    return std::pair{session->first, info.unique_id};
  }
  return std::nullopt;
}

// Tries until a context is found and the script answers, handing the same promise to the next try;
// the path that ends the chain sets it, once. The deadline limits new tries, not how long a script
// may run.
void ChromiumBackend::Impl::evaluate_when_ready(
    std::string label, std::string expression, std::string prefix,
    std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<std::promise<std::expected<std::string, std::string>>> promise) {
  auto it = windows.find(label);
  std::optional<std::pair<std::string, std::string>> found;
  if (it != windows.end() && !it->second.session.empty()) found = find_context(it->second, prefix);
  if (!found) {
    // Checked after the lookup, so even a deadline already past gets one try.
    if (std::chrono::steady_clock::now() >= deadline) {
      promise->set_value(std::unexpected(it == windows.end() ? "no window is labelled " + label
                                                             : "no frame matches " + prefix));
      return;
    }
    // The handler holds the timer, since destroying it would cancel the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(io, std::chrono::milliseconds(50));
    timer->async_wait([self = shared_from_this(), timer, label = std::move(label),
                       expression = std::move(expression), prefix = std::move(prefix), deadline,
                       promise](const boost::system::error_code&) mutable {
      self->evaluate_when_ready(std::move(label), std::move(expression), std::move(prefix),
                                deadline, std::move(promise));
    });
    return;
  }
  // As if the person had just clicked: a driver may open what only a gesture may.
  send(found->first, "Runtime.evaluate",
       {{"expression", expression},
        {"uniqueContextId", found->second},
        {"awaitPromise", true},
        {"returnByValue", true},
        {"userGesture", true}},
       [self = shared_from_this(), label, expression, prefix, deadline,
        promise](CdpResult result) mutable {
         // A document that went away under the call: ask its successor.
         bool gone = false;
         if (!result) {
           const std::string& why = result.error().message;
           // Recognised by the error's wording. An exception thrown by the script arrives as a
           // result instead and is not retried, but a script cut off by a navigation runs again
           // from its start.
           gone = why.find("context") != std::string::npos ||
                  why.find("Context") != std::string::npos ||
                  why.find("navigated") != std::string::npos;
         }
         if (gone && std::chrono::steady_clock::now() < deadline) {
           auto timer =
               std::make_shared<boost::asio::steady_timer>(self->io, std::chrono::milliseconds(50));
           timer->async_wait([self, timer, label = std::move(label),
                              expression = std::move(expression), prefix = std::move(prefix),
                              deadline, promise](const boost::system::error_code&) mutable {
             self->evaluate_when_ready(std::move(label), std::move(expression), std::move(prefix),
                                       deadline, std::move(promise));
           });
           return;
         }
         if (!result) {
           promise->set_value(std::unexpected(result.error().message));
         } else if (result->contains("exceptionDetails")) {
           const json& details = (*result)["exceptionDetails"];
           std::string text = details.value("text", "exception");
           if (details.contains("exception")) {
             text = details["exception"].value("description", text);
           }
           promise->set_value(std::unexpected(text));
         } else {
           const json& value = (*result)["result"];
           // The answer is JSON text, so a string keeps its quotes. A result without a value, such
           // as undefined, becomes "null".
           promise->set_value(value.contains("value") ? value["value"].dump() : "null");
         }
       });
}

}  // namespace tessary::shell::chromium
