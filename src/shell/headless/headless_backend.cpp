#include "shell/headless/headless_backend.hpp"

#include <utility>

#include "base/log.hpp"
#include "shell/headless/headless_shared.hpp"

namespace tessary::shell::headless {

HeadlessBackend::HeadlessBackend() : shared_(std::make_shared<detail::Shared>()) {}

HeadlessBackend::~HeadlessBackend() {
  std::map<std::string, std::shared_ptr<HeadlessPage>, std::less<>> pages;
  {
    std::lock_guard lock(shared_->mutex);
    pages.swap(shared_->pages);
  }
  for (auto& [label, page] : pages) page->close();
}

std::shared_ptr<HeadlessPage> HeadlessBackend::page(std::string_view label) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->pages.find(label);
  return it == shared_->pages.end() ? nullptr : it->second;
}

std::vector<std::string> HeadlessBackend::labels() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> labels;
  for (const auto& [label, page] : shared_->pages) labels.push_back(label);
  return labels;
}

std::vector<InitScript> HeadlessBackend::init_scripts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->scripts;
}

std::vector<std::string> HeadlessBackend::uri_schemes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->schemes;
}

void HeadlessBackend::attach(std::weak_ptr<BackendHost> host) {
  std::lock_guard lock(shared_->mutex);
  shared_->host = std::move(host);
}

std::vector<std::string> HeadlessBackend::app_origins() const { return {std::string(kAppOrigin)}; }

void HeadlessBackend::set_init_scripts(std::vector<InitScript> scripts) {
  std::lock_guard lock(shared_->mutex);
  shared_->scripts = std::move(scripts);
}

void HeadlessBackend::set_uri_schemes(std::vector<std::string> schemes) {
  std::lock_guard lock(shared_->mutex);
  shared_->schemes = std::move(schemes);
}

void HeadlessBackend::create_window(const WindowConfig& config, std::string url) {
  auto page = std::make_shared<HeadlessPage>(config.label, shared_);
  page->set_flags({config.title, config.visible, false, config.maximized, config.decorations});
  page->resize_silently(config.width, config.height);
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->pages.emplace(config.label, page).second) {
      log::error("tessary::shell", "headless: a window labelled {} exists already", config.label);
      return;
    }
  }
  page->load(std::move(url));
  if (config.focus && config.visible) page->focus();
}

void HeadlessBackend::destroy_window(std::string_view label) {
  std::shared_ptr<HeadlessPage> page;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->pages.find(label);
    if (it == shared_->pages.end()) return;
    page = std::move(it->second);
    shared_->pages.erase(it);
    if (shared_->focused == label) shared_->focused.clear();
  }
  page->close();
}

void HeadlessBackend::update_window(std::string_view label, const WindowFlags& flags) {
  if (auto page = this->page(label)) page->set_flags(flags);
}

void HeadlessBackend::focus_window(std::string_view label) {
  if (auto page = this->page(label)) page->focus();
}

void HeadlessBackend::navigate(std::string_view label, std::string url) {
  if (auto page = this->page(label)) page->load(std::move(url));
}

std::expected<void, std::string> HeadlessBackend::reload(std::string_view label) {
  auto page = this->page(label);
  if (!page) return std::unexpected(std::string("no open window ") + std::string(label));
  if (!page->reload()) return std::unexpected(std::string("the window refused the reload"));
  return {};
}

void HeadlessBackend::print(std::string_view label) {
  if (auto page = this->page(label)) page->print();
}

void HeadlessBackend::print_to_pdf(std::string_view label, const PdfSettings& settings,
                                   PdfCallback done) {
  if (auto page = this->page(label)) page->print_to_pdf(settings, std::move(done));
}

std::expected<void, std::string> HeadlessBackend::set_engine_visible(std::string_view label,
                                                                     bool visible) {
  auto page = this->page(label);
  if (!page) return std::unexpected(std::string("no open window ") + std::string(label));
  return page->set_engine_visible(visible);
}

void HeadlessBackend::deliver_event(std::string_view label, std::string_view name,
                                    std::string_view payload) {
  if (auto page = this->page(label)) page->receive_event(std::string(name), std::string(payload));
}

bool HeadlessBackend::deliver_channel(std::string_view label, std::uint64_t page_id,
                                      std::uint64_t channel, Payload message) {
  auto page = this->page(label);
  return page && page->receive_channel(page_id, channel, std::move(message));
}

}  // namespace tessary::shell::headless
