/*
 * Serves a GIO input stream from a callback that yields one piece at a time. Each read copies from
 * the current piece and asks for another only when that one is used up. The first missing or empty
 * piece ends the stream for good.
 */
#include "piece_stream.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace platform::shell {
namespace {

// Held by pointer because GObject allocates instances as plain memory and runs no C++ constructors
// or destructors on them.
struct State {
  std::function<std::optional<Bytes>()> next;
  Bytes piece;
  std::size_t used = 0;
  bool ended = false;
};

struct PieceStream {
  // Must stay the first member: the casts between GInputStream and PieceStream rely on it.
  GInputStream parent;
  State* state;
};

struct PieceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)

gssize piece_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* /*cancellable*/,
                         GError** /*error*/) {
  State& s = *reinterpret_cast<PieceStream*>(stream)->state;
  // A new State has 0 of 0 bytes used, so the first read fetches at once.
  while (!s.ended && s.used == s.piece.size()) {
    auto piece = s.next ? s.next() : std::nullopt;
    if (!piece || piece->empty()) {
      s.ended = true;
      break;
    }
    s.piece = std::move(*piece);
    s.used = 0;
  }
  if (s.ended && s.used == s.piece.size()) return 0;
  // A read never spans two pieces: with 10 bytes held and a count of 4, reads return 4, 4 and 2.
  const std::size_t n = std::min<std::size_t>(count, s.piece.size() - s.used);
  std::memcpy(buffer, s.piece.data() + s.used, n);
  s.used += n;
  return static_cast<gssize>(n);
}

void piece_stream_finalize(GObject* object) {
  delete reinterpret_cast<PieceStream*>(object)->state;
  G_OBJECT_CLASS(piece_stream_parent_class)->finalize(object);
}

void piece_stream_class_init(PieceStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = &piece_stream_read;
  G_OBJECT_CLASS(klass)->finalize = &piece_stream_finalize;
}

// Runs inside g_object_new, so state exists before piece_stream_new stores the callback.
void piece_stream_init(PieceStream* self) { self->state = new State(); }

}  // namespace

GInputStream* piece_stream_new(std::function<std::optional<Bytes>()> next) {
  auto* stream = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
  stream->state->next = std::move(next);
  return G_INPUT_STREAM(stream);
}

}  // namespace platform::shell
