// The maker's web service as a test stand-in: service_stand_in.py on
// 127.0.0.1 with scripted replies, started for the test and killed with it.
//
//   tov_test::ServiceStandIn service;
//   service.script(R"([{"status":429,"headers":{"Retry-After":"120"}}])");
//   ... post to service.origin() + "/diagnostics/reports" ...
//   auto seen = service.requests();     // [{"method","path","headers","body"}]
//
// Link with platform_http and tov_test_paths (every tov_test links it).
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "platform/http/http.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace tov_test {

class ServiceStandIn {
 public:
  ServiceStandIn()
      : process_({kPython, tov_test::source_dir() + "/tests/support/service_stand_in.py"}),
        port_(process_.first_line()) {}

  [[nodiscard]] bool ok() const { return !port_.empty(); }
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + port_; }

  // Appends replies (a JSON list) to the script.
  void script(const std::string& replies) { control(platform::http::Method::post, "/__script", replies); }
  void reset() { control(platform::http::Method::post, "/__reset", ""); }
  // The requests answered so far, oldest first.
  [[nodiscard]] nlohmann::json requests() {
    const std::string text = control(platform::http::Method::get, "/__requests", "");
    auto doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_discarded() ? nlohmann::json::array() : doc;
  }

 private:
  std::string control(platform::http::Method method, const std::string& path, const std::string& body) {
    platform::http::Request r;
    r.method = method;
    r.url = origin() + path;
    r.allow_http = true;
    r.body = platform::to_bytes(body);
    r.headers = {{"Content-Type", "application/json"}};
    auto answer = platform::http::fetch_blocking(r);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().describe());
    if (!answer) return {};
    return std::string(platform::as_chars(answer->body));
  }

  ChildProcess process_;
  std::string port_;
};

}  // namespace tov_test
