// Printing and PDF export of a window's page, from an isolated world. On the I/O thread.

#include "shell/chromium/chromium_backend_impl.hpp"

namespace tessary::shell::chromium {

// Reads a PDF out of a browser stream and asks a window's page to open its print dialog.
// read_stream requests up to 1 << 20 (1048576) bytes at a time, appends them to the shared buffer
// and calls itself from the reply, so the chunks stay in order; at eof it closes the handle and
// passes the whole buffer to done. print_page goes from window lookup to isolated world to
// evaluation, each step sent from the reply to the one before.
void ChromiumBackend::Impl::read_stream(std::string session, std::string handle,
                                        std::shared_ptr<std::string> bytes,
                                        std::shared_ptr<PdfCallback> done) {
  send(session, "IO.read", {{"handle", handle}, {"size", 1 << 20}},
       [self = shared_from_this(), session, handle, bytes, done](CdpResult result) mutable {
         if (!result) {
           (*done)(std::unexpected("reading the PDF failed: " + result.error().message));
           return;
         }
         std::string data = result->value("data", "");
         if (result->value("base64Encoded", false)) {
           // Each chunk is a base64 text of its own, so it is decoded before it joins the buffer.
           auto decoded = text::base64_decode(data);
           if (!decoded) {
             (*done)(std::unexpected("the PDF stream is not base64"));
             return;
           }
           bytes->append(decoded->begin(), decoded->end());
         } else {
           bytes->append(data);
         }
         // The data is appended before eof is looked at, because the last reply can carry both.
         if (!result->value("eof", false)) {
           self->read_stream(std::move(session), std::move(handle), bytes, done);
           return;
         }
         self->send(session, "IO.close", {{"handle", handle}});
         (*done)(Bytes(bytes->begin(), bytes->end()));
       });
}

// Every path sets taken once. Success means that the page accepted the request, not that anything
// was printed.
void ChromiumBackend::Impl::print_page(
    const std::string& label,
    std::shared_ptr<std::promise<std::expected<void, std::string>>> taken) {
  auto it = windows.find(label);
  if (it == windows.end() || it->second.session.empty() || it->second.closing) {
    taken->set_value(std::unexpected("window " + label + " shows no page yet"));
    return;
  }
  std::string session = it->second.session;
  send(session, "Page.createIsolatedWorld",
       {{"frameId", it->second.target_id}, {"worldName", "tessary-print"}},
       [self = shared_from_this(), session, taken](CdpResult world) {
         if (!world || !world->contains("executionContextId")) {
           taken->set_value(std::unexpected(
               "the page cannot print: " +
               (world ? std::string("no context for the print") : world.error().message)));
           return;
         }
         // window.print() can block the page while the dialog is open. The timer lets the
         // evaluation return true first, so taken does not wait for the user.
         self->send(session, "Runtime.evaluate",
                    {{"expression", "setTimeout(function () { window.print(); }, 0), true"},
                     {"contextId", (*world)["executionContextId"]}},
                    [taken](CdpResult result) {
                      if (!result) {
                        taken->set_value(
                            std::unexpected("the page cannot print: " + result.error().message));
                      } else if (result->contains("exceptionDetails")) {
                        taken->set_value(std::unexpected(
                            std::string("the page cannot print: the print request threw")));
                      } else {
                        taken->set_value({});
                      }
                    });
       });
}

}  // namespace tessary::shell::chromium
