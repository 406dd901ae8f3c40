#include "agent_ssh/proxy/ssh_proxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent_ssh/created_key.hpp"
#include "agent_ssh/ssh_ids.hpp"
#include "base/async/blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/fd_write_all.hpp"
#include "base/json/reader.hpp"
#include "base/unique_fd.hpp"
#include "platform/home_folder.hpp"
#include "token_store/machine_guid.hpp"
#include "token_store/sealed_blob.hpp"

namespace tessary::agent_ssh {
namespace {

namespace asio = boost::asio;
namespace websocket = net::websocket;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr std::string_view kUsage = "usage: ssh-proxy --agent <agentId> --key <keyId>";
constexpr std::string_view kNotSetUp =
    "Tessary: this computer isn't set up for SSH to that agent any more. Set it up again in the "
    "agent's settings in Tessary.";
constexpr auto kConnectLimit = 30s;
constexpr auto kDrainLimit = 2s;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

void print_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  (void)std::fwrite(out.data(), 1, out.size(), stderr);
  (void)std::fflush(stderr);
}

std::uint16_t code_for_refusal(int status) {
  switch (status) {
    case 401:
      return 4401;
    case 403:
    case 404:
      return 4403;
    case 409:
    case 503:
      return 4409;
    default:
      return 4500;
  }
}

bool is_header_value(std::string_view token) {
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view data) { return fd_write_all(fd, data).has_value(); }

// Standard input or output. A pipe or a socket (what ssh hands its proxy command) is read and
// written through the session's reactor, without a thread per operation; anything else (a file,
// a terminal) blocks on `pool`, one operation at a time, counted in `blocked` while it runs.
class StandardStream {
 public:
  StandardStream(const asio::any_io_executor& executor, int fd, async::BlockingPool& pool,
                 int& blocked)
      : fd_(fd), pool_(pool), blocked_(blocked) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own >= 0) async_.emplace(executor, own);
  }

  // Up to `buffer.size()` bytes; 0 at the end of input, -1 on a failure.
  asio::awaitable<ssize_t> read_some(std::span<char> buffer) {
    if (async_) {
      auto [ec, n] =
          co_await async_->async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
      if (ec == asio::error::eof) co_return 0;
      if (ec) co_return -1;
      co_return static_cast<ssize_t>(n);
    }
    auto read = [fd = fd_, buffer]() -> ssize_t {
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0 || errno != EINTR) return n;
      }
    };
    ++blocked_;
    const ssize_t n = co_await async::run_blocking(pool_, std::move(read));
    --blocked_;
    co_return n;
  }

  // All of `data`, or false.
  asio::awaitable<bool> write_all(std::string_view data) {
    if (async_) {
      auto [ec, n] =
          co_await asio::async_write(*async_, asio::buffer(data.data(), data.size()), kAwait);
      co_return !ec;
    }
    auto write = [fd = fd_, data] { return agent_ssh::write_all(fd, data); };
    ++blocked_;
    const bool written = co_await async::run_blocking(pool_, std::move(write));
    --blocked_;
    co_return written;
  }

 private:
  int fd_;
  async::BlockingPool& pool_;
  int& blocked_;
  std::optional<asio::posix::stream_descriptor> async_;
};

// The file status flags of the standard handles, put back when the mode ends: the reactor makes
// a pipe or socket non-blocking, and the handle may be shared with the parent.
class FlagsRestore {
 public:
  explicit FlagsRestore(std::initializer_list<int> fds) {
    for (const int fd : fds) saved_.push_back({fd, ::fcntl(fd, F_GETFL)});
  }
  ~FlagsRestore() {
    for (const auto& [fd, flags] : saved_) {
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags);
    }
  }
  FlagsRestore(const FlagsRestore&) = delete;
  FlagsRestore& operator=(const FlagsRestore&) = delete;

 private:
  std::vector<std::pair<int, int>> saved_;
};

// Where a session's piping runs: an io_context of its own, run by one thread. On the runtime's
// two workers every completion would be handed from one thread to the other (a futex wake and
// a reactor interrupt per message, about a fifth of the proxy's CPU).
struct PipeContext {
  asio::io_context io{1};
  // Jobs of the blocking pool under way: while one runs, its completion may still be posted
  // here, so the context must outlive it.
  int blocked = 0;
};

// Shared by the two directions of a session; both run on its context's one thread.
struct SessionShared {
  SessionShared(websocket::Connection connection, const asio::any_io_executor& executor,
                int input_fd, int output_fd, async::BlockingPool& pool, int& blocked)
      : socket(std::move(connection)),
        input(executor, input_fd, pool, blocked),
        output(executor, output_fd, pool, blocked),
        input_ended(executor, asio::steady_timer::time_point::max()) {}
  websocket::Connection socket;
  StandardStream input;
  StandardStream output;
  bool input_done = false;
  asio::steady_timer input_ended;  // cancelled when the input direction ends
};

// Socket to standard output: each binary message written whole before the next is read.
asio::awaitable<ProxyOutcome> socket_to_output(std::shared_ptr<SessionShared> shared) {
  for (;;) {
    auto message = co_await shared->socket.read_view();
    if (!message) {
      if (message.error().kind == websocket::ErrorKind::kClosed)
        co_return ProxyOutcome::clean_end();
      co_return ProxyOutcome::failed(message.error().message);
    }
    switch (message->kind) {
      case websocket::MessageKind::kText:
        continue;
      case websocket::MessageKind::kClose:
        if (!message->close_code || *message->close_code == 1000) {
          co_return ProxyOutcome::clean_end();
        }
        co_return ProxyOutcome::closed(*message->close_code, std::move(message->close_reason));
      case websocket::MessageKind::kBinary:
        break;
    }
    if (!co_await shared->output.write_all(message->data)) co_return ProxyOutcome::clean_end();
  }
}

// Standard input to the socket, one binary message per read. At the end a close without code
// goes out while the other direction keeps writing what still arrives.
asio::awaitable<void> input_to_socket(std::shared_ptr<SessionShared> shared) {
  std::vector<char> buffer(kProxyReadSize);
  for (;;) {
    const ssize_t n = co_await shared->input.read_some(buffer);
    if (n <= 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (!co_await shared->socket.write_binary(piece)) {
      shared->input_done = true;
      shared->input_ended.cancel();
      co_return;
    }
  }
  shared->input_done = true;
  shared->input_ended.cancel();
  (void)co_await shared->socket.send_close();
}

// Completes 2 s after the input direction ended.
asio::awaitable<void> drain_after_input(std::shared_ptr<SessionShared> shared) {
  if (!shared->input_done) {
    (void)co_await shared->input_ended.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!shared->input_done) co_return;  // cancelled: the socket side ended first
  }
  asio::steady_timer drain(co_await asio::this_coro::executor, kDrainLimit);
  (void)co_await drain.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The four members of a token record, each once.
std::optional<ProxySecret> read_secret_members(json::Reader& reader) {
  std::optional<std::string> agent_id, key_id, connect_url;
  std::optional<SecretString> token;
  std::string scratch;
  std::string key_scratch;
  if (!reader.begin_object()) return std::nullopt;
  for (;;) {
    auto key = reader.next_key(key_scratch);
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::string name(**key);
    std::optional<std::string>* text = name == "agentId"      ? &agent_id
                                       : name == "keyId"      ? &key_id
                                       : name == "connectUrl" ? &connect_url
                                                              : nullptr;
    if (text == nullptr && name != "token") {
      if (!reader.skip_value()) return std::nullopt;
      continue;
    }
    const auto kind = reader.peek();
    if (!kind || *kind != json::ValueKind::kString) return std::nullopt;
    auto value = reader.read_string(scratch);
    if (!value) return std::nullopt;
    if (text != nullptr) {
      if (*text) return std::nullopt;
      *text = std::string(*value);
    } else {
      if (token) return std::nullopt;
      token = SecretString(*value);
    }
    secure_zero(scratch.data(), scratch.size());
  }
  secure_zero(scratch.data(), scratch.size());
  if (!reader.finish() || !agent_id || !key_id || !token || !connect_url) return std::nullopt;
  return ProxySecret{std::move(*agent_id), std::move(*key_id), std::move(*token),
                     std::move(*connect_url)};
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<ProxyArgs, std::string> parse_proxy_args(std::span<const char* const> args) {
  if (args.size() < 2 || std::string_view(args[1]) != "ssh-proxy") {
    return std::unexpected(std::string(kUsage));
  }
  std::optional<std::string> agent_id, key_id;
  for (std::size_t i = 2; i < args.size(); i += 2) {
    const std::string_view option = args[i];
    std::optional<std::string>* slot = option == "--agent" ? &agent_id
                                       : option == "--key" ? &key_id
                                                           : nullptr;
    if (slot == nullptr) return std::unexpected("unknown option " + std::string(option));
    if (i + 1 >= args.size()) return std::unexpected(std::string(option) + " needs a value");
    const std::string_view value = args[i + 1];
    if (!is_valid_agent_id(value)) {
      return std::unexpected(std::string(option) + " value is not valid");
    }
    *slot = std::string(value);
  }
  if (!agent_id || !key_id) return std::unexpected(std::string(kUsage));
  return ProxyArgs{std::move(*agent_id), std::move(*key_id)};
}

std::optional<ProxySecret> read_proxy_secret(std::string_view plaintext) {
  json::Reader reader(plaintext);
  return read_secret_members(reader);
}

std::optional<ProxySecret> load_proxy_secret(const std::filesystem::path& home,
                                             const ProxyArgs& args,
                                             const token_store::SessionKey& key) {
  const auto path = proxy_token_path(home, args.key_id);
  if (!path) return std::nullopt;
  auto sealed = read_whole_file(*path);
  if (!sealed) return std::nullopt;
  auto plaintext = token_store::sealed_blob_open(crypto::as_bytes(*sealed), key);
  secure_zero(sealed->data(), sealed->size());
  if (!plaintext) return std::nullopt;
  auto secret = read_proxy_secret(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  plaintext->clear();
  if (!secret || secret->agent_id != args.agent_id || secret->key_id != args.key_id) {
    return std::nullopt;
  }
  return secret;
}

namespace {

// The session on its pipe context's thread.
asio::awaitable<ProxyOutcome> pipe_session(int input_fd, int output_fd, std::string connect_url,
                                           SecretString token,
                                           websocket::ClientInjections injections,
                                           async::BlockingPool& pool, int& blocked) {
  if (!check_connect_url(connect_url)) {
    co_return ProxyOutcome::failed("the saved connection address is not a Tessary address");
  }
  if (!is_header_value(token.view()))
    co_return ProxyOutcome::failed("the saved token is unreadable");
  const auto executor = co_await asio::this_coro::executor;
  websocket::Client client(executor, std::move(injections));
  websocket::ConnectOptions options;
  options.timeout = kConnectLimit;
  options.message_limit = kProxyMessageLimit;
  options.single_threaded = true;  // the pipe context has one thread
  // Built in place at its final size; the client wipes every copy it makes.
  constexpr std::string_view kBearer = "Bearer ";
  std::string bearer;
  bearer.reserve(kBearer.size() + token.size());
  bearer.append(kBearer).append(token.view());
  token.clear();
  options.headers.push_back({"authorization", std::move(bearer)});
  wipe(bearer);  // a short value stays behind in the string itself
  auto connected = co_await client.connect(connect_url, std::move(options));
  if (!connected) {
    const websocket::Error& error = connected.error();
    if (error.kind == websocket::ErrorKind::kRefused) {
      co_return ProxyOutcome::closed(code_for_refusal(error.status), {});
    }
    if (error.kind == websocket::ErrorKind::kTimeout) co_return ProxyOutcome::failed("timed out");
    co_return ProxyOutcome::failed(error.message);
  }

  auto shared = std::make_shared<SessionShared>(std::move(*connected), executor, input_fd,
                                                output_fd, pool, blocked);
  asio::co_spawn(executor, input_to_socket(shared), [](std::exception_ptr) {});
  auto ended = co_await (socket_to_output(shared) || drain_after_input(shared));
  ProxyOutcome outcome = ProxyOutcome::clean_end();
  if (ended.index() == 0) {
    outcome = std::move(std::get<0>(ended));
    // While draining, only a close by the service says more than a clean end.
    if (shared->input_done && outcome.kind != ProxyOutcome::Kind::kClosed) {
      outcome = ProxyOutcome::clean_end();
    }
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<ProxyOutcome> ssh_proxy_session(int input_fd, int output_fd,
                                                std::string connect_url, SecretString token,
                                                websocket::ClientInjections injections) {
  async::Runtime* runtime = async::Runtime::current();
  auto* context = new PipeContext;
  std::optional<ProxyOutcome> outcome;
  asio::co_spawn(context->io,
                 pipe_session(input_fd, output_fd, std::move(connect_url), std::move(token),
                              std::move(injections), runtime->blocking_pool(), context->blocked),
                 [&outcome, context](std::exception_ptr error, ProxyOutcome ended) {
                   if (!error) outcome = std::move(ended);
                   // The abandoned direction stays suspended; run() returns.
                   context->io.stop();
                 });
  auto run = [context] { context->io.run(); };
  co_await async::run_long_blocking(std::move(run));
  // With a job of the pool still under way (a read of a terminal, say) the context stays: the
  // process ends right after the session.
  if (context->blocked == 0) delete context;
  if (!outcome) co_return ProxyOutcome::failed("the session ended unexpectedly");
  co_return std::move(*outcome);
}

int ssh_proxy_run(std::span<const char* const> args, const ProxyEnvironment& env) {
  auto parsed = parse_proxy_args(args);
  if (!parsed) {
    print_line("Tessary ssh-proxy: " + parsed.error());
    return 64;
  }
  if (!env.home) {
    print_line("Tessary: can't find your home folder.");
    return 1;
  }
  const auto key = proxy_token_key(*env.machine_id);
  if (!key) {
    print_line("Tessary: can't read this computer's id to unlock the SSH token.");
    return 1;
  }
  auto secret = load_proxy_secret(*env.home, *parsed, *key);
  if (!secret) {
    print_line(kNotSetUp);
    return 2;
  }
  // Never destroyed: a read of standard input may still block on the pool when the session has
  // ended, and the process ends right after this returns.
  async::Runtime* runtime = nullptr;
  try {
    runtime = new async::Runtime(2, 2);
  } catch (const std::exception& error) {
    print_line(std::string("Tessary: ") + error.what());
    return 1;
  }
  const FlagsRestore restore{env.input_fd, env.output_fd};
  const ProxyOutcome outcome = runtime->block_on(
      ssh_proxy_session(env.input_fd, env.output_fd, std::move(secret->connect_url),
                        std::move(secret->token), env.injections));
  const ProxyReport report = proxy_outcome_report(outcome);
  if (report.line) print_line(*report.line);
  return report.exit_code;
}

int ssh_proxy_main(std::span<const char* const> args) {
  // ssh closing its end of the pipe makes a write fail instead of ending the process.
  (void)::signal(SIGPIPE, SIG_IGN);
  ProxyEnvironment env;
  env.home = platform::home_folder();
  env.machine_id = &token_store::process_machine_id_source();
  return ssh_proxy_run(args, env);
}

}  // namespace tessary::agent_ssh
