// The place commands through the real dispatcher: JSON arguments in, the
// page's outcome out (a value, an error object or the shell's text), with
// the geocoder of the managed AppState pointed at the stand-in.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "dispatch_call.hpp"
#include "morvane_app/state/app_state.hpp"
#include "platform/runtime/runtime.hpp"
#include "stand_in.hpp"

namespace {

using namespace places_test;
using platform::shell::Outcome;
using nlohmann::json;

class NoHost final : public platform::shell::Host {
 public:
  void emit(std::string, std::string) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  void clipboard_write_text(std::string) override {}
  void open_url(std::string) override {}
  void exit(int) override {}
  void restart() override {}
};

class PlacesDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    rt_.start();
    auto parts = std::make_shared<platform::shell::AppParts>();
    parts->package.version = "0.3.5";
    parts->executor = rt_.executor();
    parts->host = std::make_shared<NoHost>();
    app_.emplace(parts);
    // Built as at start-up: the geocoder takes its addresses from the
    // environment.
    ScopedEnv geocoder("MORVANE_GEOCODER_URL", host_.url("/"));
    // The AppState on the next line has to be built inside this scope, while both addresses are
    // set.
    ScopedEnv interpreter("MORVANE_OVERPASS_URL", host_.url("/interpreter"));
    app_->manage(std::make_shared<morvane_app::state::AppState>());
  }

  // Takes the arguments as raw text, so a case can send wrong types or leave keys out exactly as
  // written.
  Outcome call(const std::string& name, const char* args) { return tov_test::dispatch_call(*app_, name, args); }

  // Declared before the runtime, so it is destroyed after it and is still there while the runtime
  // shuts down.
  LogCapture log_;
  StandIn host_;
  platform::runtime::Runtime rt_;
  std::optional<platform::shell::AppHandle> app_;
};

TEST_F(PlacesDispatch, SearchChecksItsArguments) {
  // Ends in the middle of the message's string; each case adds the rest, and together they form
  // the whole error object.
  const char* invalid = R"({"kind":"invalid_coordinate","message":")";
  // Wrong types give the shell's text, and well-formed but impossible points give an error object.
  // Latitude is checked first: 95 with 200 names only the latitude, while 45 with 200 gets as far
  // as the longitude. A null bounds, zoom or bias is accepted like an absent one. A typed pair
  // such as "48.8584, 2.2945" becomes a single result labelled with five decimals, and a typed
  // pair out of range is refused like a bad bias.
  struct Case {
    const char* args;
    Outcome::Kind kind;
    std::string body;  // exact, or a part of a shell text
  } cases[] = {
      {R"({"query": "louvre", "bias": {"latitude": 91, "longitude": 0}})", Outcome::Kind::error_object,
       std::string(invalid) + R"(Latitude 91 is out of range: it must be between -90 and 90.","hint":"Pick a point on the map.","transient":false})"},
      {R"({"query": "louvre", "bias": {"latitude": 95, "longitude": 200}})", Outcome::Kind::error_object,
       std::string(invalid) + R"(Latitude 95 is out of range: it must be between -90 and 90.","hint":"Pick a point on the map.","transient":false})"},
      {R"({"query": "louvre", "bias": {"latitude": 45, "longitude": 200}})", Outcome::Kind::error_object,
       std::string(invalid) + R"(Longitude 200 is out of range: it must be between -180 and 180.","hint":"Pick a point on the map.","transient":false})"},
      {R"({"query": "louvre", "bounds": [1, 2, 3]})", Outcome::Kind::text, "`bounds`"},
      {R"({"query": "louvre", "bounds": ["a", 2, 3, 4]})", Outcome::Kind::text, "`bounds`"},
      {R"({"query": "louvre", "bounds": {"west": 1}})", Outcome::Kind::text, "`bounds`"},
      {R"({"query": "louvre", "zoom": "near"})", Outcome::Kind::text, "`zoom`"},
      {R"({"query": "louvre", "bias": [1]})", Outcome::Kind::text, "`bias`"},
      {R"({"query": 5})", Outcome::Kind::text, "`query`"},
      {R"({"bias": null})", Outcome::Kind::text, "missing required key query"},
      {R"({"query": "a", "bounds": null, "zoom": null, "bias": null})", Outcome::Kind::value, "[]"},
      {R"({"query": "48.8584, 2.2945"})", Outcome::Kind::value,
       R"([{"label":"48.85840, 2.29450","detail":"Coordinates","coordinate":{"latitude":48.8584,"longitude":2.2945},"kind":"coordinate","distance_metres":null}])"},
      // Typed numbers that are no point: the same refusal, and no request.
      {R"({"query": "91, 200"})", Outcome::Kind::error_object,
       std::string(invalid) + R"(Latitude 91 is out of range: it must be between -90 and 90.","hint":"Pick a point on the map.","transient":false})"},
      {R"({"query": "nan, 1"})", Outcome::Kind::error_object,
       std::string(invalid) + R"(Latitude and longitude must be finite numbers.","hint":"Pick a point on the map.","transient":false})"},
  };
  for (const auto& c : cases) {
    const auto o = call("places_search", c.args);
    EXPECT_EQ(o.kind, c.kind) << c.args << " -> " << o.body;
    // The shell words its own text, so only the part that names the argument is checked; the other
    // kinds must match to the last character.
    if (c.kind == Outcome::Kind::text) {
      EXPECT_NE(o.body.find(c.body), std::string::npos) << o.body;
    } else {
      EXPECT_EQ(o.body, c.body) << c.args;
    }
  }
  // Holds for the cases that succeed as well: the one-letter query answers an empty list and the
  // typed coordinates answer themselves, both without asking the geocoder.
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(PlacesDispatch, SearchAnswersPlacesFromTheGeocoder) {
  // The reply is tied to limit=25 in the query, so the places come back only if the app asks for
  // that many. The geometry puts the longitude first, the reverse of the latitude and longitude in
  // the arguments.
  host_.routes({{"/api",
                 {{{"match", {{"limit", "25"}}},
                   {"body", R"({"features": [
                      {"geometry": {"coordinates": [2.3376, 48.8606]},
                       "properties": {"name": "Louvre", "osm_key": "tourism", "osm_value": "museum", "city": "Paris"}},
                      {"geometry": {"coordinates": [2.3387, 48.8611]},
                       "properties": {"name": "Musée du Louvre Shop", "city": "Paris"}}]})"}}}}});
  const auto o = call("places_search",
                      R"({"query": "Louvre", "bias": {"latitude": 48.8606, "longitude": 2.3376},
                          "bounds": [10, 0, 5, 1], "zoom": 15})");
  ASSERT_EQ(o.kind, Outcome::Kind::value) << o.body;
  // An ordered parse keeps the keys as they were written; the plain json type would sort them and
  // make the check of their order below meaningless.
  const auto places = nlohmann::ordered_json::parse(o.body);
  ASSERT_EQ(places.size(), 2u);
  for (const auto& p : places) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"label", "detail", "coordinate", "kind", "distance_metres"}));
  }
  EXPECT_EQ(places[0]["label"], "Louvre");
  EXPECT_EQ(places[0]["detail"], "Paris");
  EXPECT_EQ(places[0]["kind"], "place");
  // The first place lies exactly on the bias point, so its distance is 0.
  EXPECT_EQ(places[0]["distance_metres"], 0.0);
  // The second lies 0.0005 degrees further north and 0.0011 further east, which is roughly 56 m
  // and 80 m, or just under 100 m in all.
  EXPECT_GT(places[1]["distance_metres"].get<double>(), 50.0);
  // West greater than east: searched without a viewport, zoom as given.
  for (const auto& r : host_.requests_when(2)) {
    // The bounds run from west 10 to east 5, so they are dropped instead of being sent or refused.
    EXPECT_EQ(r["query"].get<std::string>().find("bbox"), std::string::npos) << r.dump();
  }
  // One search puts two requests to the geocoder, and the check above covers both.
  EXPECT_EQ(host_.requests_when(2).size(), 2u);
}

TEST_F(PlacesDispatch, ReverseNamesThePointOrNothing) {
  // The latitude asked for selects the reply, so each case below picks its own situation by
  // number.
  host_.routes({{"/reverse",
                 {{{"match", {{"lat", "0"}}},
                   {"body", R"({"features": [{"geometry": {"coordinates": [0, 0]},
                                               "properties": {"street": "Main Street", "city": "Springfield"}},
                                              {"geometry": {"coordinates": [0, 0]}, "properties": {"name": "Other"}}]})"}},
                  {{"match", {{"lat", "1"}}},
                   {"body", R"({"features": [{"geometry": {"coordinates": [0, 1]}, "properties": {"name": "Null Island Bar"}}]})"}},
                  {{"match", {{"lat", "2"}}}, {"body", R"({"features": []})"}},
                  {{"match", {{"lat", "3"}}},
                   {"body", R"({"features": [{"geometry": {"coordinates": [200, 3]}, "properties": {"name": "X"}}]})"}},
                  {{"match", {{"lat", "4"}}}, {"status", 503}},
                  {{"match", {{"lat", "5"}}}, {"body", "<html>ok</html>"}}}}});
  // Latitude 0 has no name, so street and city are joined, and the second feature is ignored.
  // Latitude 1 shows that a point may also be given as a [latitude, longitude] pair. No features
  // at 2 and a longitude of 200 at 3 both answer null, as there is nothing usable to name. The 503
  // at 4 and the body that is not JSON at 5 give the same transient error.
  struct Case {
    const char* args;
    Outcome::Kind kind;
    const char* body;
  } cases[] = {
      {R"({"at": {"latitude": 0, "longitude": 0}})", Outcome::Kind::value, R"("Main Street, Springfield")"},
      {R"({"at": [1, 0]})", Outcome::Kind::value, R"("Null Island Bar")"},
      {R"({"at": {"latitude": 2, "longitude": 0}})", Outcome::Kind::value, "null"},
      {R"({"at": {"latitude": 3, "longitude": 0}})", Outcome::Kind::value, "null"},
      {R"({"at": {"latitude": 4, "longitude": 0}})", Outcome::Kind::error_object,
       R"({"kind":"geocoder_unavailable","message":"Address search is unavailable right now.","hint":"Check your internet connection and try again.","transient":true})"},
      {R"({"at": {"latitude": 5, "longitude": 0}})", Outcome::Kind::error_object,
       R"({"kind":"geocoder_unavailable","message":"Address search is unavailable right now.","hint":"Check your internet connection and try again.","transient":true})"},
  };
  for (const auto& c : cases) {
    const auto o = call("places_reverse", c.args);
    EXPECT_EQ(o.kind, c.kind) << c.args << " -> " << o.body;
    EXPECT_EQ(o.body, c.body) << c.args;
  }
  const auto reqs = host_.requests_when(6);
  // Six cases, six requests: the failed ones are not tried again.
  ASSERT_EQ(reqs.size(), 6u);
  // The whole target is compared, so whole degrees must be written without decimals and just one
  // result asked for.
  EXPECT_EQ(reqs[0]["target"], "/reverse?lat=0&lon=0&limit=1");
  // One warning each for latitudes 4 and 5; an empty or unusable result is not logged as a
  // failure.
  EXPECT_EQ(log_.with("WARN morvane_app::places: geocoder request failed").size(), 2u);

  // No point, or a bad one: nothing is asked.
  EXPECT_EQ(call("places_reverse", "{}").kind, Outcome::Kind::text);
  // Here the point is required, so null is refused by the shell, unlike the optional arguments of
  // places_search.
  EXPECT_EQ(call("places_reverse", R"({"at": null})").kind, Outcome::Kind::text);
  const auto bad = call("places_reverse", R"({"at": {"latitude": 0, "longitude": -180.5}})");
  // The argument has the right shape and only its value is out of range, so the page gets an error
  // object and not the shell's text.
  EXPECT_EQ(bad.kind, Outcome::Kind::error_object);
  EXPECT_NE(bad.body.find("Longitude -180.5 is out of range: it must be between -180 and 180."), std::string::npos) << bad.body;
  // Still the six requests from the table: none of the three refused calls reached the geocoder.
  EXPECT_EQ(host_.requests().size(), 6u);
}

}  // namespace
