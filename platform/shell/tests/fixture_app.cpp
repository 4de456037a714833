// A small program on the shell, for driving the shell itself in a real
// window: a fixture page, a custom scheme answered from the runtime, and
// commands that exercise what the application's commands do not.
//
//   fixture_app [--automation] [--restart-once]
//
// Under `--automation`, TOV_FIXTURE_CHOOSER is what "plugin:dialog|open"
// answers and TOV_FIXTURE_CHOOSER_DELAY_MS how long it takes to answer.
//
// It prints one line per setup and exit hook to standard output, so a test
// can see their order, their thread and how often the program started.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/log_bridge.hpp"
#include "platform/shell/shell.hpp"

namespace {

using platform::shell::AppHandle;
using platform::shell::Invocation;

constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>fixture</title>
<script src="/fixture.js"></script></head>
<body><div id="app" data-tovrelanda-drag-region>fixture</div></body></html>
)";
constexpr std::string_view kScript = "window.fixtureLoaded = true;\n";
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; connect-src 'self' fixture:";

std::thread::id main_thread;

// Which start of the program this is, as the environment said at start.
const char* generation() {
  static const std::string at_start = [] {
    const char* g = std::getenv("TOV_FIXTURE_GENERATION");
    return std::string(g ? g : "0");
  }();
  return at_start.c_str();
}

platform::shell::Asset serve(std::string_view path) {
  if (path == "/fixture.js") {
    return {.status = 200, .content_type = "text/javascript", .body = platform::to_bytes(kScript),
            .content_security_policy = {}};
  }
  return {.status = 200, .content_type = "text/html; charset=utf-8", .body = platform::to_bytes(kPage),
          .content_security_policy = std::string(kPolicy)};
}

// `count` events from each of `emitters` tasks on the runtime's worker
// threads, each event naming its emitter and its place in that emitter's
// sequence.
asio::awaitable<void> emit_from_worker(AppHandle app, int emitter, int count) {
  for (int seq = 0; seq < count; ++seq) {
    app.emit("fixture://burst", nlohmann::ordered_json{{"emitter", emitter}, {"seq", seq}});
  }
  co_return;
}

bool handle(Invocation& call) {
  const std::string& name = call.args.command();
  if (name == "echo") {
    call.responder.resolve(nlohmann::ordered_json::parse(call.args.object().value("value", platform::json::Value()).dump()));
    return true;
  }
  if (name == "needs_args") {
    auto text = call.args.required<std::string>("text");
    if (!text) {
      call.responder.reject(text.error());
      return true;
    }
    auto count = call.args.optional<std::uint32_t>("count");
    if (!count) {
      call.responder.reject(count.error());
      return true;
    }
    call.responder.resolve({{"text", *text}, {"count", count->value_or(0)}});
    return true;
  }
  if (name == "fail") {
    call.responder.reject(nlohmann::ordered_json{{"kind", "fixture_failed"}, {"message", "It failed."},
                                                 {"hint", "Try again."}, {"transient", false}});
    return true;
  }
  if (name == "drop") {
    auto dropped = std::move(call.responder);  // ends here unanswered
    return true;
  }
  if (name == "later") {
    // Answers `value` from a runtime thread after `ms`, as a download or a
    // slow name server would: the page has long been idle by then.
    const auto wait = std::chrono::milliseconds(call.args.object().value("ms", 0));
    (void)call.app.spawn([](platform::shell::Responder out, std::chrono::milliseconds wait,
                            nlohmann::ordered_json value) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
      out.resolve(value);
    }(std::move(call.responder), wait,
                                       nlohmann::ordered_json::parse(
                                           call.args.object().value("value", platform::json::Value()).dump())));
    return true;
  }
  if (name == "emit_burst") {
    const int emitters = call.args.object().value("emitters", 1);
    const int count = call.args.object().value("count", 1000);
    for (int e = 0; e < emitters; ++e) (void)call.app.spawn(emit_from_worker(call.app, e, count));
    call.responder.resolve(nullptr);
    return true;
  }
  if (name == "copy") {
    call.app.clipboard_write_text(call.args.object().value("text", std::string()));
    call.responder.resolve(nullptr);
    return true;
  }
  if (name == "exit") {
    call.responder.resolve(nullptr);
    call.app.exit(call.args.object().value("code", 0));
    return true;
  }
  return false;
}

// The custom scheme answers from a runtime thread after a short wait, the
// way a file read on the blocking pool would.
void fixture_scheme(AppHandle app, platform::shell::SchemeRequest request, platform::shell::SchemeResponder out) {
  (void)app.spawn([](AppHandle, platform::shell::SchemeRequest req,
                     platform::shell::SchemeResponder responder) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    if (req.path == "/missing") {
      responder.respond({.status = 404, .content_type = "text/plain", .headers = {{"Access-Control-Allow-Origin", "*"}},
                         .body = {}});
      co_return;
    }
    const std::string body = "path=" + req.path + " method=" + req.method +
                              " range=" + std::string(req.header("range").value_or("none"));
    responder.respond({.status = 200,
                       .content_type = "text/plain",
                       .headers = {{"Access-Control-Allow-Origin", "*"}},
                       .body = platform::to_bytes(body)});
  }(app, std::move(request), std::move(out)));
}

}  // namespace

int main(int argc, char** argv) {
  main_thread = std::this_thread::get_id();
  (void)generation();
  (void)platform::log::install(platform::log::Filter::from_env_value(std::getenv("MORVANE_LOG")),
                               {.color = false, .sink = {}});
  platform::shell::install_glib_log_bridge();
  bool automation = false;
  bool restart_once = false;
  for (int i = 1; i < argc; ++i) {
    automation = automation || std::string_view(argv[i]) == "--automation";
    restart_once = restart_once || std::string_view(argv[i]) == "--restart-once";
  }

  platform::runtime::Runtime runtime;
  runtime.start();
  platform::shell::ShellConfig config;
  config.package = {.name = "Tovrelanda", .version = "0.3.5", .identifier = "app.tovrelanda.ShellFixture"};
  config.window.title = "fixture";
  config.assets = &serve;
  config.permissions.allow("main", "window", "start_dragging");
  config.automation = automation;
  if (const char* chosen = std::getenv("TOV_FIXTURE_CHOOSER")) {
    config.permissions.allow("main", "dialog", "open");
    config.automation_chooser_answer = chosen;
  }
  if (const char* delay = std::getenv("TOV_FIXTURE_CHOOSER_DELAY_MS")) {
    config.automation_chooser_delay = std::chrono::milliseconds(std::atoi(delay));
  }
  auto shell = platform::shell::Shell::create(std::move(config), runtime.executor());
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  (*shell)->register_scheme("fixture", &fixture_scheme);
  (*shell)->set_invoke_handler(&handle);
  (*shell)->set_setup([restart_once](const AppHandle& app) -> std::expected<void, std::string> {
    std::printf("setup generation=%s main=%d\n", generation(), std::this_thread::get_id() == main_thread);
    std::fflush(stdout);
    if (restart_once) {
      if (std::string_view(generation()) == "0") {
        ::setenv("TOV_FIXTURE_GENERATION", "1", 1);
        app.request_restart();
      } else {
        app.exit(7);
      }
    }
    return {};
  });
  (*shell)->set_exit_hook([](const AppHandle&) {
    for (const char* hook : {"first", "second", "third"}) {
      std::printf("exit hook %s generation=%s main=%d\n", hook, generation(), std::this_thread::get_id() == main_thread);
    }
    std::fflush(stdout);
  });
  const auto outcome = (*shell)->run();
  std::printf("cleaned up generation=%s\n", generation());
  std::fflush(stdout);
  shell->reset();
  runtime.stop();
  runtime.join();
  if (outcome.restart) {
    std::fprintf(stderr, "%s\n", platform::shell::restart_process().c_str());
    return 1;
  }
  return outcome.exit_code;
}
