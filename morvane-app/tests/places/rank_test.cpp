// Ranking: near-duplicates, distance weighted by the name, the famous
// result's place.
#include "morvane_app/places/rank.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace morvane_app::places;

constexpr double kMetresPerDegreeLat = 6'371'008.8 * 0.017453292519943295;

const Coordinate kBase{48.8606, 2.3376};

// A point `metres` north of `from`.
Coordinate north(Coordinate from, double metres) {
  return {from.latitude + metres / kMetresPerDegreeLat, from.longitude};
}

PlaceDto place(std::string label, std::string detail = {}, Coordinate at = kBase) {
  PlaceDto p;
  p.label = std::move(label);
  p.detail = std::move(detail);
  p.coordinate = at;
  return p;
}

PlaceDto notable(std::string label, std::string area_words, Coordinate at) {
  PlaceDto p = place(std::move(label), {}, at);
  p.area_words = std::move(area_words);
  p.notable = true;
  return p;
}

std::vector<std::string> labels(const std::vector<PlaceDto>& places) {
  std::vector<std::string> out;
  for (const auto& p : places) out.push_back(p.label);
  return out;
}

std::vector<std::string> details(const std::vector<PlaceDto>& places) {
  std::vector<std::string> out;
  for (const auto& p : places) out.push_back(p.detail);
  return out;
}

using Labels = std::vector<std::string>;

TEST(Rank, StrictDuplicatesShareAPrefixWithin150m) {
  struct Case {
    const char* name;
    std::vector<PlaceDto> in;
    Labels out;
  } cases[] = {
      {"prefix before a space", {place("Louvre"), place("Louvre Museum", {}, north(kBase, 120))}, {"Louvre Museum"}},
      {"no boundary after the prefix", {place("Louvre"), place("Louvres", {}, north(kBase, 120))}, {"Louvre", "Louvres"}},
      {"too far apart", {place("Louvre"), place("Louvre Museum", {}, north(kBase, 160))}, {"Louvre", "Louvre Museum"}},
      {"letter case ignored", {place("LOUVRE"), place("louvre-rivoli", {}, north(kBase, 10))}, {"louvre-rivoli"}},
      {"apostrophe boundary", {place("Louvre's Garden"), place("Louvre", {}, north(kBase, 10))}, {"Louvre's Garden"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(rank(c.in, "x", std::nullopt, false)), c.out) << c.name;
}

TEST(Rank, TheBetterAddressedDuplicateSurvives) {
  struct Case {
    const char* name;
    std::vector<PlaceDto> in;
    std::vector<std::string> details;
  } cases[] = {
      {"house number first", {place("Café", "12 Rue de Rivoli"), place("Café", "Paris")}, {"12 Rue de Rivoli"}},
      {"house number second", {place("Café", "Paris"), place("Café", "12 Rue de Rivoli")}, {"12 Rue de Rivoli"}},
      {"longer detail", {place("Café", "Paris"), place("Café", "Paris, France")}, {"Paris, France"}},
      {"both with numbers, longer detail", {place("Café", "1 Rue A"), place("Café", "12 Rue A")}, {"12 Rue A"}},
      {"empty detail has no number", {place("Café", ""), place("Café", "9")}, {"9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(details(rank(c.in, "x", std::nullopt, false)), c.details) << c.name;

  // Equal details and labels: the first stays, in its place.
  const auto kept = rank({place("Café", "Paris", kBase), place("Café", "Paris", north(kBase, 50))}, "x",
                         std::nullopt, false);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].coordinate, kBase);
  // Equal details, longer label: the newcomer replaces the kept one where
  // it stood.
  EXPECT_EQ(labels(rank({place("Other", "", north(kBase, 5000)), place("Café", "Paris"),
                         place("Café Bleu", "Paris", north(kBase, 30))},
                        "x", std::nullopt, false)),
            (Labels{"Other", "Café Bleu"}));
}

TEST(Rank, LooseDuplicatesStartWithALongEnoughQuery) {
  const auto a = place("Main St, Springfield", "Springfield", kBase);
  const auto b = place("Main St - North", "Springfield", north(kBase, 300));
  EXPECT_EQ(labels(rank({a, b}, "main st", std::nullopt, false)), (Labels{"Main St - North"}));
  EXPECT_EQ(labels(rank({b, a}, "Main St", std::nullopt, false)), (Labels{"Main St - North"}));
  // A detail with a house number wins over a shorter label.
  auto numbered = a;
  numbered.detail = "5 Main St";
  EXPECT_EQ(labels(rank({b, numbered}, "main st", std::nullopt, false)), (Labels{"Main St, Springfield"}));
  // Equal excess: the longer detail.
  const auto c = place("Main St - South", "Springfield, IL", north(kBase, 200));
  EXPECT_EQ(details(rank({b, c}, "main st", std::nullopt, false)), (std::vector<std::string>{"Springfield, IL"}));
  // Beyond 400 m, below 4 bytes of query, and in a category search: kept
  // apart.
  EXPECT_EQ(rank({a, place("Main St - North", "", north(kBase, 401))}, "main st", std::nullopt, false).size(), 2u);
  EXPECT_EQ(rank({place("Bar One"), place("Bar-Two", "", north(kBase, 100))}, "bar", std::nullopt, false).size(), 2u);
  EXPECT_EQ(rank({place("Cafe One"), place("Cafe-Two", "", north(kBase, 100))}, "cafe", std::nullopt, false).size(),
            1u);
  EXPECT_EQ(rank({a, b}, "main st", std::nullopt, true).size(), 2u);
  // A category search still merges strict duplicates.
  EXPECT_EQ(rank({place("Shell"), place("Shell", "", north(kBase, 100))}, "gas", std::nullopt, true).size(), 1u);
}

TEST(Rank, OrdersByDistanceWeightedByTheName) {
  const Coordinate bias = kBase;
  // 1 km with penalty 2.5 (key 2,500) after 2 km with penalty 1 (key 2,000).
  auto ranked = rank({place("Palais Royal", "", north(bias, 1000)), place("Louvre", "", north(bias, 2000))},
                     "Louvre", bias, false);
  EXPECT_EQ(labels(ranked), (Labels{"Louvre", "Palais Royal"}));
  ASSERT_TRUE(ranked[0].distance_metres && ranked[1].distance_metres);
  EXPECT_NEAR(*ranked[0].distance_metres, 2000, 0.01);
  EXPECT_NEAR(*ranked[1].distance_metres, 1000, 0.01);
  // The penalties: equal, prefix, inside, elsewhere.
  EXPECT_EQ(name_penalty(place("LOUVRE"), "louvre"), 1.0);
  EXPECT_EQ(name_penalty(place("Louvres"), "louvre"), 1.25);
  EXPECT_EQ(name_penalty(place("Le Louvre"), "louvre"), 1.6);
  EXPECT_EQ(name_penalty(place("Orsay"), "louvre"), 2.5);
  // A category search orders by distance alone.
  EXPECT_EQ(labels(rank({place("Far Café", "", north(bias, 900)), place("Coffee", "", north(bias, 500))}, "coffee",
                        bias, true)),
            (Labels{"Coffee", "Far Café"}));
}

TEST(Rank, WithoutABiasExactNamesLeadAndTheRestKeepTheirOrder) {
  auto in = std::vector<PlaceDto>{place("Paris Hilton", "a", north(kBase, 0)),
                                  place("Le Paris", "b", north(kBase, 1000)),
                                  place("PARIS", "c", north(kBase, 2000)),
                                  place("Parisian", "d", north(kBase, 3000)),
                                  place("paris", "e", north(kBase, 4000))};
  for (auto& p : in) p.distance_metres = 5.0;  // replaced: there is no bias point
  const auto ranked = rank(in, "Paris", std::nullopt, false);
  EXPECT_EQ(labels(ranked), (Labels{"PARIS", "paris", "Paris Hilton", "Le Paris", "Parisian"}));
  for (const auto& p : ranked) EXPECT_FALSE(p.distance_metres);
}

TEST(Rank, KeepsSixAndTheFirstArrivalWinsATie) {
  std::vector<PlaceDto> in;
  for (int i = 0; i < 8; ++i) in.push_back(place("P" + std::to_string(i), "", north(kBase, 1000.0 * (i + 1))));
  // The same distance as P0, arriving last.
  in.push_back(place("Q", "", north(kBase, 1000.0)));
  const auto ranked = rank(in, "zzzz", kBase, false);
  EXPECT_EQ(labels(ranked), (Labels{"P0", "Q", "P1", "P2", "P3", "P4"}));
}

// Equal keys keep the order in which the places arrived, whatever that order
// is. The lists are long (24 places): a sort that is not told the arrival
// order moves equal keys about, while short runs come out of an insertion
// sort in order by accident.
TEST(Rank, EqualKeysKeepTheirArrivalOrderInLongLists) {
  constexpr int kCount = 24;
  std::vector<int> reversed, shuffled, interleaved;
  for (int i = kCount - 1; i >= 0; --i) reversed.push_back(i);
  for (int i = 0; i < kCount; ++i) shuffled.push_back((i * 7 + 3) % kCount);  // 7 is prime to 24: a permutation
  for (int i = 0; i < kCount; ++i) interleaved.push_back(i % 2 == 0 ? i / 2 : kCount - 1 - i / 2);

  // All at one point: "spot 2" does not start "spot 20" at a boundary, so
  // none is a duplicate of another, and every distance is the same.
  const Coordinate there = north(kBase, 2000);
  const auto spots = [&](const std::vector<int>& order) {
    std::vector<PlaceDto> in;
    for (int i : order) in.push_back(place("Spot " + std::to_string(i), "", there));
    return in;
  };
  const auto first = [](const std::vector<int>& order, std::size_t n) {
    Labels out;
    for (std::size_t k = 0; k < n; ++k) out.push_back("Spot " + std::to_string(order[k]));
    return out;
  };
  // Three nearer places arriving last, after the equal ones.
  auto with_nearer = spots(shuffled);
  for (const char* label : {"Near c", "Near a", "Near b"}) with_nearer.push_back(place(label, "", north(kBase, 1000)));
  Labels nearer_first = {"Near c", "Near a", "Near b"};
  for (const auto& l : first(shuffled, 3)) nearer_first.push_back(l);

  struct Case {
    const char* name;
    std::vector<PlaceDto> in;
    std::optional<Coordinate> bias;
    bool category;
    Labels out;
  } cases[] = {
      // Without a bias every key is the largest double times one penalty.
      {"no bias, reversed", spots(reversed), std::nullopt, false, first(reversed, 6)},
      {"no bias, shuffled", spots(shuffled), std::nullopt, false, first(shuffled, 6)},
      {"no bias, interleaved", spots(interleaved), std::nullopt, false, first(interleaved, 6)},
      {"category, one distance, shuffled", spots(shuffled), kBase, true, first(shuffled, 6)},
      {"names, one distance, reversed", spots(reversed), kBase, false, first(reversed, 6)},
      {"nearer ones first, then the tie in arrival order", with_nearer, kBase, true, nearer_first},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(rank(c.in, "zzzz", c.bias, c.category)), c.out) << c.name;
}

TEST(Names, TheQueryIsTheLabelAndAreaWords) {
  auto paris = place("Paris");
  paris.area_words = "île-de-france france";
  struct Case {
    const char* q;
    bool names;
  } cases[] = {
      {"paris", true},          {"paris, france", true}, {"paris île-de-france", true}, {"paris - france!", true},
      {"paris texas", false},   {"parisian", false},     {"pari", false},               {"paris, france, eu", false},
      {"the paris", false},     {"paris,", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names(paris, c.q), c.names) << c.q;
}

TEST(LeadWith, TheFamousResultLeadsWithItsCountry) {
  PlaceDto famous = notable("Eiffel Tower", "paris île-de-france france", {48.85826, 2.29450});
  famous.country = "France";
  famous.detail = "Paris, Île-de-France";
  const std::vector<PlaceDto> ranked{place("Eiffel Tower Café", "Paris"),
                                     place("Eiffel Tower", "Paris", north(famous.coordinate, 80)),
                                     place("Eiffel Tower Hotel", "Paris")};
  const auto out = lead_with(famous, ranked, "Eiffel Tower", std::nullopt);
  EXPECT_EQ(labels(out), (Labels{"Eiffel Tower", "Eiffel Tower Café", "Eiffel Tower Hotel"}));
  EXPECT_EQ(out[0].detail, "Paris, Île-de-France, France");
  EXPECT_FALSE(out[0].country);
  EXPECT_FALSE(out[0].distance_metres);

  // The country already among the detail's pieces is not added again; an
  // empty detail becomes the country.
  famous.detail = "Paris, France";
  EXPECT_EQ(lead_with(famous, {}, "eiffel tower", std::nullopt)[0].detail, "Paris, France");
  famous.detail = "";
  EXPECT_EQ(lead_with(famous, {}, "eiffel tower", std::nullopt)[0].detail, "France");
  famous.detail = "Frances";
  EXPECT_EQ(lead_with(famous, {}, "eiffel tower", std::nullopt)[0].detail, "Frances, France");
}

TEST(LeadWith, GoesAfterACloserNotableNamesake) {
  const Coordinate bias{39.7817, -89.6501};
  auto local = notable("Springfield", "illinois united states", north(bias, 3000));
  local.distance_metres = 3000;
  auto other = place("Springfield Mall", "", north(bias, 1000));
  other.distance_metres = 1000;
  const auto famous = notable("Springfield", "massachusetts united states", north(bias, 800'000));
  auto out = lead_with(famous, {other, local}, "Springfield", bias);
  EXPECT_EQ(labels(out), (Labels{"Springfield Mall", "Springfield", "Springfield"}));
  EXPECT_EQ(out[2].area_words, "massachusetts united states");
  ASSERT_TRUE(out[2].distance_metres);
  EXPECT_NEAR(*out[2].distance_metres, 800'000, 1);

  // A namesake 50 km or more away, one not notable, or one the query does
  // not name does not hold the famous result back.
  auto far = local;
  far.distance_metres = 50'000;
  EXPECT_EQ(lead_with(famous, {other, far}, "Springfield", bias)[0].area_words, "massachusetts united states");
  auto plain = local;
  plain.notable = false;
  EXPECT_EQ(lead_with(famous, {plain}, "Springfield", bias)[0].area_words, "massachusetts united states");
  EXPECT_EQ(lead_with(famous, {local}, "springfield illinois", bias).size(), 1u);
}

TEST(LeadWith, LeavesTheListWhenTheFamousResultDoesNotQualify) {
  const std::vector<PlaceDto> ranked{place("A"), place("B")};
  auto famous = notable("Louvre", "paris france", kBase);
  EXPECT_EQ(labels(lead_with(std::nullopt, ranked, "louvre", std::nullopt)), (Labels{"A", "B"}));
  auto ordinary = famous;
  ordinary.notable = false;
  EXPECT_EQ(labels(lead_with(ordinary, ranked, "louvre", std::nullopt)), (Labels{"A", "B"}));
  EXPECT_EQ(labels(lead_with(famous, ranked, "musée du louvre", std::nullopt)), (Labels{"A", "B"}));
  EXPECT_EQ(labels(lead_with(famous, ranked, "louvre lens", std::nullopt)), (Labels{"A", "B"}));

  std::vector<PlaceDto> six;
  for (int i = 0; i < 6; ++i) six.push_back(place("R" + std::to_string(i), "", north(kBase, 500.0 * (i + 1))));
  EXPECT_EQ(labels(lead_with(famous, six, "Louvre", std::nullopt)), (Labels{"Louvre", "R0", "R1", "R2", "R3", "R4"}));
}

}  // namespace
