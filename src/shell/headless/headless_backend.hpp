#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"
#include "shell/headless/headless_page.hpp"

namespace tessary::shell::headless {

// A backend without native windows: each web view is a HeadlessPage that a test plays.
class HeadlessBackend final : public Backend {
 public:
  static constexpr std::string_view kAppOrigin = "http://tessary.localhost";

  HeadlessBackend();
  ~HeadlessBackend() override;

  // The page of the open web view `label`, or null.
  std::shared_ptr<HeadlessPage> page(std::string_view label) const;
  std::vector<std::string> labels() const;
  std::vector<InitScript> init_scripts() const;
  std::vector<std::string> uri_schemes() const;

  void attach(std::weak_ptr<BackendHost> host) override;
  std::vector<std::string> app_origins() const override;
  void set_init_scripts(std::vector<InitScript> scripts) override;
  void set_uri_schemes(std::vector<std::string> schemes) override;
  void start() override {}
  void stop() override {}
  void create_window(const WindowConfig& config, std::string url) override;
  void destroy_window(std::string_view label) override;
  void update_window(std::string_view label, const WindowFlags& flags) override;
  void focus_window(std::string_view label) override;
  void navigate(std::string_view label, std::string url) override;
  // A new page of the same URL, as HeadlessPage::reload.
  std::expected<void, std::string> reload(std::string_view label) override;
  void print(std::string_view label) override;
  void print_to_pdf(std::string_view label, const PdfSettings& settings, PdfCallback done) override;
  std::expected<void, std::string> set_engine_visible(std::string_view label,
                                                      bool visible) override;
  void deliver_event(std::string_view label, std::string_view name,
                     std::string_view payload) override;
  bool deliver_channel(std::string_view label, std::uint64_t page_id, std::uint64_t channel,
                       Payload message) override;

 private:
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace tessary::shell::headless
