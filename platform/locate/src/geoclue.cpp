/*
 * Asks GeoClue for one position over a private D-Bus connection and turns each failure into an
 * Error kind. A call to locate sets up a main context for its thread, connects, and hands over to
 * run, which obtains a client, configures it, subscribes to its signal, starts it and iterates the
 * context until an outcome is there. The signal handler and the deadline timer share a Waiting
 * object with that loop, and whichever fills it first decides the result. Order matters
 * throughout: the context must exist before the connection and outlast it, and the subscription
 * must be in place before Start.
 */
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/locate/locate.hpp"

namespace platform::locate {

namespace {

// Used both as the destination of the calls and as the sender the signal is filtered by.
constexpr const char* kService = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManagerIface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClientIface = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocationIface = "org.freedesktop.GeoClue2.Location";
// The standard interface through which the client's settings are written and the location's values
// are read.
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
// GeoClue's GCLUE_ACCURACY_LEVEL_EXACT: the best the sources can give.
constexpr guint32 kAccuracyExact = 8;
// Stopping the client is courtesy; never wait long for it.
constexpr gint kStopTimeoutMs = 1000;

// Sole owner of a GLib pointer, with the matching free function as part of the type. It cannot be
// copied, since two owners would free the same pointer twice.
template <typename T, void (*Free)(T*)>
struct GPtr {
  T* p = nullptr;
  GPtr() = default;
  explicit GPtr(T* raw) : p(raw) {}
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  // Swaps instead of freeing: what this object held goes to the other one and is freed when that
  // is destroyed. For a temporary that is the end of the statement.
  GPtr& operator=(GPtr&& other) noexcept {
    std::swap(p, other.p);
    return *this;
  }
  ~GPtr() {
    // Null means nothing is owned; the unref functions of GLib do not accept it.
    if (p) Free(p);
  }
  T* get() const { return p; }
  // For GLib's output parameters. The callee writes over the pointer without freeing it, so the
  // object must still be empty.
  T** out() { return &p; }
  T* release() { return std::exchange(p, nullptr); }
};

using Connection = GPtr<GDBusConnection, +[](GDBusConnection* c) { g_object_unref(c); }>;
using ErrorPtr = GPtr<GError, g_error_free>;
using VariantPtr = GPtr<GVariant, g_variant_unref>;
using Text = GPtr<gchar, +[](gchar* s) { g_free(s); }>;

// Sorts a failed call into three groups: our own time limit ran out, the failure arose locally, or
// a peer answered with a D-Bus error. Only the last has a remote name for classify_dbus_error to
// judge.
Error from_gerror(const GError* error, std::string_view what) {
  // Tested first because a limit that expires on our side carries no remote error name and would
  // otherwise end up as unavailable.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return {Error::Kind::timeout, std::string(what) + ": " + error->message};
  }
  Text remote(g_dbus_error_get_remote_error(error));
  if (remote.get() == nullptr) return {Error::Kind::unavailable, std::string(what) + ": " + error->message};
  // The message without GDBus's "GDBus.Error:<name>: " prefix.
  GError copy = *error;
  // Stripping the prefix replaces the message and frees the old one. The caller still owns the
  // original error, so the copy needs a string of its own.
  copy.message = g_strdup(error->message);
  g_dbus_error_strip_remote_error(&copy);
  std::string message = copy.message;
  // Frees whichever string the copy holds by now, the duplicate or its stripped replacement.
  g_free(copy.message);
  // Classification looks at the stripped text, while the detail keeps step, name and text. A
  // refused start might read "starting the client: org.freedesktop.DBus.Error.AccessDenied:
  // Geolocation disabled for UID 1000", with kind disabled.
  return {classify_dbus_error(remote.get(), message), std::string(what) + ": " + remote.get() + ": " + message};
}

// The cause is not examined: any failure before the connection stands is no_bus, even a time-out.
Error no_bus(const GError* error, std::string_view what) {
  return {Error::Kind::no_bus, std::string(what) + ": " + error->message};
}

// A main context of the calling thread's own, made its thread default for
// the life of this object, so the connection's signals are dispatched here.
class ThreadContext {
 public:
  // GDBus delivers signals to the context that is the thread default at the time of subscribing,
  // so this has to come before the subscription.
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    // Push and pop must happen on the same thread, so the object must be destroyed where it was
    // made.
    g_main_context_pop_thread_default(context_);
    // Run what the closed connection left queued (its final unrefs).
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  [[nodiscard]] GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// State shared by the wait loop in run and its two callbacks. They run on one thread, inside the
// iteration of the context, so no lock is needed.
struct Waiting {
  GDBusConnection* connection = nullptr;
  // Empty while waiting. The callbacks write it only when it is empty, so the first result stands.
  std::optional<std::expected<Fix, Error>> outcome;
};

// Fetches the properties of the location object at the given path in one call and picks out the
// three that make a Fix.
std::expected<Fix, Error> read_location(GDBusConnection* connection, const char* path) {
  ErrorPtr error;
  VariantPtr reply(g_dbus_connection_call_sync(connection, kService, path, kPropertiesIface, "GetAll",
                                               g_variant_new("(s)", kLocationIface), G_VARIANT_TYPE("(a{sv})"),
                                               G_DBUS_CALL_FLAGS_NONE, kStopTimeoutMs, nullptr, error.out()));
  if (!reply.get()) return std::unexpected(from_gerror(error.get(), "reading the location"));
  // The reply is a tuple with one member; this takes the dictionary out of it as a reference of
  // its own.
  VariantPtr props(g_variant_get_child_value(reply.get(), 0));
  Fix fix;
  // The lookup fails when the entry is missing or is not a double. Zero is a valid coordinate, so
  // the two flags and not the values tell whether there is a position.
  bool lat = g_variant_lookup(props.get(), "Latitude", "d", &fix.latitude);
  bool lon = g_variant_lookup(props.get(), "Longitude", "d", &fix.longitude);
  // A missing accuracy does not spoil the fix. NAN marks it as unknown, where the initial 0 would
  // look like a perfect reading.
  if (!g_variant_lookup(props.get(), "Accuracy", "d", &fix.accuracy_m)) fix.accuracy_m = NAN;
  if (!lat || !lon) return std::unexpected(Error{Error::Kind::unavailable, "the location has no coordinate"});
  return fix;
}

void on_location_updated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  // Later updates are dropped, since one fix is what the caller asked for.
  if (waiting->outcome) return;
  // Unpacking with a format that does not match the value is a programming error in GLib, so a
  // signal of another shape is ignored first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oo)"))) return;
  const gchar* old_path = nullptr;
  const gchar* new_path = nullptr;
  // The ampersands borrow the strings from the parameters: they are not to be freed and are valid
  // only while those are.
  g_variant_get(parameters, "(&o&o)", &old_path, &new_path);
  // A failed read is stored as well and ends the wait; no further update is awaited.
  waiting->outcome = read_location(waiting->connection, new_path);
}

gboolean on_deadline(gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  if (!waiting->outcome) {
    waiting->outcome = std::unexpected(Error{Error::Kind::timeout, "no location reported in time"});
  }
  // Makes the timer fire once. Destroying the source again after the loop does no harm.
  return G_SOURCE_REMOVE;
}

class GeoClue final : public Locator {
 public:
  explicit GeoClue(GeoClueOptions options) : options_(std::move(options)) {}

  std::expected<Fix, Error> locate(std::chrono::milliseconds timeout) override {
    ThreadContext context;
    // Fixed once, in microseconds of the monotonic clock, so the steps share one budget and a
    // change of the wall clock does not move it.
    const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(timeout).count();
    const auto left_ms = [deadline]() -> gint {
      const gint64 left = (deadline - g_get_monotonic_time()) / 1000;
      // An expired deadline still gives 1 ms, because GDBus reads -1 as its long default. With 15
      // s allowed and 2.5 s used, the next call gets 12500 ms.
      return left <= 0 ? 1 : static_cast<gint>(std::min<gint64>(left, G_MAXINT));
    };

    // Declared after the context and so destroyed before it, which lets the context's destructor
    // run what the connection leaves queued.
    Connection connection;
    {
      ErrorPtr error;
      // Both branches return newly allocated text, so one owner can free either.
      Text address(options_.bus_address ? g_strdup(options_.bus_address->c_str())
                                        : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
      // Whatever stops us reaching the bus, GeoClue cannot be asked at all.
      if (!address.get()) return std::unexpected(no_bus(error.get(), "finding the system bus"));
      // A connection of its own and not the shared one of the process, so closing it afterwards
      // disturbs nobody else.
      connection = Connection(g_dbus_connection_new_for_address_sync(
          address.get(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, error.out()));
      if (!connection.get()) return std::unexpected(no_bus(error.get(), "connecting to the bus"));
    }
    GDBusConnection* bus = connection.get();
    auto result = run(bus, left_ms);
    // Reached on success and failure alike once run has returned; the result holds no reference to
    // the connection.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    return result;
  }

 private:
  template <typename Left>
  std::expected<Fix, Error> run(GDBusConnection* bus, Left left_ms) {
    std::string client;
    {
      ErrorPtr error;
      VariantPtr reply(g_dbus_connection_call_sync(bus, kService, kManagerPath, kManagerIface, "GetClient", nullptr,
                                                   G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, left_ms(), nullptr,
                                                   error.out()));
      if (!reply.get()) return std::unexpected(from_gerror(error.get(), "asking for a client"));
      const gchar* path = nullptr;
      g_variant_get(reply.get(), "(&o)", &path);
      // Copied because the borrowed path goes away with the reply at the end of this block.
      client = path;
    }
    // Writes one property of the client. The new value is floating and is taken over by the
    // message being built, so callers do not release it.
    const auto set = [&](const char* name, GVariant* value) -> std::expected<void, Error> {
      ErrorPtr error;
      VariantPtr reply(g_dbus_connection_call_sync(bus, kService, client.c_str(), kPropertiesIface, "Set",
                                                   g_variant_new("(ssv)", kClientIface, name, value), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, left_ms(), nullptr, error.out()));
      if (!reply.get()) return std::unexpected(from_gerror(error.get(), "setting up the client"));
      return {};
    };
    if (auto r = set("DesktopId", g_variant_new_string(options_.desktop_id.c_str())); !r) {
      return std::unexpected(r.error());
    }
    // A failure up to here can return directly, since no subscription has been made that would
    // need undoing.
    if (auto r = set("RequestedAccuracyLevel", g_variant_new_uint32(kAccuracyExact)); !r) {
      return std::unexpected(r.error());
    }

    // Lives on this stack frame while the signal and the timer hold pointers to it, so both must
    // be removed before run returns.
    Waiting waiting{bus, std::nullopt};
    // The signal is taken only from the owner of GeoClue's name, so no other
    // peer on the bus can hand us a position.
    const guint subscription =
        g_dbus_connection_signal_subscribe(bus, kService, kClientIface, "LocationUpdated", client.c_str(), nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_location_updated, &waiting, nullptr);

    std::expected<Fix, Error> outcome = std::unexpected(Error{});
    {
      // Start may wait for the desktop's agent to ask the user.
      ErrorPtr error;
      VariantPtr reply(g_dbus_connection_call_sync(bus, kService, client.c_str(), kClientIface, "Start", nullptr,
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, left_ms(), nullptr, error.out()));
      // A refused Start skips the wait and the Stop but still falls through to the unsubscribing
      // below.
      if (!reply.get()) {
        outcome = std::unexpected(from_gerror(error.get(), "starting the client"));
      } else {
        // Gets what is left of the budget after Start, which may have used much of it while the
        // user was being asked.
        GSource* timer = g_timeout_source_new(static_cast<guint>(left_ms()));
        g_source_set_callback(timer, on_deadline, &waiting, nullptr);
        // Attached to this thread's context, the one the loop iterates; a timer on the global
        // default context would not fire here.
        g_source_attach(timer, g_main_context_get_thread_default());
        while (!waiting.outcome) g_main_context_iteration(g_main_context_get_thread_default(), TRUE);
        // Takes the timer off the context, so it cannot touch the waiting state later. The unref
        // after it drops our own reference.
        g_source_destroy(timer);
        g_source_unref(timer);
        // The loop ends only when an outcome is set, so the dereference is sound.
        outcome = std::move(*waiting.outcome);
        // The position or error is already decided, so a failing Stop does not change the result.
        ErrorPtr ignored;
        VariantPtr stopped(g_dbus_connection_call_sync(bus, kService, client.c_str(), kClientIface, "Stop", nullptr,
                                                       nullptr, G_DBUS_CALL_FLAGS_NONE, kStopTimeoutMs, nullptr,
                                                       ignored.out()));
      }
    }
    // Must happen before the waiting state goes out of scope, as the handler was given its
    // address.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    return outcome;
  }

  // Set at construction and only read afterwards, so simultaneous calls to locate can share it.
  GeoClueOptions options_;
};

}  // namespace

std::string_view Error::name() const {
  switch (kind) {
    case Kind::denied: return "denied";
    case Kind::disabled: return "disabled";
    case Kind::no_service: return "no_service";
    case Kind::no_bus: return "no_bus";
    case Kind::unavailable: return "unavailable";
    case Kind::timeout: return "timeout";
  }
  // Reached only for a value outside the enumeration, and gives the name of the default kind.
  return "unavailable";
}

// Names are compared whole; the message counts only for AccessDenied, where it separates a
// switched-off service from a refusal.
Error::Kind classify_dbus_error(std::string_view name, std::string_view message) {
  if (name == "org.freedesktop.DBus.Error.AccessDenied") {
    // GeoClue's text when the desktop's location switch is off:
    // "Geolocation disabled for UID 1000".
    return message.find("disabled for") != std::string_view::npos ? Error::Kind::disabled : Error::Kind::denied;
  }
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name == "org.freedesktop.DBus.Error.SpawnFailed" || name == "org.freedesktop.DBus.Error.Spawn.ServiceNotFound" ||
      name == "org.freedesktop.DBus.Error.Spawn.ExecFailed" || name == "org.freedesktop.DBus.Error.Spawn.ChildExited") {
    return Error::Kind::no_service;
  }
  // Time-outs reported by the bus or a peer. Those of our own calls are caught in from_gerror
  // before they get here.
  if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
      name == "org.freedesktop.DBus.Error.TimedOut") {
    return Error::Kind::timeout;
  }
  return Error::Kind::unavailable;
}

// Only stores the options. The bus is first contacted in locate, so a missing service shows up
// there.
std::unique_ptr<Locator> geoclue(GeoClueOptions options) {
  return std::make_unique<GeoClue>(std::move(options));
}

}  // namespace platform::locate
