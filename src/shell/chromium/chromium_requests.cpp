// Request interception (the application's hosts answered by the shell, never by the network)
// and the IPC carriages: calls as requests and through the binding. The pipe's I/O thread
// reads and frames; large bodies are decoded and answered on `workers`.

#include "shell/chromium/chromium_backend_impl.hpp"

namespace tessary::shell::chromium {

// Decides who answers a request the browser has paused: the host's assets, a registered scheme,
// the invoke path or the network. request_paused sorts the URL with target_of and settles a main
// document's navigation before answering it. A page's call reaches host->invoke as a POST through
// raw_call or as an envelope through binding_called; both compare the frame's recorded address
// with the origin reported for the caller before they build the InvokeRequest. A message that went
// through predecode carries decodedBody, and for a body part decodedPart, which request_body and
// raw_call prefer over the browser's own fields.
ChromiumBackend::Impl::Target ChromiumBackend::Impl::target_of(const std::string& url) {
  Target target;
  std::optional<HttpUrl> http = parse_http_url(url);
  if (!http || http->scheme != "http" || http->port != 80) return target;
  if (http->host == kAppHost) {
    target.kind = Target::kAsset;
  } else if (http->host == kIpcHost) {
    target.kind = Target::kIpc;
  } else if (http->host.ends_with(kLocalhost)) {
    // The scheme's name is what stands before the kLocalhost suffix. If it is not in schemes, the
    // target goes back unchanged and is not served as a scheme. The lock covers the search.
    std::string name = http->host.substr(0, http->host.size() - kLocalhost.size());
    std::lock_guard lock(mutex);
    if (std::ranges::find(schemes, name) == schemes.end()) return target;
    target.kind = Target::kScheme;
    target.scheme = std::move(name);
  }
  target.path = std::move(http->target);
  return target;
}

// The browser holds the request until it is continued, failed or fulfilled under its requestId, so
// a new branch here must lead to one of these or the page waits.
void ChromiumBackend::Impl::request_paused(const std::string& session_id, Session& session,
                                           json& params) {
  std::string request_id = params.value("requestId", "");
  json& request = params["request"];
  std::string url = request.value("url", "");
  std::string frame_id = params.value("frameId", "");
  if (session.popup) {
    popup_request(session_id, session, params);
    return;
  }
  // Documents of inner frames have the same resourceType, so the frame id must also equal the
  // target's id for this to be the page itself.
  bool main_document = session.main && params.value("resourceType", "") == "Document" &&
                       frame_id == session.target_id;
  Target target = target_of(url);
  if (target.kind == Target::kIpc) {
    raw_call(session_id, session, request_id, request, frame_id, target.path);
    return;
  }
  // This moves target and request out, so neither may be read below; url was copied earlier for
  // that reason. The closure owns what it needs and can run after params is gone.
  auto answer = [self = shared_from_this(), session_id, request_id, target = std::move(target),
                 label = session.label, request = std::move(request)]() mutable {
    switch (target.kind) {
      case Target::kAsset:
        self->serve_asset(session_id, request_id, target.path);
        break;
      case Target::kScheme:
        self->serve_scheme(session_id, request_id, target.scheme, label, request);
        break;
      case Target::kIpc:
      case Target::kOther:
        self->send(session_id, "Fetch.continueRequest", {{"requestId", request_id}});
        break;
    }
  };
  WindowState* window = window_of(session);
  // A prepared_url lets one main document through without asking page_may or preparing again. It
  // is cleared here, so the next navigation takes the branch below.
  if (main_document && window != nullptr && window->prepared_url) {
    window->prepared_url.reset();
    session.load_reported = false;
    answer();
  } else if (main_document && window != nullptr) {
    // A refused navigation is aborted, so the page stays as it was (no error page).
    if (auto host = host_ptr(); host && !host->page_may(window->label, PageAsk::kNavigation, url)) {
      log::info(kLog, "window {} refused a navigation", window->label);
      send(session_id, "Fetch.failRequest",
           {{"requestId", request_id}, {"errorReason", "Aborted"}});
      return;
    }
    // Cleared only once the navigation is let through: after a refusal the old page stays, and so
    // does its load state.
    session.load_reported = false;
    prepare_document(*window, url, std::move(answer));
  } else {
    answer();
  }
}

// The protocol carries the body as base64 inside JSON, so text and binary bodies both pass through
// the encoding here.
void ChromiumBackend::Impl::fulfill(const std::string& session_id, const std::string& request_id,
                                    int status,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view body) {
  json params = {{"requestId", request_id},
                 {"responseCode", status},
                 {"responseHeaders", header_list(headers)},
                 {"body", text::base64_encode(body)}};
  send(session_id, "Fetch.fulfillRequest", std::move(params));
}

void ChromiumBackend::Impl::fulfill_with(const std::string& session_id,
                                         const std::string& request_id,
                                         const UriSchemeResponse& response) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const Header& header : response.headers) headers.emplace_back(header.name, header.value);
  fulfill(session_id, request_id, response.status, headers, as_text(response.body));
}

// The host's lookup and the encoding of the body run on a worker, which leaves the I/O thread
// free. Without a host, asset stays empty and asset_response turns that into the reply.
void ChromiumBackend::Impl::serve_asset(const std::string& session_id,
                                        const std::string& request_id, std::string target) {
  boost::asio::post(
      workers, [self = shared_from_this(), session_id, request_id, target = std::move(target)] {
        std::optional<AssetResponse> asset;
        if (auto host = self->host_ptr()) asset = host->serve_asset(target);
        self->fulfill_with(session_id, request_id, asset_response(std::move(asset)));
      });
}

// Looks for the body in three places, in this order: the binary left by predecode, the base64
// postDataEntries joined in order, then the plain postData text. The first case moves the bytes
// out of request, so the body can be taken only once.
Bytes ChromiumBackend::Impl::request_body(json& request) {
  if (auto decoded = request.find("decodedBody");
      decoded != request.end() && decoded->is_binary()) {
    return std::move(decoded->get_binary());
  }
  Bytes body;
  if (auto entries = request.find("postDataEntries");
      entries != request.end() && entries->is_array()) {
    for (const json& entry : *entries) {
      auto decoded = text::base64_decode(entry.value("bytes", ""));
      if (decoded) body.insert(body.end(), decoded->begin(), decoded->end());
    }
    return body;
  }
  std::string data = request.value("postData", "");
  return Bytes(data.begin(), data.end());
}

// With drop_key set, the invoke key and the body part header are left out, whatever their case, so
// they do not reach the command's handler among its headers. Values that are not strings are
// skipped.
Headers ChromiumBackend::Impl::request_headers(const json& headers, bool drop_key) {
  Headers out;
  if (!headers.is_object()) return out;
  for (const auto& [name, value] : headers.items()) {
    if (drop_key &&
        (text::ascii_iequal(name, kKeyHeader) || text::ascii_iequal(name, kBodyPartHeader)))
      continue;
    if (value.is_string()) out.push_back({name, value.get<std::string>()});
  }
  return out;
}

void ChromiumBackend::Impl::serve_scheme(const std::string& session_id,
                                         const std::string& request_id, const std::string& scheme,
                                         const std::string& label, json& request) {
  auto host = host_ptr();
  if (!host) {
    fulfill(session_id, request_id, 500, {}, "");
    return;
  }
  UriSchemeRequest call{.webview_label = label,
                        .method = request.value("method", "GET"),
                        .url = request.value("url", ""),
                        .headers = request_headers(request.value("headers", json::object()), false),
                        .body = request_body(request)};
  // The responder may be called late and on another thread, so it holds the Impl weakly and
  // carries copies of both ids. The reply is encoded and sent from a worker.
  UriSchemeResponder responder(
      [weak = weak_from_this(), session_id, request_id](UriSchemeResponse response) {
        auto self = weak.lock();
        if (!self) return;
        boost::asio::post(self->workers,
                          [self, session_id, request_id, response = std::move(response)] {
                            self->fulfill_with(session_id, request_id, response);
                          });
      });
  host->uri_scheme_request(scheme, std::move(call), std::move(responder));
}

// Gives the origin of the address recorded for the frame, not one the page claims. An unknown
// frame yields "null", which both call paths refuse.
std::string ChromiumBackend::Impl::frame_origin(const Session& session,
                                                const std::string& frame_id) {
  auto it = session.frames.find(frame_id);
  if (it == session.frames.end()) return "null";
  return url_origin(it->second);
}

// Checks run from cheap to costly: origin, preflight, method, command name, then the body. Each
// refusal fulfills the request itself and returns, so host->invoke sees only calls that passed
// them all.
void ChromiumBackend::Impl::raw_call(const std::string& session_id, Session& session,
                                     const std::string& request_id, json& request,
                                     const std::string& frame_id, const std::string& target) {
  const json& headers = request.value("headers", json::object());
  std::string method = request.value("method", "");
  std::optional<std::string> origin_header = header_of(headers, "Origin");
  std::string origin = frame_origin(session, frame_id);
  // The Origin header must be present and equal to the frame's own origin. Two "null" values do
  // not count as a match, since unrelated opaque origins all look like that.
  bool same_origin = origin_header && *origin_header == origin && origin != "null";
  auto forbidden = [&] { fulfill(session_id, request_id, 403, {}, ""); };
  if (!same_origin) {
    log::warn(kLog, "refused a raw call whose Origin does not match its frame ({})", origin);
    forbidden();
    return;
  }
  // Only an application origin gets these headers. For others cors stays empty, which makes the
  // preflight below answer 403 and leaves later replies unreadable to a cross-origin page.
  std::vector<std::pair<std::string, std::string>> cors;
  if (is_app_origin(origin)) {
    cors = {{"Access-Control-Allow-Origin", origin},
            {"Access-Control-Expose-Headers", std::string(kResponseHeader)},
            {"Vary", "Origin"}};
  }
  if (method == "OPTIONS") {
    if (cors.empty()) {
      forbidden();
      return;
    }
    cors.emplace_back("Access-Control-Allow-Methods", "POST");
    cors.emplace_back("Access-Control-Allow-Headers",
                      header_of(headers, "Access-Control-Request-Headers").value_or(""));
    cors.emplace_back("Access-Control-Max-Age", "600");
    fulfill(session_id, request_id, 204, cors, "");
    return;
  }
  if (method != "POST") {
    fulfill(session_id, request_id, 405, cors, "");
    return;
  }
  // Takes the text between the leading slash and the query. For "/greet?x=1" the '?' is at 6, so
  // substr(1, 5) gives "greet".
  std::string path = target.substr(
      1, target.find('?') == std::string::npos ? std::string::npos : target.find('?') - 1);
  std::optional<std::string> command = percent_decode(path);
  auto host = host_ptr();
  if (!command || command->empty() || !host) {
    fulfill(session_id, request_id, 400, cors, "");
    return;
  }
  std::string content_type = header_of(headers, "Content-Type").value_or("");
  Bytes body = request_body(request);
  // take_part may replace body with the joined upload. When it returns false it has already
  // answered this request, so nothing more may be sent for it.
  if (auto part = header_of(headers, kBodyPartHeader)) {
    std::optional<bool> decoded;
    if (auto it = request.find("decodedPart"); it != request.end() && it->is_boolean()) {
      decoded = it->get<bool>();
    }
    if (!take_part(session_id, session, request_id, frame_id, headers, *part, body, decoded,
                   cors)) {
      return;
    }
  }
  // The prefix test also accepts a type with parameters, such as "application/json;
  // charset=utf-8". Any other type, or none, passes the body on as bytes.
  Payload payload = content_type.starts_with("application/json") ? Payload::json(as_text(body))
                                                                 : Payload::bytes(std::move(body));
  InvokeRequest call{
      .command = std::move(*command),
      .window_label = session.label,
      .webview_label = session.label,
      .origin = origin,
      .payload = std::move(payload),
      .headers = request_headers(headers, true),
      .invoke_key = key_for(window_of(session), header_of(headers, kKeyHeader).value_or(""))};
  Reply reply([weak = weak_from_this(), session_id, request_id,
               cors = std::move(cors)](InvokeResponse response) mutable {
    auto self = weak.lock();
    if (!self) return;
    auto answer = [self, session_id, request_id, cors = std::move(cors),
                   response = std::move(response)]() mutable {
      // The kind starts as "error" and changes only for the two successful kinds. The page learns
      // it from kResponseHeader, while the status says just 200 or 400.
      std::string_view kind = "error";
      std::string body = response.json_text;
      if (response.kind == InvokeResponse::Kind::kOkJson) kind = "json";
      if (response.kind == InvokeResponse::Kind::kOkBytes) {
        kind = "bytes";
        body = as_text(response.bytes);
      }
      cors.emplace_back(std::string(kResponseHeader), std::string(kind));
      cors.emplace_back("Content-Type",
                        kind == "bytes" ? "application/octet-stream" : "application/json");
      self->fulfill(session_id, request_id, response.ok() ? 200 : 400, cors, body);
    };
    self->answer_off_thread(std::move(answer), answer_size(response));
  });
  host->invoke(std::move(call), std::move(reply));
}

// Does the base64 work on a paused request's message before it is handled, and changes the message
// in place. Other messages, and requests without a body, are left as they are.
void ChromiumBackend::Impl::predecode(json& message) {
  if (message.value("method", "") != "Fetch.requestPaused") return;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return;
  auto request = params->find("request");
  if (request == params->end() || !request->is_object()) return;
  if (!request->contains("postDataEntries") && !request->contains("postData")) return;
  Bytes body = request_body(*request);
  request->erase("postDataEntries");
  request->erase("postData");
  // A body part is base64 twice over: the protocol's layer, removed by request_body, and the
  // page's own. A page's "aGk=" is 4 bytes after the first step and "hi" after the second. If the
  // second fails, decodedPart is false and the body is empty, which take_part reports as
  // malformed.
  if (header_of(request->value("headers", json::object()), kBodyPartHeader)) {
    auto bytes = text::base64_decode(as_text(body));
    (*request)["decodedPart"] = bytes.has_value();
    body = bytes ? std::move(*bytes) : Bytes();
  }
  (*request)["decodedBody"] = json::binary(std::move(body));
}

// Collects one part of a call's body. True means the call goes on with what body now holds; false
// means this request has been answered, either with 204 for a stored part or with an error.
bool ChromiumBackend::Impl::take_part(
    const std::string& session_id, const Session& session, const std::string& request_id,
    const std::string& frame_id, const json& headers, std::string_view part_header, Bytes& body,
    std::optional<bool> decoded, const std::vector<std::pair<std::string, std::string>>& cors) {
  const WindowState* window = window_of(session);
  std::string key = header_of(headers, kKeyHeader).value_or("");
  // A request without the window's token stores nothing in uploads. It goes on as an ordinary
  // call, and its key is handled where the InvokeRequest is built.
  if (window == nullptr || window->token.empty() || !same_secret(key, window->token)) return true;
  auto refuse = [&](std::string_view why) {
    auto answer = cors;
    answer.emplace_back(std::string(kResponseHeader), "error");
    answer.emplace_back("Content-Type", "application/json");
    fulfill(session_id, request_id, 400, answer, error_text(why));
    return false;
  };
  std::optional<BodyPart> part = parse_body_part(part_header);
  // A part's bytes come as base64 text, decoded ahead (`decoded` says whether that worked)
  // or here.
  std::optional<Bytes> bytes;
  if (decoded) {
    if (*decoded) bytes = std::move(body);
  } else if (auto text = text::base64_decode(as_text(body))) {
    bytes = std::move(*text);
  }
  if (!part || !bytes) return refuse("The call's body part is malformed");
  // Session and frame are part of the id, so two frames that pick the same upload name do not mix
  // their parts.
  std::string id = session_id + " " + frame_id + " " + part->upload;
  auto it = uploads.find(id);
  // Part 0 starts afresh and throws away an unfinished upload with the same id. Any later part
  // must carry the expected index and the same count; otherwise the upload is dropped and the page
  // has to begin again at part 0.
  if (part->index == 0) {
    if (it != uploads.end()) uploads.erase(it);
    it = uploads
             .emplace(id,
                      Upload{.label = session.label, .next = 0, .count = part->count, .body = {}})
             .first;
  } else if (it == uploads.end() || it->second.next != part->index ||
             it->second.count != part->count) {
    if (it != uploads.end()) uploads.erase(it);
    return refuse("The call's body parts are out of order");
  }
  Upload& upload = it->second;
  upload.body.insert(upload.body.end(), bytes->begin(), bytes->end());
  // With a count of 3, parts 0 and 1 are answered 204 and move next to 1 and then 2; part 2 gives
  // 2 + 1 = 3 and falls through to the end. A count of 1 completes at once.
  if (part->index + 1 < part->count) {
    ++upload.next;
    fulfill(session_id, request_id, 204, cors, "");
    return false;
  }
  // The body is moved out before the erase, which ends the life of upload.
  body = std::move(upload.body);
  uploads.erase(it);
  return true;
}

std::size_t ChromiumBackend::Impl::answer_size(const InvokeResponse& response) {
  return response.json_text.size() + response.bytes.size();
}

// Up to 65536 bytes the answer runs on the calling thread, before this returns; above that it is
// posted to workers. An answer must therefore be fit to run on either.
void ChromiumBackend::Impl::answer_off_thread(std::move_only_function<void()> answer,
                                              std::size_t size) {
  constexpr std::size_t kSmallAnswer = 64 * 1024;
  if (size <= kSmallAnswer) {
    answer();
  } else {
    boost::asio::post(workers, std::move(answer));
  }
}

void ChromiumBackend::Impl::binding_called(const std::string& session_id, Session& session,
                                           json& params) {
  if (params.value("name", "") != kBindingName) return;
  // Only a frame's default context may call. Isolated worlds and unknown context ids are refused
  // without an answer.
  auto context = session.contexts.find(params.value("executionContextId", 0));
  if (context == session.contexts.end() || !context->second.is_default) {
    log::warn(kLog, "refused a call from a context that is not a frame's own");
    return;
  }
  const ContextInfo& info = context->second;
  std::string origin = frame_origin(session, info.frame_id);
  std::string text = params.value("payload", "");
  // Parsing with exceptions off turns bad JSON into a discarded value, which is_object() then
  // rejects.
  json envelope = json::parse(text, nullptr, false);
  if (envelope.is_object() && envelope.contains("webMessage")) {
    if (origin == "null" || origin != info.origin) {
      log::warn(kLog, "dropped a web message from a frame whose origin is not its address's");
      return;
    }
    web_message(session_id, session, info, text, envelope);
    return;
  }
  if (!envelope.is_object() || !envelope.contains("id") ||
      !(envelope["id"].is_number_unsigned() || envelope["id"].is_string())) {
    log::warn(kLog, "a page sent a call that is not an envelope");
    return;
  }
  // The id is pasted into the script below, so only unsigned numbers and strings are accepted, and
  // dump() writes them as literals: 7 stays 7, and a string gets its quotes and escapes.
  std::string call_id = envelope["id"].dump();
  std::string unique = info.unique_id;
  auto answer_into = [weak = weak_from_this(), session_id, unique, call_id](std::string_view kind,
                                                                            std::string data_js) {
    auto self = weak.lock();
    if (!self) return;
    // data_js is inserted as it is, so callers must pass valid JSON text. The doubled braces are
    // fmt's escape for single ones, and the script does nothing in a page that lacks the internals
    // object.
    std::string expression = fmt::format(
        "(function(){{var i=window.__TESSARY_SHELL_INTERNALS__;if(i)i.answer({},\"{}\",{});}})()",
        call_id, kind, data_js);
    // Numeric context ids can be reused after a navigation. The unique id keeps a late answer from
    // running in a different page.
    self->send(session_id, "Runtime.evaluate",
               {{"expression", std::move(expression)}, {"uniqueContextId", unique}});
  };
  // The context's origin can differ from that of the frame's address, for example in a sandboxed
  // frame. Here the caller is told, while a web message is dropped with just a log line.
  if (origin == "null" || origin != info.origin) {
    log::warn(kLog, "refused a call from a frame whose origin is not its URL's ({})", origin);
    answer_into("error", error_text("The calling frame's origin is not its address's"));
    return;
  }
  // The payload's original text is preferred, since parsing and dumping can alter it: 1e2 would
  // come back as 100.0. The dump is the fallback, and a call without a payload gets an empty
  // object.
  std::string payload_text = "{}";
  if (auto payload = envelope.find("payload"); payload != envelope.end()) {
    payload_text = raw_member(text, "payload").value_or(payload->dump());
  }
  auto host = host_ptr();
  if (!host) return;
  InvokeRequest call{.command = envelope.value("cmd", ""),
                     .window_label = session.label,
                     .webview_label = session.label,
                     .origin = origin,
                     .payload = Payload::json(std::move(payload_text)),
                     .headers = {},
                     .invoke_key = key_for(window_of(session), envelope.value("key", ""))};
  Reply reply([weak = weak_from_this(), answer_into](InvokeResponse response) mutable {
    auto self = weak.lock();
    if (!self) return;
    // Measured first, because the closure below moves response away.
    std::size_t size = answer_size(response);
    auto answer = [answer_into = std::move(answer_into), response = std::move(response)]() mutable {
      switch (response.kind) {
        case InvokeResponse::Kind::kOkJson:
          answer_into("json", std::move(response.json_text));
          break;
        case InvokeResponse::Kind::kOkBytes:
          // Bytes cannot stand in a script, so they travel as a quoted base64 string with the kind
          // "bytes"; raw_call sends them as the body itself.
          answer_into("bytes", json_quote(text::base64_encode(as_text(response.bytes))));
          break;
        case InvokeResponse::Kind::kErr:
          answer_into("error", std::move(response.json_text));
          break;
      }
    };
    self->answer_off_thread(std::move(answer), size);
  });
  host->invoke(std::move(call), std::move(reply));
}

}  // namespace tessary::shell::chromium
