/*
 * A googletest fixture that runs the file commands end to end against a fake service. SetUp starts
 * the service, builds a gateway app that reaches it with the test's access list and registers the
 * queued dialogs. A test then signs in, adds routes, invokes commands, and checks the responses,
 * channel messages, suggested names and recorded requests.
 */
#pragma once

// Test-only: the file commands on a gateway signed in to a TLS fake service, with queued save
// dialogs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway_test_support.hpp"
#include "platform/headless/queued_dialogs.hpp"

namespace tessary::chat::files::testing {

using shell::testing::err;
using shell::testing::ok;

// Sorted by name, as the access check wants it.
inline const shell::AclEntry kFilesAcl[] = {
    {"agent_inbox_download_attachment", gateway::testing::kMainGrant},
    {"artifact_download_file", gateway::testing::kMainGrant},
    {"artifact_put_content", gateway::testing::kMainGrant},
    {"artifact_save_export", gateway::testing::kMainGrant},
    {"artifact_save_file", gateway::testing::kMainGrant},
    {"chat_download_artifact", gateway::testing::kMainGrant},
    {"chat_download_attachment", gateway::testing::kMainGrant},
    {"chat_download_file", gateway::testing::kMainGrant},
    {"chat_put_docx_reviewed", gateway::testing::kMainGrant},
    {"chat_save_artifact", gateway::testing::kMainGrant},
    {"chat_save_attachment", gateway::testing::kMainGrant},
    {"chat_save_file", gateway::testing::kMainGrant},
    {"gateway_init", gateway::testing::kMainGrant},
    {"gateway_set_auth", gateway::testing::kMainGrant},
    {"save_bytes_file", gateway::testing::kMainGrant},
    {"save_text_file", gateway::testing::kMainGrant},
    {"space_thread_download_attachment", gateway::testing::kMainGrant},
};

// Copies the characters without a terminator, so the size equals the text's length.
inline shell::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = gateway::testing::start_service();
    // A fatal failure here keeps the test body from running, but TearDown still runs, which is why
    // it checks for a null service.
    ASSERT_NE(service_, nullptr);
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    gateway_ = std::make_unique<gateway::testing::GatewayApp>(
        std::move(injection), kFilesAcl, [this](shell::Builder& builder) {
          // Registered under the Dialogs interface, while the fixture keeps the same object by its
          // queued type to observe it.
          builder.manage(std::shared_ptr<platform::Dialogs>(dialogs_));
        });
    dialogs_->on_shown([this](const platform::QueuedDialogs::Shown& shown) {
      // Other kinds of dialog are ignored; only save dialogs carry a suggested name to record.
      if (const auto* save = std::get_if<platform::QueuedDialogs::SaveShown>(&shown)) {
        std::lock_guard lock(shown_mutex_);
        suggested_.push_back(save->suggested_name);
      }
    });
  }
  void TearDown() override {
    if (service_) service_->stop();
    gateway_.reset();
  }

  // The gateway is initialised with the service's port before the token is set. A failed assertion
  // returns from this helper only, so the calling test goes on unless it checks for fatal
  // failures.
  void sign_in() {
    ASSERT_EQ(gateway_->init(service_->port()), ok("null"));
    ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":"tok-1"})"), ok("null"));
  }
  // The match is exact on method and path, so a route must spell out the encoded path the command
  // will request.
  void route(std::string method, std::string path, test::Reply reply) {
    service_->add_route(test::RouteMatch::exact(std::move(method), std::move(path)),
                        std::move(reply));
  }
  shell::InvokeResponse call(std::string command, std::string args) {
    return gateway_->call(std::move(command), std::move(args));
  }
  // A call whose raw body is `body` and whose "x-tessary-upload" header is `meta` (none: no
  // header).
  shell::InvokeResponse upload(std::string command, shell::Payload body,
                               std::optional<std::string> meta) {
    // The metadata travels as a header because the body is taken up by the raw payload.
    shell::headless::InvokeOptions options;
    if (meta) options.headers.push_back({"x-tessary-upload", std::move(*meta)});
    return shell::testing::await(
        gateway_->page("main")->invoke(std::move(command), std::move(body), std::move(options)));
  }
  // The JSON texts of the messages received on one channel, ready to compare with the expected
  // progress sequence.
  std::vector<std::string> channel(int id) {
    std::vector<std::string> out;
    for (const auto& message : gateway_->page("main")->channel_messages(id))
      out.push_back(message.json_text);
    return out;
  }
  // Returns a copy made under the lock, so the caller can inspect it while dialogs are still being
  // shown.
  std::vector<std::string> suggested() {
    std::lock_guard lock(shown_mutex_);
    return suggested_;
  }
  std::vector<test::RequestRecord> requests() const { return service_->requests(); }

  // Created with the fixture, before SetUp shares it with the app and attaches the callback.
  std::shared_ptr<platform::QueuedDialogs> dialogs_ = std::make_shared<platform::QueuedDialogs>();
  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<gateway::testing::GatewayApp> gateway_;
  // Guards suggested_, which the dialog callback appends to and the test reads.
  std::mutex shown_mutex_;
  std::vector<std::string> suggested_;
};

}  // namespace tessary::chat::files::testing
