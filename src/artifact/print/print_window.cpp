/*
 * Opens a window on one registered HTML view and ties the lifetime of both to a guard.
 * print_window_open stores the HTML under a fresh id, creates the window on the main loop, and
 * waits for a one-shot signal that the load hook and the destroy event compete to fire. The guard
 * exists from the moment the view is stored, so each later failure cleans up through its
 * destructor. On success it moves to the caller, who decides whether the window outlives it.
 */
#include "artifact/print/print_window.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "artifact/print/on_main.hpp"
#include "artifact/view_commands.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/deadline.hpp"
#include "base/async/one_shot.hpp"
#include "base/async/wait_any.hpp"
#include "crypto/random.hpp"

namespace tessary::artifact {
namespace {

// 32 lowercase hex digits of a random version-4 UUID; empty when the generator fails.
std::string fresh_view_id() {
  auto uuid = crypto::random_uuid_v4();
  if (!uuid) return {};
  std::string id;
  for (const char c : *uuid) {
    if (c != '-') id += c;
  }
  return id;
}

// The one-shot load signal: true at the first finished load, false once the window is gone.
struct LoadSignal {
  // The load hook and the window event handler share this object, so taking the sender is guarded.
  std::mutex mutex;
  std::optional<async::OneShotSender<bool>> sender;

  void fire(bool loaded) {
    std::optional<async::OneShotSender<bool>> taken;
    {
      const std::lock_guard lock(mutex);
      // Moves the sender out under the lock and sends after releasing it. A later call finds
      // nothing to take, so the first outcome stands: a window destroyed after its load does not
      // turn true into false.
      taken.swap(sender);
    }
    if (taken) std::move(*taken).send(loaded);
  }
};

}  // namespace

PrintPage print_page_normalise(PrintPage page) {
  // One bad side discards both, so NaN x 595 becomes 612 x 792. The test precedes the clamp
  // because clamp works by comparisons, and NaN fails them all.
  if (!std::isfinite(page.width_pt) || !std::isfinite(page.height_pt)) return PrintPage{};
  return {std::clamp(page.width_pt, 72.0, 14400.0), std::clamp(page.height_pt, 72.0, 14400.0)};
}

PrintWindowSize print_window_size(const PrintPage& page) {
  // 72 points are the two half-inch margins. For Letter, 612 - 72 = 540 points make 720 pixels; a
  // 100 point side leaves 28, is raised to 72 and gives 96.
  return {std::max(page.width_pt - 72, 72.0) * 96 / 72,
          std::max(page.height_pt - 72, 72.0) * 96 / 72};
}

PrintWindowGuard::PrintWindowGuard(std::shared_ptr<ArtifactRegistry> registry, std::string view_id,
                                   std::optional<shell::Window> window)
    : registry_(std::move(registry)), view_id_(std::move(view_id)), window_(std::move(window)) {}

// Moving an optional leaves the source engaged, so the window is exchanged for nullopt; otherwise
// the destructor of the moved-from guard would destroy the window the new one holds.
PrintWindowGuard::PrintWindowGuard(PrintWindowGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      view_id_(std::move(other.view_id_)),
      window_(std::exchange(other.window_, std::nullopt)) {}

PrintWindowGuard::~PrintWindowGuard() {
  // Both tests fail on a moved-from guard. After take_window only the view is removed.
  if (window_) window_->destroy();
  if (registry_) artifact_view_remove(*registry_, view_id_);
}

boost::asio::awaitable<std::expected<PrintWindowGuard, std::string>> print_window_open(
    shell::App app, std::shared_ptr<ArtifactRegistry> registry, async::Clock& clock,
    std::string view_origin, PrintWindowOptions options) {
  using Result = std::expected<PrintWindowGuard, std::string>;
  std::string id = fresh_view_id();
  if (auto stored = artifact_view_insert(*registry, id, std::move(options.html)); !stored) {
    co_return Result(std::unexpect, std::move(stored.error()));
  }
  // Created without a window straight after the insert, so that a failure to open the window still
  // removes the view.
  PrintWindowGuard guard(registry, id, std::nullopt);

  const std::string address = view_origin + "/artifact/" + id;
  shell::WindowConfig config;
  config.label = std::string(kPrintLabelPrefix) + id;
  config.url = address;
  config.title = std::move(options.title);
  config.width = options.size.width;
  config.height = options.size.height;
  config.visible = options.show;
  config.focus = options.show;
  config.skip_taskbar = !options.show;

  auto [sender, receiver] = async::make_one_shot<bool>();
  auto signal = std::make_shared<LoadSignal>();
  signal->sender.emplace(std::move(sender));
  shell::WindowHooks hooks;
  // Compares the whole address, so even the same page with a fragment or query added is refused.
  // It holds a copy because the hooks outlive this coroutine.
  auto own_address = [address](std::string_view url) { return url == address; };
  hooks.on_navigation = own_address;
  hooks.on_new_window = [](std::string_view) { return false; };
  hooks.on_download = [](std::string_view) { return false; };
  hooks.on_page_load = [signal](shell::Webview&, const shell::PageLoadEvent& event) {
    if (event.kind == shell::PageLoadEvent::Kind::kFinished) signal->fire(true);
  };

  // Named before the co_await: GCC 12 destroys a lambda temporary inside the awaited expression
  // twice, which released `signal` once too often and freed it under the window's hooks.
  auto create = [&app, &config, &hooks, signal]() {
    // Config and hooks are moved from, so this closure can run only once, which on_main keeps to.
    // The references stay valid because the coroutine is suspended in the await meanwhile.
    auto window = app.create_window(std::move(config), std::move(hooks));
    if (window) {
      window->on_window_event([signal](shell::Window&, const shell::WindowEvent& event) {
        if (event.kind == shell::WindowEvent::Kind::kDestroyed) signal->fire(false);
      });
      // The window could be gone before the handler was attached, and then no event would report
      // it; this check closes that gap.
      if (!window->is_alive()) signal->fire(false);
    }
    return window;
  };
  auto created = co_await on_main(app, std::move(create));
  const auto deadline = clock.steady_now() + kPrintLoadLimit;
  // The outer optional is empty when the loop dropped the work; the inner expected carries the
  // error of the creation itself.
  if (!created) {
    co_return Result(std::unexpect, std::string(kPrintOpenFailed) + "the event loop is gone");
  }
  if (!*created) {
    co_return Result(std::unexpect, std::string(kPrintOpenFailed) + created->error());
  }
  guard.hold(std::move(**created));

  async::Deadline given_up(clock);
  given_up.arm(deadline);
  const std::size_t waited =
      co_await async::wait_any(receiver.when_ready(), given_up.when_reached());
  std::optional<bool> loaded;
  if (waited == 0) loaded = receiver.take();
  // A timeout, a dropped signal and a window closed early all end in the same sentence.
  if (!loaded || !*loaded) co_return Result(std::unexpect, std::string(kPrintNotLoaded));
  // The load signal is spent by now, so a window closed during this pause goes unnoticed here.
  co_await async::sleep_for(clock, kPrintSettle);
  co_return Result(std::move(guard));
}

}  // namespace tessary::artifact
