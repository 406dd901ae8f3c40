/*
 * Carries DevTools protocol messages over the browser's two pipes as JSON frames that each end in
 * a zero byte. send() registers a callback under a fresh id and posts the frame to io_, where
 * writes go out one batch at a time. Incoming bytes are cut into frames; small ones are parsed at
 * once and large ones on the worker pool, with queues that keep each session's messages in order.
 * The mutex covers only the ids and pending callbacks; the remaining state relies on io_ handlers
 * not running at the same time.
 */
#include "shell/chromium/cdp_connection.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "shell/chromium/cdp_frame.hpp"

namespace tessary::shell::chromium {
namespace {

constexpr std::string_view kLog = "tessary::shell::chromium";
constexpr std::size_t kReadChunk = 1 << 20;

}  // namespace

CdpConnection::CdpConnection(boost::asio::io_context& io, int command_fd, int message_fd,
                             CdpEventHandler on_event, std::function<void()> on_closed,
                             boost::asio::thread_pool* workers, CdpPrepare prepare)
    : io_(io),
      commands_(io, command_fd),
      messages_(io, message_fd),
      on_event_(std::move(on_event)),
      on_closed_(std::move(on_closed)),
      workers_(workers),
      prepare_(std::move(prepare)) {}

void CdpConnection::start() { read_more(); }

void CdpConnection::send(std::string method, nlohmann::json params, std::string session,
                         CdpCallback callback) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // Registered before the frame is posted, so the reply cannot arrive ahead of its callback.
    if (callback) pending_.emplace(id, std::move(callback));
  }
  nlohmann::json message = {{"id", id}, {"method", std::move(method)}};
  message["params"] = params.is_null() ? nlohmann::json::object() : std::move(params);
  if (!session.empty()) message["sessionId"] = std::move(session);
  // Text that is not valid UTF-8 gets replacement characters; the default setting would throw.
  std::string frame = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  frame.push_back('\0');
  boost::asio::post(io_, [self = shared_from_this(), frame = std::move(frame), id]() mutable {
    // fail_all() may have run before this callback was registered, so it is failed here. If
    // fail_all() already took it, the lookup finds nothing, and the callback runs once either way.
    if (self->closed_) {
      CdpCallback callback;
      {
        std::lock_guard lock(self->mutex_);
        if (auto it = self->pending_.find(id); it != self->pending_.end()) {
          callback = std::move(it->second);
          self->pending_.erase(it);
        }
      }
      if (callback) callback(std::unexpected(CdpError{0, "the browser's pipe is closed"}));
      return;
    }
    self->outgoing_ += frame;
    // A non-empty writing_ means a write is under way; its handler picks up outgoing_ when it
    // finishes.
    if (self->writing_.empty()) self->write_more();
  });
}

void CdpConnection::write_more() {
  if (outgoing_.empty() || closed_) return;
  // The buffer given to async_write must not change until it completes, so new frames gather in
  // the other string meanwhile.
  writing_.swap(outgoing_);
  outgoing_.clear();
  boost::asio::async_write(
      commands_, boost::asio::buffer(writing_),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        self->writing_.clear();
        if (error) {
          if (!self->closed_) log::warn(kLog, "writing to the browser failed: {}", error.message());
          self->close();
          return;
        }
        self->write_more();
      });
}

void CdpConnection::read_more() {
  read_buffer_.resize(kReadChunk);
  messages_.async_read_some(
      boost::asio::buffer(read_buffer_),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
        if (error) {
          self->close();
          return;
        }
        self->inbox_.append(self->read_buffer_.data(), n);
        std::size_t start = 0;
        // With "A", zero, "B", zero, "C" in the inbox, A and B are taken, start ends at 4, and the
        // erase leaves "C" for the next read to complete.
        for (;;) {
          std::size_t end = self->inbox_.find('\0', start);
          if (end == std::string::npos) break;
          self->take(std::string_view(self->inbox_).substr(start, end - start));
          // A callback run by take() may have closed the connection; no further read may start
          // then.
          if (self->closed_) return;
          start = end + 1;
        }
        self->inbox_.erase(0, start);
        self->read_more();
      });
}

void CdpConnection::take(std::string_view frame) {
  std::optional<std::string> large;
  // If no session can be read from a large frame, it is parsed right here like a small one.
  if (workers_ != nullptr && frame.size() >= kLargeFrame) large = frame_session(frame);
  if (!large) {
    nlohmann::json message = nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) {
      log::warn(kLog, "the browser sent a frame that is not a JSON object");
      return;
    }
    std::string session;
    if (auto sid = message.find("sessionId"); sid != message.end() && sid->is_string()) {
      session = sid->get<std::string>();
    }
    dispatch(std::move(session), message);
    return;
  }
  auto queued = std::make_shared<Queued>();
  queued->seq = next_seq_++;
  // The first frame of a session not seen before must wait for everything queued earlier, not just
  // for its own session.
  queued->after_all = !seen_.contains(*large);
  queues_[*large].push_back(queued);
  queued_.insert(queued->seq);
  // The worker gets a copy of the text, as the view points into the inbox, which is erased soon.
  // prepare_ runs on the worker thread, but ready is set back on io_.
  boost::asio::post(*workers_, [self = shared_from_this(), queued, text = std::string(frame)] {
    queued->message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (queued->message.is_object() && self->prepare_) self->prepare_(queued->message);
    boost::asio::post(self->io_, [self, queued] {
      queued->ready = true;
      self->drain();
    });
  });
}

// Suppose a large frame of session A is queued as 5. A small one for a known session B is handled
// now, one for A is queued as 6, and the first one for a new session C is queued as 7, to run only
// once 5 and 6 are gone.
void CdpConnection::dispatch(std::string session, nlohmann::json& message) {
  auto queue = queues_.find(session);
  bool behind = queue != queues_.end() && !queue->second.empty();
  bool new_session = !seen_.contains(session);
  if (!behind && (!new_session || queued_.empty())) {
    seen_.insert(std::move(session));
    handle(message);
    return;
  }
  auto queued = std::make_shared<Queued>();
  queued->seq = next_seq_++;
  queued->ready = true;
  queued->after_all = new_session;
  queued->message = std::move(message);
  queues_[session].push_back(std::move(queued));
  queued_.insert(next_seq_ - 1);
}

bool CdpConnection::may_dispatch(const Queued& queued) const {
  // queued_ is ordered, so its first entry is the oldest frame still waiting.
  return queued.ready && (!queued.after_all || *queued_.begin() == queued.seq);
}

void CdpConnection::drain() {
  // Goes round again after any progress, because removing a frame can free a waiting new session
  // that this pass has already gone by.
  for (bool progress = true; progress && !closed_;) {
    progress = false;
    for (auto it = queues_.begin(); it != queues_.end() && !closed_;) {
      auto& queue = it->second;
      while (!queue.empty() && !closed_ && may_dispatch(*queue.front())) {
        std::shared_ptr<Queued> next = std::move(queue.front());
        queue.pop_front();
        queued_.erase(next->seq);
        seen_.insert(it->first);
        progress = true;
        if (next->message.is_object()) {
          handle(next->message);
        } else {
          log::warn(kLog, "the browser sent a frame that is not a JSON object");
        }
      }
      it = queue.empty() ? queues_.erase(it) : std::next(it);
    }
  }
}

// A message with an unsigned id is a reply, and anything else can only be an event. Replies to
// calls sent without a callback are dropped.
void CdpConnection::handle(nlohmann::json& message) {
  if (auto id = message.find("id"); id != message.end() && id->is_number_unsigned()) {
    CdpCallback callback;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id->get<std::uint64_t>());
      if (it == pending_.end()) return;
      // Moved out under the lock but called after it is released, since a callback may call
      // send(), which takes the same mutex.
      callback = std::move(it->second);
      pending_.erase(it);
    }
    if (auto error = message.find("error"); error != message.end() && error->is_object()) {
      callback(std::unexpected(CdpError{error->value("code", -1), error->value("message", "")}));
    } else if (auto result = message.find("result"); result != message.end()) {
      callback(std::move(*result));
    } else {
      callback(nlohmann::json::object());
    }
    return;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || !on_event_) return;
  std::string session;
  if (auto sid = message.find("sessionId"); sid != message.end() && sid->is_string()) {
    session = sid->get<std::string>();
  }
  // Adds a null entry when the event has no params, so the handler must accept null.
  nlohmann::json& params = message["params"];
  on_event_(method->get_ref<const std::string&>(), params, session);
}

void CdpConnection::close() {
  if (closed_) return;
  // Set before anything else, so a callback that leads back here, or the handler of a cancelled
  // read or write, returns at once.
  closed_ = true;
  boost::system::error_code ignored;
  commands_.close(ignored);
  messages_.close(ignored);
  fail_all("the browser's pipe closed");
  if (on_closed_) on_closed_();
}

void CdpConnection::fail_all(const std::string& why) {
  // Swapping empties pending_ under the lock and lets the callbacks run without it. A send() made
  // by one of them is failed later by its own posted handler.
  std::map<std::uint64_t, CdpCallback> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  for (auto& [id, callback] : pending) callback(std::unexpected(CdpError{0, why}));
}

}  // namespace tessary::shell::chromium
