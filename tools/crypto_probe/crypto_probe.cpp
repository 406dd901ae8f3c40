// crypto-probe: drives the crypto and vault code from outside. One JSON request per line on
// standard input ({"op": ..., ...}), one compact JSON reply line each on standard output. Bytes
// are lowercase hex unless a field says otherwise; a bad request answers {"err": text}.
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>

#include "agent_vault/envelope.hpp"
#include "agent_vault/signer.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/base64.hpp"
#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/keccak.hpp"
#include "crypto/mldsa65.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/xwing.hpp"

namespace {

using namespace tessary;
using json::Value;

// A request that cannot be served; its text is the reply's "err".
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The reference points into `request` and is valid as long as that is. A missing field becomes the
// reply's error text, such as "missing seed".
const Value& member(const Value& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end()) throw BadRequest(std::string("missing ") + name);
  return *it;
}

// Checks the type first, so that a number or a list is reported under the field's name instead of
// as a JSON library exception.
std::string text(const Value& request, const char* name) {
  const Value& value = member(request, name);
  if (!value.is_string()) throw BadRequest(std::string(name) + " is not a string");
  return value.get<std::string>();
}

// The default size, the largest size_t, means that no length is checked; ops use it where the
// called code judges the length itself. With size 32, the text "00" decodes to one byte and is
// refused with "seed must be 32 bytes".
std::vector<std::uint8_t> bytes(const Value& request, const char* name,
                                std::size_t size = static_cast<std::size_t>(-1)) {
  auto decoded = crypto::hex_decode(text(request, name));
  if (!decoded) throw BadRequest(std::string(name) + " is not hex");
  if (size != static_cast<std::size_t>(-1) && decoded->size() != size) {
    throw BadRequest(std::string(name) + " must be " + std::to_string(size) + " bytes");
  }
  return *decoded;
}

// Does not check the length: `data` must hold at least N bytes, which callers ensure by asking
// bytes() for exactly N. The span refers to the vector, so the vector must outlive it.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& data) {
  return std::span<const std::uint8_t, N>(data.data(), N);
}

// The element count is passed on as the byte count, so the container must hold one-byte elements
// in one contiguous block.
template <class Container>
std::string hex(const Container& data) {
  return crypto::hex_encode(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Fails at two levels. A missing or non-string field throws BadRequest, while fields that are
// present but do not decode give an empty result, which hybrid_verify answers with "err" and
// signer_walk with "untrusted".
std::optional<agent_vault::VaultSigner> signer_of(const Value& value) {
  if (!value.is_object() || !value.contains("keyId") || !value.contains("ed25519") ||
      !value.contains("mldsa65")) {
    throw BadRequest("a signer is {keyId, ed25519, mldsa65}");
  }
  return agent_vault::decode_vault_signer(text(value, "keyId"), text(value, "ed25519"),
                                          text(value, "mldsa65"));
}

Value shake(const Value& r, bool wide) {
  const auto in = bytes(r, "in");
  const Value& len = member(r, "len");
  // Negative numbers and fractions are not unsigned and stop here. The limit, 1 << 24 = 16777216
  // bytes, bounds the buffer allocated next; the hex reply is twice as long. Zero is allowed and
  // gives an empty "out".
  if (!len.is_number_unsigned() || len.get<std::uint64_t>() > (1u << 24)) {
    throw BadRequest("len must be a whole number up to 16 MiB");
  }
  std::vector<std::uint8_t> out(len.get<std::size_t>());
  if (wide) {
    crypto::shake256(in, out);
  } else {
    crypto::shake128(in, out);
  }
  return {{"out", hex(out)}};
}

// Answers one request and keeps nothing for the next. Malformed requests throw BadRequest,
// failures of the called code come back as "err", and verdicts have their own members: "valid",
// "untrusted" or "refused".
Value serve(const Value& r) {
  if (!r.is_object()) throw BadRequest("a request is a JSON object");
  const std::string op = text(r, "op");
  if (op == "shake128" || op == "shake256") return shake(r, op == "shake256");
  if (op == "mlkem768_keygen") {
    const auto d = bytes(r, "d", 32), z = bytes(r, "z", 32);
    const auto keys = crypto::mlkem768_keygen_internal(fixed<32>(d), fixed<32>(z));
    return {{"ek", hex(keys.encaps_key)}, {"dk", hex(keys.decaps_key)}};
  }
  if (op == "mlkem768_encaps") {
    // No length is demanded of ek, so a key that mlkem768_encaps refuses is answered with that
    // function's own error text.
    const auto ek = bytes(r, "ek"), m = bytes(r, "m", 32);
    auto enc = crypto::mlkem768_encaps(ek, fixed<32>(m));
    if (!enc) return {{"err", std::string(enc.error().what)}};
    return {{"ct", hex(enc->ciphertext)}, {"ss", hex(enc->shared_secret)}};
  }
  if (op == "mlkem768_decaps") {
    // Both lengths are checked here because the call takes fixed-size views. There is no error
    // branch: in ML-KEM, a wrong ciphertext of the right length yields an unrelated secret, not a
    // failure.
    const auto dk = bytes(r, "dk", crypto::kMlKem768DecapsKeySize);
    const auto ct = bytes(r, "ct", crypto::kMlKem768CiphertextSize);
    const auto ss = crypto::mlkem768_decaps(fixed<crypto::kMlKem768DecapsKeySize>(dk),
                                            fixed<crypto::kMlKem768CiphertextSize>(ct));
    return {{"ss", hex(ss)}};
  }
  if (op == "xwing_keygen") {
    const auto seed = bytes(r, "seed", 32);
    return {{"pk", hex(crypto::xwing_keygen(fixed<32>(seed)).public_key)}};
  }
  if (op == "xwing_encaps") {
    const auto pk = bytes(r, "pk"), eseed = bytes(r, "eseed", 64);
    auto enc = crypto::xwing_encaps(pk, fixed<64>(eseed));
    if (!enc) return {{"err", std::string(enc.error().what)}};
    return {{"ct", hex(enc->ciphertext)}, {"ss", hex(enc->shared_secret)}};
  }
  if (op == "xwing_decaps") {
    const auto seed = bytes(r, "seed", 32), ct = bytes(r, "ct");
    // The key pair is derived from the seed again for this request, so the caller has to send the
    // seed and not an earlier reply.
    auto ss = crypto::xwing_decaps(crypto::xwing_keygen(fixed<32>(seed)), ct);
    if (!ss) return {{"err", std::string(ss.error().what)}};
    return {{"ss", hex(*ss)}};
  }
  if (op == "mldsa65_verify") {
    // Lengths are left to the verifier, so a one-byte key or signature answers "valid": false and
    // not an error.
    return {{"valid", crypto::mldsa65_verify(bytes(r, "pk"), bytes(r, "msg"), bytes(r, "sig"))}};
  }
  if (op == "ed25519_verify") {
    return {
        {"valid", crypto::ed25519_verify_strict(bytes(r, "pk"), bytes(r, "msg"), bytes(r, "sig"))}};
  }
  if (op == "hybrid_verify") {
    const auto signer = signer_of(member(r, "signer"));
    if (!signer) return {{"err", "the signer does not decode"}};
    auto sig = json::read_as_from_value<agent_vault::KeySig>(member(r, "sig"));
    // A signature of the wrong shape is a bad request; one that reads well but does not verify
    // answers "valid": false.
    if (!sig) throw BadRequest("sig: " + sig.error().message);
    return {{"valid", agent_vault::verify_hybrid_signature(*signer, bytes(r, "statement"), *sig)}};
  }
  // Asks whether the wanted key id can be reached from the pinned signers through the document's
  // transitions. With "p1" pinned and wanted, an empty transition list is enough. Undecodable
  // signers, an unreadable document and a failed walk all give the same "untrusted" reply.
  if (op == "signer_walk") {
    const Value& pinned_list = member(r, "pinned");
    if (!pinned_list.is_array()) throw BadRequest("pinned is a list of signers");
    std::vector<agent_vault::VaultSigner> pinned;
    bool all_decode = true;
    for (const Value& entry : pinned_list) {
      auto signer = signer_of(entry);
      if (!signer) {
        // One undecodable entry spoils the whole list, but the loop goes on, so a later entry of
        // the wrong shape is still reported as a bad request.
        all_decode = false;
        continue;
      }
      pinned.push_back(std::move(*signer));
    }
    const Value untrusted = {{"untrusted", true}};
    if (!all_decode) return untrusted;
    auto transitions = agent_vault::read_vault_keys_document(text(r, "document"));
    if (!transitions) return untrusted;
    auto reached =
        agent_vault::verify_key_transitions(text(r, "wanted"), std::move(pinned), *transitions);
    if (!reached) return untrusted;
    return {{"keyId", reached->key_id}};
  }
  if (op == "envelope_open") {
    const auto seed = bytes(r, "seed", 32);
    const std::string org = text(r, "orgId"), agent = text(r, "agentId"), item = text(r, "itemId"),
                      prep = text(r, "prepId");
    // The ids are fetched before this, so a missing one is an error even if the envelope is
    // unreadable. "read" means the envelope's text was not accepted, "crypto" that it was read but
    // did not open.
    auto envelope = agent_vault::read_sealed_envelope(text(r, "envelope"));
    if (!envelope) return {{"refused", "read"}};
    const auto keys = crypto::xwing_keygen(fixed<32>(seed));
    auto plaintext = agent_vault::open_reveal_envelope(*envelope, {org, agent, item, prep}, keys);
    if (!plaintext) return {{"refused", "crypto"}};
    return {{"plaintext", hex(*plaintext)}};
  }
  if (op == "envelope_seal") {
    const std::string org = text(r, "orgId"), agent = text(r, "agentId"), item = text(r, "itemId"),
                      key = text(r, "keyId");
    const auto plaintext = bytes(r, "plaintext");
    // Here pk is base64url, not hex as in xwing_encaps. A key that does not decode and a failed
    // seal share one reply.
    auto pk = text::base64url_decode(text(r, "pk"));
    if (!pk) return {{"refused", "crypto"}};
    auto envelope = agent_vault::seal_intake_envelope(*pk, {org, agent, item, key}, plaintext);
    if (!envelope) return {{"refused", "crypto"}};
    return {{"envelope", agent_vault::write_sealed_envelope(*envelope)}};
  }
  throw BadRequest("unknown op " + op);
}

}  // namespace

// Failures turn into replies, so a bad line does not stop the lines after it, and the exit code is
// 0 once input ends. Callers can match replies to requests by position.
int main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    Value reply;
    auto request = json::parse(line);
    if (!request) {
      reply = {{"err", request.error().to_string()}};
    } else {
      try {
        reply = serve(*request);
      } catch (const BadRequest& bad) {
        reply = {{"err", bad.what()}};
      } catch (const std::exception& other) {
        reply = {{"err", other.what()}};
      }
    }
    // Flushed per reply, because a peer may wait for this answer before it sends its next request.
    std::cout << json::to_json(reply) << '\n' << std::flush;
  }
  return 0;
}
