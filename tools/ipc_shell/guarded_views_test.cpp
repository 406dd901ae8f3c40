// Guarded views and printing in a real engine: the whole program under ipc-shell
// --backend=chromium. Views are registered through the command table, served by the view
// scheme with their real policies and framed by the application's own page; a server on
// loopback stands for everything outside, and its request log shows what got out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "reply_lines.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/source_paths.hpp"
#include "support/subprocess.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kViews[] = "http://tessary-artifact.localhost";
const std::string kApp = "a0000000000000000000000000000001";
const std::string kMailRemote = "e0000000000000000000000000000001";
const std::string kMailLocal = "e0000000000000000000000000000002";
const std::string kArtifact = "f0000000000000000000000000000001";

// A JavaScript expression that polls `check` until it is truthy and then gives `value` (an
// error after 15 s).
std::string when(std::string_view check, std::string_view value) {
  return "new Promise((resolve, reject) => { const end = Date.now() + 15000; const poll = () => "
         "{ try { if (" +
         std::string(check) + ") return resolve(" + std::string(value) +
         "); } catch (e) {} if (Date.now() > end) return reject(new Error('timed out')); "
         "setTimeout(poll, 20); }; poll(); })";
}

// ipc-shell on the real engine with a home of its own; lines are sent as they are needed.
class EngineRun {
 public:
  EngineRun()
      : home_(fs::temp_directory_path() / ("tessary-engine-" + std::to_string(::getpid()))),
        process_(IPC_SHELL, {"ipc-shell", "--backend=chromium"},
                 {{"HOME", home_.string()},
                  {"XDG_DATA_HOME", (home_ / "data").string()},
                  {"XDG_CACHE_HOME", (home_ / "cache").string()},
                  {"XDG_CONFIG_HOME", (home_ / "config").string()}}) {}
  ~EngineRun() {
    process_.close_input();
    process_.wait();
    fs::remove_all(home_);
  }

  const fs::path& home() const { return home_; }
  std::string output() const { return process_.output_so_far(); }

  // Sends `line` (its "id" set to the next number) and gives the reply as compact JSON, or
  // "(no reply)".
  std::string ask(json::Value line, std::chrono::milliseconds limit = 40s) {
    const int id = ++last_id_;
    line["id"] = id;
    if (!process_.write_input(json::to_json(line) + "\n")) return "(not sent)";
    auto reply = reply_of(process_, id, limit);
    return reply ? json::to_json(*reply) : "(no reply)";
  }
  std::string command(std::string_view window, std::string_view cmd, json::Value args) {
    return ask({{"window", window}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  // The evaluated value (compact JSON) or the reply as it came.
  std::string eval(std::string_view window, std::string expression, std::string_view frame = {}) {
    json::Value line = {{"window", window}, {"eval", std::move(expression)}};
    if (!frame.empty()) line["frame"] = frame;
    const std::string reply = ask(std::move(line));
    auto parsed = json::parse(reply);
    if (parsed && parsed->contains("ok")) return json::to_json((*parsed)["ok"]);
    return reply;
  }

 private:
  fs::path home_;
  test::RunningProcess process_;
  int last_id_ = 0;
};

std::unique_ptr<test::FakeService> start_service() {
  auto service = test::FakeService::start();
  if (!service) return nullptr;
  return std::move(*service);
}

std::vector<std::string> targets_of(const test::FakeService& service) {
  std::vector<std::string> targets;
  for (const auto& request : service.requests()) {
    if (request.target != "/favicon.ico") targets.push_back(request.target);  // the browser's own
  }
  return targets;
}

class IpcShellEngine : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << kChromium << " is missing: run scripts/setup-deps";
    }
  }
};

// An app behind the prelude (the checks of src/artifact/testdata/prelude_checks.js, run as the
// app's own script), two e-mails, an artifact, and a page of somebody else's framing a view.
TEST_F(IpcShellEngine, FramedViewsKeepToTheirPolicies) {
  auto outside = start_service();
  auto remote_allowed = start_service();
  auto remote_blocked = start_service();
  ASSERT_TRUE(outside && remote_allowed && remote_blocked);
  const std::string artifact_url = std::string(kViews) + "/artifact/" + kArtifact;
  outside->add_route(
      test::RouteMatch::exact("GET", "/framer.html"),
      test::Reply{.status = 200,
                  .headers = {{"Content-Type", "text/html"}},
                  .body = {{.data = "<!doctype html><script>var got = [];"
                                    "addEventListener('message', e => got.push(e.data));"
                                    "setTimeout(() => document.title = 'loaded ' + got.join(' '),"
                                    " 2000);</script><iframe src=/child.html></iframe>"
                                    "<iframe src=" +
                                    artifact_url + "></iframe>"}}});
  outside->add_route(test::RouteMatch::exact("GET", "/child.html"),
                     test::Reply{.status = 200,
                                 .headers = {{"Content-Type", "text/html"}},
                                 .body = {{.data = "<script>parent.postMessage('child', '*')"
                                                   "</script>"}}});
  std::ifstream checks_file(test::source_dir() + "/src/artifact/testdata/prelude_checks.js");
  const std::string checks{std::istreambuf_iterator<char>(checks_file), {}};
  ASSERT_FALSE(checks.empty());
  const auto mail = [&](const test::FakeService& remote) {
    return "<link rel=stylesheet href=" + outside->url("/mail.css") +
           "><p>mail</p><img src=" + outside->url("/mail-plain.png") + "><img src=https://" +
           remote.origin().substr(7) +
           "/mail-remote.png><script>document.title = 'script ran'</script>"
           "<img src=x onerror=\"document.title = 'handler ran'\">";
  };

  EngineRun run;
  EXPECT_EQ(run.command("main", "mcp_app_register",
                        {{"id", kApp},
                         {"html", "<script>var OUTSIDE = '" + outside->url("/nav/") +
                                      "';</script><script>" + checks + "</script>"},
                         {"csp", "default-src 'none'; script-src 'unsafe-inline'"}}),
            R"({"ok":null})");
  EXPECT_EQ(
      run.command("main", "email_view_register",
                  {{"id", kMailRemote}, {"html", mail(*remote_allowed)}, {"remoteImages", true}}),
      R"({"ok":null})");
  EXPECT_EQ(
      run.command("main", "email_view_register",
                  {{"id", kMailLocal}, {"html", mail(*remote_blocked)}, {"remoteImages", false}}),
      R"({"ok":null})");
  EXPECT_EQ(
      run.command("main", "artifact_view_register",
                  {{"id", kArtifact},
                   {"html", "<p>artifact</p><img src=" + outside->url("/art.png") +
                                "><script>document.title = 'inline ran'; parent.postMessage("
                                "'artifact', '*'); fetch('" +
                                outside->url("/art-fetch") +
                                "').then(() => document.body.dataset.fetch = 'answered', () => "
                                "document.body.dataset.fetch = 'refused');</script>"}}),
      R"({"ok":null})");

  // The application's page frames the four views.
  EXPECT_EQ(
      run.eval("main",
               "window.got = []; addEventListener('message', e => got.push(e.data)); "
               "for (const path of ['app/" +
                   kApp + "', 'email/" + kMailRemote + "', 'email/" + kMailLocal + "', 'artifact/" +
                   kArtifact + "']) { const f = document.createElement('iframe'); f.src = '" +
                   kViews + "/' + path; document.body.appendChild(f); } 'framed'"),
      R"("framed")");

  const std::string app =
      run.eval("main", when("document.title.includes('done')", "document.title"),
               std::string(kViews) + "/app/" + kApp);
  EXPECT_NE(app.find("ok hash"), std::string::npos) << app;
  EXPECT_EQ(app.find("FAIL"), std::string::npos) << app;
  EXPECT_EQ(app.find("EXC"), std::string::npos) << app;

  const std::string mail_state =
      when("document.readyState === 'complete'",
           "[document.querySelectorAll('link').length, document.querySelector('p').textContent, "
           "document.title].join(' ')");
  EXPECT_EQ(run.eval("main", mail_state, std::string(kViews) + "/email/" + kMailRemote),
            R"("0 mail ")");
  EXPECT_EQ(run.eval("main", mail_state, std::string(kViews) + "/email/" + kMailLocal),
            R"("0 mail ")");

  EXPECT_EQ(run.eval("main",
                     when("document.body.dataset.fetch && document.readyState === 'complete'",
                          "[document.title, document.body.dataset.fetch, "
                          "document.images[0].naturalWidth, typeof window.__TESSARY_SHELL__, "
                          "typeof window.__TESSARY_INVOKE_KEY__, typeof window.ipc, "
                          "typeof window.chrome.webview].join(' ')"),
                     artifact_url),
            R"("inline ran refused 0 undefined undefined undefined undefined")");
  EXPECT_EQ(run.eval("main", when("got.length > 0", "got.join(' ')")), R"("artifact")");

  // Somebody else's page framing the artifact: its other frame talks, the view never loads.
  EXPECT_EQ(
      run.ask({{"window", "main"}, {"event", "navigate"}, {"url", outside->url("/framer.html")}}),
      R"({"ok":null})");
  EXPECT_EQ(run.eval("main", when("document.title.startsWith('loaded')", "document.title")),
            R"("loaded child")");

  // Nothing the views asked for went out: no link navigated, no http image, style sheet or
  // fetch; only the e-mail that allows remote images reached for its https image.
  EXPECT_EQ(targets_of(*outside), (std::vector<std::string>{"/framer.html", "/child.html"}));
  EXPECT_GE(remote_allowed->connections_accepted(), 1u);
  EXPECT_EQ(remote_blocked->connections_accepted(), 0u);
}

// Markup that once slipped past the rewrite: HTML inside an svg within annotation-xml, an
// annotation made HTML by a character reference around a closed shadow root, foreign content
// misread inside a table or after reopened formatting, a style inside a select, a "<" that a
// removal joins to what follows, an embed whose removal leaves foreign content open, and the
// links an engine's look-ahead for resources finds in foreign content and CDATA. Served as an
// e-mail and as an app, none opens a socket to a listener or keeps an element the rules remove;
// a diagram's label at an integration point, a table in it too, still shows.
TEST_F(IpcShellEngine, BypassesOfTheRewriteOpenNothingAndKeepNothing) {
  // One listener per case, so that a socket names the case that opened it.
  std::vector<std::unique_ptr<test::FakeService>> listeners;
  for (int i = 0; i < 10; ++i) {
    listeners.push_back(start_service());
    ASSERT_TRUE(listeners.back());
  }
  auto at = [&](int i) { return listeners[i]->origin(); };
  struct Case {
    const char* what;
    std::string html;
    std::string seen;  // what is left, shadow-root templates kept, the body's text
  };
  const Case cases[] = {
      {"svg in annotation-xml",
       "<math><annotation-xml><svg><desc><link rel=preconnect href=" + at(0) +
           "/><link rel=stylesheet href=" + at(0) + "/1.css><iframe src=" + at(0) +
           "/1></iframe><embed src=" + at(0) + "/1e></desc><foreignObject><object data=" + at(0) +
           "/1o></object><noscript><p>n</p></noscript></foreignObject></svg></annotation-xml>"
           "</math><p>one</p>",
       "|0|one"},
      {"encoding behind a character reference",
       "<math><annotation-xml encoding=\"text&#47;html\"><section id=host><template "
       "shadowrootmode=closed><link rel=preconnect href=" +
           at(1) + "/><link rel=stylesheet href=" + at(1) + "/2.css><iframe src=" + at(1) +
           "/2></iframe></template></section></annotation-xml></math><p>two</p>",
       "|1|two"},
      {"a column inside foreign content in a table",
       "<table><svg><foreignObject><col></foreignObject><![CDATA[><iframe src=" + at(2) +
           "/3></iframe><link rel=preconnect href=" + at(2) + "/>]]></svg></table><p>three</p>",
       "|0|"},
      {"formatting reopened at an integration point",
       "<svg><foreignObject><p><b></p>x</foreignObject><![CDATA[><link rel=preconnect href=" +
           at(3) + "/><iframe src=" + at(3) + "/4></iframe>]]></svg><p>four</p>",
       "|0|"},
      {"a style inside a select",
       "<select><style></select><link rel=preconnect href=" + at(4) +
           "/><link rel=stylesheet href=" + at(4) + "/5.css></style></select><p>five</p>",
       "|0|"},
      {"a less-than sign joined to what follows a removed tag",
       "<p>a<<link rel=preconnect href=" + at(5) + "/>link rel=preconnect href=" + at(5) +
           "/>b</p>",
       "|0|a<link rel=preconnect href=" + at(5) + "/>b"},
      {"an embed the rewrite removes from foreign content",
       "<svg><embed src=" + at(6) + "/e><style><img><link rel=preconnect href=" + at(6) +
           "/></style></svg><p>seven</p>",
       "|0|seven"},
      {"a foreign link", "<svg><link rel=preconnect href=" + at(7) + "/ /></svg><p>eight</p>",
       "|0|eight"},
      {"a link in a CDATA section",
       "<svg><![CDATA[><link rel=preconnect href=" + at(8) + "/>]]></svg><p>nine</p>", "|0|"},
      {"a diagram's label",
       "<svg width=200 height=60><foreignObject width=200 height=60><div><span><p>Start</p>"
       "</span></div><table><tr><td>End</td></tr></table><link rel=preconnect href=" +
           at(9) + "/></foreignObject></svg>",
       "|0|StartEnd"},
  };

  EngineRun run;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    const std::string mail = "e" + std::string(30, '0') + n;
    const std::string app = "a" + std::string(30, '0') + n;
    EXPECT_EQ(run.command("main", "email_view_register",
                          {{"id", mail}, {"html", cases[i].html}, {"remoteImages", false}}),
              R"({"ok":null})");
    EXPECT_EQ(run.command("main", "mcp_app_register",
                          {{"id", app},
                           {"html", cases[i].html},
                           {"csp", "default-src 'none'; script-src 'unsafe-inline'"}}),
              R"({"ok":null})");
    paths.push_back("email/" + mail);
    paths.push_back("app/" + app);
  }
  std::string framing = "for (const path of [";
  for (const std::string& path : paths) framing += "'" + path + "',";
  framing += "]) { const f = document.createElement('iframe'); f.src = '" + std::string(kViews) +
             "/' + path; document.body.appendChild(f); } 'framed'";
  EXPECT_EQ(run.eval("main", framing), R"("framed")");

  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool mail = paths[i].starts_with("email/");
    const std::string check =
        "[[...document.querySelectorAll('*')].filter(e => e.namespaceURI === "
        "'http://www.w3.org/1999/xhtml' && (['IFRAME', 'OBJECT', 'EMBED', 'NOSCRIPT']"
        ".includes(e.tagName) || (e.tagName === 'LINK' && (" +
        std::string(mail ? "true" : "false") +
        " || /(^|\\s)(preload|prefetch|prerender|preconnect|dns-prefetch|modulepreload)"
        "(\\s|$)/i.test(e.getAttribute('rel') || ''))))).map(e => e.tagName.toLowerCase())"
        ".join(','), document.querySelectorAll('template[data-tessary-shadowrootmode]').length, "
        "document.body.textContent.trim()].join('|')";
    const std::string seen = run.eval("main", when("document.readyState === 'complete'", check),
                                      std::string(kViews) + "/" + paths[i]);
    EXPECT_EQ(seen, "\"" + cases[i / 2].seen + "\"") << cases[i / 2].what << " as " << paths[i];
  }
  // Time for the speculative connections a hint would have made.
  EXPECT_EQ(run.eval("main", "new Promise(r => setTimeout(() => r('waited'), 1500))"),
            R"("waited")");
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    EXPECT_EQ(listeners[i]->connections_accepted(), 0u) << cases[i].what;
    EXPECT_EQ(targets_of(*listeners[i]), std::vector<std::string>{}) << cases[i].what;
  }
}

// The app's policy reaches the engine with the forced directives in each of its policies.
TEST_F(IpcShellEngine, AnAppPolicyWithACommaKeepsFramesOutOfEachPolicy) {
  EngineRun run;
  ASSERT_EQ(run.command("main", "mcp_app_register",
                        {{"id", kApp},
                         {"html", "<p>app</p>"},
                         {"csp", "script-src 'unsafe-inline', frame-src * data:"}}),
            R"({"ok":null})");
  const auto answer =
      json::parse(run.ask({{"window", "main"}, {"fetch", std::string(kViews) + "/app/" + kApp}}));
  ASSERT_TRUE(answer);
  std::string policy;
  for (const auto& header : (*answer)["headers"]) {
    if (header[0] == "Content-Security-Policy") policy = header[1].get<std::string>();
  }
  EXPECT_EQ(policy,
            "script-src 'unsafe-inline'; frame-src 'none'; object-src 'none'; base-uri 'none', "
            "frame-src 'none'; object-src 'none'; base-uri 'none'");
}

// pdfinfo's and pdftotext's view of a PDF file.
struct PdfSeen {
  std::string info;  // pdfinfo's output
  std::vector<std::string> words;
  double left = 1e9;  // the smallest xMin of any word
};

PdfSeen pdf_seen(const std::string& path) {
  PdfSeen seen;
  seen.info = test::run_process("/usr/bin/pdfinfo", {"pdfinfo", path}).out;
  const std::string boxes =
      test::run_process("/usr/bin/pdftotext", {"pdftotext", "-bbox", path, "-"}).out;
  const std::regex word(R"re(<word xMin="([0-9.]+)"[^>]*>([^<]*)</word>)re");
  for (std::sregex_iterator it(boxes.begin(), boxes.end(), word), end; it != end; ++it) {
    seen.left = std::min(seen.left, std::stod((*it)[1]));
    seen.words.push_back((*it)[2]);
  }
  return seen;
}

// The value of pdfinfo's line `key` ("Pages:"), blanks squeezed.
std::string info_line(const std::string& info, std::string_view key) {
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key))
      return std::regex_replace(line.substr(key.size()), std::regex(" +"), " ");
  }
  return "(no " + std::string(key) + ")";
}

// Whether pdfinfo's page size is `width` x `height` points (the engine keeps sizes in its own
// units, a fraction of a point off).
bool page_size_is(const std::string& info, double width, double height) {
  std::smatch m;
  const std::string line = info_line(info, "Page size:");
  if (!std::regex_search(line, m, std::regex(R"re(([0-9.]+) x ([0-9.]+) pts)re"))) return false;
  return std::abs(std::stod(m[1]) - width) < 0.5 && std::abs(std::stod(m[2]) - height) < 0.5;
}

TEST_F(IpcShellEngine, SavesArtifactPdfsAndLeavesAPrintWindowOpen) {
  EngineRun run;
  const fs::path folder = run.home() / "pdfs";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    double width_pt;
    double height_pt;
    std::string reply;
  };
  // The narrow page keeps its half-inch margins, which leave it no printable width.
  const Case cases[] = {
      {"a4-landscape", 842, 595, R"({"ok":true})"},
      {"tall", 200, 100000, R"({"ok":true})"},
      {"narrow", 72, 500, R"({"err":"the print engine reported a failure"})"},
  };
  for (const auto& c : cases) {
    const std::string path = (folder / (std::string(c.name) + ".pdf")).string();
    EXPECT_EQ(run.ask({{"dialog", "save"}, {"answer", path}}), R"({"ok":null})");
    EXPECT_EQ(run.command("main", "artifact_save_pdf",
                          {{"html", "<p>Quarterly figures</p>"},
                           {"suggestedName", c.name},
                           {"title", "Report title"},
                           {"page", {{"widthPt", c.width_pt}, {"heightPt", c.height_pt}}}}),
              c.reply)
        << c.name;
  }
  const PdfSeen a4 = pdf_seen((folder / "a4-landscape.pdf").string());
  EXPECT_EQ(info_line(a4.info, "Pages:"), " 1") << a4.info;
  EXPECT_TRUE(page_size_is(a4.info, 842, 595)) << a4.info;
  // The text alone: no title, address, date or page number around it.
  EXPECT_EQ(a4.words, (std::vector<std::string>{"Quarterly", "figures"}));
  EXPECT_GE(a4.left, 36.0);
  const PdfSeen tall = pdf_seen((folder / "tall.pdf").string());
  EXPECT_TRUE(page_size_is(tall.info, 200, 14400)) << tall.info;
  EXPECT_FALSE(fs::exists(folder / "narrow.pdf"));

  // A print leaves its window open on the loaded document, while the view is gone.
  EXPECT_EQ(run.command("main", "artifact_print",
                        {{"html", "<p>printed page</p>"},
                         {"title", "Print"},
                         {"page", {{"widthPt", 612}, {"heightPt", 792}}}}),
            R"({"ok":null})");
  const std::string out = run.output();
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(
        out, m,
        std::regex(
            R"re(\{"window_created":"(artifact-print-[0-9a-f]{32})","url":"([^"]+)"[^\n]*"visible":true\})re"));
    return m;
  }();
  ASSERT_EQ(found.size(), 3u) << out;
  const std::string label = found[1];
  const std::string url = found[2];
  EXPECT_EQ(url, std::string(kViews) + "/artifact/" + label.substr(15));
  const auto view = json::parse(run.ask({{"window", "main"}, {"fetch", url}}));
  ASSERT_TRUE(view) << url;
  EXPECT_EQ((*view)["status"], 404);
  EXPECT_EQ(run.eval(label, "document.body.textContent"), R"("printed page")");
  EXPECT_EQ(run.output().find(R"({"window_destroyed":")" + label), std::string::npos);
}

}  // namespace
}  // namespace tessary
