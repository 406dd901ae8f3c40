#pragma once

// Test-only: an upload manager on a manual clock with a runtime to run the commands on, a
// temporary folder for files to hand out tokens for, and the job's events as they came.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/manual_clock.hpp"
#include "base/async/runtime.hpp"
#include "platform/headless/counting_power.hpp"
#include "uploads/byte_feed.hpp"
#include "uploads/upload_job.hpp"
#include "uploads/upload_manager.hpp"

namespace tessary::uploads::testing {

namespace fs = std::filesystem;

// The events of one job, in order; filled from any thread.
class EventLog {
 public:
  UploadEventSink sink() {
    return [this](const UploadProgressEvent& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
      if (on_event_) on_event_(event);
    };
  }
  std::vector<UploadProgressEvent> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  template <class E>
  std::vector<E> of() const {
    std::vector<E> out;
    for (const auto& event : events())
      if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    return out;
  }
  // Runs under the log's lock on the thread that sent the event.
  void on_event(UploadEventSink hook) {
    const std::lock_guard lock(mutex_);
    on_event_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UploadProgressEvent> events_;
  UploadEventSink on_event_;
};

class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("uploads-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    runtime_.stop();
    fs::remove_all(folder_);
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // A file of `size` bytes that takes no room on disk (all zeros).
  std::string sparse_file(const std::string& name, std::uint64_t size) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    fs::resize_file(path, size);
    return path;
  }
  std::string token_for(const std::string& path) {
    auto issued = upload_token_issue(*manager_, path, manager_->signout_generation.load());
    EXPECT_TRUE(issued.has_value()) << issued.error();
    return issued ? issued->token : std::string();
  }
  // What `sha256sum` says of the file.
  static std::string sha256sum(const std::string& path) {
    std::string out;
    if (FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
      char buffer[128];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      ::pclose(pipe);
    }
    return out.substr(0, 64);
  }
  // Hands a piece over as the web view would; the feed's reply text.
  std::string feed(const std::string& job_id, std::uint64_t seq, shell::Bytes bytes) {
    shell::Headers headers{
        {"x-tessary-upload", R"({"jobId":")" + job_id + R"(","seq":)" + std::to_string(seq) + "}"}};
    auto outcome = runtime_.block_on(
        uploads_feed(shell::Payload::bytes(std::move(bytes)), std::move(headers), manager_));
    return outcome ? outcome->json_text : "error " + outcome.error();
  }
  // Starts `task` on the runtime; its result arrives in the future.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime_.spawn([promise, task = std::make_shared<boost::asio::awaitable<T>>(
                                 std::move(task))]() mutable -> boost::asio::awaitable<void> {
      promise->set_value(co_await std::move(*task));
    });
    return future;
  }
  // Puts a FIFO nobody writes where the file at `path` was; an open() that waits for a writer
  // would hold its thread for good.
  static void swap_for_fifo(const std::string& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
  // Waits up to 5 s; on a time-out frees a reader stuck in open() so the test can end.
  template <class T>
  static bool ready_without_writer(std::future<T>& result, const std::string& fifo) {
    if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    result.wait();
    return false;
  }
  bool job_running(const std::string& job_id) {
    const std::lock_guard lock(manager_->jobs_mutex);
    return manager_->running_jobs.contains(job_id);
  }

  fs::path folder_;
  async::ManualClock clock_;
  platform::CountingPower power_;
  std::shared_ptr<UploadManager> manager_ = std::make_shared<UploadManager>(clock_, power_);
  async::Runtime runtime_{2, 2};
  EventLog log_;
};

inline std::string invalid(std::string_view message) {
  return gateway::gateway_error_serialize(
      gateway::GatewayError::invalid_argument(std::string(message)));
}

template <class T>
std::string error_of(const std::expected<T, gateway::GatewayError>& result) {
  return result ? std::string("no error") : gateway::gateway_error_serialize(result.error());
}

}  // namespace tessary::uploads::testing
