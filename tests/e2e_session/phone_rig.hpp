// Simulated phones for end-to-end session tests: the simulated multiplexer
// and lockdown (tests/sim/phone.py) with the developer-mode, heartbeat and
// CoreDevice proxy services, and, behind each phone's tunnel, a network
// namespace whose kernel sockets are the phone's service-discovery peer and
// instruments hub. Every connection to either gets a fresh peer process
// (respawn.py), so each connect walk meets a phone that answers.
//
// Needs root for the namespaces: a test skips when `tovtest::netns_unavailable`
// says this machine cannot give them (TOV_SKIP_WITHOUT_NETNS), and fails on
// any error `PhoneRig::start` returns.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvex/provider/provider.hpp"
#include "corvex/usbmuxd/usbmuxd.hpp"
#include "morvane_core/pipeline/pipeline.hpp"
#include "netns.hpp"
#include "sim_process.hpp"
#include "test_paths.hpp"

namespace e2e {

using json = nlohmann::json;

inline constexpr std::string_view kProxyService = "com.apple.internal.devicecompute.CoreDeviceProxy";
inline constexpr std::string_view kAmfiService = "com.apple.amfi.lockdown";
inline constexpr std::string_view kHeartbeatService = "com.apple.mobile.heartbeat";
inline constexpr std::string_view kHubService = "com.apple.instruments.dtservicehub";
inline constexpr std::string_view kMounterService = "com.apple.mobile.mobile_image_mounter";

// Short waits everywhere below the session: retries pause 50 ms, and a
// heartbeat second lasts 100 ms.
inline morvane_core::pipeline::PipelineOptions fast_pipeline() {
  using namespace std::chrono_literals;
  morvane_core::pipeline::PipelineOptions o;
  o.walk.dvt_pause = 50ms;
  o.tunnel.pause = 50ms;
  o.tunnel.stack.connect_timeout = 3s;
  o.tunnel.stack.linger = 200ms;
  o.heartbeat.wait_time = [](std::uint64_t secs) { return std::chrono::nanoseconds(secs * 100ms); };
  o.mounter.reply_timeout = 3s;
  return o;
}

// What one phone offers; every field has a working default.
struct PhoneSetup {
  // The amfi service's config beside its kind ("developer_mode", "on").
  json amfi = json::object();
  // The heartbeat service's config beside its kind: a keep-alive announcing
  // one second, sent every 50 ms.
  json heartbeat = {{"interval", 1}, {"period_ms", 50}};
  // The instruments hub's script (tests/sim/instruments_hub.py).
  json hub = json::object();
  // Connect walks whose service discovery does not list the instruments hub
  // yet (as before the developer disk image is mounted).
  int discoveries_without_hub = 0;
  // The image-mounter service's config beside its kind; none without it.
  json mounter = nullptr;
  // Keys of the simulated phone itself (tests/sim/README.md: "locked",
  // "trust", "lockdown" rules, "pairing", ...), merged (as a JSON merge
  // patch) over the services above.
  json phone = json::object();
  // Keys merged into the service-discovery answer once it lists the hub
  // (tests/sim/rsd_peer.py's script: "services", "fail", "omit", ...).
  json rsd = json::object();
};

// The far side of one phone's tunnel.
struct Tunnelled {
  std::unique_ptr<tovtest::Netns> ns;
  std::uint16_t rsd_port = 0;
  std::uint16_t hub_port = 0;
  std::string hub_record;
};

class PhoneRig {
 public:
  static std::expected<std::unique_ptr<PhoneRig>, std::string> start(std::vector<PhoneSetup> setups) {
    auto rig = std::unique_ptr<PhoneRig>(new PhoneRig());
    // The hubs' records live in a folder of the rig's own.
    std::string folder = (std::filesystem::temp_directory_path() / "tov-e2e-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return std::unexpected("cannot make a temporary folder");
    rig->folder_ = folder;
    json phones = json::array();
    for (std::size_t i = 0; i < setups.size(); ++i) {
      auto far = rig->start_far_side(setups[i], i);
      if (!far) return std::unexpected(far.error());
      json amfi = {{"kind", "amfi"}, {"ssl", true}};
      amfi.update(setups[i].amfi);
      json heartbeat = {{"kind", "heartbeat"}, {"ssl", true}};
      heartbeat.update(setups[i].heartbeat);
      json proxy = {{"kind", "coredevice_proxy"},
                    {"ssl", true},
                    {"netns", far->ns->name()},
                    {"client_address", far->ns->client_address()},
                    {"server_address", far->ns->phone_address()},
                    {"rsd_port", far->rsd_port}};
      json services = {{std::string(kProxyService), proxy},
                       {std::string(kAmfiService), amfi},
                       {std::string(kHeartbeatService), heartbeat}};
      if (!setups[i].mounter.is_null()) {
        json mounter = {{"kind", "image_mounter"}, {"ssl", false}};
        mounter.update(setups[i].mounter);
        services[std::string(kMounterService)] = mounter;
      }
      json phone = {{"services", services}};
      phone.merge_patch(setups[i].phone);
      phones.push_back(phone);
      rig->far_.push_back(std::move(*far));
    }
    auto sim = tovsim::SimProcess::start({{"key_type", "ec"}, {"phones", phones}});
    if (!sim) return std::unexpected("the simulated phone did not start: " + sim.error());
    rig->sim_.emplace(std::move(*sim));
    return rig;
  }

  // The peers end before their folder goes, so none writes into it after.
  ~PhoneRig() {
    sim_.reset();
    far_.clear();
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }

  // The provider of phone `i` (0-based), as device listing would give it.
  [[nodiscard]] std::shared_ptr<const corvex::provider::CorvexProvider> provider(std::size_t i = 0) const {
    const auto& p = sim_->ready()["phones"][i];
    corvex::usbmuxd::UsbmuxdDevice device{corvex::usbmuxd::Connection::usb(), p["udid"].get<std::string>(),
                                 p["device_id"].get<std::uint32_t>()};
    return std::make_shared<corvex::provider::UsbmuxdProvider>(device.to_provider(
        corvex::usbmuxd::UsbmuxdAddr::UnixSocket{sim_->socket_path()}, std::string(corvex::provider::kClientLabel)));
  }

  // The lines phone `i`'s hub recorded with `event`, in order.
  [[nodiscard]] std::vector<json> hub_records(std::string_view event, std::size_t i = 0) const {
    std::vector<json> out;
    std::ifstream in(far_[i].hub_record);
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
  }
  // The messages phone `i`'s hub received, in order: {"selector", "latitude", ...}.
  [[nodiscard]] std::vector<json> hub_messages(std::size_t i = 0) const { return hub_records("message", i); }
  // The hub messages of phone `i` with `selector`.
  [[nodiscard]] std::vector<json> hub_calls(std::string_view selector, std::size_t i = 0) const {
    std::vector<json> out;
    for (auto& m : hub_messages(i)) {
      if (m.value("selector", "") == selector) out.push_back(std::move(m));
    }
    return out;
  }

  // Service requests the sim logged for `service` (by the lockdown StartService name).
  [[nodiscard]] std::size_t service_starts(std::string_view service) const {
    std::size_t n = 0;
    for (const auto& r : sim_->requests("lockdown", "StartService")) {
      if (r.contains("body") && r["body"].value("Service", "") == service) ++n;
    }
    return n;
  }

  [[nodiscard]] tovsim::SimProcess& sim() { return *sim_; }

  // Starts a program inside phone `i`'s namespace (kept until the rig goes)
  // and returns its first output line.
  std::expected<std::string, std::string> start_behind(std::size_t i, std::vector<std::string> argv) {
    return far_[i].ns->start(std::move(argv));
  }
  [[nodiscard]] std::string phone_address(std::size_t i = 0) const { return far_[i].ns->phone_address(); }
  // Takes the phone's address off phone `i`'s side of the tunnel: packets
  // sent into the tunnel find no one, and connections inside it hang.
  bool unplug_tunnel_address(std::size_t i = 0) {
    return tovtest::sh(fmt::format("ip -n {} addr del {}/64 dev tovtun0", far_[i].ns->name(), phone_address(i)));
  }

 private:
  PhoneRig() = default;

  std::expected<Tunnelled, std::string> start_far_side(const PhoneSetup& setup, std::size_t index) {
    Tunnelled far;
    auto ns = tovtest::Netns::create({.ipv6 = true, .mtu = 16000, .attach = false});
    if (!ns) return std::unexpected(ns.error());
    far.ns = std::move(*ns);
    far.hub_record = (folder_ / fmt::format("hub-{}.jsonl", index)).string();
    const std::string python = "/usr/bin/python3";
    const std::string respawn = tov_test::source_path("/tests/e2e_session/respawn.py");
    auto hub = far.ns->start({python, respawn, "--host", far.ns->phone_address(), "--", python,
                              tov_test::source_path("/tests/sim/instruments_hub.py"), "--script", setup.hub.dump(), "--record",
                              far.hub_record});
    if (!hub) return std::unexpected("instruments hub: " + hub.error());
    far.hub_port = json::parse(*hub).at("port").get<std::uint16_t>();
    json rsd_script = {
        {"services",
         {{std::string(kHubService),
           {{"Entitlement", "com.apple.private.dt.instruments"}, {"Port", std::to_string(far.hub_port)}}}}}};
    rsd_script.update(setup.rsd);
    const std::string rsd_peer = tov_test::source_path("/tests/sim/rsd_peer.py");
    const json without_hub = {{"services", json::object()}};
    auto rsd = far.ns->start({python,
                              respawn,
                              "--host",
                              far.ns->phone_address(),
                              "--first",
                              std::to_string(setup.discoveries_without_hub),
                              "--",
                              python,
                              rsd_peer,
                              "--script",
                              without_hub.dump(),
                              "--record",
                              "/dev/null",
                              "--then",
                              python,
                              rsd_peer,
                              "--script",
                              rsd_script.dump(),
                              "--record",
                              "/dev/null"});
    if (!rsd) return std::unexpected("discovery peer: " + rsd.error());
    far.rsd_port = json::parse(*rsd).at("port").get<std::uint16_t>();
    return far;
  }

  std::filesystem::path folder_;
  std::vector<Tunnelled> far_;
  std::optional<tovsim::SimProcess> sim_;
};

}  // namespace e2e
