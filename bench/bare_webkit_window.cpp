// The baseline of the start-up benchmarks: the least a WebKitGTK program does
// to show the same page with the same map. One window, one web view, the
// built page's files read from disk through a custom scheme, the map
// archive's tiles through the "pack" scheme (read with the same archive
// reader), and, in place of the program's command bridge, a small in-page
// stand-in that answers the page's start-up commands at once: the same map
// source record the program gives for that archive, no phone, no saved
// state. Nothing of the program's shell, runtime or commands runs.
//
// Prints "page mark map-rendered at_unix_ms=<n>" once the page has marked its
// map's first complete frame (the mark the program's shell logs as "page
// mark"), with the page's own wall-clock time of the mark.
//
//   bench_bare_webkit_window <folder of the built page> <map archive .pmtiles>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane_app/mapsource/records.hpp"
#include "platform/pmtiles/pmtiles.hpp"
#include "platform/shell/timing_mark.hpp"

namespace {

constexpr const char* kMark = "map-rendered";

std::string root;
std::shared_ptr<platform::pmtiles::Reader> archive;

const char* type_of(const std::string& path) {
  auto ends = [&](const char* ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".pbf")) return "application/x-protobuf";
  if (ends(".geojson") || ends(".json")) return "application/json";
  return "application/octet-stream";
}

void respond(WebKitURISchemeRequest* request, guint status, const char* type, std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The page's files; a path that is no file gets the page itself, and a
// glyph range that is not there an empty one, as the program answers.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/" || path.empty()) path = "/index.html";
  gchar* decoded = g_uri_unescape_string(path.c_str(), nullptr);
  if (decoded != nullptr) path = decoded;
  g_free(decoded);
  std::ifstream in(root + path, std::ios::binary);
  if (!in) {
    if (path.starts_with("/glyphs/") && path.ends_with(".pbf")) return respond(request, 200, type_of(path), {});
    in.open(root + "/index.html", std::ios::binary);
    path = "/index.html";
  }
  respond(request, 200, type_of(path), std::string(std::istreambuf_iterator<char>(in), {}));
}

std::optional<std::uint32_t> number(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "pack://localhost/<archive path>/<z>/<x>/<y>.mvt": the one archive's tiles.
void serve_tile(WebKitURISchemeRequest* request, gpointer) {
  gchar* decoded = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  const std::string path = decoded != nullptr ? decoded : "";
  g_free(decoded);
  const auto at = path.rfind(".pmtiles/");
  std::string_view rest = at == std::string::npos ? std::string_view() : std::string_view(path).substr(at + 9);
  if (rest.ends_with(".mvt") || rest.ends_with(".pbf")) rest.remove_suffix(4);
  const auto first = rest.find('/');
  const auto second = first == std::string_view::npos ? first : rest.find('/', first + 1);
  std::optional<std::uint32_t> z, x, y;
  if (second != std::string_view::npos) {
    z = number(rest.substr(0, first));
    x = number(rest.substr(first + 1, second - first - 1));
    y = number(rest.substr(second + 1));
  }
  if (!z || !x || !y || *z > 31) return respond(request, 400, "text/plain", "not a tile");
  auto tile = archive->tile(static_cast<std::uint8_t>(*z), *x, *y);
  if (!tile) return respond(request, 500, "text/plain", "tile read failed");
  if (!tile->has_value()) return respond(request, 204, "application/vnd.mapbox-vector-tile", {});
  const auto& bytes = **tile;
  respond(request, 200, "application/vnd.mapbox-vector-tile",
          std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The in-page stand-in for the command bridge: the answers of a fresh
// profile with no phone attached, and the archive's map source record.
std::string stand_in_script(const std::filesystem::path& archive_path) {
  auto record = morvane_app::mapsource::MapSourceDto::from_archives({archive_path});
  nlohmann::ordered_json answers = {
      {"host_platform", "linux"},
      {"app_version", "0.3.5"},
      {"devices_list", {{"devices", nlohmann::json::array()}, {"error", nullptr}}},
      {"session_snapshot", nlohmann::json::array()},
      {"config_get",
       {{"attempts_before_fault", 3}, {"tick_ms", 1000}, {"clear_on_connect", false}, {"clear_on_quit", true}}},
      {"devices_watching", true},
      {"diagnostics_status",
       {{"enabled", true},
        {"notice_seen", false},
        {"pending", 0},
        {"last_report", nullptr},
        {"last_report_at", nullptr},
        {"last_counts", nullptr},
        {"last_counts_at", nullptr}}},
      {"map_source", record ? record->to_json() : nlohmann::ordered_json(nullptr)},
      {"map_near", nullptr},
      {"packs_dir", archive_path.parent_path().string()},
  };
  return "(() => {\n"
         "  const answers = " +
         answers.dump() +
         ";\n"
         "  const invoke = async (cmd) => (Object.prototype.hasOwnProperty.call(answers, cmd) ? "
         "structuredClone(answers[cmd]) : null);\n"
         "  const listen = async () => () => {};\n"
         "  const convertFileSrc = (name, protocol) => `${protocol === undefined ? 'asset' : "
         "protocol}://localhost/${encodeURIComponent(name)}`;\n"
         "  Object.defineProperty(window, '__TOVRELANDA__', { value: Object.freeze({ invoke, listen, convertFileSrc }) "
         "});\n"
         "})();\n";
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "mark", g_variant_new_string(kMark));
  // The same wait as the program's shell: the mark's first appearance.
  webkit_web_view_call_async_javascript_function(
      view,
      platform::shell::kWaitForTimingMark,
      -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        const double at = v != nullptr && jsc_value_is_number(v) ? jsc_value_to_double(v) : 0;
        if (v) g_object_unref(v);
        std::printf("page mark %s at_unix_ms=%lld\n", kMark, static_cast<long long>(at));
        std::fflush(stdout);
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "usage: bench_bare_webkit_window <page folder> <map archive> (with a display)\n");
    return 1;
  }
  root = argv[1];
  auto opened = platform::pmtiles::Reader::open(argv[2]);
  if (!opened) {
    std::fprintf(stderr, "the map archive will not open: %s\n", opened.error().describe().c_str());
    return 1;
  }
  archive = std::move(*opened);

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, "tovrelanda", &serve_page, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tovrelanda");
  webkit_web_context_register_uri_scheme(context, "pack", &serve_tile, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "pack");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pack");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = stand_in_script(std::filesystem::absolute(argv[2]));
  WebKitUserScript* stand_in = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, stand_in);
  webkit_user_script_unref(stand_in);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_webgl(settings, TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tovrelanda://localhost/");
  gtk_main();
  return 0;
}
