// The JSON shapes of the web UI: the writing rules (fixed key order, every
// key present, null for absent and non-finite values) and the strict
// decoders (repeated keys refused, records as arrays, errors naming the
// record or the member).
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvane_app/dto/config.hpp"
#include "morvane_app/dto/coordinate.hpp"
#include "morvane_app/dto/ddi.hpp"
#include "morvane_app/dto/device.hpp"
#include "morvane_app/dto/route_plan.hpp"
#include "morvane_app/dto/session_envelope.hpp"

namespace morvane_app::dto {
namespace {

using morvane_core::device::DeviceInfo;
using morvane_core::device::IosVersion;
using morvane_core::device::Transport;
using morvane_core::device::Unavailable;
using morvane_core::error::ErrorReport;
using morvane_core::error::MorvaneError;
using morvane_core::route::Completion;
using morvane_core::route::TravelMode;
using morvane_core::session::Link;
using morvane_core::session::LiveState;
using morvane_core::session::RouteState;
using morvane_core::session::SessionState;
using morvane_core::session::Stage;
using platform::json::Error;

// Pins the JSON that passes between the app and its web page, in both directions. For writing,
// values are turned into text and compared character by character, so key order, number format and
// nulls all count. For reading, text is parsed first and then decoded, and the tests check either
// the resulting value or the kind of error. Decoding and converting are separate steps: a record
// can decode well and still be refused when it is turned into a coordinate or a route plan.
template <typename T>
std::string dump(const T& value) {
  // The ordered variant keeps keys as they were inserted. Plain nlohmann::json sorts them, which
  // would hide a wrong order.
  nlohmann::ordered_json j;
  to_json(j, value);
  return j.dump();
}

// Parses `text` strictly and decodes it with `decode`.
template <typename F>
auto decode_text(const std::string& text, F decode) {
  auto doc = platform::json::parse(text);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so only work
  // in functions returning void.
  EXPECT_TRUE(doc.has_value()) << text;
  return decode(platform::json::Node(*doc));
}

TEST(SessionEnvelopeTest, WritesEveryLinkAndSourceInFixedOrder) {
  // The same error is used in three of the states, and its own JSON is spliced into the expected
  // text, so this test does not pin how errors are written.
  const ErrorReport reason = ErrorReport::from(MorvaneError::device_locked());
  const std::string r = reason.to_json_string();
  RouteState route;
  route.fix.coordinate = {1.5, 2.5};
  route.elapsed_secs = 3;
  route.mode = TravelMode::cycling;
  route.completion = Completion::ping_pong;
  route.length_m = 100;
  // JSON has no infinity, so this value is expected as null in the text below.
  route.remaining_secs = std::numeric_limits<double>::infinity();
  // Whole numbers in floating-point members keep a decimal part, so 0 is written "0.0" and 3
  // seconds "3.0".
  const std::string fix =
      R"({"coordinate":{"latitude":1.5,"longitude":2.5},"speed_mps":0.0,"bearing_deg":0.0,"progress":0.0,"distance_travelled_m":0.0})";
  // The members a playing route and a suspended one have in common. The live one puts
  // "source":"route" in front of them; the suspended one has no such tag.
  const std::string route_members = R"("fix":)" + fix +
                                    R"(,"elapsed_secs":3.0,"mode":"cycling","completion":"ping_pong","length_m":100.0,)"
                                    R"("remaining_secs":null,"finished":false)";

  struct Case {
    const char* name;
    SessionState state;
    std::string json;
  };
  // One case for each form of the link. While retrying, "attempt" and "of" come before "reason",
  // and a state without a suspended route still writes that key as null.
  const Case cases[] = {
      {"connecting_idle",
       {Link::connecting(Stage::DiskImage), LiveState::idle(), std::nullopt},
       R"({"link":{"link":"connecting","stage":"disk_image"},"live":{"source":"idle"},"suspended":null})"},
      {"retrying_attempt_before_reason",
       {Link::retrying(2, 3, reason), LiveState::quick({10, -20}), std::nullopt},
       R"({"link":{"link":"retrying","attempt":2,"of":3,"reason":)" + r +
           R"(},"live":{"source":"quick","coordinate":{"latitude":10.0,"longitude":-20.0}},"suspended":null})"},
      {"fault",
       {Link::fault(reason), LiveState::idle(), std::nullopt},
       R"({"link":{"link":"fault","reason":)" + r + R"(},"live":{"source":"idle"},"suspended":null})"},
      {"blocked",
       {Link::blocked(reason), LiveState::idle(), std::nullopt},
       R"({"link":{"link":"blocked","reason":)" + r + R"(},"live":{"source":"idle"},"suspended":null})"},
      {"ready_route_and_suspended",
       {Link::ready(), LiveState::playing(route), route},
       R"({"link":{"link":"ready"},"live":{"source":"route",)" + route_members + R"(},"suspended":{)" + route_members +
           "}}"},
      {"closed",
       {Link::closed(), LiveState::idle(), std::nullopt},
       R"({"link":{"link":"closed"},"live":{"source":"idle"},"suspended":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json_string(SessionEnvelope::open("u1", 4, c.state)),
              R"({"attached":true,"udid":"u1","epoch":4,"state":)" + c.json + "}");
  }
  // Closing keeps the udid and the epoch and drops only the state, so the page can tell which
  // session ended. The default envelope below has no udid and epoch 0.
  EXPECT_EQ(to_json_string(SessionEnvelope::closing("abc", 7)),
            R"({"attached":false,"udid":"abc","epoch":7,"state":null})");
  EXPECT_EQ(to_json_string(SessionEnvelope{}), R"({"attached":false,"udid":null,"epoch":0,"state":null})");
}

TEST(DeviceDtoTest, FromListingWithEachReason) {
  // Filled by position: udid, name, model, iOS, transport, supported, unavailable. An available
  // phone still writes "unavailable" as null.
  DeviceInfo info{"u1", "Ann's", "iPhone 15", *IosVersion::parse("17.4"), Transport::Usb, true, std::nullopt};
  EXPECT_EQ(
      dump(DeviceDto::from(info)),
      R"({"udid":"u1","name":"Ann's","model":"iPhone 15","ios":"17.4","transport":"usb","supported":true,"unavailable":null})");
  info.transport = Transport::Network;
  // "supported" stays true: whether the model and system are supported is independent of whether
  // the phone can be used right now.
  info.unavailable = Unavailable::NetworkOnly;
  EXPECT_EQ(
      dump(DeviceDto::from(info)),
      R"({"udid":"u1","name":"Ann's","model":"iPhone 15","ios":"17.4","transport":"network","supported":true,)"
      R"("unavailable":{"kind":"network_only","hint":"Connect the iPhone over USB. Wi-Fi devices can't be driven."}})");
  // Pairs each reason with the word the page receives. The hints are only checked for being there,
  // so their wording can change without touching this loop.
  const std::pair<Unavailable, const char*> kinds[] = {
      {Unavailable::Locked, "locked"},
      {Unavailable::NotTrusted, "not_trusted"},
      {Unavailable::TrustPending, "trust_pending"},
      {Unavailable::UnsupportedIos, "unsupported_ios"},
      {Unavailable::NetworkOnly, "network_only"},
      {Unavailable::Unreadable, "unreadable"},
  };
  for (const auto& [reason, kind] : kinds) {
    EXPECT_EQ(unavailable_dto(reason).kind, kind);
    EXPECT_FALSE(unavailable_dto(reason).hint.empty());
  }
}

// A phone sent back by the page is read for udid, name, model, iOS and supported only.
TEST(DeviceDtoTest, ArgumentReadsFiveMembers) {
  auto d = decode_text(R"({"udid":"u","name":"n","model":"m","ios":"17.0","supported":false,"transport":"network",)"
                       R"("unavailable":{"kind":"x"}})",
                       decode_device_argument);
  ASSERT_TRUE(d.has_value());
  // The text said "network", but the transport is not read from the argument and keeps its
  // default. The reason in "unavailable" is dropped in the same way.
  EXPECT_EQ(d->transport, Transport::Usb);
  EXPECT_FALSE(d->unavailable.has_value());
  // The array form lists the five members in a fixed order with no keys.
  EXPECT_TRUE(decode_text(R"(["u","n","m","17.0",true])", decode_device_argument).has_value());
  auto missing = decode_text(R"({"udid":"u","name":"n","model":"m","ios":"17.0"})", decode_device_argument);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Error::Kind::missing_field);
  EXPECT_EQ(missing.error().describe().find("supported") != std::string::npos, true) << missing.error().describe();
  auto not_record = decode_text(R"("u")", decode_device_argument);
  ASSERT_FALSE(not_record.has_value());
  // For a value that is no record at all, the error names the record that was expected.
  EXPECT_EQ(not_record.error().expected, "struct DeviceDto");
}

TEST(CoordinateDtoTest, DecodesAndChecks) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Error::Kind> error;
    const char* expected;  // the record name or member of the error
  };
  // Coordinates may come as a record or as a two-element array, and integers are accepted for both
  // numbers. Extra keys are ignored, while an extra array element is refused.
  const Case cases[] = {
      {"integers", R"({"latitude":10,"longitude":20})", std::nullopt, ""},
      {"array_form", R"([10.5,-3])", std::nullopt, ""},
      {"unknown_key_ignored", R"({"latitude":1,"longitude":2,"alt":3})", std::nullopt, ""},
      {"missing_longitude", R"({"latitude":10})", Error::Kind::missing_field, "longitude"},
      {"duplicate_key", R"({"latitude":1,"latitude":2,"longitude":0})", Error::Kind::duplicate_field, ""},
      {"not_a_record", R"("x")", Error::Kind::invalid_type, "struct CoordinateDto"},
      {"text_latitude", R"({"latitude":"1","longitude":2})", Error::Kind::invalid_type, "f64"},
      {"array_too_long", R"([1,2,3])", Error::Kind::invalid_length, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = platform::json::parse(c.text);
    // Some texts, such as one with a repeated key, may already be refused by the parser. Its error
    // must then be the expected one, and there is nothing left to decode.
    if (!doc) {
      ASSERT_TRUE(c.error.has_value());
      EXPECT_EQ(doc.error().kind, *c.error);
      continue;
    }
    auto d = CoordinateDto::decode(platform::json::Node(*doc));
    if (!c.error) {
      EXPECT_TRUE(d.has_value());
      continue;
    }
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, *c.error);
    EXPECT_NE(d.error().describe().find(c.expected), std::string::npos) << d.error().describe();
  }
  // In range only when checked: 91 decodes but does not convert.
  auto far = decode_text(R"({"latitude":91,"longitude":0})", CoordinateDto::decode);
  ASSERT_TRUE(far.has_value());
  auto report = far->to_coordinate();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, "invalid_coordinate");
  EXPECT_EQ(report.error().message, "Latitude 91 is out of range: it must be between -90 and 90.");
}

TEST(CoordinateDtoTest, ListStopsAtFirstInvalidPoint) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(to_coordinates({}).value().empty());
  // The second and third points are both invalid. The message about 200 shows that the list is
  // converted in order and ends at the first bad one.
  auto r = to_coordinates({{1, 2}, {0, 200}, {nan, 0}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Longitude 200 is out of range: it must be between -180 and 180.");
}

TEST(RoutePlanDtoTest, DefaultsNullsAndConversion) {
  // Only points and mode are given, so everything checked below is a default: realism on, stay at
  // the end, no speed and no seed.
  auto minimal = decode_text(R"({"points":[[0,0],[0,0.01]],"mode":"walking"})", RoutePlanDto::decode);
  ASSERT_TRUE(minimal.has_value());
  EXPECT_TRUE(minimal->realism);
  EXPECT_EQ(minimal->completion, Completion::stay_at_end);
  EXPECT_FALSE(minimal->speed_mps.has_value());
  EXPECT_FALSE(minimal->seed.has_value());
  auto plan = to_route_plan(*minimal);
  ASSERT_TRUE(plan.has_value());
  // Without a speed the plan takes the one of its travel mode, 1.4 metres per second for walking.
  EXPECT_DOUBLE_EQ(plan->speed_mps, 1.4);
  // The missing seed is derived from the points, so the same route gets the same seed each time.
  EXPECT_EQ(plan->seed, morvane_core::route::RoutePlan::seed_from_points(plan->points));

  struct Case {
    const char* name;
    const char* text;
    std::optional<Error::Kind> error;
  };
  // Null is accepted for speed_mps and seed, which are optional, but not for realism and
  // completion, which have defaults and may only be left out. The array order is points, mode,
  // speed, completion, realism, seed: trailing members may be missing, a seventh is refused. The
  // largest accepted seed shown is 18446744073709551615, the top of an unsigned 64-bit number. A
  // mode or completion may also be an object with exactly one key whose value is null.
  const Case cases[] = {
      {"realism_null", R"({"points":[],"mode":"walking","realism":null})", Error::Kind::invalid_type},
      {"completion_null", R"({"points":[],"mode":"walking","completion":null})", Error::Kind::invalid_type},
      {"completion_unknown", R"({"points":[],"mode":"walking","completion":"bounce"})", Error::Kind::invalid_value},
      {"mode_unknown", R"({"points":[],"mode":"flying"})", Error::Kind::invalid_value},
      {"mode_missing", R"({"points":[]})", Error::Kind::missing_field},
      {"points_null", R"({"points":null,"mode":"walking"})", Error::Kind::invalid_type},
      {"seed_negative", R"({"points":[],"mode":"walking","seed":-1})", Error::Kind::invalid_value},
      {"seed_fraction", R"({"points":[],"mode":"walking","seed":1.5})", Error::Kind::invalid_type},
      {"speed_and_seed_null", R"({"points":[],"mode":"driving","speed_mps":null,"seed":null})", std::nullopt},
      {"largest_seed", R"({"points":[],"mode":"walking","seed":18446744073709551615})", std::nullopt},
      {"array_form_trailing_left_out", R"([[],"cycling",2.5])", std::nullopt},
      {"array_form_full", R"([[],"cycling",2.5,"loop",false,7])", std::nullopt},
      {"array_form_too_long", R"([[],"cycling",2.5,"loop",false,7,8])", Error::Kind::invalid_length},
      {"names_as_single_key_objects", R"({"points":[],"mode":{"cycling":null},"completion":{"loop":null}})",
       std::nullopt},
      {"array_form_names_as_objects", R"([[],{"driving":null},null,{"ping_pong":null}])", std::nullopt},
      {"mode_object_without_key", R"({"points":[],"mode":{}})", Error::Kind::invalid_value},
      {"mode_object_two_keys", R"({"points":[],"mode":{"walking":null,"cycling":null}})", Error::Kind::invalid_value},
      {"mode_object_unknown", R"({"points":[],"mode":{"flying":null}})", Error::Kind::invalid_value},
      {"mode_object_with_value", R"({"points":[],"mode":{"walking":{}}})", Error::Kind::invalid_type},
      {"completion_object_unknown", R"({"points":[],"mode":"walking","completion":{"bounce":null}})",
       Error::Kind::invalid_value},
      {"completion_object_with_value", R"({"points":[],"mode":"walking","completion":{"loop":true}})",
       Error::Kind::invalid_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_text(c.text, RoutePlanDto::decode);
    if (!c.error) {
      // The streamed d.error() is only evaluated when the expectation fails, so it is not touched
      // on a successful result.
      EXPECT_TRUE(d.has_value()) << d.error().describe();
      continue;
    }
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, *c.error) << d.error().describe();
  }

  // The object form names the same values as the text form.
  auto named = decode_text(R"({"points":[],"mode":{"cycling":null},"completion":{"loop":null}})", RoutePlanDto::decode);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->mode, TravelMode::cycling);
  EXPECT_EQ(named->completion, Completion::loop);
}

TEST(RoutePlanDtoTest, SpeedLimitsReportsAndSeed) {
  RoutePlanDto dto;
  dto.points = {{0, 0}, {0, 0.01}};
  dto.mode = TravelMode::driving;
  // Speeds are held between 0.3 and 55: 100 becomes 55, 0.1 becomes 0.3, and 12 stays as it is.
  // Infinity is not cut to 55 but treated like a missing speed, giving the driving default of
  // 13.4.
  const std::pair<std::optional<double>, double> speeds[] = {
      {100.0, 55.0}, {0.1, 0.3}, {12.0, 12.0}, {std::numeric_limits<double>::infinity(), 13.4}, {std::nullopt, 13.4}};
  for (const auto& [given, want] : speeds) {
    dto.speed_mps = given;
    auto plan = to_route_plan(dto);
    ASSERT_TRUE(plan.has_value());
    EXPECT_NEAR(plan->speed_mps, want, 1e-9);
  }
  dto.seed = 99;
  dto.realism = false;
  dto.completion = Completion::loop;
  auto plan = to_route_plan(dto);
  // A seed that is given is used as it is, not replaced by one derived from the points.
  EXPECT_EQ(plan->seed, 99u);
  EXPECT_FALSE(plan->realism);
  EXPECT_EQ(plan->completion, Completion::loop);

  // Three points pass the check on their number, so the refusal here is about the length of the
  // route.
  dto.points = {{5, 5}, {5, 5}, {5, 5}};
  auto same = to_route_plan(dto);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(
      same.error().to_json_string(),
      R"({"kind":"route_zero_length","message":"route has zero length","hint":"Move the waypoints apart. They are all at the same place.","transient":false})");
  dto.points = {{5, 5}};
  EXPECT_EQ(to_route_plan(dto).error().kind, "route_too_few_points");
  // Two points at different places, so neither the count nor the length is at fault: the latitude
  // of 95 is.
  dto.points = {{5, 5}, {95, 0}};
  EXPECT_EQ(to_route_plan(dto).error().kind, "invalid_coordinate");
}

TEST(ConfigDtoTest, RoundTripAndRequiredKeys) {
  // Starts from a default SessionConfig, so this line also pins the defaults: changing one there
  // fails here.
  EXPECT_EQ(dump(ConfigDto::from(morvane_core::session::SessionConfig{})),
            R"({"attempts_before_fault":3,"tick_ms":1000,"clear_on_connect":false,"clear_on_quit":true})");
  morvane_core::session::SessionConfig odd;
  // 1,500,999 microseconds are 1,500.999 milliseconds. The expected 1500 shows that the rest is
  // cut off, not rounded up.
  odd.tick = std::chrono::microseconds(1'500'999);
  EXPECT_EQ(ConfigDto::from(odd).tick_ms, 1500u);
  // Zero attempts and a 50 ms tick decode as given; the decoder does not replace them with
  // defaults.
  auto ok = decode_text(R"({"attempts_before_fault":0,"tick_ms":50,"clear_on_connect":true,"clear_on_quit":false})",
                        ConfigDto::decode);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (ConfigDto{0, 50, true, false}));
  // Unlike most members of a route plan, no setting may be left out, even though SessionConfig has
  // defaults.
  auto missing = decode_text(R"({"attempts_before_fault":1,"tick_ms":50,"clear_on_connect":true})", ConfigDto::decode);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Error::Kind::missing_field);
  EXPECT_NE(missing.error().describe().find("clear_on_quit"), std::string::npos);
  EXPECT_EQ(decode_text(R"({"attempts_before_fault":-1,"tick_ms":50,"clear_on_connect":true,"clear_on_quit":true})",
                        ConfigDto::decode)
                .error()
                .kind,
            Error::Kind::invalid_value);
  // Three elements for four members. The array form has no optional tail here, so a short one is
  // refused.
  EXPECT_EQ(decode_text("[1,2,true]", ConfigDto::decode).error().kind, Error::Kind::invalid_length);
}

TEST(DdiDtoTest, PathOrReason) {
  // The build is an optional third member. Leaving it out when constructing still writes the key,
  // as null.
  EXPECT_EQ(dump(DdiDto{"/x", std::nullopt}), R"({"path":"/x","reason":null,"build":null})");
  EXPECT_EQ(dump(DdiDto{"/x", std::nullopt, "21E219"}), R"({"path":"/x","reason":null,"build":"21E219"})");
  const auto reason = ErrorReport::from(MorvaneError::ddi_not_found());
  // With a reason in place of a path the object keeps its three keys, and the path is the one that
  // is null.
  EXPECT_EQ(dump(DdiDto{std::nullopt, reason}),
            R"({"path":null,"reason":)" + reason.to_json_string() + R"(,"build":null})");
}

}  // namespace
}  // namespace morvane_app::dto
