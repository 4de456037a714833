// GLib's own log messages (GTK, WebKit, GIO) into the application's log
// pipeline.
//
// Those libraries log through GLib with a domain and a level but without
// fields. The bridge turns each message into a plain record whose target is
// the domain ("Gtk", "GLib-GObject", "WebKit"; "glib" when none is given),
// so the application's filter decides about it like about any other target:
// by default only their errors (GLib's ERROR and CRITICAL) are written.
#pragma once

namespace platform::shell {

// Installs the bridge as GLib's log writer for the whole process. Call it
// once the log pipeline is installed and before GTK starts; later calls do
// nothing (GLib allows one writer per process).
void install_glib_log_bridge();

}  // namespace platform::shell
