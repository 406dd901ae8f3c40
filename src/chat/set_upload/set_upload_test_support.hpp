#pragma once

// Test-only: the document-set commands on a gateway pointed at a TLS fake service, with the
// upload states, headless dialogs and an application data folder of their own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/clock.hpp"
#include "base/text/base64.hpp"
#include "gateway/gateway_test_support.hpp"
#include "platform/headless/counting_power.hpp"
#include "platform/headless/queued_dialogs.hpp"
#include "uploads/set_upload_roots.hpp"
#include "uploads/upload_manager.hpp"

namespace tessary::chat::set_upload::testing {

inline const shell::AclEntry kSetUploadCommands[] = {
    {"gateway_init", gateway::testing::kMainGrant},
    {"gateway_set_auth", gateway::testing::kMainGrant},
    {"set_member_token", gateway::testing::kMainGrant},
    {"set_pick_folder", gateway::testing::kMainGrant},
    {"set_upload_file", gateway::testing::kMainGrant},
    {"set_upload_path", gateway::testing::kMainGrant},
    {"uploads_cancel_all", gateway::testing::kMainGrant},
};

// An unsigned three-part token whose middle part is `claims` in base64url.
inline std::string token_with_claims(std::string_view claims) {
  return "eyJhbGciOiJub25lIn0." + text::base64url_encode(claims) + ".sig";
}

// A fresh folder under the test temp folder, removed again at the end.
class TempFolder {
 public:
  explicit TempFolder(std::string_view tag) {
    path_ = std::filesystem::path(::testing::TempDir()) /
            (std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class SetUploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    test::FakeServiceOptions options;
    options.tls = true;
    options.extra_names = gateway::testing::service_host_names();
    options.receive_buffer_bytes = receive_buffer_bytes_;
    auto service = test::FakeService::start(std::move(options));
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    gateway_ = std::make_unique<gateway::testing::GatewayApp>(
        std::move(injection), kSetUploadCommands, [this](shell::Builder& builder) {
          builder.manage(roots_);
          builder.manage(manager_);
          builder.manage(std::static_pointer_cast<platform::Dialogs>(dialogs_));
        });
  }
  void TearDown() override {
    gateway_.reset();
    ::unsetenv("XDG_DATA_HOME");
  }

  // Configures the origins and signs in as human-1 of org-1.
  void sign_in(std::string_view claims = R"({"sub":"human-1","org_id":"org-1"})") {
    ASSERT_EQ(gateway_->init(service_->port()), shell::testing::ok("null"));
    ASSERT_EQ(
        gateway_->call("gateway_set_auth", R"({"token":")" + token_with_claims(claims) + R"("})"),
        shell::testing::ok("null"));
  }
  shell::InvokeResponse call(std::string command, std::string args) {
    return gateway_->call(std::move(command), std::move(args));
  }
  // The roots folder the commands use.
  std::filesystem::path roots_dir() const {
    return data_.path() / "app.tessary.test" / "set-upload-roots";
  }

  static constexpr std::string_view kIdentity = R"({"orgId":"org-1","humanId":"human-1"})";

  // Set before SetUp for a service whose connections take bytes slowly.
  std::optional<int> receive_buffer_bytes_;
  TempFolder data_{"set-upload-data"};
  std::unique_ptr<test::FakeService> service_;
  platform::CountingPower power_;
  std::shared_ptr<uploads::SetUploadRoots> roots_ = std::make_shared<uploads::SetUploadRoots>();
  std::shared_ptr<uploads::UploadManager> manager_ =
      std::make_shared<uploads::UploadManager>(async::system_clock(), power_);
  std::shared_ptr<platform::QueuedDialogs> dialogs_ = std::make_shared<platform::QueuedDialogs>();
  std::unique_ptr<gateway::testing::GatewayApp> gateway_;
};

}  // namespace tessary::chat::set_upload::testing
