// A private D-Bus bus (Debian's dbus-daemon) with the GeoClue stand-in of
// geoclue_standin.py on it, for tests of the computer's own location.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "test_paths.hpp"

namespace tov_test {

// What `GeoClueBus::timed` saw of one request.
template <typename T>
struct Timed {
  T outcome;
  std::chrono::steady_clock::duration took{};  // from the call to its return
  bool within_bound = false;
};

class GeoClueBus {
 public:
  // Starts the bus; the stand-in only with `start_standin`.
  static std::expected<std::unique_ptr<GeoClueBus>, std::string> start() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return std::unexpected("no /usr/bin/dbus-daemon");
    auto bus = std::unique_ptr<GeoClueBus>(new GeoClueBus());
    std::string templ = (std::filesystem::temp_directory_path() / "tov-dbus-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return std::unexpected("no temporary folder");
    bus->dir_ = templ;
    const auto config = bus->dir_ / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << bus->dir_.string()
                          << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    bus->daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"});
    bus->address_ = bus->daemon_->first_line();
    if (bus->address_.empty()) return std::unexpected("dbus-daemon printed no address");
    return bus;
  }

  ~GeoClueBus() {
    standin_.reset();
    daemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // (Re)starts the stand-in with `script`; its calls are recorded in record().
  std::expected<void, std::string> start_standin(nlohmann::json script) {
    standin_.reset();
    std::filesystem::remove(record_path());
    script["record"] = record_path().string();
    standin_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", tov_test::source_path("/platform/locate/tests/geoclue_standin.py"),
                                 "--address", address_, "--script", script.dump()});
    const auto line = standin_->first_line();
    if (line != "ready") return std::unexpected("the GeoClue stand-in did not start: " + line);
    return {};
  }

  // Takes GeoClue off the bus again: the bus stays, nothing answers for it.
  void stop_standin() { standin_.reset(); }

  [[nodiscard]] const std::string& address() const { return address_; }

  // Makes every client the stand-in has started report a location now.
  void release_standin() const {
    if (standin_) standin_->signal(SIGUSR1);
  }

  // Runs `request` (a blocking location request) on a thread of its own and
  // waits at most `bound` for it. A request still running then is let go by
  // the stand-in reporting a location (again after every further `bound`),
  // so a test of a time-out fails soon after its bound instead of waiting as
  // long as a wrong time-out would, or until the test runner gives up.
  template <typename F>
  Timed<std::invoke_result_t<F&>> timed(F request, std::chrono::milliseconds bound) const {
    using T = std::invoke_result_t<F&>;
    using Clock = std::chrono::steady_clock;
    std::promise<std::pair<T, Clock::duration>> promise;
    auto done = promise.get_future();
    std::thread runner([&promise, &request] {
      const auto began = Clock::now();
      T outcome = request();
      const auto took = Clock::now() - began;
      promise.set_value({std::move(outcome), took});
    });
    const bool within = done.wait_for(bound) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      release_standin();
      (void)done.wait_for(bound);
    }
    runner.join();
    auto [outcome, took] = done.get();
    return {std::move(outcome), took, within};
  }

  // The calls the stand-in received, in order.
  [[nodiscard]] std::vector<nlohmann::json> record() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }

 private:
  GeoClueBus() = default;
  [[nodiscard]] std::filesystem::path record_path() const { return dir_ / "calls.jsonl"; }

  std::filesystem::path dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> standin_;
};

}  // namespace tov_test
