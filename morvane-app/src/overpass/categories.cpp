/*
 * Maps everyday search words to OpenStreetMap tag filters, so that a search for "gas station" can
 * look for a kind of place, not a name. Each numbered pair of arrays holds the words and the
 * filters of one row, and CATEGORIES ties the pairs together. match_query tidies the typed text
 * and walks the rows until a word equals it. All data is constant and lives as long as the
 * program.
 */
#include "morvane_app/overpass/categories.hpp"

#include <string>

#include "platform/text/text.hpp"

namespace morvane_app::overpass {

namespace {

using sv = std::string_view;

// One array per row, so each row's span points at data of static storage.
constexpr sv a1[] = {"coffee", "coffee shop", "coffee shops", "cafe", "cafes", "caf\u00e9"};
// Filters are written in Overpass query syntax. The raw string keeps the inner quotes without
// escapes.
constexpr sv f1[] = {R"(["amenity"="cafe"])"};
// Aliases must be in lower case, because match_query lowers the query but not the table. An alias
// with a capital letter would not be found.
constexpr sv a2[] = {"gas", "gas station", "gas stations", "fuel", "petrol", "petrol station"};
constexpr sv f2[] = {R"(["amenity"="fuel"])"};
constexpr sv a3[] = {"ev charger", "ev charging", "charging station", "supercharger"};
constexpr sv f3[] = {R"(["amenity"="charging_station"])"};
constexpr sv a4[] = {"food", "restaurant", "restaurants", "somewhere to eat"};
// Two filters because the word covers two tags. "food" thus includes fast food places, while "fast
// food" has a row of its own that leaves restaurants out.
constexpr sv f4[] = {R"(["amenity"="restaurant"])", R"(["amenity"="fast_food"])"};
constexpr sv a5[] = {"fast food", "drive through", "drive thru"};
constexpr sv f5[] = {R"(["amenity"="fast_food"])"};
constexpr sv a6[] = {"bar", "bars", "pub", "pubs"};
constexpr sv f6[] = {R"(["amenity"="bar"])", R"(["amenity"="pub"])"};
constexpr sv a7[] = {"grocery", "groceries", "grocery store", "supermarket", "supermarkets"};
constexpr sv f7[] = {R"(["shop"="supermarket"])", R"(["shop"="grocery"])"};
constexpr sv a8[] = {"convenience store", "corner store"};
constexpr sv f8[] = {R"(["shop"="convenience"])"};
constexpr sv a9[] = {"pharmacy", "pharmacies", "drugstore", "drug store"};
constexpr sv f9[] = {R"(["amenity"="pharmacy"])"};
// Words are compared whole, so "hospital" does not catch "animal hospital", which belongs to the
// veterinary row.
constexpr sv a10[] = {"hospital", "hospitals", "emergency room"};
constexpr sv f10[] = {R"(["amenity"="hospital"])"};
constexpr sv a11[] = {"urgent care", "doctor", "clinic", "walk in clinic"};
constexpr sv f11[] = {R"(["amenity"="doctors"])", R"(["amenity"="clinic"])"};
constexpr sv a12[] = {"atm", "atms", "cash machine"};
constexpr sv f12[] = {R"(["amenity"="atm"])"};
constexpr sv a13[] = {"bank", "banks"};
constexpr sv f13[] = {R"(["amenity"="bank"])"};
constexpr sv a14[] = {"hotel", "hotels", "motel", "motels", "somewhere to stay"};
constexpr sv f14[] = {R"(["tourism"="hotel"])", R"(["tourism"="motel"])"};
constexpr sv a15[] = {"parking", "parking lot", "car park", "parking garage"};
constexpr sv f15[] = {R"(["amenity"="parking"])"};
// "park" and "parking" can sit in separate rows for the same reason: neither matches as a part of
// the other.
constexpr sv a16[] = {"park", "parks"};
constexpr sv f16[] = {R"(["leisure"="park"])"};
// The alias uses American spelling while the tag value below is British, as OpenStreetMap writes
// it; the two need not agree.
constexpr sv a17[] = {"gym", "gyms", "fitness", "fitness center"};
constexpr sv f17[] = {R"(["leisure"="fitness_centre"])"};
constexpr sv a18[] = {"airport", "airports"};
constexpr sv f18[] = {R"(["aeroway"="aerodrome"])"};
constexpr sv a19[] = {"mall", "malls", "shopping mall", "shopping center", "shopping centre"};
constexpr sv f19[] = {R"(["shop"="mall"])"};
constexpr sv a20[] = {"hardware store", "home improvement"};
constexpr sv f20[] = {R"(["shop"="hardware"])", R"(["shop"="doityourself"])"};
constexpr sv a21[] = {"post office"};
constexpr sv f21[] = {R"(["amenity"="post_office"])"};
constexpr sv a22[] = {"police", "police station"};
constexpr sv f22[] = {R"(["amenity"="police"])"};
constexpr sv a23[] = {"library", "libraries"};
constexpr sv f23[] = {R"(["amenity"="library"])"};
constexpr sv a24[] = {"movie theater", "movie theatre", "cinema", "movies"};
constexpr sv f24[] = {R"(["amenity"="cinema"])"};
constexpr sv a25[] = {"car rental", "rental car", "rent a car"};
constexpr sv f25[] = {R"(["amenity"="car_rental"])"};
constexpr sv a26[] = {"car wash"};
constexpr sv f26[] = {R"(["amenity"="car_wash"])"};
// Plurals and variants are not derived, so each form that should match has to be listed. "train
// station" is found here, "train stations" is not.
constexpr sv a27[] = {"train station", "railway station", "metro station", "subway station"};
constexpr sv f27[] = {R"(["railway"="station"])"};
constexpr sv a28[] = {"bakery", "bakeries"};
constexpr sv f28[] = {R"(["shop"="bakery"])"};
constexpr sv a29[] = {"liquor store", "off licence", "wine shop"};
constexpr sv f29[] = {R"(["shop"="alcohol"])"};
constexpr sv a30[] = {"bookstore", "book store", "bookshop"};
constexpr sv f30[] = {R"(["shop"="books"])"};
constexpr sv a31[] = {"pet store", "pet shop"};
constexpr sv f31[] = {R"(["shop"="pet"])"};
constexpr sv a32[] = {"barber", "barbers", "haircut", "hair salon", "salon"};
constexpr sv f32[] = {R"(["shop"="hairdresser"])"};
constexpr sv a33[] = {"laundromat", "laundry", "launderette"};
constexpr sv f33[] = {R"(["shop"="laundry"])"};
constexpr sv a34[] = {"vet", "vets", "veterinarian", "animal hospital"};
constexpr sv f34[] = {R"(["amenity"="veterinary"])"};
constexpr sv a35[] = {"dentist", "dentists"};
constexpr sv f35[] = {R"(["amenity"="dentist"])"};
constexpr sv a36[] = {"restroom", "restrooms", "bathroom", "public toilet", "toilets"};
constexpr sv f36[] = {R"(["amenity"="toilets"])"};
constexpr sv a37[] = {"church", "mosque", "synagogue", "temple", "place of worship"};
constexpr sv f37[] = {R"(["amenity"="place_of_worship"])"};

// Has a type of its own so that the rows below can say "none" in place of the optional third
// value.
constexpr std::optional<sv> none = std::nullopt;

}  // namespace

// The size is written out: one row more than 37 does not compile, while one fewer would leave an
// empty row at the end that matches nothing. A new row needs its own pair of arrays and a higher
// count. No word appears in two rows at present, so the order of the rows does not affect which
// one is found.
const std::array<Category, 37> CATEGORIES = {{
    {a1, f1, none},
    {a2, f2, "Fuel station"},
    {a3, f3, "Charging station"},
    {a4, f4, none},
    {a5, f5, none},
    {a6, f6, none},
    {a7, f7, none},
    {a8, f8, none},
    {a9, f9, none},
    {a10, f10, none},
    {a11, f11, none},
    {a12, f12, "ATM"},
    {a13, f13, none},
    {a14, f14, none},
    {a15, f15, "Parking"},
    {a16, f16, none},
    {a17, f17, none},
    {a18, f18, none},
    {a19, f19, none},
    {a20, f20, none},
    {a21, f21, none},
    {a22, f22, "Police station"},
    {a23, f23, none},
    {a24, f24, none},
    {a25, f25, none},
    {a26, f26, "Car wash"},
    {a27, f27, none},
    {a28, f28, none},
    {a29, f29, none},
    {a30, f30, none},
    {a31, f31, none},
    {a32, f32, none},
    {a33, f33, none},
    {a34, f34, none},
    {a35, f35, none},
    {a36, f36, "Public toilets"},
    {a37, f37, none},
}};

// Returns the row for a query, or null when the text is no category word. The pointer leads into
// CATEGORIES, so it stays valid and must not be freed.
const Category* match_query(std::string_view query) {
  // " Gas Station " becomes "gas station" and finds the second row. Blank text becomes empty and
  // finds none, as no alias is empty.
  const std::string q = platform::text::lower(platform::text::trim(query));
  for (const auto& row : CATEGORIES) {
    for (const auto alias : row.aliases) {
      // The whole query has to equal the alias: "coffee" matches, "coffee near me" does not.
      if (alias == q) return &row;
    }
  }
  return nullptr;
}

}  // namespace morvane_app::overpass
