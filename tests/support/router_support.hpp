#pragma once
// Routers over test packs, and the edge entries of a pack plan, shared by the
// router's tests.

#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane_core/router/router.hpp"

namespace router_test {

// A router over the pack at `path`; a pack that does not open or index
// throws, failing the test that asked for it.
inline std::unique_ptr<morvane_core::router::Router> make_router(const std::filesystem::path& path) {
  auto g = morvane_core::roads::RoadGraph::open(path);
  if (!g) throw std::runtime_error(g.error().message());
  auto s = morvane_core::roads::SnapIndex::build(*g);
  if (!s) throw std::runtime_error(s.error().message());
  return std::make_unique<morvane_core::router::Router>(std::move(*g), std::move(*s));
}

// One edge of a pack plan through (lon, lat) points.
inline nlohmann::json edge(std::vector<std::array<double, 2>> pts, const char* cls = "residential", int dir = 0) {
  nlohmann::json p = nlohmann::json::array();
  for (auto [lon, lat] : pts) p.push_back({lon, lat});
  return {{"points", p}, {"class", cls}, {"dir", dir}};
}

}  // namespace router_test
