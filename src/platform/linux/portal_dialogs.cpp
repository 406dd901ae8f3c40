/*
 * Opens file dialogs through the desktop portal and turns the chosen URIs into local paths. The
 * public methods differ only in their options and in how they unpack the result; request() does
 * the shared work as a chain of asynchronous bus calls. Each dialog is a Pending, which passes on
 * one answer, the first of a Response, a failure or the loss of the portal, and ignores later
 * ones. Watch tracks the open dialogs so that they can all be failed when the portal leaves the
 * bus. The callbacks hold these objects and a weak bus pointer instead of the PortalDialogs
 * itself.
 */
#include "platform/linux/portal_dialogs.hpp"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "platform/linux/file_uri.hpp"

namespace tessary::platform {
namespace {

constexpr std::string_view kTarget = "tessary::dialogs";
constexpr std::string_view kPortal = "org.freedesktop.portal.Desktop";
constexpr std::string_view kRequestInterface = "org.freedesktop.portal.Request";
constexpr std::uint32_t kResponseSuccess = 0;
// Marks the string beside it in a filter as a glob pattern such as "*.txt".
constexpr std::uint32_t kGlobPattern = 0;

// The request path the portal gives a call of ours with `token`.
std::string request_path(std::string_view unique_name, std::string_view token) {
  // The portal derives this part from the caller's unique bus name by dropping the colon and
  // turning dots into underscores: ":1.42" with token "t_1" gives a path ending in "/1_42/t_1".
  std::string sender;
  for (const char c : unique_name) {
    if (c == ':') continue;
    sender.push_back(c == '.' ? '_' : c);
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// The process id and an atomic counter keep tokens distinct between dialogs, even when requests
// start on different threads. The first one in process 4242 is "tessary4242_1".
std::string next_token() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("tessary{}_{}", ::getpid(), counter.fetch_add(1) + 1);
}

// Builds the portal's list of named filters: a filter "Text" with the extensions "txt" and "md"
// becomes ("Text", [(0, "*.txt"), (0, "*.md")]). The element signatures are spelled out because a
// D-Bus array needs its type even when it is empty.
bus::Value filters_value(const std::vector<FileFilter>& filters) {
  std::vector<bus::Value> items;
  for (const FileFilter& filter : filters) {
    std::vector<bus::Value> patterns;
    for (const std::string& extension : filter.extensions) {
      patterns.push_back(bus::structure({bus::u32(kGlobPattern), bus::string("*." + extension)}));
    }
    items.push_back(
        bus::structure({bus::string(filter.name), bus::array("(us)", std::move(patterns))}));
  }
  return bus::array("(sa(us))", std::move(items));
}

// One dialog in flight: answered once, by the portal's Response or by a failure.
struct Pending : std::enable_shared_from_this<Pending> {
  std::function<void(std::optional<std::vector<std::string>>)> answer;
  // The portal's unique connection name, set before any match is added; response() compares each
  // signal's sender with it.
  std::string portal_owner;
  // Holds one match for the expected request path and a second if the portal names another path.
  // Their handlers own this object in turn, a cycle that finish() breaks.
  std::vector<bus::Subscription> responses;
  bool answered = false;

  void finish(std::optional<std::vector<std::string>> paths) {
    if (answered) return;
    // Set before anything else runs, so a second outcome arriving during the cleanup or from
    // within the answer is ignored.
    answered = true;
    responses.clear();  // ends the matches and the handlers' hold on this
    // The answer is moved out before it is called, so whatever it captured is freed as soon as it
    // returns.
    if (answer) std::exchange(answer, {})(std::move(paths));
  }

  void failed(std::string_view what) {
    log::warn(kTarget, "the desktop portal's file dialog failed: {}", what);
    finish(std::nullopt);
  }

  void response(const bus::Signal& signal) {
    if (signal.sender != portal_owner) return;  // only the portal answers its requests
    if (signal.args.size() < 2 || signal.args[0].type != 'u') {
      return failed("an unreadable Response");
    }
    if (static_cast<std::uint32_t>(signal.args[0].number) != kResponseSuccess) {
      // Code 1 is the person cancelling, which is ordinary and not logged. Other codes are logged,
      // but the caller gets none in both cases.
      if (signal.args[0].number != 1) {
        log::warn(kTarget, "the desktop portal ended a file dialog with code {}",
                  signal.args[0].number);
      }
      return finish(std::nullopt);  // dismissed
    }
    std::vector<std::string> paths;
    if (const bus::Value* uris = signal.args[1].lookup("uris"); uris && uris->type == 'a') {
      for (const bus::Value& uri : uris->items) {
        // Choices are judged one by one: of two URIs where one is not local, the local path is
        // still returned and the other only logged.
        if (auto path = file_uri_path(uri.str())) {
          paths.push_back(std::move(*path));
        } else {
          log::warn(kTarget, "the desktop portal chose something that is not a local file");
        }
      }
    }
    // A present answer therefore holds at least one path, which pick_folder() and
    // save_file_filtered() rely on when they take the first element.
    if (paths.empty()) return finish(std::nullopt);
    finish(std::move(paths));
  }

  // Listens on `path`; on the bus thread.
  void listen(bus::DesktopBus& bus, const std::string& path) {
    auto subscribed = bus.on_signal(
        "", path, std::string(kRequestInterface), "Response",
        // Held by the match until the answer ends it.
        [self = shared_from_this()](const bus::Signal& signal) { self->response(signal); }, {});
    if (!subscribed) return failed(subscribed.error());
    responses.push_back(std::move(*subscribed));
  }
};

}  // namespace

// Used on the bus thread only.
struct PortalDialogs::Watch : std::enable_shared_from_this<Watch> {
  // Weak, so that this list does not keep a finished dialog alive.
  std::vector<std::weak_ptr<Pending>> pending;
  std::optional<bus::Subscription> owner_changes;

  void add(bus::DesktopBus& bus, const std::shared_ptr<Pending>& dialog) {
    // Clears out finished dialogs on each new one, so the list does not grow with the number of
    // dialogs ever opened.
    std::erase_if(pending, [](const std::weak_ptr<Pending>& p) {
      auto held = p.lock();
      return !held || held->answered;
    });
    pending.push_back(dialog);
    // One subscription serves all dialogs. If it could not be made, the dialog goes on without it
    // and the next one tries again.
    if (owner_changes) return;
    auto subscribed =
        bus.on_signal("", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                      [weak = weak_from_this()](const bus::Signal& signal) {
                        auto self = weak.lock();
                        // The arguments are the name, its old owner and its new owner; an empty
                        // new owner means the name has left the bus.
                        if (!self || signal.args.size() != 3 || signal.args[0].str() != kPortal ||
                            !signal.args[2].str().empty()) {
                          return;
                        }
                        // The list is emptied before the loop because failed() runs callers'
                        // answers, which must not alter the list being walked.
                        for (const auto& p : std::exchange(self->pending, {})) {
                          if (auto held = p.lock()) held->failed("the portal went away");
                        }
                      },
                      {});
    if (subscribed) owner_changes = std::move(*subscribed);
  }
};

PortalDialogs::PortalDialogs(std::shared_ptr<bus::DesktopBus> bus, std::shared_ptr<Dialogs> boxes,
                             ParentLookup parent, std::chrono::milliseconds limit)
    : bus_(std::move(bus)),
      watch_(std::make_shared<Watch>()),
      boxes_(std::move(boxes)),
      parent_(std::move(parent)),
      limit_(limit) {}

void PortalDialogs::request(std::string member,
                            std::vector<std::pair<std::string, bus::Value>> options,
                            Answer answer) {
  auto pending = std::make_shared<Pending>();
  pending->answer = std::move(answer);
  const std::string token = next_token();
  options.emplace_back("handle_token", bus::string(token));
  options.emplace_back("modal", bus::boolean(true));
  // Looked up now, on the caller's thread, and not later in a bus callback.
  std::string parent = parent_ ? parent_() : std::string();
  // Weak, so that a call still in flight does not keep the bus alive.
  const std::weak_ptr<bus::DesktopBus> weak_bus = bus_;
  const std::chrono::milliseconds limit = limit_;
  // Who the portal is, then the match on the request's path, then the call: a Response can
  // only come after all three.
  bus_->call_async(
      bus::DesktopBus::daemon_method("GetNameOwner"), {bus::string(std::string(kPortal))}, limit,
      [pending, weak_bus, watch = watch_, limit, token, member = std::move(member),
       parent = std::move(parent), options = std::move(options)](bus::Reply owner) mutable {
        auto bus = weak_bus.lock();
        if (!bus) return pending->failed("the bus is gone");
        if (!owner) return pending->failed(owner.error().text());
        if (owner->empty()) return pending->failed("no owner of the portal's name");
        pending->portal_owner = owner->front().str();
        watch->add(*bus, pending);
        // Worked out from the token in advance, so the match is in place before the portal can
        // send its Response.
        const std::string expected = request_path(bus->unique_name(), token);
        pending->listen(*bus, expected);
        // listen() may have failed and already answered none; going on would open a dialog whose
        // choice reaches nobody.
        if (pending->answered) return;
        bus->call_async({std::string(kPortal), "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.FileChooser", member},
                        {bus::string(parent), bus::string(""), bus::vardict(std::move(options))},
                        limit, [pending, weak_bus, expected](bus::Reply handle) {
                          // The limit covers only this reply, which carries the request object's
                          // path. The choice itself comes later through response().
                          if (!handle) return pending->failed(handle.error().text());
                          if (handle->empty() || handle->front().type != 'o') {
                            return pending->failed("the portal gave no request object");
                          }
                          // A portal that predates request tokens answers on a path of its own
                          // choosing.
                          if (const std::string& path = handle->front().str(); path != expected) {
                            if (auto bus = weak_bus.lock()) pending->listen(*bus, path);
                          }
                        });
      });
}

void PortalDialogs::open_files(bool multiple, FilesDone done) {
  request("OpenFile", {{"multiple", bus::boolean(multiple)}},
          [done = std::move(done), multiple](std::optional<std::vector<std::string>> paths) {
            // A portal may return more than was asked for; the caller of a single choice gets just
            // the first path.
            if (paths && !multiple && paths->size() > 1) paths->resize(1);
            done(std::move(paths));
          });
}

void PortalDialogs::pick_folder(FolderDone done) {
  // The portal has no separate folder call: it is the open dialog with "directory" set.
  request("OpenFile", {{"directory", bus::boolean(true)}, {"multiple", bus::boolean(false)}},
          [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
            if (!paths) return done(std::nullopt);
            done(std::move(paths->front()));
          });
}

void PortalDialogs::save_file(std::string suggested_name, SaveDone done) {
  save_file_filtered(std::move(suggested_name), {}, std::move(done));
}

void PortalDialogs::save_file_filtered(std::string suggested_name, std::vector<FileFilter> filters,
                                       SaveDone done) {
  std::vector<std::pair<std::string, bus::Value>> options = {
      {"current_name", bus::string(std::move(suggested_name))}};
  // Left out when there are no filters, instead of sending an empty list.
  if (!filters.empty()) options.emplace_back("filters", filters_value(filters));
  request("SaveFile", std::move(options),
          [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
            if (!paths) return done(std::nullopt);
            done(std::move(paths->front()));
          });
}

void PortalDialogs::message(MessageKind kind, std::string title, std::string text,
                            MessageClosed on_closed) {
  boxes_->message(kind, std::move(title), std::move(text), std::move(on_closed));
}

}  // namespace tessary::platform
