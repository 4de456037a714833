// A GInputStream over a function that hands out a body piece by piece, so a
// scheme answer of gigabytes never sits in memory whole.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>

#include "platform/bytes/bytes.hpp"

namespace platform::shell {

// A new stream (one reference, the caller's). GIO runs its reads on a
// worker thread, one at a time; `next` is destroyed with the stream.
GInputStream* piece_stream_new(std::function<std::optional<Bytes>()> next);

}  // namespace platform::shell
