/*
 * Answers map pack requests that arrive through the shell's custom scheme. handle starts a
 * detached coroutine, which fetches the shared archives and readers from the app state, runs the
 * blocking serve call on a worker and passes the outcome to the responder. Before that, to_shell
 * converts the pack layer's response into the shell's form, either as whole bytes or as a stream
 * read piece by piece.
 */
#include "morvane_app/packs/scheme.hpp"

#include <exception>

#include "morvane_app/mapsource/packs_dir.hpp"
#include "morvane_app/packs/packs.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::packs {
namespace {

platform::shell::SchemeResponse to_shell(Response r, const std::string& path) {
  platform::shell::SchemeResponse out;
  out.status = r.status;
  // The shell sends its content type as a header of its own.
  out.content_type = std::string(r.header("Content-Type").value_or("text/plain; charset=utf-8"));
  for (const auto& h : r.headers) {
    if (h.name() != "Content-Type") out.headers.emplace_back(h.name(), h.value());
  }
  if (auto* bytes = std::get_if<platform::Bytes>(&r.body)) {
    out.body = std::move(*bytes);
    return out;
  }
  // The stream callback outlives this function, so the slice moves to shared ownership and the
  // callback holds a reference to it. Each call goes on from where the last piece of that same
  // slice ended.
  auto slice = std::make_shared<FileSlice>(std::move(std::get<FileSlice>(r.body)));
  out.stream = platform::shell::StreamedBody{
      slice->length, [slice, path]() -> std::optional<platform::Bytes> {
        auto piece = next_piece(*slice);
        if (!piece) {
          TOV_WARN("morvane_app::packs", "pack read failed", {"path", path}, {"error", piece.error().detail()});
          return std::nullopt;
        }
        return std::move(*piece);
      }};
  return out;
}

asio::awaitable<void> answer(platform::shell::AppHandle app, platform::shell::SchemeRequest request,
                             platform::shell::SchemeResponder responder) {
  auto archives = app.state<Archives>();
  auto readers = app.state<tiles::Readers>();
  if (!archives || !readers) {
    responder.respond(to_shell(error(500, "short read"), request.path));
    co_return;
  }
  Request req{request.method, request.path, std::nullopt};
  if (auto range = request.header("Range")) req.range = std::string(*range);
  const Sources sources{mapsource::packs_dir(app), map_source_override()};
  Response r;
  try {
    // The lambda captures by reference; this works because the suspended coroutine frame keeps
    // req, sources and both state handles alive until the worker finishes.
    r = co_await platform::runtime::spawn_blocking(
        [&] { return serve(req, *archives, *readers, sources); });
  } catch (const std::exception& e) {
    TOV_WARN("morvane_app::packs", "pack read task failed", {"path", request.path}, {"error", e.what()});
    r = error(500, "short read");
  }
  responder.respond(to_shell(std::move(r), request.path));
}

}  // namespace

void handle(platform::shell::AppHandle app, platform::shell::SchemeRequest request,
            platform::shell::SchemeResponder responder) {
  // Detached: the responder answers when the task ends, and a dropped
  // responder answers 500 by itself.
  (void)app.spawn(answer(app, std::move(request), std::move(responder)));
}

}  // namespace morvane_app::packs
