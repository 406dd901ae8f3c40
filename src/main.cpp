#include <cstdio>

#include "entry/program_main.hpp"
#include "lib/app_run.hpp"

namespace {

// Exit codes of the modes whose bodies are not part of this build yet.
constexpr int kExtractionUnavailable = 69;
constexpr int kSshProxyUnavailable = 70;

int extract_document_unavailable() {
  std::fputs("tessary: the document-text extraction mode is not built yet\n", stderr);
  return kExtractionUnavailable;
}

int ssh_proxy_unavailable() {
  std::fputs("tessary: the ssh-proxy mode is not built yet\n", stderr);
  return kSshProxyUnavailable;
}

}  // namespace

int main(int argc, char** argv) {
  tessary::entry::program_main(argc, argv,
                               {
                                   .extract_document_main = extract_document_unavailable,
                                   .ssh_proxy_main = ssh_proxy_unavailable,
                                   .app_run = tessary::lib::app_run,
                               });
}
