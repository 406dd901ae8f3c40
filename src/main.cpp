#include <cstdio>

#include "entry/program_main.hpp"

namespace {

// Exit codes of the modes whose bodies are not part of this build yet.
constexpr int kExtractionUnavailable = 69;
constexpr int kSshProxyUnavailable = 70;
constexpr int kApplicationUnavailable = 71;

int extract_document_unavailable() {
  std::fputs("tessary: the document-text extraction mode is not built yet\n", stderr);
  return kExtractionUnavailable;
}

int ssh_proxy_unavailable() {
  std::fputs("tessary: the ssh-proxy mode is not built yet\n", stderr);
  return kSshProxyUnavailable;
}

int app_run_unavailable() {
  std::fputs("tessary: the desktop application start-up is not built yet\n", stderr);
  return kApplicationUnavailable;
}

}  // namespace

int main(int argc, char** argv) {
  tessary::entry::program_main(argc, argv,
                               {
                                   .extract_document_main = extract_document_unavailable,
                                   .ssh_proxy_main = ssh_proxy_unavailable,
                                   .app_run = app_run_unavailable,
                               });
}
