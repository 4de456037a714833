// The points-of-interest client: one Overpass QL query per category search,
// for the places of that category around the map.
//
// One `Client` exists per application (the geocoder carries it). Its
// address and request settings never change after construction; its one
// permit lets a single request run at a time in the whole application, so a
// user typing quickly never has the public interpreter (which rate-limits
// per address) answer several of our queries at once. Waiters get the
// permit in the order they asked. `nearby` may be called from any number of
// tasks at once.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "morvane_app/overpass/categories.hpp"
#include "morvane_app/overpass/response.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "platform/runtime/sync.hpp"

namespace morvane_app::overpass {

using morvane_core::error::ErrorReport;
using morvane_core::geo::Coordinate;

// The environment variable naming the interpreter's address.
inline constexpr const char* kUrlVariable = "MORVANE_OVERPASS_URL";
// The interpreter used when the variable is not set.
inline constexpr std::string_view kDefaultUrl = "https://overpass-api.de/api/interpreter";
// What one request may take, connecting and reading the whole body included.
inline constexpr std::chrono::milliseconds kTimeout{20'000};
// The interpreter prints at most 60 elements of a few hundred bytes each;
// anything far larger is not an answer to our query.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;

// A map area in degrees: west, south, east, north, as the web UI sends it.
struct Viewport {
  double west = 0.0;
  double south = 0.0;
  double east = 0.0;
  double north = 0.0;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

// The box a query searches, in Overpass's order.
struct Box {
  double south = 0.0;
  double west = 0.0;
  double north = 0.0;
  double east = 0.0;
  friend bool operator==(const Box&, const Box&) = default;
};

struct ClientSettings {
  // The interpreter's address; requests go to it as it is (trailing "/"
  // removed), without a path of their own.
  std::string url;
  // Sent as User-Agent: "Tovrelanda/<version>".
  std::string user_agent;
  std::chrono::milliseconds timeout = kTimeout;

  // The application's settings: `MORVANE_OVERPASS_URL` when set and valid
  // UTF-8 (even empty, which then fails every request), else `kDefaultUrl`.
  [[nodiscard]] static ClientSettings from_env();
};

class Client {
 public:
  // The application's client (`ClientSettings::from_env`).
  Client();
  explicit Client(ClientSettings settings);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }
  // The one permit of the application's requests.
  [[nodiscard]] platform::runtime::Semaphore& permit() { return permit_; }

 private:
  std::string url_;
  std::string user_agent_;
  std::chrono::milliseconds timeout_;
  platform::runtime::Semaphore permit_{1};
};

// The box for a usable viewport: an axis more than 1.5 degrees wide becomes
// 1.5 degrees around the centre (the bias point, else the viewport's
// middle), held within the world; a narrower axis keeps the viewport's own
// extent, even when the bias point lies outside it.
[[nodiscard]] Box query_box(const Viewport& viewport, std::optional<Coordinate> bias);

// The Overpass QL text for the category in the box: every tag filter of the
// row over nodes, ways and relations, at most 60 elements with their centre
// points, the interpreter told to give up after 20 s.
[[nodiscard]] std::string query_text(const Category& category, const Box& box);

// Sends the category's query for the places in (or near) the viewport and
// returns its points of interest in the interpreter's order, minus the
// elements `to_poi` drops; an empty list is an answer, not a failure.
// Waits first for the application's one permit (no time limit), then the
// request is bounded by the client's time-out. Every failure (no answer,
// time-out, status 400-599, an unreadable or undecodable body) is logged
// once and answered with `provider_error`'s report. Runs on the calling
// task; the transfer runs on the blocking pool and stops when the task is
// cancelled.
[[nodiscard]] asio::awaitable<std::expected<std::vector<Poi>, ErrorReport>> nearby(Client& client,
                                                                                   const Category& category,
                                                                                   const Viewport& viewport,
                                                                                   std::optional<Coordinate> bias);

// Logs WARN "overpass request failed" with the failure's text (target
// `morvane_app::overpass`) and returns "geocoder_unavailable" with the
// message "Place search is unavailable right now.", transient.
[[nodiscard]] ErrorReport provider_error(std::string_view error);

}  // namespace morvane_app::overpass
