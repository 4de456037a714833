/*
 * Builds the shared Graphs with hooks bound to the running application: the data folder and host
 * are captured once, while the packs folder and catalogue address are worked out again at each
 * call.
 */
#include "morvane_app/graphs/app.hpp"

#include "morvane_app/mapsource/packs_dir.hpp"
#include "morvane_app/mapsource/remote.hpp"

namespace morvane_app::graphs {

std::optional<std::string> catalogue_url() { return mapsource::catalogue_url(); }

std::shared_ptr<Graphs> make(const platform::shell::AppHandle& app) {
  Hooks h;
  h.packs_dir = [data = app.app_data_dir()] { return mapsource::packs_dir(data); };
  h.catalogue_url = [] { return catalogue_url(); };
  h.emit = [host = app.parts().host](const PackDownload& event) {
    // Without a host the event is dropped.
    if (host) host->emit(kDownloadEvent, event.to_json().dump());
  };
  h.user_agent = "Tovrelanda/" + app.package().version;
  return std::make_shared<Graphs>(std::move(h));
}

}  // namespace morvane_app::graphs
