// The place search, its geocoder client and its points-of-interest client
// against stand_in.py on 127.0.0.1, which records every raw request: what
// is sent (and what is not), in which order, and how each failure of the
// services ends.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "block_on.hpp"
#include "morvane_app/overpass/client.hpp"
#include "morvane_app/places/geocoder.hpp"
#include "morvane_app/places/search.hpp"
#include "platform/runtime/runtime.hpp"
#include "stand_in.hpp"

namespace {

using namespace morvane_app::places;
using namespace places_test;
using namespace std::chrono_literals;
using nlohmann::json;

using Places = std::expected<std::vector<PlaceDto>, ErrorReport>;

// A point with its properties (or tags): {x, y, {{"name", ...}}}.
struct At {
  // The axes depend on the helper that reads them. The same spot in London is {-0.1, 51.5} for
  // photon() and {51.5, -0.1} for overpass_answer().
  double x = 0;
  double y = 0;
  // Starts as an empty object because a default json is null, and the geocoder's decoder refuses
  // null properties.
  json props = json::object();
};

// A Photon answer holding these features: x is the longitude, y the latitude.
std::string photon(const std::vector<At>& features) {
  json out = {{"type", "FeatureCollection"}, {"features", json::array()}};
  for (const auto& [lon, lat, props] : features) {
    out["features"].push_back(
        {{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {lon, lat}}}}, {"properties", props}});
  }
  return out.dump();
}

// An Overpass answer holding these nodes: x is the latitude, y the longitude.
std::string overpass_answer(const std::vector<At>& nodes) {
  json out = {{"version", 0.6}, {"elements", json::array()}};
  // Counts up so that the nodes of one answer have distinct ids.
  long id = 1;
  for (const auto& [lat, lon, tags] : nodes) {
    out["elements"].push_back({{"type", "node"}, {"id", id++}, {"lat", lat}, {"lon", lon}, {"tags", tags}});
  }
  return out.dump();
}

// One rule of the stand-in: this body with this status, after a pause.
json reply(std::string body, int status = 200, int delay_ms = 0) {
  return {{"body", std::move(body)}, {"status", status}, {"delay_ms", delay_ms}};
}
json status(int code) {
  return {{"status", code}, {"body", "failed"}};
}
// Gives a pause and nothing else. The tests pair a pause of 5000 ms with a client time-out of 300
// ms, so the client gives up long before an answer is due.
json stall(int delay_ms) {
  return {{"delay_ms", delay_ms}};
}
// The rule for requests asking for `limit` results only.
json for_limit(const char* limit, json rule) {
  // The nearby lookup asks for 25 results and the famous lookup for 1, both on /api, so the limit
  // is what tells them apart. The rule is taken by value, and the caller's own copy stays
  // unchanged.
  rule["match"] = {{"limit", limit}};
  return rule;
}
struct Route {
  std::string path;
  std::vector<json> rules;
};
json routes(const std::vector<Route>& list) {
  json out = json::object();
  // Assignment by path: a path listed twice would keep just its last set of rules.
  for (const auto& r : list) out[r.path] = r.rules;
  return out;
}

// The order is kept, so comparing labels also checks the ranking.
std::vector<std::string> labels(const std::vector<PlaceDto>& places) {
  std::vector<std::string> out;
  for (const auto& p : places) out.push_back(p.label);
  return out;
}

// The requests whose target starts with `prefix`, in the order they began.
std::vector<json> sent(const std::vector<json>& requests, std::string_view prefix) {
  std::vector<json> out;
  for (const auto& r : requests) {
    if (r["target"].get<std::string>().starts_with(prefix)) out.push_back(r);
  }
  // Start times are distinct: one clock, one request at a time per handler.
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["start"] < b["start"]; });
  return out;
}

// Queries stay percent-encoded as they were received, so the expected strings pin the encoding as
// well as the values.
std::vector<std::string> queries(const std::vector<json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r["query"]);
  return out;
}

// Names are compared exactly, letter case included. The first match wins, and a missing header
// gives an empty string.
std::string header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (h[0] == name) return h[1];
  }
  return {};
}

// West, south, east, north, the order that Photon's bbox parameter takes. The Overpass query needs
// south, west, north, east, so its expected text shows the same numbers rearranged.
const Viewport kLondon{-0.5, 51.25, 0.25, 51.75};
const Coordinate kLondonCentre{51.5, -0.1};

// GoogleTest builds a new fixture for each test, so requests and log lines are counted per test.
// Within a test they add up: later counts include the requests of earlier searches.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    rt_.start();
  }

  // The two services have separate time-outs, so a test can shorten one and leave the other long.
  GeocoderSettings settings(std::chrono::milliseconds geocoder_timeout = 5s,
                            std::chrono::milliseconds overpass_timeout = 20s) const {
    GeocoderSettings s;
    s.base = host_.url("/");
    s.user_agent = "Tovrelanda/9.9.9";
    s.timeout = geocoder_timeout;
    // The extra slashes are deliberate input: the tests expect the target "/interpreter", so the
    // client has to strip them.
    s.overpass.url = host_.url("/interpreter//");
    s.overpass.user_agent = "Tovrelanda/9.9.9";
    s.overpass.timeout = overpass_timeout;
    return s;
  }

  Places run(Geocoder& g, std::string query, std::optional<Coordinate> bias, std::optional<Viewport> bounds,
             std::optional<double> zoom = std::nullopt) {
    Places out;
    // The coroutine refers to the parameters and to out, which works only because block_on does
    // not return before the coroutine has ended.
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> {
      out = co_await search(g, query, bias, bounds, zoom);
    });
    return out;
  }

  // Takes a function that makes the awaitable, not the awaitable itself, so the operation is
  // created inside the coroutine that awaits it. The result type is read from the awaitable and
  // must be default-constructible, since out exists before the result does.
  template <typename Make>
  auto wait(Make make) {
    using T = typename decltype(make())::value_type;
    T out{};
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { out = co_await make(); });
    return out;
  }

  LogCapture log_;
  StandIn host_;
  platform::runtime::Runtime rt_;
};

// Two kinds of query are answered without the network: a coordinate becomes one result, and fewer
// than two characters become an empty list. The proof is at the end, where the total number of
// requests matches the final search alone.
TEST_F(Search, CoordinatesAndShortQueriesSendNothing) {
  Geocoder g(settings());
  const auto point = run(g, "48.8584, 2.2945", Coordinate{48.8584, 2.3945}, kLondon);
  ASSERT_TRUE(point);
  ASSERT_EQ(point->size(), 1u);
  EXPECT_EQ((*point)[0].label, "48.85840, 2.29450");
  EXPECT_EQ((*point)[0].kind, PlaceKind::Coordinate);
  ASSERT_TRUE((*point)[0].distance_metres);
  // The points differ by 0.1 degrees of longitude. That is about 11.1 km at the equator, and at
  // latitude 48.86 it shrinks by the cosine, about 0.658, to roughly 7.3 km.
  EXPECT_NEAR(*(*point)[0].distance_metres, 7317, 5);
  // Length is counted after outer spaces and the trailing phrase are removed, and in characters: é
  // is two bytes but one character. The last query starts with a wide Unicode space, and its comma
  // must go along with "nearby", leaving just Z.
  for (const char* q : {"near me", "a", "  é near me ", "", "\xE2\x80\x83Z, nearby"}) {
    const auto none = run(g, q, kLondonCentre, kLondon);
    // Too short a query is a success with no results, not an error.
    ASSERT_TRUE(none) << q;
    EXPECT_TRUE(none->empty()) << q;
  }
  // Then one of two characters: the first request of all.
  ASSERT_TRUE(run(g, "Zé near me", kLondonCentre, std::nullopt));
  // A name search without a viewport makes two requests, the nearby lookup and the famous one.
  // More than two would mean that an earlier query had been sent.
  const auto reqs = host_.requests_when(2);
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_TRUE(r["query"].get<std::string>().starts_with("q=Z%C3%A9&")) << r.dump();
}

// Two numbers that are no point on Earth are refused with the coordinate's
// own words, at once; the geocoder would only find house numbers in them.
TEST_F(Search, TwoNumbersOutOfRangeAreRefusedWithoutARequest) {
  Geocoder g(settings());
  // A comma or a space alone is enough between the numbers, and outer spaces are ignored. The
  // words nan and inf count as numbers too, so they are refused here instead of being searched as
  // names. In "91, 200" both values are out of range, and the latitude is the one reported.
  struct Case {
    const char* query;
    const char* message;
  } cases[] = {
      {"91, 200", "Latitude 91 is out of range: it must be between -90 and 90."},
      {"45 200", "Longitude 200 is out of range: it must be between -180 and 180."},
      {" -90.5,0 ", "Latitude -90.5 is out of range: it must be between -90 and 90."},
      {"nan, 1", "Latitude and longitude must be finite numbers."},
      {"1 -inf", "Latitude and longitude must be finite numbers."},
  };
  for (const auto& c : cases) {
    const auto refused = run(g, c.query, kLondonCentre, kLondon);
    ASSERT_FALSE(refused) << c.query;
    EXPECT_EQ(refused.error().kind, "invalid_coordinate") << c.query;
    EXPECT_EQ(refused.error().message, c.message) << c.query;
    EXPECT_EQ(refused.error().hint, "Pick a point on the map.") << c.query;
    // Asking again with the same numbers cannot succeed, unlike a service failure, which is marked
    // transient.
    EXPECT_FALSE(refused.error().transient) << c.query;
  }
  // The edges of the world are points.
  const auto corner = run(g, "-90, 180", std::nullopt, std::nullopt);
  ASSERT_TRUE(corner);
  ASSERT_EQ(corner->size(), 1u);
  // The label is written with five decimals, however few were typed.
  EXPECT_EQ((*corner)[0].label, "-90.00000, 180.00000");
  // Then a name: the first request of all.
  ASSERT_TRUE(run(g, "Zz", std::nullopt, std::nullopt));
  const auto reqs = host_.requests_when(2);
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_TRUE(r["query"].get<std::string>().starts_with("q=Zz&")) << r.dump();
}

// A query far longer than any address is cut to its first 512 characters
// (not bytes) before it is sent; trailing phrases go first.
TEST_F(Search, ALongQueryIsCutBeforeItIsSent) {
  Geocoder g(settings());
  std::string pasted;
  for (int i = 0; i < 5000; ++i) pasted += "\xC3\xA9";  // é, two bytes each
  pasted += " near me";
  ASSERT_TRUE(run(g, pasted, std::nullopt, std::nullopt));
  const auto reqs = host_.requests_when(2);
  ASSERT_EQ(reqs.size(), 2u);
  std::string sent_q;
  // Each é is sent as %C3%A9, so 512 of them make 3072 encoded characters. A cut at 512 bytes
  // would leave 256. The "&" in the check shows that nothing follows the last one.
  for (int i = 0; i < 512; ++i) sent_q += "%C3%A9";
  for (const auto& r : reqs) {
    // On failure just the size is printed, because the query itself runs to thousands of
    // characters.
    EXPECT_TRUE(r["query"].get<std::string>().starts_with("q=" + sent_q + "&")) << r["query"].get<std::string>().size();
  }
  // 512 characters are sent as they are.
  const std::string exact(512, 'x');
  ASSERT_TRUE(run(g, exact, std::nullopt, std::nullopt));
  // The first search's two requests are still counted, hence four.
  const auto more = host_.requests_when(4);
  ASSERT_EQ(more.size(), 4u);
  EXPECT_TRUE(more[3]["query"].get<std::string>().starts_with("q=" + exact + "&"));
}

TEST_F(Search, CategoryNearAViewportPostsOnceAndRanksWithoutAFamousResult) {
  // One node has just a brand, which serves as its label, and the last has neither name nor brand,
  // so it is dropped.
  host_.routes(routes({{"/interpreter",
                        {reply(overpass_answer({{51.51, -0.12, {{"name", "Far Café"}}},
                                                {51.501, -0.1, {{"name", "Near Café"}, {"addr:street", "Strand"}}},
                                                {51.52, -0.1, {{"brand", "Costa"}}},
                                                {51.6, -0.1, {{"amenity", "cafe"}}}}))}}}));
  Geocoder g(settings());
  const auto found = run(g, "coffee near me", kLondonCentre, kLondon);
  ASSERT_TRUE(found) << found.error().message;
  // Nearest first, not in the answer's order: from the centre the three are roughly 110 m, 1.8 km
  // and 2.2 km away.
  EXPECT_EQ(labels(*found), (std::vector<std::string>{"Near Café", "Far Café", "Costa"}));
  EXPECT_EQ((*found)[0].detail, "Strand");

  const auto reqs = host_.requests_when(1);
  // A single request in total also means that no famous lookup went to the geocoder.
  ASSERT_EQ(reqs.size(), 1u);
  const json& r = reqs[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["target"], "/interpreter");
  // Decoded, this asks for nodes, ways and relations with amenity=cafe in the box
  // 51.25,-0.5,51.75,0.25 and for at most 60 results with their centres. It is form-encoded, so
  // spaces become plus signs.
  EXPECT_EQ(r["body"],
            "data=%5Bout%3Ajson%5D%5Btimeout%3A20%5D%3B%28nwr%5B%22amenity%22%3D%22cafe%22%5D%2851.25%2C-0.5%2C51.75%2C0."
            "25%29%3B%29%3Bout+center+60%3B");
  EXPECT_EQ(header(r, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header(r, "User-Agent"), "Tovrelanda/9.9.9");
  EXPECT_EQ(log_.size(), 0u);
}

TEST_F(Search, CategoryWithoutAUsableViewportOrPoisIsANameSearch) {
  host_.routes(routes({{"/api", {for_limit("25", reply(photon({{-0.1, 51.5, {{"name", "Coffee"}}}})))}}}));
  Geocoder g(settings());
  // An antimeridian-crossing viewport is no viewport: straight to the name
  // search with the same text.
  const auto found = run(g, "coffee", kLondonCentre, Viewport{170, 51, -170, 52});
  ASSERT_TRUE(found);
  EXPECT_EQ(labels(*found), (std::vector<std::string>{"Coffee"}));
  // Both requests belong to the name search: one for 25 results and one for the famous place.
  auto reqs = host_.requests_when(2);
  EXPECT_TRUE(sent(reqs, "/interpreter").empty());
  EXPECT_EQ(queries(sent(reqs, "/api")).size(), 2u);

  // An interpreter that finds nothing: the name search answers, silently.
  host_.routes(routes({{"/interpreter", {reply(overpass_answer({}))}},
                       {"/api", {for_limit("25", reply(photon({{-0.1, 51.5, {{"name", "Coffee"}}}})))}}}));
  ASSERT_TRUE(run(g, "coffee", kLondonCentre, kLondon));
  // Two requests from the first search, then one to the interpreter and two to the geocoder for
  // the second.
  reqs = host_.requests_when(5);
  EXPECT_EQ(sent(reqs, "/interpreter").size(), 1u);
  EXPECT_EQ(sent(reqs, "/api").size(), 4u);
  EXPECT_EQ(log_.size(), 0u);
}

// Refusals by status and answers that cannot be decoded are treated alike: the user still gets
// name results, and the failure shows up in the log alone.
TEST_F(Search, AFailedCategorySearchFallsBackWithOneWarning) {
  struct Case {
    const char* name;
    json rule;
  } cases[] = {
      {"status 504", reply("busy", 504)},
      {"status 429", status(429)},
      {"repeated key", reply(R"({"elements": [{"lat": 51.5, "lat": 51.6, "lon": 0, "tags": {"name": "A"}}]})")},
      {"tag as a number", reply(R"({"elements": [{"lat": 51.5, "lon": 0, "tags": {"name": 7}}]})")},
  };
  // One geocoder serves all rows, so a failure in one must not stop the next from trying the
  // interpreter again. The log is not cleared either, which is why the expected counts grow by one
  // per row.
  Geocoder g(settings());
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    host_.routes(routes({{"/interpreter", {c.rule}},
                         {"/api", {for_limit("25", reply(photon({{-0.1, 51.5, {{"name", "Cafe X"}}}})))}}}));
    const auto found = run(g, "cafe", kLondonCentre, kLondon);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(labels(*found), (std::vector<std::string>{"Cafe X"})) << c.name;
    ++warnings;
    const auto fell = log_.with("category search fell back to the geocoder");
    ASSERT_EQ(fell.size(), warnings) << c.name;
    // The fall-back line carries the kind of the error it swallowed, since the caller does not get
    // to see that error.
    EXPECT_NE(fell.back().find("kind=geocoder_unavailable"), std::string::npos) << fell.back();
    EXPECT_EQ(log_.with("overpass request failed").size(), warnings) << c.name;
  }
  // The overpass client warns once per failure under its own module name, and the fall-back line
  // is not logged under that name.
  EXPECT_EQ(log_.with("WARN morvane_app::overpass").size(), warnings);
}

TEST_F(Search, PointsOfInterestFailuresAreOneReport) {
  // The first time-out is the geocoder's; the 300 ms belongs to the interpreter, the one service
  // called here.
  Geocoder g(settings(5s, 300ms));
  const auto* cafe = morvane_app::overpass::match_query("cafe");
  auto nearby = [&] {
    // Calls the client directly, below search(), so its errors can be seen before the fall-back to
    // the geocoder hides them.
    return wait([&] { return morvane_app::overpass::nearby(g.overpass(), *cafe, kLondon, kLondonCentre); });
  };
  // A busy service, a gateway time-out and a rejected query all give the same transient report;
  // the status code is not passed on in it.
  for (int code : {429, 504, 400}) {
    host_.routes(routes({{"/interpreter", {status(code)}}}));
    const auto r = nearby();
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().kind, "geocoder_unavailable");
    EXPECT_EQ(r.error().message, "Place search is unavailable right now.");
    EXPECT_EQ(r.error().hint, "Check your internet connection and try again.");
    EXPECT_TRUE(r.error().transient);
  }
  EXPECT_EQ(log_.with("overpass request failed").size(), 3u);
  // An answer without "elements", or whose elements are all unusable, is an
  // empty list.
  host_.routes(routes({{"/interpreter", {reply(R"({"version": 0.6})")}}}));
  ASSERT_TRUE(nearby());
  EXPECT_TRUE(nearby()->empty());
  // A stalled interpreter ends in about the client's time-out.
  host_.routes(routes({{"/interpreter", {stall(5000)}}}));
  const auto start = std::chrono::steady_clock::now();
  const auto stalled = nearby();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "Place search is unavailable right now.");
  // The lower bound sits a little under the 300 ms time-out to allow for timer differences. The
  // upper one is generous for slow machines, yet well below the 5000 ms stall.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2500ms);
  // Every request went to the address itself, without its trailing slashes.
  for (const auto& r : host_.requests()) EXPECT_EQ(r["target"], "/interpreter");
}

TEST_F(Search, TwoCategorySearchesSendOneRequestAtATime) {
  // The 300 ms pause keeps the first request open long enough for the second search to overlap it
  // if nothing held it back.
  host_.routes(routes({{"/interpreter", {reply(overpass_answer({{51.5, -0.1, {{"name", "Bar One"}}}}), 200, 300)}}}));
  Geocoder g(settings());
  auto start = [&](const char* q) {
    // Each search runs on its own strand, so the two may run in parallel and the strands do not
    // put them in order. The waiting has to come from the Geocoder they share.
    return asio::co_spawn(asio::make_strand(rt_.executor()), search(g, q, kLondonCentre, kLondon, std::nullopt),
                          asio::use_future);
  };
  auto a = start("bar");
  auto b = start("pubs");
  // Waiting with a limit turns a search that never gets its turn into a failure instead of a hung
  // test run.
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  const auto reqs = sent(host_.requests_when(2), "/interpreter");
  ASSERT_EQ(reqs.size(), 2u);
  // Sorted by start, the later request must begin no earlier than the first one ended.
  EXPECT_GE(reqs[1]["start"].get<double>(), reqs[0]["end"].get<double>());
}

TEST_F(Search, NameSearchSendsThePairsInOrder) {
  Geocoder g(settings());
  const auto found = wait([&] {
    // One level below search(), so there is no famous lookup and no retry after the empty answer,
    // and exactly one request is expected.
    return request_search(g, "fish & chips", 25, kLondonCentre, kLondon, 12.5);
  });
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  const auto reqs = host_.requests_when(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  // The order of the pairs is fixed. The ampersand in the text is sent as %26, otherwise it would
  // end the q value early, and zoom 12.5 is rounded to 13.
  EXPECT_EQ(reqs[0]["target"],
            "/api?q=fish+%26+chips&limit=25&lang=en&lat=51.5&lon=-0.1&zoom=13&location_bias_scale=0.05&bbox=-0.5%2C51."
            "25%2C0.25%2C51.75");
  EXPECT_EQ(reqs[0]["body"], "");
  EXPECT_EQ(header(reqs[0], "User-Agent"), "Tovrelanda/9.9.9");
}

// Zoom goes out only together with a bias. It is 12 when not given, otherwise rounded to a whole
// number and held between 1 and 18: 0.4 rounds to 0 and is raised to 1, 12.49 gives 12, and 25
// gives 18. Numbers are written without an exponent, so 1e21 appears in full.
TEST(SearchQuery, ZoomAndBiasRules) {
  struct Case {
    std::optional<Coordinate> bias;
    std::optional<Viewport> bounds;
    std::optional<double> zoom;
    const char* query;
  } cases[] = {
      {Coordinate{0, 0}, std::nullopt, std::nullopt, "q=x&limit=1&lang=en&lat=0&lon=0&zoom=12&location_bias_scale=0.05"},
      {Coordinate{-0.0, 1e21}, std::nullopt, 0.4, "q=x&limit=1&lang=en&lat=-0&lon=1000000000000000000000&zoom=1&location_bias_scale=0.05"},
      {Coordinate{1, 2}, std::nullopt, 25, "q=x&limit=1&lang=en&lat=1&lon=2&zoom=18&location_bias_scale=0.05"},
      {Coordinate{1, 2}, std::nullopt, 12.5, "q=x&limit=1&lang=en&lat=1&lon=2&zoom=13&location_bias_scale=0.05"},
      {Coordinate{1, 2}, std::nullopt, 12.49, "q=x&limit=1&lang=en&lat=1&lon=2&zoom=12&location_bias_scale=0.05"},
      {std::nullopt, std::nullopt, 9, "q=x&limit=1&lang=en"},
      {std::nullopt, Viewport{-180, -90, 180, 90}, std::nullopt, "q=x&limit=1&lang=en&bbox=-180%2C-90%2C180%2C90"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_query("x", 1, c.bias, c.bounds, c.zoom), c.query);
}

// When the nearby lookup finds nothing, three steps follow: a reverse lookup names the area, the
// query is repeated with that name added, and at last it is repeated without the viewport.
TEST_F(Search, AnEmptyNearbyAnswerRetriesWithTheLocalityThenWithoutTheMap) {
  // Only the reverse lookup has an answer set up, so each name lookup comes back empty and the
  // chain runs to its end. The spaces around Illinois must be trimmed before it is added to the
  // query.
  host_.routes(routes({{"/reverse", {reply(photon({{-89.65, 39.78,
                                                    {{"city", "Springfield"},
                                                     {"state", " Illinois "},
                                                     {"country", "United States"}}}}))}}}));
  Geocoder g(settings());
  const Coordinate bias{39.78, -89.65};
  const Viewport map{-89.8, 39.7, -89.5, 39.9};
  ASSERT_TRUE(run(g, "pizza hut", bias, map));
  // Five requests: the four of the chain and the famous lookup.
  auto reqs = host_.requests_when(5);
  const std::string near = "&lat=39.78&lon=-89.65&zoom=12&location_bias_scale=0.05";
  const std::string box = "&bbox=-89.8%2C39.7%2C-89.5%2C39.9";
  std::vector<std::string> chain;
  for (const auto& r : sent(reqs, "/")) {
    const std::string q = r["query"];
    // The famous lookup runs alongside the chain, so its place among the start times is not fixed.
    // It is recognised by limit=1 followed by another pair and left out, while the reverse request
    // is kept.
    if (q.find("limit=1&") == std::string::npos || r["target"].get<std::string>().starts_with("/reverse")) {
      chain.push_back(r["target"]);
    }
  }
  // The last lookup drops the box but keeps the bias, so nearer places can still be favoured.
  EXPECT_EQ(chain, (std::vector<std::string>{
                       "/api?q=pizza+hut&limit=25&lang=en" + near + box,
                       "/reverse?lat=39.78&lon=-89.65&limit=1",
                       "/api?q=pizza+hut%2C+Springfield%2C+Illinois%2C+United+States&limit=25&lang=en" + near + box,
                       "/api?q=pizza+hut&limit=25&lang=en" + near,
                   }));
  // The famous lookup went alongside, unbiased.
  EXPECT_EQ(queries(sent(reqs, "/api?q=pizza+hut&limit=1&")), (std::vector<std::string>{"q=pizza+hut&limit=1&lang=en"}));
  // The cache is a pair: the point that was looked up and the text found for it.
  EXPECT_EQ(g.locality()->second, "Springfield, Illinois, United States");

  // 10 km from the cached point: the cached locality, no reverse request.
  ASSERT_TRUE(run(g, "pizza hut", Coordinate{39.78 + 0.09, -89.65}, map));
  // 0.09 degrees of latitude is about 10 km. Four more requests make nine, one fewer than before
  // because the reverse lookup is skipped.
  reqs = host_.requests_when(9);
  EXPECT_EQ(sent(reqs, "/reverse").size(), 1u);
  EXPECT_EQ(sent(reqs, "/api?q=pizza+hut%2C+Springfield").size(), 2u);

  // 60 km away: a new reverse lookup, whose locality replaces the cached one.
  host_.routes(routes({{"/reverse", {reply(photon(
                                         {{13.4, 52.5, {{"city", "Berlin"}, {"state", "Berlin"}, {"country", "Germany"}}}}))}}}));
  const Coordinate farther{39.78 + 0.54, -89.65};
  ASSERT_TRUE(run(g, "pizza hut", farther, map));
  // 0.54 degrees of latitude is about 60 km, so all five requests are made again: 9 + 5 = 14.
  reqs = host_.requests_when(14);
  EXPECT_EQ(sent(reqs, "/reverse").size(), 2u);
  // City and state are both Berlin, and the name is used once.
  EXPECT_EQ(sent(reqs, "/api?q=pizza+hut%2C+Berlin%2C+Germany&").size(), 1u);
  EXPECT_EQ(g.locality()->first, farther);
  EXPECT_EQ(g.locality()->second, "Berlin, Germany");

  // A reverse answer that names nothing, or fails, leaves the cache and goes
  // straight to the last lookup; neither is logged.
  host_.routes(routes({{"/reverse", {status(500)}}}));
  ASSERT_TRUE(run(g, "pizza hut", Coordinate{0, 0}, Viewport{-1, -1, 1, 1}));
  // The failed lookup was for a far-off point, and the cached text must survive it without being
  // added to this query.
  EXPECT_EQ(g.locality()->second, "Berlin, Germany");
  EXPECT_EQ(log_.size(), 0u);
}

// A reverse lookup needs both a bias to look up and a viewport that came back empty. With either
// missing, the locality step is left out.
TEST_F(Search, WithoutABiasOrAViewportTheChainIsShorter) {
  Geocoder g(settings());
  ASSERT_TRUE(run(g, "pizza hut", std::nullopt, Viewport{-1, -1, 1, 1}));
  // The first lookup has the box and the second does not. The famous lookup is the third request
  // and is filtered out by its limit.
  auto nearby = queries(sent(host_.requests_when(3), "/api?q=pizza+hut&limit=25"));
  EXPECT_EQ(nearby, (std::vector<std::string>{"q=pizza+hut&limit=25&lang=en&bbox=-1%2C-1%2C1%2C1",
                                              "q=pizza+hut&limit=25&lang=en"}));
  EXPECT_TRUE(sent(host_.requests(), "/reverse").empty());

  ASSERT_TRUE(run(g, "pizza hut", Coordinate{1, 1}, std::nullopt));
  // Without a viewport there is nothing to drop, so the nearby lookup is made once: two from the
  // search above plus this one make three.
  EXPECT_EQ(sent(host_.requests_when(5), "/api?q=pizza+hut&limit=25").size(), 3u);
  EXPECT_TRUE(sent(host_.requests(), "/reverse").empty());
}

TEST_F(Search, TheFamousResultLeadsTheNearbyOnes) {
  const std::string famous = photon({{2.2945, 48.8584,
                                     {{"name", "Eiffel Tower"}, {"osm_key", "man_made"}, {"osm_value", "tower"},
                                      {"city", "Paris"}, {"state", "Île-de-France"}, {"country", "France"}}}});
  // The second result is the tower again, 0.0007 degrees or about 78 m further north, which is
  // close enough to count as the same place. The bistro comes first here, so the expected order
  // cannot come from the answer alone.
  const std::string nearby = photon({{2.29, 48.85, {{"name", "Eiffel Tower Bistro"}, {"city", "Paris"}}},
                                     {2.2945, 48.8591, {{"name", "Eiffel Tower"}, {"city", "Paris"}}}});
  host_.routes(routes({{"/api", {for_limit("1", reply(famous)), for_limit("25", reply(nearby))}}}));
  Geocoder g(settings());
  const auto found = run(g, "Eiffel Tower", std::nullopt, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(labels(*found), (std::vector<std::string>{"Eiffel Tower", "Eiffel Tower Bistro"}));
  // This shows which of the two towers was kept: the nearby copy has a city only and could not
  // supply the state or the country.
  EXPECT_EQ((*found)[0].detail, "Paris, Île-de-France, France");
}

// The nearby lookup decides whether the search succeeds. The famous lookup is answered properly in
// each row, and its result must still not be returned on its own.
TEST_F(Search, ANearbyFailureFailsTheSearchEvenWithAFamousResult) {
  const std::string famous =
      photon({{2.2945, 48.8584, {{"name", "Louvre"}, {"osm_key", "tourism"}, {"osm_value", "museum"}}}});
  struct Case {
    const char* name;
    // In the row with three coordinates the first feature is sound, yet the second one fails the
    // whole answer.
    json nearby;
  } cases[] = {
      {"status 503", status(503)},
      {"status 404", status(404)},
      {"three coordinates", reply(R"({"features": [
          {"geometry": {"coordinates": [2, 48]}, "properties": {"name": "A"}},
          {"geometry": {"coordinates": [2, 48, 35]}, "properties": {"name": "B"}}]})")},
      {"repeated key", reply(R"({"features": [
          {"geometry": {"coordinates": [2, 48]}, "properties": {"name": "A", "name": "B"}}]})")},
      {"house number as a number", reply(R"({"features": [
          {"geometry": {"coordinates": [2, 48]}, "properties": {"housenumber": 12}}]})")},
      {"an HTML page", reply("<html>maintenance</html>")},
  };
  Geocoder g(settings());
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    host_.routes(routes({{"/api", {for_limit("25", c.nearby), for_limit("1", reply(famous))}}}));
    const auto found = run(g, "louvre", kLondonCentre, std::nullopt);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().kind, "geocoder_unavailable") << c.name;
    EXPECT_EQ(found.error().message, "Address search is unavailable right now.") << c.name;
    EXPECT_EQ(found.error().hint, "Check your internet connection and try again.") << c.name;
    EXPECT_TRUE(found.error().transient) << c.name;
    // Exactly one new warning per row: the famous lookup succeeds and adds none.
    EXPECT_EQ(log_.with("geocoder request failed").size(), ++warnings) << c.name;
  }
  // A famous lookup that fails leaves the nearby results as they are, with
  // its own warning.
  host_.routes(routes({{"/api", {for_limit("1", status(503)),
                                 for_limit("25", reply(photon({{-0.1, 51.5, {{"name", "Louvre Café"}}}})))}}}));
  const auto found = run(g, "louvre", kLondonCentre, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(labels(*found), (std::vector<std::string>{"Louvre Café"}));
  // The other way round, the famous lookup's failure costs one warning and no results.
  EXPECT_EQ(log_.with("geocoder request failed").size(), warnings + 1);
}

TEST_F(Search, AStalledGeocoderEndsAtTheTimeOut) {
  host_.routes(routes({{"/api", {stall(5000)}}, {"/reverse", {stall(5000)}}}));
  // Only the geocoder's time-out is shortened, as the interpreter is not called for this text.
  Geocoder g(settings(300ms));
  auto start = std::chrono::steady_clock::now();
  const auto found = run(g, "louvre", std::nullopt, std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, "geocoder_unavailable");
  // The nearby and famous lookups run at once: one time-out, not two.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2500ms);

  start = std::chrono::steady_clock::now();
  // A reverse lookup called directly reports its failure, whereas within a search the same failure
  // is passed over.
  const auto named = wait([&] { return reverse(g, Coordinate{1, 2}); });
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind, "geocoder_unavailable");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2500ms);
}

// A success without a value means that nothing nameable is there; an error means that the service
// could not answer. Callers have to tell the two apart.
TEST_F(Search, ReverseNamesTheFirstPlace) {
  Geocoder g(settings());
  struct Case {
    const char* name;
    json rule;
    // Label and detail joined by a comma, or the label alone when there is no detail. In the first
    // row the name takes the label, and the street then appears nowhere.
    std::optional<std::string> answer;
  } cases[] = {
      {"label and detail", reply(photon({{1, 2, {{"street", "Main Street"}, {"city", "Springfield"}, {"name", "x"}}}})),
       "x, Springfield"},
      {"street and city", reply(photon({{1, 2, {{"street", "Main Street"}, {"city", "Springfield"}}}})),
       "Main Street, Springfield"},
      {"no detail", reply(photon({{1, 2, {{"street", "Main Street"}}}})), "Main Street"},
      {"no features", reply(photon({})), std::nullopt},
      {"only unusable features", reply(photon({{181, 2, {{"name", "Nowhere"}}}, {1, 2, {{"type", "house"}}}})),
       std::nullopt},
  };
  for (const auto& c : cases) {
    host_.routes(routes({{"/reverse", {c.rule}}}));
    const auto named = wait([&] { return reverse(g, Coordinate{0, -0.1276}); });
    ASSERT_TRUE(named) << c.name;
    EXPECT_EQ(*named, c.answer) << c.name;
  }
  // A zero latitude is written as plain 0, and one result is asked for.
  EXPECT_EQ(host_.requests_when(1).front()["target"], "/reverse?lat=0&lon=-0.1276&limit=1");
  host_.routes(routes({{"/reverse", {reply("<html></html>")}}}));
  const auto html = wait([&] { return reverse(g, Coordinate{0, 0}); });
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().kind, "geocoder_unavailable");
  // The single warning comes from the page that was not JSON; the rows that named nothing logged
  // none.
  EXPECT_EQ(log_.with("geocoder request failed").size(), 1u);
}

// Each block changes the environment just for its own scope, so the settings of one do not reach
// the next. The Geocoder has to be built inside the block, while the variables are in place.
// Nothing is sent.
TEST(GeocoderSettings, TheEnvironmentNamesTheServices) {
  {
    ScopedEnv geocoder(kGeocoderUrlVariable, "http://127.0.0.1:9/photon///");
    ScopedEnv interpreter(morvane_app::overpass::kUrlVariable, std::nullopt);
    Geocoder g;
    // Trailing slashes are stripped from an address taken from the environment as well.
    EXPECT_EQ(g.base(), "http://127.0.0.1:9/photon");
    EXPECT_EQ(g.overpass().url(), morvane_app::overpass::kDefaultUrl);
    EXPECT_EQ(g.timeout(), 5s);
    EXPECT_EQ(g.overpass().timeout(), 20s);
    EXPECT_TRUE(g.user_agent().starts_with("Tovrelanda/"));
    EXPECT_FALSE(g.locality());
  }
  {
    ScopedEnv geocoder(kGeocoderUrlVariable, std::nullopt);
    ScopedEnv interpreter(morvane_app::overpass::kUrlVariable, "");
    Geocoder g;
    EXPECT_EQ(g.base(), kDefaultGeocoderUrl);
    EXPECT_EQ(g.overpass().url(), "");
  }
  {
    // The byte FF cannot occur in UTF-8, so the value is unreadable as text and the default
    // address is used.
    ScopedEnv geocoder(kGeocoderUrlVariable, "\xFF");
    EXPECT_EQ(Geocoder().base(), kDefaultGeocoderUrl);
  }
}

TEST_F(Search, AnEmptyBaseFailsEveryRequest) {
  GeocoderSettings s = settings();
  s.base = "";
  Geocoder g(s);
  const auto found = run(g, "louvre", std::nullopt, std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, "geocoder_unavailable");
  const auto named = wait([&] { return reverse(g, Coordinate{0, 0}); });
  ASSERT_FALSE(named);
  EXPECT_TRUE(host_.requests().empty());
}

}  // namespace
