/*
 * Routes GLib's structured log records into the program's own log: the installed writer picks
 * domain and message out of each record's fields and maps its flags to a level.
 */
#include "platform/shell/log_bridge.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/log/log.hpp"

namespace platform::shell {

namespace {

log::Level level_of(GLogLevelFlags flags) {
  // CRITICAL is GLib's "a programming error was caught and survived": an
  // error for our purposes, like ERROR (after which GLib aborts anyway).
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::error;
  // Tested from most to least severe, so the gravest bit set wins; masks are used because the
  // flags can carry other bits too.
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::info;
  return log::Level::debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  // A negative length marks NUL-terminated text; otherwise exactly that many bytes count, and no
  // terminator is promised.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer /*user_data*/) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      // An empty domain keeps the "glib" default.
      if (auto d = field_text(fields[i]); !d.empty()) domain = d;
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = field_text(fields[i]);
    }
  }
  log::plain(level_of(flags), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_bridge() {
  static std::once_flag once;
  // GLib accepts a writer function only once per process, so repeated calls must not reach it.
  std::call_once(once, [] { g_log_set_writer_func(&write, nullptr, nullptr); });
}

}  // namespace platform::shell
