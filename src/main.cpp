#include <cstdio>

#include "entry/program_main.hpp"
#include "lib/app_run.hpp"
#include "pdf/extract_main.hpp"

namespace {

// Exit code of the mode whose body is not part of this build yet.
constexpr int kSshProxyUnavailable = 70;

int ssh_proxy_unavailable() {
  std::fputs("tessary: the ssh-proxy mode is not built yet\n", stderr);
  return kSshProxyUnavailable;
}

}  // namespace

int main(int argc, char** argv) {
  tessary::entry::program_main(argc, argv,
                               {
                                   .extract_document_main = tessary::pdf::extract_document_main,
                                   .ssh_proxy_main = ssh_proxy_unavailable,
                                   .app_run = tessary::lib::app_run,
                               });
}
