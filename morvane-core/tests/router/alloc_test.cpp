// Routing with a warmed-up context allocates nothing: every allocation of the
// process is counted here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "morvane_core/router/router.hpp"
#include "roadpack_support.hpp"

namespace {
// Constant-initialised, so allocations made by static constructors before main are already counted
// correctly.
std::atomic<std::size_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms must release with free, because the replaced new takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using morvane_core::geo::Coordinate;
using morvane_core::roads::RoadGraph;
using morvane_core::roads::SnapIndex;
using morvane_core::router::kTravelModes;
using morvane_core::router::Router;
using morvane_core::router::SearchContext;

TEST(RouterAllocations, NoneOnceTheContextIsWarm) {
  auto g = RoadGraph::open(roadpack_test::city(3000, 21));
  ASSERT_TRUE(g);
  auto s = SnapIndex::build(*g);
  ASSERT_TRUE(s);
  const Router r(std::move(*g), std::move(*s));
  // The header is read through the router because g has been moved from by now.
  const auto& h = r.graph().header();
  const Coordinate a{h.min_latitude + 0.002, h.min_longitude + 0.002};
  const Coordinate b{h.max_latitude - 0.002, h.max_longitude - 0.003};
  SearchContext ctx;
  std::vector<Coordinate> out;
  out.reserve(4096);
  // Warm-up: grows the context to these searches and builds the undirected adjacency.
  for (auto mode : kTravelModes) {
    ASSERT_TRUE(r.leg(ctx, a, b, mode, out));
    ASSERT_TRUE(r.leg(ctx, b, a, mode, out));
  }
  // Read after the warm-up, so set-up and first-use allocations drop out of the comparison.
  const auto before = g_allocations.load();
  for (int i = 0; i < 3; ++i) {
    for (auto mode : kTravelModes) {
      // Repeats exactly the warm-up legs, so no buffer needs to grow; a passing assertion must not
      // allocate either, as the counter covers the whole process.
      ASSERT_TRUE(r.leg(ctx, a, b, mode, out));
      ASSERT_TRUE(r.leg(ctx, b, a, mode, out));
    }
  }
  EXPECT_EQ(g_allocations.load(), before);
}

}  // namespace
