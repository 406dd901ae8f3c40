/*
 * Passes the command line to program_main together with three entry functions, so they are wired
 * together here; if program_main returns, the process exits with status 0.
 */
#include "agent_ssh/proxy/ssh_proxy.hpp"
#include "entry/program_main.hpp"
#include "lib/app_run.hpp"
#include "pdf/extract_main.hpp"

int main(int argc, char** argv) {
  tessary::entry::program_main(argc, argv,
                               {
                                   .extract_document_main = tessary::pdf::extract_document_main,
                                   .ssh_proxy_main = tessary::agent_ssh::ssh_proxy_main,
                                   .app_run = tessary::lib::app_run,
                               });
}
