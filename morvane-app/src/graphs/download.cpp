#include "morvane_app/graphs/graphs.hpp"

namespace morvane_app::graphs {

asio::awaitable<std::vector<RouterRef>> Graphs::covering_all(std::vector<Coordinate> points) {
  auto routers = co_await covering_installed(points);
  if (!routers.empty()) co_return routers;
  if (auto r = co_await download_covering(std::move(points))) routers.push_back(std::move(r));
  co_return routers;
}

asio::awaitable<std::vector<Published>> Graphs::published() {
  // Until the HTTP client reads the catalogue, there is none to offer.
  (void)hooks_.catalogue_url();
  co_return std::vector<Published>{};
}

asio::awaitable<RouterRef> Graphs::download_covering(std::vector<Coordinate>) {
  (void)co_await published();
  co_return nullptr;
}

}  // namespace morvane_app::graphs
