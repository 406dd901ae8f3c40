/*
 * Prints an HTML document or exports it as a PDF through a window made for that one job. Both
 * commands normalise the page, let print_window_open load the document, and keep the returned
 * guard in a local, so an early co_return destroys the window and removes the view. Printing uses
 * a visible window and releases it from the guard once the print call is accepted. Exporting asks
 * for the target path first, keeps the window hidden, waits for the engine's bytes against a
 * deadline and writes them on a blocking thread.
 */
#include "artifact/print/print_commands.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/async/deadline.hpp"
#include "base/async/one_shot.hpp"
#include "base/async/wait_any.hpp"
#include "base/file_contents_replace.hpp"
#include "base/json/value.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "platform/dialogs_await.hpp"

namespace tessary::artifact {
namespace {

shell::Outcome sentence(std::string_view text) {
  return std::unexpected(shell::error_sentence(text));
}

PrintWindowOptions window_options(std::string html, std::string title, const PrintPage& page,
                                  bool show) {
  return {std::move(html), std::move(title), print_window_size(page), show};
}

}  // namespace

std::string pdf_file_name(std::string_view suggested_name) {
  // Trimming comes before the empty test, so a name of three spaces also becomes "artifact.pdf".
  std::string name(text::trim_white_space(suggested_name));
  if (name.empty()) name = "artifact";
  // The lower-cased copy serves the comparison alone: "Report.PDF" keeps its spelling, while
  // "a.pdf.txt" becomes "a.pdf.txt.pdf".
  if (!text::ascii_lower(name).ends_with(".pdf")) name += ".pdf";
  return name;
}

shell::PdfSettings pdf_job_settings(const PrintPage& page) {
  shell::PdfSettings settings;
  // Points become inches at 72 to the inch. An 842 x 595 page gives width 8.26, height 11.69 and
  // landscape set: the edges are stored short side first and the flag carries the orientation. A
  // square page counts as portrait.
  settings.width_in = std::min(page.width_pt, page.height_pt) / 72;
  settings.height_in = std::max(page.width_pt, page.height_pt) / 72;
  settings.landscape = page.width_pt > page.height_pt;
  settings.margins = {0.5, 0.5, 0.5, 0.5};
  settings.backgrounds = true;
  settings.header_footer = false;
  return settings;
}

bool pdf_file_replace(const std::filesystem::path& path, const shell::Bytes& bytes) {
  return file_contents_replace(path, bytes, ReplaceOptions{.sync_folder = true}).has_value();
}

boost::asio::awaitable<shell::Outcome> artifact_print(std::string html, std::string title,
                                                      PrintPage page, shell::App app,
                                                      std::shared_ptr<ArtifactRegistry> registry,
                                                      PrintEnvironment environment) {
  page = print_page_normalise(page);
  auto opened =
      co_await print_window_open(app, registry, environment.clock, environment.view_origin,
                                 window_options(std::move(html), std::move(title), page, true));
  if (!opened) co_return sentence(opened.error());
  PrintWindowGuard guard = std::move(*opened);
  if (!guard.window()) co_return sentence(kPrintWindowGone);
  // A second handle to the window; the guard keeps its own until take_window, so a refused print
  // still destroys the window.
  const shell::Window window = *guard.window();
  (void)window.center();
  // A refusal ends the command; the guard takes the window and the view with it.
  if (auto printed = window.webview().print(); !printed) co_return sentence(printed.error());
  // The window stays with the print dialog; the view goes with the guard.
  (void)guard.take_window();
  co_return shell::Answer::null();
}

boost::asio::awaitable<shell::Outcome> artifact_save_pdf(
    std::string html, std::string suggested_name, std::string title, PrintPage page, shell::App app,
    std::shared_ptr<ArtifactRegistry> registry, std::shared_ptr<platform::Dialogs> dialogs,
    PrintEnvironment environment) {
  page = print_page_normalise(page);
  std::vector<platform::FileFilter> filters = {{"PDF", {"pdf"}}};
  // The dialog runs before anything is registered or opened, so cancelling leaves nothing to undo.
  std::optional<std::filesystem::path> chosen = co_await platform::dialog_save_file(
      *dialogs, pdf_file_name(suggested_name), std::move(filters));
  // Cancelling is an ordinary answer, false, and not an error.
  if (!chosen) co_return shell::Answer::json(json::Value(false));

  auto opened =
      co_await print_window_open(app, registry, environment.clock, environment.view_origin,
                                 window_options(std::move(html), std::move(title), page, false));
  if (!opened) co_return sentence(opened.error());
  PrintWindowGuard guard = std::move(*opened);
  // The window may have been destroyed during the pause that follows the load, so holding a handle
  // is not enough here.
  if (!guard.window() || !guard.window()->is_alive()) co_return sentence(kPrintWindowGone);

  using PdfResult = std::expected<shell::Bytes, std::string>;
  auto [sender, receiver] = async::make_one_shot<PdfResult>();
  // The callback ends up with the sole reference to the sender. If the engine drops the callback
  // unanswered, the sender goes with it and the wait below ends at once instead of running to the
  // limit.
  auto held = std::make_shared<async::OneShotSender<PdfResult>>(std::move(sender));
  guard.window()->webview().print_to_pdf(pdf_job_settings(page),
                                         [held = std::move(held)](PdfResult result) mutable {
                                           async::OneShotSender<PdfResult> taken = std::move(*held);
                                           std::move(taken).send(std::move(result));
                                         });
  // Counted from the handover, so loading and settling use up none of the 120 seconds.
  const auto deadline = environment.clock.steady_now() + kPdfAnswerLimit;
  async::Deadline given_up(environment.clock);
  given_up.arm(deadline);
  const std::size_t waited =
      co_await async::wait_any(receiver.when_ready(), given_up.when_reached());
  std::optional<PdfResult> result;
  // Index 0 is the receiver. A dropped job ends the wait there too but yields no value, so it
  // shares the timeout's sentence.
  if (waited == 0) result = receiver.take();
  // The three failures are told apart from the outside in: no answer, an engine error, then an
  // answer without bytes. All of them return before the write, so a file already at the chosen
  // path stays as it was.
  if (!result) co_return sentence(kPdfNoAnswer);
  if (!*result) co_return sentence(kPdfEngineFailed);
  if ((*result)->empty()) co_return sentence(kPdfNotWritten);
  // The closure owns the path and the bytes because it runs on another thread.
  auto write = [path = std::move(*chosen), bytes = std::move(**result)] {
    return pdf_file_replace(path, bytes);
  };
  // Written and flushed with its folder: a save, kept off the threads of short file work.
  if (!co_await async::run_long_blocking(std::move(write))) co_return sentence(kPdfNotWritten);
  co_return shell::Answer::json(json::Value(true));
}

}  // namespace tessary::artifact
