/*
 * Answers one JSON-RPC method by passing a certificate listing or a signing to an agent on the
 * local machine. esign_forward checks the request, asks the gate for admission, builds the
 * signer's HTTP request and hands it to the transport, then wraps the reply as JSON-RPC. The gate
 * is shared by the exchanges of one state and is used under its mutex; an admitted signing
 * occupies it until SigningGuard gives it back. The PIN travels through the parsed request, the
 * checked operation and the signer body, so the lifetimes of these objects matter.
 */
#include "uyap/esign.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/json/reader.hpp"
#include "base/json/value_wipe.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "net/http/client.hpp"
#include "net/url/whatwg.hpp"
#include "uyap/signer_owner.hpp"

namespace tessary::uyap {
namespace {

using namespace std::string_view_literals;

constexpr std::uint32_t kListingsPerWindow = 30;
constexpr auto kListingWindow = std::chrono::seconds(60);
constexpr std::uint32_t kSignAttemptsBeforeLock = 2;
constexpr auto kSignerExchangeLimit = std::chrono::seconds(45);
constexpr std::string_view kCertificatesPath = "/api/v1/signature/getCertificates";
constexpr std::string_view kSignPath = "/api/v1/signature/sign";

// Unicode scalar values of a valid UTF-8 text.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped. The two bytes C4 B1 count as one:
  // C4 masks to C0 and is counted, B1 masks to 80 and is not.
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// The pointer is borrowed from the object and ends with it; null means the member is absent.
const json::Value* member(const json::Value& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A missing member, a wrong type, an empty text and one over the limit all give the same code. The
// limit is inclusive and counts characters, not bytes: with 64, a text of 64 two-byte letters
// passes and one of 65 does not.
std::expected<void, std::string_view> text_check(const json::Value* value, std::size_t limit,
                                                 std::string_view code) {
  if (!value || !value->is_string()) return std::unexpected(code);
  const auto& text = value->get_ref<const json::Value::string_t&>();
  if (text.empty() || scalar_count(text) > limit) return std::unexpected(code);
  return {};
}

// Ends an admitted signing as failed unless released, and wipes the PIN and the signer body, on
// every path out of the exchange, its destruction while waiting included.
class SigningGuard {
 public:
  SigningGuard(UyapState& state, EsignOp& op, SignerRequest& request)
      : state_(state), op_(op), request_(request), pending_(op.kind == EsignOp::Kind::kSign) {}
  SigningGuard(const SigningGuard&) = delete;
  SigningGuard& operator=(const SigningGuard&) = delete;
  ~SigningGuard() {
    if (request_.body) request_.body->clear();
    // Does nothing if the signing was already released with its real result; otherwise it counts
    // as failed.
    release(false);
    op_.pin.clear();
  }

  void release(bool signed_data) {
    // False from the start for a listing, which holds no place in the gate, and after the first
    // release. Without this test the destructor could end a signing admitted later by another
    // exchange.
    if (!pending_) return;
    pending_ = false;
    std::lock_guard lock(state_.gate_mutex);
    esign_gate_release(state_.gate, signed_data);
  }

 private:
  UyapState& state_;
  EsignOp& op_;
  SignerRequest& request_;
  bool pending_;
};

// Wipes a parsed request (it may hold the PIN) when it goes.
struct TreeWipe {
  json::Value& value;
  ~TreeWipe() { json::json_value_wipe(value); }
};

// The listener check for the signer at `origin` (http://127.0.0.1:port).
std::expected<void, std::string> signer_owner_check(const std::string& origin) {
  auto url = net::WhatwgUrl::parse(origin);
  // Compares the host as text, so a name such as localhost is refused too.
  if (!url || !url->host || *url->host != "127.0.0.1") {
    return std::unexpected("the signer's address " + origin + " is not on 127.0.0.1");
  }
  const auto port = url->port ? url->port : net::whatwg_default_port(url->scheme);
  if (!port) return std::unexpected("the signer's address " + origin + " has no port");
  return signer_listener_check(*port);
}

boost::asio::awaitable<std::expected<SignerReply, std::string>> local_signer_call(
    std::string origin, const SignerRequest& request) {
  net::http::ClientProfile profile = net::http::request_client_profile();
  // With no limit on single reads, the overall limit alone bounds a slow signer, for instance one
  // that waits for its user.
  profile.read_limit.reset();
  profile.overall_limit = kSignerExchangeLimit;
  profile.redirects = net::http::RedirectPolicy::none();
  profile.proxy = "";
  profile.versions = net::http::HttpVersions::kHttp11Only;
  profile.wipe_memory = true;  // the sign request's body carries the PIN
  std::unique_ptr<net::http::Client> client;
  try {
    client = std::make_unique<net::http::Client>(co_await boost::asio::this_coro::executor,
                                                 std::move(profile));
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("client_build_failed"));
  }

  net::http::Request http;
  http.method = request.method;
  http.url = origin + request.path;
  if (request.method == "POST") {
    http.headers.push_back({"content-type", "application/json"});
    http.headers.push_back({"accept", "application/json"});
  } else if (request.method != "GET") {
    co_return std::unexpected(std::string("bad_method"));
  }
  // A listing has no body and skips the owner check.
  if (request.body) {
    // The body carries the PIN: it goes only to a signer run by this person or by the system.
    if (auto owned = signer_owner_check(origin); !owned) {
      log::warn(kEsignLogTarget, "uyap_esign signer not trusted with the PIN: {}", owned.error());
      co_return std::unexpected(std::string("signer_unreachable"));
    }
    http.body = std::string(request.body->view());
    http.wipe_body = true;
  }

  auto response = co_await client->send(std::move(http));
  if (!response) co_return std::unexpected(std::string("signer_unreachable"));
  std::string body;
  for (;;) {
    auto piece = co_await response->next_piece();
    if (!piece) co_return std::unexpected(std::string("signer_read_failed"));
    // Two levels: a failed read was handled above, while an empty piece marks the end of the body.
    if (!*piece) break;
    // Tested before appending, so the buffer does not grow past the limit; a reply of exactly
    // 262144 bytes still passes.
    if (body.size() + (*piece)->size() > kSignerReplyLimit) {
      co_return std::unexpected(std::string("signer_reply_too_large"));
    }
    body += **piece;
  }
  co_return SignerReply{static_cast<std::uint16_t>(response->status()), std::move(body)};
}

}  // namespace

std::chrono::steady_clock::time_point UyapState::now() const {
  return clock_ ? clock_->steady_now() : std::chrono::steady_clock::now();
}

std::expected<void, std::string_view> esign_body_key_check(const json::Value& body) {
  for (const auto& [key, value] : body.items()) {
    if (key != "certificateId" && key != "password" && key != "content") {
      return std::unexpected("unknown_body_key"sv);
    }
  }
  return {};
}

std::expected<void, std::string_view> esign_certificate_id_check(const json::Value* id) {
  return text_check(id, 256, "bad_certificate_id");
}

std::expected<void, std::string_view> esign_pin_check(const json::Value* pin) {
  return text_check(pin, 64, "bad_pin");
}

std::expected<EsignOp, std::string_view> esign_params_check(const json::Value& params) {
  if (!params.is_object()) return std::unexpected("bad_params"sv);
  for (const auto& [key, value] : params.items()) {
    if (key != "op" && key != "body") return std::unexpected("unknown_param"sv);
  }
  const json::Value* op = member(params, "op");
  if (!op || !op->is_string() || (*op != "sign" && *op != "certificates")) {
    return std::unexpected("unknown_op"sv);
  }
  const json::Value* body = member(params, "body");
  EsignOp checked;
  if (*op == "certificates") {
    if (body) return std::unexpected("unexpected_body"sv);
    return checked;
  }
  if (!body || !body->is_object()) return std::unexpected("bad_body"sv);
  // Keys are checked before values, so a body with both an extra key and wrong content is refused
  // as unknown_body_key.
  if (auto keys = esign_body_key_check(*body); !keys) return std::unexpected(keys.error());
  const json::Value* content = member(*body, "content");
  if (!content || !content->is_string() || *content != kLoginSentence) {
    return std::unexpected("content_not_login_sentence"sv);
  }
  const json::Value* id = member(*body, "certificateId");
  if (auto good = esign_certificate_id_check(id); !good) return std::unexpected(good.error());
  const json::Value* pin = member(*body, "password");
  if (auto good = esign_pin_check(pin); !good) return std::unexpected(good.error());
  checked.kind = EsignOp::Kind::kSign;
  checked.certificate_id = id->get<std::string>();
  // Taken by reference, so no plain string copy of the PIN is made on the way into the wiped
  // buffer.
  checked.pin = SecretString(pin->get_ref<const json::Value::string_t&>());
  return checked;
}

std::expected<void, std::string_view> esign_gate_admit(EsignGate& gate, EsignOp::Kind kind,
                                                       std::chrono::steady_clock::time_point now) {
  if (kind == EsignOp::Kind::kCertificates) {
    // The window starts with a listing, not on a fixed schedule. If the first comes at 0 s, 29
    // more are admitted before 60 s; one at exactly 60 s opens a new window with a count of 1.
    if (!gate.window_start || now >= *gate.window_start + kListingWindow) {
      gate.window_start = now;
      gate.window_count = 1;
      return {};
    }
    if (gate.window_count >= kListingsPerWindow) return std::unexpected("rate_limited"sv);
    ++gate.window_count;
    return {};
  }
  if (gate.sign_in_flight) return std::unexpected("sign_in_flight"sv);
  if (gate.sign_attempts >= kSignAttemptsBeforeLock) return std::unexpected("locked"sv);
  // Counted on admission, not on failure, so an exchange that is dropped has already used its
  // attempt. Two signings without signed data bring the count to 2 and the third is locked; signed
  // data on the second sets it back to 0.
  ++gate.sign_attempts;
  gate.sign_in_flight = true;
  return {};
}

void esign_gate_release(EsignGate& gate, bool signed_data) {
  // Cleared for a failure too, otherwise later signings would be refused as in flight.
  gate.sign_in_flight = false;
  if (signed_data) gate.sign_attempts = 0;
}

SignerRequest esign_signer_request(const EsignOp& op) {
  if (op.kind == EsignOp::Kind::kCertificates) {
    return SignerRequest{"GET", std::string(kCertificatesPath), std::nullopt};
  }
  // Members in this order: certificateId, content, password.
  SecretString body;
  std::string id_text;
  // The writer adds the quotes and escapes, so a quote inside the id cannot end the string early.
  // The login sentence is plain base64 and gets its quotes from the literals below.
  json::write_string(id_text, op.certificate_id);
  std::string pin_text;
  json::write_string(pin_text, op.pin.view());
  // The fixed pieces take 43 characters, so 64 covers them and the appends fit in the reserved
  // space.
  body.reserve(64 + id_text.size() + kLoginSentence.size() + pin_text.size());
  body.append(R"({"certificateId":)");
  body.append(id_text);
  body.append(R"(,"content":")");
  body.append(kLoginSentence);
  body.append(R"(","password":)");
  body.append(pin_text);
  body.append("}");
  // This plain string holds a second copy of the PIN, which the wiping of the body does not reach.
  wipe(pin_text);
  return SignerRequest{"POST", std::string(kSignPath), std::move(body)};
}

bool esign_signed_data_read(std::uint16_t status, std::string_view body) {
  if (status != 200) return false;
  auto value = json::parse(body);
  if (!value || !value->is_object()) return false;
  auto has_signed_data = [](const json::Value& object) {
    const json::Value* data = member(object, "signedData");
    return data && data->is_string() && !data->get_ref<const json::Value::string_t&>().empty();
  };
  // An empty signedData at the top does not settle it: the nested "data" object is still looked
  // at.
  if (has_signed_data(*value)) return true;
  const json::Value* data = member(*value, "data");
  return data && data->is_object() && has_signed_data(*data);
}

BuiltinMcpReply esign_jsonrpc_reply(const JsonRpcId& id, std::string_view member_name,
                                    const json::Value& member) {
  // HTTP status 200 is used for errors as well; the refusal is carried in the JSON-RPC member.
  return mcp_json_reply(200, std::nullopt, jsonrpc_reply_text(id, member_name, member));
}

BuiltinMcpReply esign_error_reply(const JsonRpcId& id, std::string_view code) {
  log::info(kEsignLogTarget, "uyap_esign refused code={}", code);
  return esign_jsonrpc_reply(id, "error",
                             json::Value{{"code", -32000}, {"message", std::string(code)}});
}

boost::asio::awaitable<std::optional<BuiltinMcpReply>> esign_forward(
    std::string_view body, UyapState& state, const EsignTransport& transport) {
  // Nothing has been parsed yet, so the caller's id is unknown and a default one is answered.
  if (body.size() > kEsignBodyLimit) co_return esign_error_reply(JsonRpcId(), "too_large");
  auto parsed = json::parse(body);
  if (!parsed) co_return std::nullopt;
  // Declared after the parsed value, so it is destroyed first and wipes a tree that still exists.
  // It also covers the early returns below.
  TreeWipe tree_wipe{*parsed};
  if (!parsed->is_object()) co_return std::nullopt;
  const json::Value* method = member(*parsed, "method");
  if (!method || !method->is_string() || *method != kEsignMethod) co_return std::nullopt;
  const JsonRpcId id = JsonRpcId::of(*parsed, body);
  // Stands in for absent params, which are then refused as bad_params because null is not an
  // object.
  static const json::Value kNull = nullptr;
  const json::Value* params = member(*parsed, "params");

  auto op = esign_params_check(params ? *params : kNull);
  if (!op) co_return esign_error_reply(id, op.error());
  {
    // The inner scope frees the mutex before the exchange is awaited; the guard locks the same
    // mutex again on release.
    std::lock_guard lock(state.gate_mutex);
    if (auto admitted = esign_gate_admit(state.gate, op->kind, state.now()); !admitted) {
      co_return esign_error_reply(id, admitted.error());
    }
  }

  SignerRequest request = esign_signer_request(*op);
  // Declared after the operation and the request it refers to, so it is destroyed before them. It
  // must exist before the wait, since dropping the coroutine there runs its destructor.
  SigningGuard guard(state, *op, request);
  const auto started = state.now();
  auto reply = co_await transport(request);
  // A signing that got no reply is released as failed by the guard on this return.
  if (!reply) co_return esign_error_reply(id, reply.error());
  if (op->kind == EsignOp::Kind::kSign) {
    // Only the gate depends on this result. A reply with status 500 counts as a failed attempt,
    // yet its status and body are still passed on to the caller.
    guard.release(esign_signed_data_read(reply->status, reply->body));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.now() - started).count();
  log::info(kEsignLogTarget, "uyap_esign {} {} status={} bytes={} ms={}", request.method,
            request.path, reply->status, reply->body.size(), ms);
  json::Value result = json::Value::object();
  // The signer's bytes may not be valid UTF-8, which a JSON string has to be.
  result["body"] = text::utf8_lossy(reply->body);
  result["status"] = reply->status;
  co_return esign_jsonrpc_reply(id, "result", result);
}

EsignTransport local_signer_transport(std::string origin) {
  return [origin = std::move(origin)](const SignerRequest& request)
             -> boost::asio::awaitable<std::expected<SignerReply, std::string>> {
    // The lambda is not a coroutine itself. The origin is copied into the call, but the request
    // stays a reference, so the caller must keep it alive until the exchange ends, as
    // esign_forward does in its own frame.
    return local_signer_call(origin, request);
  };
}

}  // namespace tessary::uyap
