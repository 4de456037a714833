#include "morvane_app/graphs/app.hpp"

#include <cstdlib>
#include <string_view>

#include "morvane_app/mapsource/packs_dir.hpp"
#include "platform/bytes/utf8.hpp"

namespace morvane_app::graphs {

std::optional<std::string> catalogue_url() {
  const char* value = std::getenv(kCatalogueVariable);
  if (value == nullptr || !platform::valid_utf8(platform::as_bytes(std::string_view(value)))) return std::nullopt;
  std::string_view v(value);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::shared_ptr<Graphs> make(const platform::shell::AppHandle& app) {
  Hooks h;
  h.packs_dir = [data = app.app_data_dir()] { return mapsource::packs_dir(data); };
  h.catalogue_url = [] { return catalogue_url(); };
  h.emit = [host = app.parts().host](const PackDownload& event) {
    if (host) host->emit(kDownloadEvent, event.to_json().dump());
  };
  h.user_agent = "Tovrelanda/" + app.package().version;
  return std::make_shared<Graphs>(std::move(h));
}

}  // namespace morvane_app::graphs
