// The process entry wired to bodies that report which mode ran. Their output goes through
// stdio's buffer on purpose: the entry must flush it before it ends the process.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>

#include "entry/program_main.hpp"

namespace {

// A live object whose destructor must not run when a mode ends the process.
struct Witness {
  ~Witness() { std::fputs("destructor ran\n", stdout); }
};

int extract() {
  static Witness witness;
  std::fputs("extract\n", stdout);
  if (const char* bulk = std::getenv("MODE_PROBE_BULK"); bulk != nullptr) {
    const std::string chunk(1024, 'x');
    for (int i = 0; i < std::atoi(bulk); ++i) std::cout << chunk;
  }
  return 3;
}

int ssh_proxy(std::span<const char* const> args) {
  // The body gets the whole command line.
  const bool whole = args.size() >= 2 && std::string(args[1]) == "ssh-proxy";
  std::fputs(whole ? "proxy\n" : "proxy without its command line\n", stdout);
  return 4;
}

int app(std::span<const char* const> args) {
  // The application gets the whole command line too.
  std::fputs(args.empty() || args.size() == 1 || std::string(args[1]) != "--app-arg"
                 ? "app\n"
                 : "app with its arguments\n",
             stdout);
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  tessary::entry::program_main(
      argc, argv, {.extract_document_main = extract, .ssh_proxy_main = ssh_proxy, .app_run = app});
}
