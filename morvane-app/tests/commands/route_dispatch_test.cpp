// The routing commands through the real dispatcher: JSON arguments in, the
// page's outcome out (a value, an error object or the shell's text), and the
// download event through the application's event channel.
#include <gtest/gtest.h>

#include "dispatch_call.hpp"
#include "graphs_support.hpp"
#include "morvane_app/graphs/app.hpp"
#include "pack_host.hpp"

namespace {

using namespace graphs_test;
using platform::shell::Outcome;

// Stands in for the desktop shell. Emitted events are kept for the tests to compare, main-thread
// work runs at once on the calling thread, and the other requests are ignored.
class RecordingHost final : public platform::shell::Host {
 public:
  // Event name and payload are joined with one space, so a single string comparison covers both.
  // The lock guards against a test reading the list while an event arrives.
  void emit(std::string event, std::string payload_json) override {
    std::lock_guard lock(mutex);
    events.push_back(event + " " + payload_json);
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void clipboard_write_text(std::string) override {}
  void open_url(std::string) override {}
  void exit(int) override {}
  void restart() override {}
  std::mutex mutex;
  std::vector<std::string> events;
};

// Builds a fresh application for each test, with its own data folder and recording host. Members
// are destroyed in reverse order of declaration, so the application handle goes first and the
// runtime whose executor it uses goes last. Keep that order when adding members.
class RouteDispatch : public ::testing::Test {
 protected:
  // The order matters: the runtime is started before its executor is handed out, and the
  // application must exist before the graphs are made from it and given to it to manage.
  void SetUp() override {
    rt_.start();
    data_ = rt::scratch("app-data");
    auto parts = std::make_shared<platform::shell::AppParts>();
    parts->package.version = "0.3.5";
    parts->executor = rt_.executor();
    parts->host = host_;
    parts->data_dir = data_;
    app_.emplace(parts);
    app_->manage(morvane_app::graphs::make(*app_));
  }

  Outcome call(const std::string& name, const char* args) {
    return tov_test::dispatch_call(*app_, name, args, std::chrono::seconds(60));
  }
  // For calls that must succeed with a value. The check is non-fatal because a fatal one cannot be
  // used in a function that returns something; the body is returned either way and printed on
  // failure.
  std::string value(const std::string& name, const char* args) {
    auto o = call(name, args);
    EXPECT_EQ(o.kind, Outcome::Kind::value) << o.body;
    return o.body;
  }

  platform::runtime::Runtime rt_;
  // These guards are members, so the variables are already set when SetUp makes the graphs. A
  // developer's own pack settings therefore cannot change the results.
  ScopedEnv pack_env_{morvane_app::graphs::kRoadPackVariable, std::nullopt};
  ScopedEnv dir_env_{"MORVANE_PACKS_DIR", std::nullopt};
  // Blank, not unset: unset names the tiles host's catalogue, which a test
  // must never ask.
  ScopedEnv catalogue_env_{morvane_app::graphs::kCatalogueVariable, " "};
  fs::path data_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::optional<platform::shell::AppHandle> app_;
};

// Starts with an empty data folder, then adds a pack while the same application is running, so the
// later calls must notice it without a restart. Coordinates are given both as objects and as
// [latitude, longitude] arrays.
TEST_F(RouteDispatch, JsonInJsonOut) {
  EXPECT_EQ(value("road_packs", "{}"), "[]");
  EXPECT_EQ(value("plan_route", R"({"waypoints": [], "mode": "walking"})"),
            R"({"points":[],"legs":[],"length_m":0.0,"pack":null,"attribution":null,"damaged_packs":[]})");
  EXPECT_EQ(value("snap_waypoint", R"({"coordinate": {"latitude": 45, "longitude": 10}, "mode": "driving"})"), "null");
  add_pack(data_ / "packs", "a.mgraph", "a", {road(10.0, 45.0, 10.002, 45.0), road(10.002, 45.0, 10.002, 45.002)});
  // The ordered parser keeps the reply's own key order, which is what makes the check on the first
  // key meaningful.
  const auto snapped = nlohmann::ordered_json::parse(
      value("snap_waypoint", R"({"coordinate": [45.0001, 10.001], "mode": "driving", "within": null})"));
  ASSERT_EQ(snapped.size(), 2u);
  EXPECT_EQ(snapped.begin().key(), "coordinate");
  EXPECT_NEAR(snapped["coordinate"]["latitude"].get<double>(), 45.0, 1e-7);
  EXPECT_NEAR(snapped["coordinate"]["longitude"].get<double>(), 10.001, 1e-7);
  // The point lies 0.0001 degrees north of the road. At about 111.2 km per degree that is 11.12 m.
  EXPECT_NEAR(snapped["offset_m"].get<double>(), 11.12, 0.01);
  // The two waypoints lie on different roads that meet at (10.002, 45.0), so a routed leg has to
  // turn that corner.
  const auto path = nlohmann::json::parse(
      value("plan_route", R"({"waypoints": [[45.0, 10.0005], {"latitude": 45.001, "longitude": 10.002}],
                              "mode": "cycling"})"));
  EXPECT_EQ(path["legs"][0]["kind"], "routed");
  EXPECT_EQ(path["pack"], "a");
  EXPECT_EQ(nlohmann::json::parse(value("road_packs", "{}"))[0]["name"], "a");
}

// Two kinds of refusal are told apart. Arguments that cannot be parsed give plain text naming the
// argument, while well-formed coordinates outside their range give an error object that the page
// can show.
TEST_F(RouteDispatch, ArgumentsAndCoordinatesAreChecked) {
  struct Case {
    const char* command;
    const char* args;
    Outcome::Kind kind;
    const char* body_part;
  } cases[] = {
      {"plan_route", R"({"mode": "walking"})", Outcome::Kind::text, "waypoints"},
      {"plan_route", R"({"waypoints": [{"latitude": 1}], "mode": "walking"})", Outcome::Kind::text, "waypoints"},
      {"plan_route", R"({"waypoints": [], "mode": "flying"})", Outcome::Kind::text, "mode"},
      {"plan_route", R"({"waypoints": []})", Outcome::Kind::text, "mode"},
      {"snap_waypoint", R"({"coordinate": {"latitude": 1, "longitude": 2}, "mode": "walking", "within": "far"})",
       Outcome::Kind::text, "within"},
      {"plan_route", R"({"waypoints": [[45, 10], [95, 10]], "mode": "walking"})", Outcome::Kind::error_object,
       R"({"kind":"invalid_coordinate","message":"Latitude 95 is out of range: it must be between -90 and 90.","hint":"Pick a point on the map.","transient":false})"},
      {"snap_waypoint", R"({"coordinate": [45, 200], "mode": "walking"})", Outcome::Kind::error_object,
       R"({"kind":"invalid_coordinate","message":"Longitude 200 is out of range: it must be between -180 and 180.","hint":"Pick a point on the map.","transient":false})"},
  };
  for (const auto& c : cases) {
    const auto o = call(c.command, c.args);
    EXPECT_EQ(o.kind, c.kind) << c.args << " -> " << o.body;
    EXPECT_NE(o.body.find(c.body_part), std::string::npos) << o.body;
  }
}

// Starts with no installed pack, so the plan has to find one in the catalogue, download it and
// then route over it within the same call.
TEST_F(RouteDispatch, DownloadEventsReachThePage) {
  PackHost host;
  ASSERT_TRUE(host.ok());
  // Written to the host's folder, not to the application's pack folder, so the pack can be reached
  // by download alone.
  const auto served = add_pack(host.file("served"), "v.mgraph", "Vienna",
                               {road(10.0, 45.0, 10.002, 45.0), road(10.002, 45.0, 10.002, 45.002)});
  // The size of 7 is the catalogue's claim. The events below repeat that number, so they report
  // the entry and not a measured size.
  const nlohmann::json entry = {{"slug", "vienna"}, {"name", "Vienna"}, {"url", host.url("/v.mgraph")},
                                {"bytes", 7}, {"bounds", {10.0, 45.0, 10.002, 45.002}}};
  host.routes({{"/index.json", {{"body", nlohmann::json{{"packs", {entry}}}.dump()}}},
               {"/v.mgraph", {{"file", served.string()}}}});
  // Set after SetUp has made the graphs, so the address must be read when it is needed. The spaces
  // and the newline around it must be trimmed before the request.
  ScopedEnv catalogue(morvane_app::graphs::kCatalogueVariable, "  " + host.url("/index.json") + "\n");
  const auto path = nlohmann::json::parse(
      value("plan_route", R"({"waypoints": [[45.0, 10.0005], [45.001, 10.002]], "mode": "driving"})"));
  EXPECT_EQ(path["pack"], "Vienna");
  // The version in the user agent is the package version given in SetUp; change both together.
  EXPECT_EQ(host.requests().front()["user_agent"], "Tovrelanda/0.3.5");
  std::lock_guard lock(host_->mutex);
  EXPECT_EQ(host_->events,
            (std::vector<std::string>{
                R"(packs://download {"state":"downloading","name":"Vienna","slug":"vienna","bytes":7,"reason":null})",
                R"(packs://download {"state":"ready","name":"Vienna","slug":"vienna","bytes":7,"reason":null})"}));
  // The saved file is named after the catalogue's slug, not after the served file v.mgraph.
  EXPECT_TRUE(fs::exists(data_ / "packs" / "vienna.mgraph"));
}

}  // namespace
