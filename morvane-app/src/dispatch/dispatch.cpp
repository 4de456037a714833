#include "morvane_app/dispatch/dispatch.hpp"

#include <utility>

namespace morvane_app::dispatch {

namespace {

asio::awaitable<void> run_async(invoke::AsyncHandler handler, invoke::Call call,
                                platform::shell::Responder responder) {
  const invoke::Answer answer = co_await handler(std::move(call));
  invoke::respond(responder, answer);
}

}  // namespace

const Entry* find(std::string_view name) {
  // Exact and case-sensitive over the whole name: a short list, searched
  // linearly, which costs nothing next to the page's message.
  for (const auto& entry : table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool dispatch(platform::shell::Invocation& call) {
  const Entry* entry = find(call.args.command());
  if (entry == nullptr) return false;
  if (entry->runs == Runs::sync) {
    if (entry->sync == nullptr) return false;
    const invoke::Call c{call.app, call.args};
    invoke::respond(call.responder, entry->sync(c));
    return true;
  }
  if (entry->async == nullptr) return false;
  // Detached: commands never wait for each other, and the task answers
  // (or, if it dies, its responder rejects) when it ends.
  auto task = call.app.spawn(
      run_async(entry->async, invoke::Call{call.app, std::move(call.args)}, std::move(call.responder)));
  (void)task;  // dropping the handle detaches the task
  return true;
}

}  // namespace morvane_app::dispatch
