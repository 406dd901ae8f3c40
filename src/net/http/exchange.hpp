#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/cancellation_point.hpp"
#include "net/http/error.hpp"
#include "net/http/multi_driver.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "net/http/waiter.hpp"

namespace tessary::net::http::detail {

// One request from send() to the end of its body, across redirects: a new easy handle per hop.
// Everything but construction runs on the driver's strand.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using HeadResult = std::expected<Response, Error>;
  using PieceResult = std::expected<std::optional<std::string>, Error>;
  // Bytes appended to the caller's buffer; 0 at the end of the body.
  using FillResult = std::expected<std::size_t, Error>;

  Exchange(std::shared_ptr<MultiDriver> driver, Request request);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const MultiDriver::Strand& strand() const { return driver_->strand(); }
  MultiDriver& driver() const { return *driver_; }
  std::uint64_t new_waiter_id() { return ++waiter_ids_; }

  void start(Waiter<HeadResult> waiter);
  void next_piece(Waiter<PieceResult> waiter);
  // Appends the next body bytes, at most `room` (above 0), to `sink`, which the caller leaves
  // alone until the waiter completes.
  void fill(Waiter<FillResult> waiter, std::string& sink, std::size_t room);
  // The waiter with this id was cancelled: the transfer ends.
  void cancel(std::uint64_t waiter_id);
  // The Response was dropped.
  void abandon();
  // Finished and holding no libcurl handle: dropping it needs no trip to the strand. Any thread.
  bool settled() const { return settled_.load(std::memory_order_acquire); }
  // The whole body has been handed out and the transfer ended well: no read is left, so a reader
  // that got the last piece needs no further trip to the strand. Any thread.
  bool body_taken() const { return body_taken_.load(std::memory_order_acquire); }
  // Ends the transfer with `error` (delivered to whoever waits, or to the next read).
  void abort(Error error);
  // libcurl finished the current hop.
  void on_done(CURLcode code);
  // Aborts the transfer when a limit has passed; otherwise the next deadline to check.
  std::optional<std::chrono::steady_clock::time_point> check_deadlines(
      std::chrono::steady_clock::time_point now);

 private:
  struct NextHop {
    std::string url;
    std::string method;
    bool drop_body = false;
    bool leaves_origin = false;
  };

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self);
  static int on_seek(void* self, curl_off_t offset, int origin);
  static int on_prereq(void* self, char*, char*, int, int);
  template <typename T, typename Body>
  T shielded(T refusal, Body&& body) noexcept;

  void begin_hop();
  void configure(CURL* easy);
  bool header_line(std::string_view line);
  bool head_complete(long status);
  void deliver_head(long status);
  std::size_t body_data(const char* data, std::size_t size);
  std::size_t upload_data(char* buffer, std::size_t size);
  int seek(curl_off_t offset, int origin);
  bool request_attempt_allowed();
  bool replayable() const;
  void start_producer();
  void on_produced(std::uint64_t hop, std::exception_ptr failure, std::optional<std::string> piece);
  void on_produced_borrowed(std::uint64_t hop, std::exception_ptr failure,
                            std::optional<std::string_view> piece);
  void produced_end(std::exception_ptr failure, bool done);
  void release_easy();
  void update_pause();
  void resume_receiving();
  void deliver_piece_if_waiting();
  bool reader_waiting() const { return piece_waiter_ || fill_waiter_; }
  std::size_t fill_from_buffer();
  void note_taken();
  void note_activity();
  void stop_timers();
  Error make_error(ErrorKind kind, std::string cause) const;
  template <class Result>
  void complete(Waiter<Result>& waiter, std::type_identity_t<Result> result) {
    driver_->defer([waiter = std::exchange(waiter, {}), result = std::move(result)]() mutable {
      waiter.complete(std::move(result));
    });
  }

  std::shared_ptr<MultiDriver> driver_;
  Request request_;
  std::string url_;
  std::string method_;
  std::vector<Header> headers_;  // what the current hop sends
  std::atomic<std::uint64_t> waiter_ids_{0};
  std::atomic<bool> settled_{false};
  std::atomic<bool> body_taken_{false};

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::uint64_t hop_ = 0;
  std::size_t redirects_ = 0;
  // Requests libcurl has started on the current hop's handle; a second one is its replay.
  int attempts_ = 0;
  std::optional<NextHop> next_hop_;
  std::size_t drained_ = 0;
  // Set inside a libcurl callback that fails the transfer; on_done reports it.
  std::optional<Error> pending_error_;

  Waiter<HeadResult> head_waiter_;
  std::vector<Header> head_headers_;
  bool hop_head_done_ = false;
  bool head_delivered_ = false;

  Waiter<PieceResult> piece_waiter_;
  Waiter<FillResult> fill_waiter_;
  std::string* fill_sink_ = nullptr;
  std::size_t fill_room_ = 0;
  std::string body_buffer_;
  // The size of the last buffer handed out whole as a piece: the next one starts with room for as
  // much rather than growing from nothing, copied again at every doubling, on fresh pages.
  std::size_t piece_size_hint_ = 0;
  bool recv_paused_ = false;
  bool finished_ = false;
  std::optional<Error> body_error_;

  std::string_view upload_view_;
  std::string upload_piece_;
  std::size_t upload_offset_ = 0;
  bool upload_done_ = false;
  bool send_paused_ = false;
  bool producer_running_ = false;
  std::optional<Error> upload_error_;
  std::shared_ptr<boost::asio::cancellation_signal> producer_cancel_;

  std::optional<std::chrono::milliseconds> read_limit_;
  std::chrono::steady_clock::time_point read_deadline_;
  bool read_armed_ = false;  // the read limit counts: we wait for the network
  std::optional<std::chrono::steady_clock::time_point> overall_deadline_;
  std::optional<std::chrono::milliseconds> overall_limit_;
};

// Runs `start(exchange, waiter)` on the exchange's strand and completes with what the waiter
// gets. Cancelling the awaiting operation cancels that waiter.
template <class Result, class Start>
boost::asio::awaitable<Result> start_on_strand(std::shared_ptr<Exchange> exchange, Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, std::shared_ptr<Exchange> exchange, Start start) {
        const std::uint64_t id = exchange->new_waiter_id();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Exchange>(exchange), strand = exchange->strand(),
                       id](boost::asio::cancellation_type) {
            boost::asio::post(strand, [weak, id] {
              if (auto target = weak.lock()) target->cancel(id);
            });
          });
        }
        Waiter<Result> waiter(std::move(handler), id);
        const auto strand = exchange->strand();
        // In place when the caller already runs on the strand (resumed by a completion) or the
        // strand is free; a completion that comes before this returns is posted.
        const StartingOperation starting;
        boost::asio::dispatch(strand, [exchange = std::move(exchange), start = std::move(start),
                                       waiter = std::move(waiter)]() mutable {
          MultiDriver::Scope scope(exchange->driver());
          start(*exchange, std::move(waiter));
        });
      },
      boost::asio::use_awaitable, std::move(exchange), std::move(start));
}

// start_on_strand, ending the awaiting coroutine when it was cancelled meanwhile: the transfer
// ends with a kCancelled error, which a cancelled task never sees as the peer's failure (nor
// does it act on a result that came in just before the cancel).
template <class Result, class Start>
boost::asio::awaitable<Result> run_on_strand(std::shared_ptr<Exchange> exchange, Start start) {
  Result result = co_await start_on_strand<Result>(std::move(exchange), std::move(start));
  co_await async::cancellation_point();
  co_return result;
}

}  // namespace tessary::net::http::detail
