/*
 * Runs the announcement coroutine against an in-memory overlay and checks which labels reached it.
 * Each case gets a fresh recorder, while one io_context serves the whole table.
 */
#include "computer/tools/intent.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tessary::computer {
namespace {

namespace asio = boost::asio;

// Records the labels it is asked to show.
class LabelRecorder final : public OverlayRunner {
 public:
  asio::awaitable<RunOutcome> run(std::span<const std::string>) override {
    co_return RunFailureKind::kMissing;
  }
  asio::awaitable<void> show_label(std::string text) override {
    labels.push_back(std::move(text));
    co_return;
  }
  asio::awaitable<std::expected<void, RunFailureKind>> launch(std::string, std::string) override {
    co_return std::unexpected(RunFailureKind::kNotStarted);
  }
  std::vector<std::string> labels;
};

TEST(ToolIntentAnnounce, ShowsTheAgentAndANonEmptyStringIntent) {
  struct Case {
    std::optional<std::string> agent;
    json::Value arguments;
    std::string label;
  };
  // The number 3 and the array that merely contains "intent" must add nothing, and a name of only
  // U+200B must give the same label as no name.
  const Case cases[] = {
      {"Ada", json::Value{{"intent", "Open   the report"}}, "Ada · Open the report"},
      {"Ada", json::Value{{"intent", ""}}, "Ada"},
      {"Ada", json::Value{{"intent", 3}}, "Ada"},
      {"Ada", json::Value::array({"intent"}), "Ada"},
      {std::nullopt, json::Value{{"intent", "Save"}}, "Tessary · Save"},
      {"\u200b", json::Value::object(), "Tessary"},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    LabelRecorder overlay;
    auto done =
        asio::co_spawn(io, tool_intent_announce(overlay, c.agent, c.arguments), asio::use_future);
    // An io_context that ran out of work stays stopped, so without restart the second run would
    // return at once and done.get() would block forever.
    io.restart();
    io.run();
    done.get();
    // Comparing the whole vector also proves that exactly one label was shown.
    EXPECT_EQ(overlay.labels, std::vector<std::string>{c.label}) << c.label;
  }
}

}  // namespace
}  // namespace tessary::computer
