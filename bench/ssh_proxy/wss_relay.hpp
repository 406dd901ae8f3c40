#pragma once

namespace tessary::bench {

// `ssh_proxy_bench wss-relay PORT HOST CA_FILE TOKEN_FILE`: a proxy command that relays
// standard input and output through a WebSocket over TLS to 127.0.0.1:PORT (HOST for SNI and
// the certificate), the baseline the ssh-proxy mode is measured against. Returns the exit code.
int run_wss_relay(int argc, char** argv);

// `ssh_proxy_bench cpu-of FILE COMMAND...`: runs COMMAND (standard input and output passed on)
// and writes the CPU seconds it used, user and system, to FILE once it ends. ssh's hang-up at
// the end of a session is left to COMMAND's own end of the connection.
int run_cpu_of(int argc, char** argv);

}  // namespace tessary::bench
