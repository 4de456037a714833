// Ranking the results of one search: `places::rank` (near-duplicates out,
// distance weighted by the name, six kept) then `places::lead_with` (the
// famous result's place), for a name query and for a category query.
//
// A real search ranks at most 25 geocoder results or 60 points of interest;
// 1,000 is the stress size (a service that ignores our limit). The places
// are generated with a fixed seed around the bias point: a fifth share a
// street name with the query, a tenth repeat another place within 100 m, a
// tenth carry non-ASCII names, so every branch of the duplicate pass runs.
// Prints the time per query at 25, 60 and 1,000 results and the growth from
// 25 to 1,000 per result (1.0 would be linear; the duplicate pass compares
// each place with every kept one).
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "morvane_app/places/rank.hpp"

namespace {

using morvane_app::places::Coordinate;
using morvane_app::places::PlaceDto;
using morvane_app::places::PlaceKind;

const Coordinate kBias{39.7817, -89.6501};

std::vector<PlaceDto> results(std::size_t n) {
  static const char* kStreets[] = {"Main St", "Elm Street", "Oak Avenue", "Lincoln Boulevard", "Washington Road"};
  static const char* kNames[] = {"Café Rouge", "Straße der Einheit", "Bäckerei Müller", "Ünlü Kebap",
                                 "Σταθμός", "Crêperie Bretonne"};
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> offset(-0.2, 0.2);
  std::vector<PlaceDto> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PlaceDto p;
    const unsigned pick = rng() % 10;
    if (pick < 2) {
      p.label = "Main St" + std::string(rng() % 2 ? ", Springfield" : " - North");
    } else if (pick == 2 && !out.empty()) {
      p = out[rng() % out.size()];
      p.coordinate.latitude += 0.0005;  // about 55 m north of the one it repeats
      out.push_back(std::move(p));
      continue;
    } else if (pick == 3) {
      p.label = std::string(kNames[rng() % std::size(kNames)]) + " " + std::to_string(i);
    } else {
      p.label = std::string(kStreets[rng() % std::size(kStreets)]) + " " + std::to_string(i);
    }
    p.detail = rng() % 3 ? std::to_string(rng() % 200) + " Main St, Springfield, IL" : "Springfield, IL";
    p.coordinate = {kBias.latitude + offset(rng), kBias.longitude + offset(rng)};
    p.kind = PlaceKind::Place;
    p.area_words = "springfield illinois united states";
    p.country = "United States";
    p.notable = rng() % 7 == 0;
    out.push_back(std::move(p));
  }
  return out;
}

void BM_NameQuery(benchmark::State& state) {
  const auto places = results(static_cast<std::size_t>(state.range(0)));
  PlaceDto famous = places.front();
  famous.label = "Main St";
  famous.notable = true;
  for (auto _ : state) {
    auto ranked = morvane_app::places::rank(places, "main st", kBias, false);
    auto out = morvane_app::places::lead_with(famous, std::move(ranked), "main st", kBias);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_CategoryQuery(benchmark::State& state) {
  const auto places = results(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = morvane_app::places::rank(places, "coffee", kBias, true);
    benchmark::DoNotOptimize(out.data());
  }
}

// Keeps the real time per iteration of every run, by name.
class Keeping : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ns[r.benchmark_name()] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_NameQuery)->Arg(25)->Arg(60)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CategoryQuery)->Arg(25)->Arg(60)->Arg(1000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Keeping reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-16s %12s %12s %12s %22s\n", "per query", "25 results", "60 results", "1,000 results",
              "1,000 vs 25 per result");
  for (const char* name : {"BM_NameQuery", "BM_CategoryQuery"}) {
    const std::string n(name);
    const double small = reporter.ns[n + "/25"];
    const double mid = reporter.ns[n + "/60"];
    const double big = reporter.ns[n + "/1000"];
    if (small <= 0 || big <= 0) continue;
    std::printf("%-16s %9.1f us %9.1f us %9.1f us %21.2fx\n", name + 3, small / 1e3, mid / 1e3, big / 1e3,
                (big / 1000.0) / (small / 25.0));
  }
  benchmark::Shutdown();
  return 0;
}
