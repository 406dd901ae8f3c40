/*
 * Exercises both ends of the instance protocol: holding the lock and socket, and reaching the
 * holder as a later launch would. The fixture points the XDG folders at a tree named after this
 * process and releases the instance at the end, because the holder is state of the process and not
 * of a test object. Tests hold the instance either through single_instance_listen with handlers of
 * their own or through single_instance_claim and the plugin. The exiting-copy test starts this
 * same binary again, with an environment variable that turns one test into the refusing copy.
 */
#include "shell/plugins/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "shell/test_app.hpp"
#include "support/subprocess.hpp"

namespace tessary::shell::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::test_context;
using shell::testing::TestApp;

// test_context's identifier.
constexpr std::string_view kIdentifier = "app.tessary.test";

constexpr const char* kStubMode = "TESSARY_SINGLE_INSTANCE_STUB";

// Run by the copy the exiting-copy test starts: holds the instance in the environment's local data
// folder, refuses the first hand-over as an exiting copy does, and ends 300 ms later.
TEST(SingleInstanceStub, RefuseThenEnd) {
  // A plain run of the whole binary reaches this test too; without the skip it would loop forever
  // below.
  if (std::getenv(kStubMode) == nullptr) GTEST_SKIP() << "only as a stub copy";
  InstanceHandlers handlers;
  // The handler must return to refuse: its unnamed UniqueFd is then dropped unanswered, which
  // closes the connection. The delayed end therefore runs on a detached thread.
  handlers.on_hand_over = [](std::vector<std::string>, std::string, UniqueFd) {
    std::thread([] {
      std::this_thread::sleep_for(300ms);
      ::_exit(0);
    }).detach();
  };
  // Comparing with true also rejects the value false, which means another process holds the lock;
  // ASSERT_TRUE would only see that there is no error.
  ASSERT_EQ(single_instance_listen(kIdentifier, process_env, std::move(handlers)), true);
  // Keeps the process and its listener alive until the detached thread calls _exit(0).
  for (;;) std::this_thread::sleep_for(1s);
}

class SingleInstance : public ::testing::Test {
 protected:
  SingleInstance() {
    // Removes what an earlier test of this process, or an earlier process with the same id, left
    // behind.
    fs::remove_all(home_);
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  }
  ~SingleInstance() override {
    // The lock and the listener go before their folder is deleted, and the next test in this
    // process can then hold the instance.
    single_instance_release();
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(home_);
  }

  // Opens a new connection on each call. When nothing listens it records a failure and returns a
  // copy without a descriptor, so the caller goes on.
  RunningCopy find() {
    auto copy = single_instance_find(kIdentifier, process_env);
    EXPECT_TRUE(copy) << "nothing listens";
    return copy ? std::move(*copy) : RunningCopy{};
  }

  // Must stay declared before runtime_ and folder_, which are initialised from it in declaration
  // order.
  const fs::path home_ =
      fs::temp_directory_path() / fmt::format("tessary-single-instance-{}", ::getpid());
  const fs::path runtime_ = home_ / "runtime";
  const fs::path folder_ = home_ / "cache" / kIdentifier;
};

TEST_F(SingleInstance, AFailedAcceptIsRetriedAndTheLaunchStillArrives) {
  // Shared because std::function needs a copyable callable and a promise is not copyable. The
  // handler also stays with the listener until the fixture's destructor, after this test's locals
  // are gone.
  auto taken = std::make_shared<std::promise<std::vector<std::string>>>();
  InstanceHandlers handlers;
  handlers.on_hand_over = [taken](std::vector<std::string> args, std::string, UniqueFd reply) {
    single_instance_acknowledge(reply);
    taken->set_value(std::move(args));
  };
  ASSERT_EQ(single_instance_listen(kIdentifier, process_env, std::move(handlers)), true);

  // The client socket is created before the limit drops, as connect itself needs no new
  // descriptor.
  RunningCopy copy{UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  ASSERT_GE(copy.fd.get(), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder_ / fmt::format("{}-sic", kIdentifier)).string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // No descriptor is left for the listener: its accept fails with EMFILE while the launch
  // waits in the backlog.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // dup returns the lowest free number, and the soft limit is one above the highest number
  // allowed. If 0 to 8 are open, it returns 9, and a limit of 9 leaves no number for accept.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit starved = limit;
  starved.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &starved), 0);
  const int connected =
      ::connect(copy.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Three times kAcceptRetryPause, so the listener meets the lack of descriptors before the limit
  // is restored.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Checked only now, because a failed ASSERT leaves the test at once and would have left the
  // process with the lowered limit.
  ASSERT_EQ(connected, 0);

  EXPECT_EQ(single_instance_hand_over(copy, "/w", {"tessary", "tessary://x"}, 5s),
            HandOverAnswer::kAccepted);
  // The acknowledgement is sent before the promise is set, so the arguments may arrive slightly
  // after kAccepted.
  EXPECT_EQ(shell::testing::await(taken->get_future()),
            (std::vector<std::string>{"tessary", "tessary://x"}));
}

TEST_F(SingleInstance, TheRunningCopyAnswersOnlyOnceItsMainLoopTookTheLaunch) {
  // The mutex and the list are declared before the application whose callback refers to them, so
  // they outlive it.
  std::mutex mutex;
  std::vector<std::string> links;  // what the running copy's main loop took
  ASSERT_TRUE(single_instance_claim(kIdentifier, {"tessary"}));
  Builder builder;
  builder.plugin(single_instance_plugin([&](App&, std::vector<std::string> args, std::string) {
    std::lock_guard lock(mutex);
    links.push_back(args.empty() ? "" : args.back());
  }));
  TestApp t(std::move(builder), test_context({"main"}));
  const auto taken = [&] {
    std::lock_guard lock(mutex);
    return links;
  };

  // The application does not run yet: nothing may tell a launch it was taken.
  EXPECT_EQ(single_instance_hand_over(find(), "/w", {"tessary", "tessary://early"}, 300ms),
            HandOverAnswer::kNoAnswer);
  // Runs on another thread because the hand-over blocks until the main loop, started below, takes
  // the launch.
  auto later = std::async(std::launch::async, [&] {
    return single_instance_hand_over(find(), "/w", {"tessary", "tessary://later"}, 5s);
  });
  EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout);
  t.start();
  EXPECT_EQ(later.get(), HandOverAnswer::kAccepted);
  // The early launch is there too, and first: its sender stopped waiting after 300 ms, but the
  // request stayed queued.
  EXPECT_EQ(taken(), (std::vector<std::string>{"tessary://early", "tessary://later"}));

  // An exited copy refuses at once, so that the launch can start fresh once it has ended.
  t.app().exit(0);
  EXPECT_EQ(t.join(), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(single_instance_hand_over(find(), "/w", {"tessary", "tessary://gone"}, 5s),
            HandOverAnswer::kRefused);
  // Well under the 5 s allowed, so the refusal came from the closed connection and not from
  // waiting out the time.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(taken().size(), 2u);
}

TEST_F(SingleInstance, ALaunchAnExitingCopyRefusedHoldsTheInstanceOnceThatCopyEnded) {
  test::RunningProcess exiting("/proc/self/exe",
                               {"shell_test", "--gtest_filter=SingleInstanceStub.RefuseThenEnd"},
                               {{kStubMode, "1"}});
  // Waits up to about 5 s (500 times 10 ms) for the stub to listen. These connections send no
  // request, so they do not use up its refusal.
  for (int i = 0; i < 500 && !single_instance_find(kIdentifier, process_env); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(single_instance_find(kIdentifier, process_env)) << "the stub copy does not listen";
  // The stub refuses this hand-over and ends 300 ms later, well within kExitingCopyWait; only then
  // can the claim take the lock.
  ASSERT_TRUE(single_instance_claim(kIdentifier, {"tessary", "tessary://x"}));
  EXPECT_EQ(exiting.wait().exit_code, 0);
  auto held = single_instance_find(kIdentifier, process_env);
  ASSERT_TRUE(held);
  // The peer's id tells this process's listener from the stub's.
  EXPECT_EQ(held->pid, ::getpid());
}

// The instance used to live in $XDG_RUNTIME_DIR when that was private: a copy started with
// another runtime folder, or none (su, cron, a plain ssh login), held an instance of its own
// over the same data.
TEST_F(SingleInstance, CopiesWithDifferentRuntimeFoldersFindTheOneInstance) {
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0755);  // an older build's folder is narrowed
  ASSERT_EQ(single_instance_listen(kIdentifier, process_env, {}), true);
  const fs::path open = home_ / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0755);
  const fs::path link = home_ / "link";
  fs::create_directory_symlink(runtime_, link);
  const fs::path other = home_ / "other";
  fs::create_directories(other);
  ::chmod(other.c_str(), 0700);
  // The starting folder, another private one, one open to others, a symbolic link, a relative path
  // and no variable at all are among the cases; none may change where the instance is found.
  const std::optional<std::string> runtimes[] = {
      runtime_.string(), other.string(), open.string(), link.string(), "relative/runtime", "",
      std::nullopt};
  for (const auto& runtime : runtimes) {
    const std::string name = runtime.value_or("(unset)");
    if (runtime) {
      ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto folder = single_instance_folder(kIdentifier, process_env);
    ASSERT_TRUE(folder) << name << ": " << folder.error();
    EXPECT_EQ(*folder, folder_) << name;
    struct stat info {};
    // lstat does not follow links, so the mode checked is that of the folder itself.
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
    auto held = single_instance_find(kIdentifier, process_env);
    ASSERT_TRUE(held) << name << ": the running copy is not found";
    EXPECT_EQ(held->pid, ::getpid()) << name;
    // The answer must be false, for a lock already held; an error would not compare equal.
    EXPECT_EQ(single_instance_listen(kIdentifier, process_env, {}), false)
        << name << ": a second copy took the instance";
  }
}

TEST_F(SingleInstance, WithoutAPrivateFolderTheApplicationDoesNotStart) {
  fs::create_directories(folder_.parent_path());
  // Puts a regular file where the folder belongs. The temporary stream closes at the end of the
  // statement, so the file exists before the claim.
  std::ofstream(folder_) << "not a folder";
  auto claimed = single_instance_claim(kIdentifier, {"tessary"});
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().starts_with("cannot hold the instance: ")) << claimed.error();
}

}  // namespace
}  // namespace tessary::shell::plugins
