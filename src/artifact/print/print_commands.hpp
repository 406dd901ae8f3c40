#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "artifact/print/print_window.hpp"
#include "base/json/record.hpp"
#include "platform/dialogs.hpp"
#include "shell/command_result.hpp"
#include "shell/webview.hpp"

namespace tessary::artifact {

inline constexpr std::string_view kPdfEngineFailed = "the print engine reported a failure";
inline constexpr std::string_view kPdfNotWritten = "the PDF was not written";
inline constexpr std::string_view kPdfNoAnswer = "the print engine did not answer";
// From handing the job over to its answer.
inline constexpr std::chrono::seconds kPdfAnswerLimit{120};

// The name the save dialog offers: trimmed, "artifact" when blank, ".pdf" added unless it ends
// so in any letter case.
std::string pdf_file_name(std::string_view suggested_name);
// The paper's short and long edges, landscape when wider than tall, half-inch margins,
// backgrounds on, no header or footer.
shell::PdfSettings pdf_job_settings(const PrintPage& page);
// Replaces the file at `path` with `bytes` as a person's save does, its folder flushed after the
// rename; nothing at `path` changes on failure.
bool pdf_file_replace(const std::filesystem::path& path, const shell::Bytes& bytes);

// What the print commands run with: the clock of their waits and the view origin.
struct PrintEnvironment {
  async::Clock& clock;
  std::string view_origin;
};

boost::asio::awaitable<shell::Outcome> artifact_print(std::string html, std::string title,
                                                      PrintPage page, shell::App app,
                                                      std::shared_ptr<ArtifactRegistry> registry,
                                                      PrintEnvironment environment);
boost::asio::awaitable<shell::Outcome> artifact_save_pdf(
    std::string html, std::string suggested_name, std::string title, PrintPage page, shell::App app,
    std::shared_ptr<ArtifactRegistry> registry, std::shared_ptr<platform::Dialogs> dialogs,
    PrintEnvironment environment);

}  // namespace tessary::artifact

template <>
struct tessary::json::RecordTraits<tessary::artifact::PrintPage> {
  static constexpr std::string_view kName = "PrintPage";
  static constexpr auto kFields =
      std::make_tuple(field("widthPt", &tessary::artifact::PrintPage::width_pt),
                      field("heightPt", &tessary::artifact::PrintPage::height_pt));
};
