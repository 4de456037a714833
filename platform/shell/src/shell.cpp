// The GTK 3 + WebKitGTK 4.1 shell. Everything touching GTK or WebKit runs on
// the main thread; other threads reach it only through `MainQueue`.
#include "platform/shell/shell.hpp"
#include "platform/shell/timing_mark.hpp"
#include "platform/shell/window_buttons.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "bridge_script.hpp"
#include "piece_stream.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace platform::shell {

namespace {

constexpr std::string_view kTarget = "platform::shell";
constexpr const char* kMessageHandler = "tovrelanda";

// Work handed to the main thread from any thread, run in the order it was
// handed over: one idle callback drains the whole queue, so two events of
// one emitter can never overtake each other (separate idle sources give no
// such promise).
// Owns `text` for as long as the clipboard offers it: the desktop asks for
// the text when someone pastes, and GTK drops it when another owner takes
// the clipboard. True when this program became the clipboard's owner.
bool put_on_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return false;
  auto* owned = new std::string(text);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  const gboolean ok = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
        const auto* s = static_cast<const std::string*>(owner);
        gtk_selection_data_set_text(data, s->c_str(), static_cast<gint>(s->size()));
      },
      [](GtkClipboard*, gpointer owner) { delete static_cast<std::string*>(owner); }, owned);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  if (!ok) {
    delete owned;
    return false;
  }
  // Lets the desktop's clipboard manager take a copy, so the text stays
  // after we exit (stored at exit, see `run`).
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

class MainQueue {
 public:
  void post(std::function<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(fn));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) {
      // g_idle_add is safe from any thread and wakes the main context.
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }
  }

  // From now on work is dropped (the loop has ended; nothing would run it).
  void close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }

  // Runs what is queued now, on the main thread (used after the loop ended,
  // so answers already on their way are not lost before the exit hooks).
  void run_pending() { drain_once(); }

 private:
  static gboolean drain(gpointer self) {
    static_cast<MainQueue*>(self)->drain_once();
    return G_SOURCE_REMOVE;
  }

  void drain_once() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          scheduled_ = false;
          return;
        }
        batch.swap(queue_);
      }
      for (auto& fn : batch) fn();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

std::string webkit_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

template <typename T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

}  // namespace

// ---------------------------------------------------------------------------

class Shell::Impl final : public Host, public std::enable_shared_from_this<Shell::Impl> {
 public:
  Impl(ShellConfig config, asio::any_io_executor executor)
      : config_(std::move(config)), executor_(std::move(executor)) {}

  ~Impl() override { teardown(); }

  // The parts every handle shares. They hold the impl (as the handles'
  // host), so the impl holds them only weakly, and the shell owns them.
  std::shared_ptr<const AppParts> init_parts() {
    auto parts = std::make_shared<AppParts>();
    parts->package = config_.package;
    parts->executor = executor_;
    parts->host = std::shared_ptr<Host>(shared_from_this(), static_cast<Host*>(this));
    parts->data_dir = config_.data_dir;
    parts->resource_dir = config_.resource_dir;
    parts->webview_version = webkit_version();
    parts_ = parts;
    return parts;
  }

  // --- Host (any thread) ---------------------------------------------------

  void emit(std::string event, std::string payload_json) override {
    queue_.post([this, event = std::move(event), payload = std::move(payload_json)] { deliver(event, payload); });
  }

  void run_on_main(std::function<void()> fn) override { queue_.post(std::move(fn)); }

  void clipboard_write_text(std::string text) override { clipboard_write_text_then(std::move(text), nullptr); }

  void clipboard_write_text_then(std::string text, std::function<void(bool)> done) override {
    queue_.post([text = std::move(text), done = std::move(done)] {
      const bool ok = put_on_clipboard(text);
      if (done) done(ok);
    });
  }

  void open_url(std::string url) override { open_url_then(std::move(url), nullptr); }

  void open_url_then(std::string url, std::function<void(bool)> done) override {
    queue_.post([url = std::move(url), done = std::move(done)] {
      // The desktop's default application for the address's scheme, started
      // by GIO itself: no shell or command line ever sees the address.
      GdkAppLaunchContext* context = nullptr;
      if (GdkDisplay* display = gdk_display_get_default()) context = gdk_display_get_app_launch_context(display);
      GError* error = nullptr;
      const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, &error);
      if (context) g_object_unref(context);
      if (!ok) {
        TOV_WARN(kTarget, "could not open link", {"error", error ? error->message : "unknown"});
      }
      if (error) g_error_free(error);
      if (done) done(ok != FALSE);
    });
  }

  void exit(int code) override {
    queue_.post([this, code] { quit(code, false); });
  }

  void restart() override {
    queue_.post([this] { quit(0, true); });
  }

  // --- main thread ---------------------------------------------------------

  void register_scheme(std::string name, SchemeHandler handler) {
    schemes_.push_back(std::make_unique<SchemeEntry>(SchemeEntry{this, std::move(name), std::move(handler)}));
  }

  RunOutcome run() {
    build_context();
    build_window();
    // The page starts loading before the window maps: the web process it
    // needs takes the longest to start. Under automation the page loads once
    // the driver's session has taken the view: what a page starts before
    // that session exists does not get its answers.
    if (!config_.automation) load_page();
    gtk_widget_show_all(window_);

    // Setup runs once the loop is running and the window exists.
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer self) -> gboolean {
          static_cast<Impl*>(self)->run_setup();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);

    watch_quit_signals();
    running_ = true;
    gtk_main();
    running_ = false;
    unwatch_quit_signals();

    // Answers and events already queued reach the page before the exit
    // hooks; anything handed over later is dropped.
    queue_.run_pending();
    if (exit_hook_) exit_hook_(AppHandle(parts_.lock()));
    queue_.close();
    // Hand clipboard text we own to the desktop's clipboard manager, if any.
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    teardown();
    TOV_DEBUG(kTarget, "shell cleaned up", {"restart", restart_});
    return RunOutcome{.exit_code = exit_code_, .restart = restart_};
  }

  AppHandle app() const { return AppHandle(parts_.lock()); }

  InvokeHandler invoke_handler_;
  std::function<std::expected<void, std::string>(const AppHandle&)> setup_;
  std::function<void(const AppHandle&)> exit_hook_;

 private:
  // -------------------------------------------------------------------------
  void build_context() {
    WebKitWebsiteDataManager* data = nullptr;
    if (config_.web_data_dir) {
      const std::string base = config_.web_data_dir->string();
      const std::string cache = (*config_.web_data_dir / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, config_.app_scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, config_.app_scheme.c_str(), &Impl::on_app_request, this,
                                           nullptr);
    for (auto& entry : schemes_) {
      webkit_security_manager_register_uri_scheme_as_secure(security, entry->name.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, entry->name.c_str());
      webkit_web_context_register_uri_scheme(context_, entry->name.c_str(), &Impl::on_custom_request, entry.get(),
                                             nullptr);
    }

    if (config_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }
  }

  void build_window() {
    content_ = webkit_user_content_manager_new();
    answers_ = answer_context();
    WebKitUserScript* bridge =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, bridge);
    webkit_user_script_unref(bridge);
    if (config_.automation) {
      // Only for tests: counts the page's policy violations from the very
      // start, which a driver attached later could not see.
      WebKitUserScript* probe = webkit_user_script_new(
          "window.__TOVRELANDA_CSP_VIOLATIONS__ = [];"
          "document.addEventListener('securitypolicyviolation', (e) =>"
          " window.__TOVRELANDA_CSP_VIOLATIONS__.push(e.violatedDirective + ' ' + e.blockedURI));",
          WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, probe);
      webkit_user_script_unref(probe);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler, nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::tovrelanda", G_CALLBACK(&Impl::on_message),
                     this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, TRUE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "settings", settings, "is-controlled-by-automation",
                                         config_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_ref_sink(view_);
    GdkRGBA background{};
    const bool painted = !config_.window.background.empty() && gdk_rgba_parse(&background, config_.window.background.c_str());
    if (painted) webkit_web_view_set_background_color(view_, &background);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view_, "close", G_CALLBACK(&Impl::on_view_close), this);
    // Under automation the driver answers the page's dialogs itself.
    if (!config_.automation) g_signal_connect(view_, "script-dialog", G_CALLBACK(&Impl::on_script_dialog), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&Impl::on_button_press), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref(window_);
    const auto& w = config_.window;
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    set_icon();
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    g_signal_connect(window_, "destroy", G_CALLBACK(&Impl::on_window_destroy), this);
    if (painted) {
      GtkCssProvider* css = gtk_css_provider_new();
      const std::string rule = fmt::format("window.tov-main {{ background-color: {}; }}", config_.window.background);
      gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
      GtkStyleContext* style = gtk_widget_get_style_context(window_);
      gtk_style_context_add_class(style, "tov-main");
      gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }

    GtkWidget* overlay = gtk_overlay_new();
    // The minimum is the page's: a size request on the content, which GTK
    // keeps the window to; geometry hints would count the drawn frame too.
    gtk_widget_set_size_request(overlay, w.min_width, w.min_height);
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    if (w.overlay_titlebar) add_overlay_titlebar(overlay);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
  }

  // The icon once drawn at the largest size and scaled down for the others,
  // for every window of the program (its dialogs too). Drawn on a thread of
  // its own: the first SVG drawn loads the image loaders and takes a tenth
  // of a second or more, which the page's start need not wait for. The
  // window takes the icon once it is ready.
  void set_icon() {
    if (config_.icon.empty()) return;
    auto* job = new IconJob{weak_from_this(), config_.icon, nullptr, {}};
    GTask* task = g_task_new(nullptr, nullptr, &Impl::on_icon_drawn, job);
    g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<IconJob*>(p); });
    g_task_run_in_thread(task, [](GTask* /*task*/, gpointer /*source*/, gpointer data, GCancellable* /*cancel*/) {
      auto* job = static_cast<IconJob*>(data);
      GInputStream* in =
          g_memory_input_stream_new_from_data(job->svg.data(), static_cast<gssize>(job->svg.size()), nullptr);
      GError* error = nullptr;
      GdkPixbuf* largest = gdk_pixbuf_new_from_stream_at_scale(in, kIconSizes[0], kIconSizes[0], TRUE, nullptr, &error);
      g_object_unref(in);
      if (largest == nullptr) {
        job->error = error ? error->message : "unknown";
        if (error) g_error_free(error);
        return;
      }
      job->icons = g_list_append(nullptr, largest);
      for (const int size : std::span(kIconSizes).subspan(1)) {
        job->icons = g_list_append(job->icons, gdk_pixbuf_scale_simple(largest, size, size, GDK_INTERP_BILINEAR));
      }
    });
    g_object_unref(task);
  }
  static constexpr int kIconSizes[] = {256, 128, 64, 48, 32, 16};

  struct IconJob {
    std::weak_ptr<Impl> shell;
    Bytes svg;
    GList* icons;  // owned; drawn on the worker thread, taken on the main one
    std::string error;
    ~IconJob() {
      if (icons != nullptr) g_list_free_full(icons, g_object_unref);
    }
  };

  // On the main thread, once the icon is drawn (or could not be).
  static void on_icon_drawn(GObject* /*source*/, GAsyncResult* result, gpointer /*data*/) {
    auto* job = static_cast<IconJob*>(g_task_get_task_data(G_TASK(result)));
    if (job->icons == nullptr) {
      TOV_WARN(kTarget, "could not draw the window icon", {"error", job->error});
      return;
    }
    auto self = job->shell.lock();
    if (!self || self->window_ == nullptr) return;  // the window is gone already
    gtk_window_set_default_icon_list(job->icons);
    gtk_window_set_icon_list(GTK_WINDOW(self->window_), job->icons);
  }

  // The closest GTK form of an overlay title bar: the window draws its own
  // frame (client-side decorations) with an empty, zero-height title bar, so
  // the page reaches the top edge; the window buttons are header-bar buttons
  // where the desktop's `gtk-decoration-layout` puts them (before its colon
  // top-left, after it top-right), floating transparently over the page's
  // top corners. The page's drag strip moves the window. How wide each
  // corner's buttons are reaches the page as `--window-buttons-left` and
  // `--window-buttons-right` on its root element, so its own corner controls
  // make room.
  void add_overlay_titlebar(GtkWidget* overlay) {
    GtkWidget* empty = gtk_event_box_new();
    gtk_widget_set_size_request(empty, -1, 0);
    gtk_window_set_titlebar(GTK_WINDOW(window_), empty);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "headerbar.tov-overlay { background: none; border: none; box-shadow: none;"
                                    " min-height: 0; padding: 6px 8px; }"
                                    ".titlebar:not(headerbar) { min-height: 0; padding: 0; border: none;"
                                    " background: none; box-shadow: none; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    gchar* layout = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &layout, nullptr);
    const auto [left, right] = window_button_sides(layout ? layout : "");
    g_free(layout);
    auto add_side = [&](const std::string& buttons, bool at_start) {
      if (buttons.empty()) return;
      GtkWidget* bar = gtk_header_bar_new();
      gtk_style_context_add_class(gtk_widget_get_style_context(bar), "tov-overlay");
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
      const std::string side = at_start ? buttons + ":" : ":" + buttons;
      gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), side.c_str());
      gtk_widget_set_halign(bar, at_start ? GTK_ALIGN_START : GTK_ALIGN_END);
      gtk_widget_set_valign(bar, GTK_ALIGN_START);
      g_signal_connect(bar, "size-allocate",
                       G_CALLBACK(at_start ? &Impl::on_left_buttons_sized : &Impl::on_right_buttons_sized), this);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
    };
    add_side(left, true);
    add_side(right, false);
    publish_button_widths();
  }

  static void on_left_buttons_sized(GtkWidget* /*bar*/, GdkRectangle* area, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->buttons_left_ == area->width) return;
    self->buttons_left_ = area->width;
    self->publish_button_widths();
  }

  static void on_right_buttons_sized(GtkWidget* /*bar*/, GdkRectangle* area, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->buttons_right_ == area->width) return;
    self->buttons_right_ = area->width;
    self->publish_button_widths();
  }

  // The window buttons' widths as the page's style: a user style sheet holds
  // for every document the view shows, the first one included, and is
  // replaced when the buttons change size.
  void publish_button_widths() {
    if (content_ == nullptr) return;
    const std::string rule = fmt::format(":root {{ --window-buttons-left: {}px; --window-buttons-right: {}px; }}",
                                         buttons_left_, buttons_right_);
    webkit_user_content_manager_remove_all_style_sheets(content_);
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(rule.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content_, sheet);
    webkit_user_style_sheet_unref(sheet);
  }

  void load_page() {
    loaded_ = true;
    const std::string uri = config_.app_scheme + "://localhost/";
    started_ = std::chrono::steady_clock::now();
    webkit_web_view_load_uri(view_, uri.c_str());
  }

  void run_setup() {
    if (!setup_) return;
    auto done = setup_(AppHandle(parts_.lock()));
    if (!done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
  }

  void quit(int code, bool restart) {
    exit_code_ = code;
    restart_ = restart_ || restart;
    if (running_) gtk_main_quit();
  }

  // Ctrl+C in the terminal that started the program, a logout or `kill` end
  // the program as closing its window does, exit hooks included. A second
  // such signal finds the default action again and ends it at once.
  void watch_quit_signals() {
    for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
      signal_sources_[i] = g_unix_signal_add(kQuitSignals[i], &Impl::on_quit_signal, this);
    }
  }

  void unwatch_quit_signals() {
    for (guint& source : signal_sources_) {
      if (source != 0) g_source_remove(source);
      source = 0;
    }
  }

  static gboolean on_quit_signal(gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    TOV_INFO(kTarget, "quitting on a signal");
    // Returning G_SOURCE_REMOVE here would leave this source's id in the
    // table; every watch goes at once instead, this one included.
    self->unwatch_quit_signals();
    self->quit(0, false);
    return G_SOURCE_CONTINUE;
  }

  void teardown() {
    // Choosers still open when the program ends: their calls end unanswered.
    for (auto& choice : choosers_) {
      g_signal_handlers_disconnect_by_data(choice->chooser, this);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(choice->chooser));
      g_object_unref(choice->chooser);
    }
    choosers_.clear();
    if (view_ != nullptr) {
      g_signal_handlers_disconnect_by_data(view_, this);
    }
    if (content_ != nullptr) {
      g_signal_handlers_disconnect_by_data(content_, this);
      webkit_user_content_manager_unregister_script_message_handler(content_, kMessageHandler);
    }
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
      g_object_unref(window_);
      window_ = nullptr;
    }
    if (view_ != nullptr) {
      g_object_unref(view_);
      view_ = nullptr;
    }
    if (content_ != nullptr) {
      g_object_unref(content_);
      content_ = nullptr;
    }
    answers_ = nullptr;
    if (context_ != nullptr) {
      g_signal_handlers_disconnect_by_data(context_, this);
      g_object_unref(context_);
      context_ = nullptr;
    }
  }

  std::string app_origin() const { return config_.app_scheme + "://localhost"; }

  bool is_app_uri(std::string_view uri) const {
    const std::string origin = app_origin();
    return uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() &&
                             (uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#'));
  }

  // --- events --------------------------------------------------------------

  void deliver(const std::string& event, const std::string& payload) {
    if (view_ == nullptr) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // Calls are carried to the web process in order over one connection and
    // run there in that order.
    webkit_web_view_call_async_javascript_function(
        view_, "if (window.__TOVRELANDA__) window.__TOVRELANDA__.__emit(event, payload);", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // --- commands ------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    static_cast<Impl*>(self)->handle_message(value, reply);
    return TRUE;
  }

  // Answers one call; `reply` is released once answered. The call may be
  // answered in a millisecond or after ten minutes: nothing of the page's
  // script world is held meanwhile. The message's own value and context are
  // the engine's, good only while its handler runs (the engine drops an idle
  // message context after a few seconds, and releasing a value of it after
  // that tears the engine down), so the answer is made in a context of the
  // shell's own; the reply carries it over to the page as a copy.
  Responder::Sink reply_sink(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    struct Pending {
      explicit Pending(WebKitScriptMessageReply* r) : reply(r) {}
      Pending(const Pending&) = delete;
      Pending& operator=(const Pending&) = delete;
      ~Pending() { webkit_script_message_reply_unref(reply); }
      WebKitScriptMessageReply* reply;
    };
    auto pending = std::make_shared<Pending>(reply);
    std::weak_ptr<Impl> weak = weak_from_this();
    return [weak, pending](Outcome outcome) mutable {
      auto self = weak.lock();
      if (!self) return;
      // The queue is the shell's own: whatever it runs finds the shell alive.
      self->queue_.post([self = self.get(), pending = std::move(pending), outcome = std::move(outcome)] {
        if (self->answers_ == nullptr) return;
        std::string text;
        switch (outcome.kind) {
          case Outcome::Kind::value:
            text = "{\"ok\":" + outcome.body + "}";
            break;
          case Outcome::Kind::error_object:
            text = "{\"err\":" + outcome.body + "}";
            break;
          case Outcome::Kind::text:
            text = "{\"text\":" + nlohmann::json(outcome.body).dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace) +
                   "}";
            break;
        }
        JSCValue* answer = jsc_value_new_string(self->answers_, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, answer);
        g_object_unref(answer);
      });
    };
  }

  // `value` is read here and never kept.
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto sink = reply_sink(reply);
    if (!jsc_value_is_string(value)) {
      Responder("invoke", std::move(sink)).reject(Rejection{"invalid invoke message"});
      return;
    }
    GString_ raw(jsc_value_to_string(value));
    auto doc = json::parse(raw.get());
    const json::Value* cmd = nullptr;
    if (doc && doc->is_object()) {
      auto it = doc->find("cmd");
      if (it != doc->end() && it->is_string()) cmd = &*it;
    }
    if (cmd == nullptr) {
      Responder("invoke", std::move(sink)).reject(Rejection{"invalid invoke message"});
      return;
    }
    const std::string name = cmd->get<std::string>();
    TOV_TRACE(kTarget, "invoke", {"command", name});
    json::Value args = json::Value::object();
    if (auto it = doc->find("args"); it != doc->end()) args = std::move(*it);
    Invocation call{AppHandle(parts_.lock()), Args(name, std::move(args)), Responder(name, std::move(sink))};

    if (name.starts_with("plugin:")) {
      const char* uri = webkit_web_view_get_uri(view_);
      if (!config_.permissions.allows(config_.window.label, name) || uri == nullptr || !is_app_uri(uri)) {
        call.responder.reject(not_allowed_by_acl(name));
        return;
      }
      run_plugin(call);
      return;
    }
    if (invoke_handler_ && invoke_handler_(call)) return;
    if (call.responder.pending()) call.responder.reject(command_not_found(name));
  }

  // --- the shell's own operations ("plugin:<group>|<command>") -------------

  void run_plugin(Invocation& call) {
    const auto parts = split_plugin_command(call.args.command());
    const auto [group, command] = *parts;
    auto& out = call.responder;
    GtkWindow* window = GTK_WINDOW(window_);
    if (group == "window") {
      GdkWindow* gdk = gtk_widget_get_window(window_);
      const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
      if (command == "start_dragging") {
        if (last_press_) {
          gtk_window_begin_move_drag(window, static_cast<gint>(last_press_->button), last_press_->x_root,
                                     last_press_->y_root, last_press_->time);
        }
        out.resolve(nullptr);
      } else if (command == "internal_toggle_maximize" || command == "toggle_maximize") {
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
        out.resolve(nullptr);
      } else if (command == "minimize") {
        gtk_window_iconify(window);
        out.resolve(nullptr);
      } else if (command == "close") {
        gtk_window_close(window);
        out.resolve(nullptr);
      } else if (command == "is_maximized") {
        out.resolve(static_cast<bool>(gtk_window_is_maximized(window)));
      } else if (command == "is_minimized") {
        out.resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
      } else if (command == "is_fullscreen") {
        out.resolve((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
      } else if (command == "is_focused") {
        out.resolve(static_cast<bool>(gtk_window_is_active(window)));
      } else if (command == "is_visible") {
        out.resolve(static_cast<bool>(gtk_widget_get_visible(window_)));
      } else if (command == "is_decorated" || command == "is_resizable" || command == "is_maximizable" ||
                 command == "is_minimizable" || command == "is_closable" || command == "is_enabled") {
        out.resolve(true);
      } else if (command == "is_always_on_top") {
        out.resolve(false);
      } else if (command == "title") {
        out.resolve(config_.window.title);
      } else if (command == "inner_size" || command == "outer_size") {
        int width = 0;
        int height = 0;
        gtk_window_get_size(window, &width, &height);
        const int scale = gtk_widget_get_scale_factor(window_);
        out.resolve({{"width", width * scale}, {"height", height * scale}});
      } else if (command == "scale_factor") {
        out.resolve(gtk_widget_get_scale_factor(window_));
      } else if (command == "theme") {
        out.resolve(nullptr);
      } else {
        out.reject(unavailable(call.args.command()));
      }
    } else if (group == "event") {
      if (command == "emit" || command == "emit_to") {
        // Page-to-page events, through the same ordered path as ours.
        auto event = call.args.required<std::string>("event");
        if (!event) {
          out.reject(event.error());
          return;
        }
        const json::Value payload = call.args.object().value("payload", json::Value());
        emit(*event, payload.dump(-1, ' ', false, json::Value::error_handler_t::replace));
        out.resolve(nullptr);
      } else {
        // listen and unlisten are kept in the page itself.
        out.resolve(nullptr);
      }
    } else if (group == "app") {
      if (command == "version") {
        out.resolve(config_.package.version);
      } else if (command == "name") {
        out.resolve(config_.package.name);
      } else if (command == "identifier") {
        out.resolve(config_.package.identifier);
      } else if (command == "tauri_version" || command == "shell_version") {
        out.resolve("webkitgtk " + webkit_version());
      } else if (command == "supports_multiple_windows") {
        out.resolve(false);
      } else if (command == "bundle_type") {
        out.resolve(nullptr);
      } else if (command == "register_listener" || command == "remove_listener") {
        out.resolve(nullptr);
      } else {
        out.reject(unavailable(call.args.command()));
      }
    } else if (group == "dialog" && command == "open") {
      open_file_dialog(call);
    } else {
      out.reject(unavailable(call.args.command()));
    }
  }

  static Rejection unavailable(std::string_view command) {
    return {fmt::format("Command {} is not available on this platform", command)};
  }

  // "plugin:dialog|open" with {"options": {title, directory, multiple,
  // defaultPath, filters: [{name, extensions}]}}: the chosen path, a list of
  // paths with "multiple", or null when cancelled. The chooser is shown
  // without a loop of its own: the call is answered from its "response",
  // however long the person takes, and the page and the program go on
  // meanwhile.
  void open_file_dialog(Invocation& call) {
    const json::Value options = call.args.object().value("options", json::Value::object());
    auto text = [&](const char* key) -> std::string {
      auto it = options.find(key);
      return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto flag = [&](const char* key) {
      auto it = options.find(key);
      return it != options.end() && it->is_boolean() && it->get<bool>();
    };
    const bool directory = flag("directory");
    const bool multiple = flag("multiple");
    auto choice = std::make_unique<Choice>(Choice{std::move(call.responder), multiple, nullptr});
    if (config_.automation && config_.automation_chooser_answer) {
      automation_choice(std::move(choice));
      return;
    }
    std::string title = text("title");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), GTK_WINDOW(window_),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
    if (auto start = text("defaultPath"); !start.empty()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    }
    if (auto it = options.find("filters"); it != options.end() && it->is_array()) {
      for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        if (auto n = f.find("name"); n != f.end() && n->is_string()) {
          gtk_file_filter_set_name(filter, n->get<std::string>().c_str());
        }
        if (auto e = f.find("extensions"); e != f.end() && e->is_array()) {
          for (const auto& ext : *e) {
            if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
      }
    }
    choice->chooser = chooser;
    choosers_.push_back(std::move(choice));
    g_signal_connect(chooser, "response", G_CALLBACK(&Impl::on_chooser_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // One open chooser and the call it answers.
  struct Choice {
    Responder responder;
    bool multiple;
    GtkFileChooserNative* chooser;  // owned; null for the automation's answer
  };

  static void on_chooser_response(GtkNativeDialog* dialog, gint answer, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    auto it = std::find_if(self->choosers_.begin(), self->choosers_.end(),
                           [&](const auto& c) { return GTK_NATIVE_DIALOG(c->chooser) == dialog; });
    if (it == self->choosers_.end()) return;
    std::unique_ptr<Choice> choice = std::move(*it);
    self->choosers_.erase(it);
    std::vector<std::string> paths;
    if (answer == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(choice->chooser));
      for (GSList* f = files; f != nullptr; f = f->next) {
        paths.emplace_back(static_cast<const char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    g_signal_handlers_disconnect_by_data(choice->chooser, self);
    // The emission holds the dialog until it returns.
    g_object_unref(choice->chooser);
    answer_choice(*choice, paths);
  }

  // Tests only: the configured answer, after the configured delay, through
  // the same answer as a person's choice.
  void automation_choice(std::unique_ptr<Choice> choice) {
    struct Later {
      std::weak_ptr<Impl> shell;
      std::unique_ptr<Choice> choice;
    };
    auto* later = new Later{weak_from_this(), std::move(choice)};
    const auto ms = std::max<std::int64_t>(0, config_.automation_chooser_delay.count());
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(ms),
        [](gpointer p) -> gboolean {
          auto* later = static_cast<Later*>(p);
          if (auto self = later->shell.lock(); self && self->config_.automation_chooser_answer) {
            const std::string& path = *self->config_.automation_chooser_answer;
            answer_choice(*later->choice, path.empty() ? std::vector<std::string>{} : std::vector{path});
          }
          return G_SOURCE_REMOVE;
        },
        later, [](gpointer p) { delete static_cast<Later*>(p); });
  }

  // No paths: cancelled.
  static void answer_choice(Choice& choice, const std::vector<std::string>& paths) {
    if (paths.empty()) {
      choice.responder.resolve(nullptr);
    } else if (choice.multiple) {
      choice.responder.resolve(nlohmann::ordered_json(paths));
    } else {
      choice.responder.resolve(paths.front());
    }
  }

  // --- schemes -------------------------------------------------------------

  static SchemeRequest read_request(WebKitURISchemeRequest* request) {
    SchemeRequest out;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    out.method = method ? method : "GET";
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    out.uri = uri ? uri : "";
    const char* path = webkit_uri_scheme_request_get_path(request);
    out.path = path ? path : "/";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer list) {
            static_cast<Headers*>(list)->emplace_back(name, value);
          },
          &out.headers);
    }
    return out;
  }

  static void finish(WebKitURISchemeRequest* request, std::uint16_t status, const std::string& content_type,
                     const Headers& headers, Bytes body, std::optional<StreamedBody> streamed = std::nullopt) {
    gint64 size = 0;
    GInputStream* stream = nullptr;
    if (streamed) {
      size = static_cast<gint64>(streamed->length);
      stream = piece_stream_new(std::move(streamed->next));
    } else {
      size = static_cast<gint64>(body.size());
      auto* owned = new Bytes(std::move(body));
      GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                 [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The engine reads the type from the header list, not only from the
    // response's own field.
    soup_message_headers_replace(list, "Content-Type", content_type.c_str());
    for (const auto& [name, value] : headers) soup_message_headers_append(list, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, list);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void on_app_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    Asset asset = self->config_.assets ? self->config_.assets(raw ? raw : "/") : Asset{.status = 404, .content_type = "text/plain", .body = {}, .content_security_policy = {}};
    Headers headers;
    if (!asset.content_security_policy.empty()) {
      headers.emplace_back("Content-Security-Policy", asset.content_security_policy);
    }
    finish(request, asset.status, asset.content_type.empty() ? "application/octet-stream" : asset.content_type,
           headers, std::move(asset.body));
  }

  static void on_custom_request(WebKitURISchemeRequest* request, gpointer entry_ptr) {
    auto* entry = static_cast<SchemeEntry*>(entry_ptr);
    Impl* self = entry->self;
    g_object_ref(request);
    std::weak_ptr<Impl> weak = self->weak_from_this();
    SchemeResponder responder([weak, request](SchemeResponse response) {
      auto self = weak.lock();
      if (!self) return;  // the request dies with the web view
      self->queue_.post([request, response = std::move(response)]() mutable {
        finish(request, response.status, response.content_type, response.headers, std::move(response.body),
               std::move(response.stream));
        g_object_unref(request);
      });
    });
    entry->handler(AppHandle(self->parts_.lock()), read_request(request), std::move(responder));
  }

  // --- policy --------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && self->is_app_uri(uri)) return FALSE;  // the default: go
        TOV_DEBUG(kTarget, "navigation refused", {"scheme", uri ? std::string_view(uri).substr(0, std::string_view(uri).find(':')) : ""});
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/, gpointer /*self*/) {
    return nullptr;  // no second window, ever
  }

  static void on_view_close(WebKitWebView* /*view*/, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->window_ != nullptr) gtk_window_close(GTK_WINDOW(self->window_));
  }

  static void on_window_destroy(GtkWidget* /*window*/, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    g_object_unref(self->window_);
    self->window_ = nullptr;
    if (self->running_) gtk_main_quit();
  }

  static gboolean on_button_press(GtkWidget* /*view*/, GdkEventButton* event, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (event->type == GDK_BUTTON_PRESS) {
      self->last_press_ = Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                event->time};
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (event != WEBKIT_LOAD_FINISHED || self->shown_) return;
    self->shown_ = true;
    // Two animation frames after the load: the first frame with the page's
    // content has been painted.
    webkit_web_view_call_async_javascript_function(
        view, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;", -1,
        nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* me = static_cast<Impl*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v) g_object_unref(v);
          if (error) g_error_free(error);
          TOV_DEBUG(kTarget, "page shown", {"ms", me->ms_since_start()});
        },
        self);
    if (!self->config_.timing_mark.empty() && platform::log::enabled(platform::log::Level::debug, kTarget)) {
      self->watch_timing_mark();
    }
  }

  double ms_since_start() const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_);
    return static_cast<double>(us.count()) / 1000.0;
  }

  // Logs the page's first performance mark of the configured name with its
  // wall-clock time (the page's own clock), so a start can be timed to a
  // point inside the page without a driver attached. Only asked of the page
  // when the line would be logged.
  void watch_timing_mark() {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "mark", g_variant_new_string(config_.timing_mark.c_str()));
    webkit_web_view_call_async_javascript_function(
        view_, kWaitForTimingMark, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* me = static_cast<Impl*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          const double at = v != nullptr && jsc_value_is_number(v) ? jsc_value_to_double(v) : 0;
          if (v) g_object_unref(v);
          if (error) {
            g_error_free(error);
            return;  // the page went away first
          }
          TOV_DEBUG(kTarget, "page mark", {"mark", me->config_.timing_mark}, {"ms", me->ms_since_start()},
                    {"at_unix_ms", static_cast<std::int64_t>(at)});
        },
        this);
  }

  static gboolean on_script_dialog(WebKitWebView* /*view*/, WebKitScriptDialog* dialog, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    const char* message = webkit_script_dialog_get_message(dialog);
    GtkMessageType kind = GTK_MESSAGE_INFO;
    GtkButtonsType buttons = GTK_BUTTONS_OK;
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      kind = GTK_MESSAGE_QUESTION;
      buttons = GTK_BUTTONS_OK_CANCEL;
    } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      kind = GTK_MESSAGE_QUESTION;
      buttons = GTK_BUTTONS_OK_CANCEL;
    }
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(self->window_), GTK_DIALOG_MODAL, kind, buttons, "%s",
                                            message ? message : "");
    gtk_window_set_title(GTK_WINDOW(box), self->config_.package.name.c_str());
    gtk_window_set_destroy_with_parent(GTK_WINDOW(box), TRUE);
    GtkWidget* entry = nullptr;
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      entry = gtk_entry_new();
      const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
      gtk_entry_set_text(GTK_ENTRY(entry), initial ? initial : "");
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
      gtk_widget_show(entry);
    }
    // Shown without a loop of its own, like the file chooser: the page's
    // script waits for the dialog's close, the program does not.
    webkit_script_dialog_ref(dialog);
    g_object_set_data_full(G_OBJECT(box), "tov-script-dialog", dialog,
                           [](gpointer d) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(d)); });
    g_object_set_data(G_OBJECT(box), "tov-entry", entry);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint answer, gpointer) {
                       auto* dialog = static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(box), "tov-script-dialog"));
                       auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "tov-entry"));
                       const auto type = webkit_script_dialog_get_dialog_type(dialog);
                       const bool ok = answer == GTK_RESPONSE_OK;
                       if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
                         webkit_script_dialog_confirm_set_confirmed(dialog, ok ? TRUE : FALSE);
                       } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok && entry != nullptr) {
                         webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
                       }
                       webkit_script_dialog_close(dialog);
                       gtk_widget_destroy(GTK_WIDGET(box));
                     }),
                     nullptr);
    gtk_widget_show(box);
    return TRUE;
  }

  // --- automation (tests only) ---------------------------------------------

  static void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                                    gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config_.package.name.c_str());
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;
    std::sscanf(self->config_.package.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer me) -> WebKitWebView* {
                       auto* impl = static_cast<Impl*>(me);
                       if (!impl->loaded_) {
                         impl->loaded_ = true;
                         // Once the session has taken the view.
                         g_timeout_add(
                             100,
                             [](gpointer p) -> gboolean {
                               static_cast<Impl*>(p)->load_page();
                               return G_SOURCE_REMOVE;
                             },
                             impl);
                       }
                       return impl->view_;
                     }),
                     self);
  }

 private:
  struct SchemeEntry {
    Impl* self;
    std::string name;
    SchemeHandler handler;
  };
  struct Press {
    guint button;
    gint x_root;
    gint y_root;
    guint32 time;
  };

  ShellConfig config_;
  asio::any_io_executor executor_;
  std::weak_ptr<const AppParts> parts_;
  MainQueue queue_;
  std::vector<std::unique_ptr<SchemeEntry>> schemes_;

  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Where answers to the page's calls are made (see `reply_sink`).
  JSCContext* answers_ = nullptr;

  // One for the program's life, never released: ending a script engine
  // instance while the program ends gains nothing, and its teardown is the
  // engine's most fragile path.
  static JSCContext* answer_context() {
    static JSCContext* const context = jsc_context_new();
    return context;
  }
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::optional<Press> last_press_;
  int buttons_left_ = 0;   // the window buttons' widths, logical pixels
  int buttons_right_ = 0;
  std::vector<std::unique_ptr<Choice>> choosers_;
  std::chrono::steady_clock::time_point started_;
  bool running_ = false;
  static constexpr std::array<int, 3> kQuitSignals{SIGINT, SIGTERM, SIGHUP};
  std::array<guint, kQuitSignals.size()> signal_sources_{};
  bool shown_ = false;
  bool loaded_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
};

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellConfig config, asio::any_io_executor executor) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return std::unexpected(std::string(kNoDisplay));
  g_set_prgname(config.package.identifier.c_str());
  g_set_application_name(config.package.name.c_str());
  // Shared, so that handles and responders on other threads can hold it.
  auto impl = std::make_shared<Impl>(std::move(config), std::move(executor));
  auto parts = impl->init_parts();
  return std::unique_ptr<Shell>(new Shell(std::move(impl), std::move(parts)));
}

Shell::Shell(std::shared_ptr<Impl> impl, std::shared_ptr<const AppParts> parts)
    : impl_(std::move(impl)), parts_(std::move(parts)) {}
Shell::~Shell() = default;

AppHandle Shell::app() const { return impl_->app(); }
void Shell::register_scheme(std::string name, SchemeHandler handler) {
  impl_->register_scheme(std::move(name), std::move(handler));
}
void Shell::set_invoke_handler(InvokeHandler handler) { impl_->invoke_handler_ = std::move(handler); }
void Shell::set_setup(std::function<std::expected<void, std::string>(const AppHandle&)> setup) {
  impl_->setup_ = std::move(setup);
}
void Shell::set_exit_hook(std::function<void(const AppHandle&)> hook) { impl_->exit_hook_ = std::move(hook); }
RunOutcome Shell::run() { return impl_->run(); }

std::string restart_process() {
  // The arguments as the kernel holds them, NUL-separated; the program is
  // the running executable itself, not whatever argv[0] says.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv("/proc/self/exe", argv.data());
  return fmt::format("could not start the program again: {}", std::strerror(errno));
}

}  // namespace platform::shell
