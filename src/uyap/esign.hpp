#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "base/zeroize.hpp"
#include "local_mcp/computer_use_link.hpp"
#include "uyap/mcp_reply.hpp"

namespace tessary::async {
class Clock;
}

namespace tessary::uyap {

inline constexpr std::string_view kEsignMethod = "tessary/esign_forward";
inline constexpr std::string_view kEsignLogTarget = "app_lib::uyap::esign";
inline constexpr std::size_t kEsignBodyLimit = 4096;
inline constexpr std::size_t kSignerReplyLimit = 262'144;
inline constexpr std::string_view kSignerOrigin = "http://127.0.0.1:5975";
// The UYAP login sentence in standard base64: the only content that can ever be signed.
inline constexpr std::string_view kLoginSentence =
    "QWRhbGV0IEJha2FubMSxxJ/EsSBCaWxnaSDEsMWfbGVtIEdlbmVsIE3DvGTDvHJsw7zEn8O8IHRhcmFmxLFuZGFuIGdl"
    "bGnFn3RpcmlsZW4gdXlndWxhbWF5YSBlLWltemEgZ2lyacWfIHlhcG1hayBpc3RpeW9ydW0u";

// A checked e-sign request. The PIN lives in a wiped buffer.
struct EsignOp {
  enum class Kind { kCertificates, kSign };
  Kind kind = Kind::kCertificates;
  std::string certificate_id;
  SecretString pin;
};

struct SignerRequest {
  std::string method;
  std::string path;
  std::optional<SecretString> body;  // holds the PIN: wiped when the exchange ends
};

struct SignerReply {
  std::uint16_t status = 0;
  std::string body;
};

// Reaches the local e-signature agent: a reply, or one of the error codes.
using EsignTransport =
    std::function<boost::asio::awaitable<std::expected<SignerReply, std::string>>(
        const SignerRequest&)>;

// How often and how many times listing and signing may be tried. Guarded by the state's mutex.
struct EsignGate {
  std::optional<std::chrono::steady_clock::time_point> window_start;
  std::uint32_t window_count = 0;
  std::uint32_t sign_attempts = 0;
  bool sign_in_flight = false;
};

// The UYAP bridge's managed state: the e-sign gate and the uyap server's session slot.
class UyapState {
 public:
  // `clock` (monotonic time of the gate) must outlive the state; null: the system clock.
  explicit UyapState(async::Clock* clock = nullptr) : clock_(clock) {}
  UyapState(const UyapState&) = delete;
  UyapState& operator=(const UyapState&) = delete;

  std::chrono::steady_clock::time_point now() const;

  std::mutex gate_mutex;
  EsignGate gate;
  local_mcp::McpSessionSlot mcp_session;

 private:
  async::Clock* clock_;
};

// The checks of "params", in their order; the first failure's code.
std::expected<EsignOp, std::string_view> esign_params_check(const json::Value& params);
std::expected<void, std::string_view> esign_body_key_check(const json::Value& body);
std::expected<void, std::string_view> esign_certificate_id_check(const json::Value* id);
std::expected<void, std::string_view> esign_pin_check(const json::Value* pin);

// Admits a listing (30 per fixed 60-second window) or a signing (one at a time, none after two
// in a row without signed data); a refusal's code leaves the gate unchanged.
std::expected<void, std::string_view> esign_gate_admit(EsignGate& gate, EsignOp::Kind kind,
                                                       std::chrono::steady_clock::time_point now);
// Ends an admitted signing; signed data resets the attempts.
void esign_gate_release(EsignGate& gate, bool signed_data);

SignerRequest esign_signer_request(const EsignOp& op);
// Status 200 and a JSON object with a non-empty string "signedData", at the top or in "data".
bool esign_signed_data_read(std::uint16_t status, std::string_view body);

// Logs "uyap_esign refused code={}" and answers the -32000 error with the code.
BuiltinMcpReply esign_error_reply(const JsonRpcId& id, std::string_view code);
// The 200 reply of {"id", "jsonrpc", and `member_name`: `member`}.
BuiltinMcpReply esign_jsonrpc_reply(const JsonRpcId& id, std::string_view member_name,
                                    const json::Value& member);

// The e-sign method for a uyap POST whose body mentions it: an answer, or none when the body is
// not a JSON object whose "method" is exactly "tessary/esign_forward". Bodies over 4096 bytes are
// refused before parsing. Dropping the exchange while it waits releases an admitted signing as
// failed and wipes the PIN and the signer body.
boost::asio::awaitable<std::optional<BuiltinMcpReply>> esign_forward(
    std::string_view body, UyapState& state, const EsignTransport& transport);

// The local agent over plain HTTP at `origin` (http://127.0.0.1:5975 in production): no proxy,
// no redirects, 45 s for the whole exchange, replies up to 262144 bytes.
EsignTransport local_signer_transport(std::string origin = std::string(kSignerOrigin));

}  // namespace tessary::uyap
