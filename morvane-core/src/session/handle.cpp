#include <utility>

#include "morvane_core/observe/scope.hpp"
#include "morvane_core/session/session.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "session_task.hpp"

namespace morvane_core::session {

SessionHandle SessionHandle::spawn(const asio::any_io_executor& executor, std::shared_ptr<Connector> connector,
                                   SessionConfig config, SessionTimings timings) {
  auto [commands_tx, commands_rx] = platform::runtime::make_channel<Envelope>(kCommandCapacity);
  auto [state_tx, state_rx] = platform::runtime::make_watch<SessionState>(SessionState{});
  auto observer = config.observer;
  auto session = std::make_unique<detail::Session>(std::move(connector), std::move(config), std::move(timings),
                                                   std::move(state_tx));
  // The task is not joined: it ends by itself on Shutdown or when the last
  // handle is dropped, and owns everything it opened until then. The handles
  // keep it only to abort it.
  auto task = std::make_shared<Task>(platform::runtime::spawn(
      executor, observe::scope(detail::Session::run(std::move(session), std::move(commands_rx)))));
  return SessionHandle(std::move(commands_tx), std::move(state_rx), std::move(observer), std::move(task));
}

asio::awaitable<Reply> SessionHandle::send(Command command) const {
  // Copies keep the channel and the observer for the whole call, whatever
  // happens to this handle meanwhile.
  auto commands = commands_;
  auto observer = observer_;
  auto [reply_tx, reply_rx] = platform::runtime::make_oneshot<Reply>();
  auto sent = co_await commands.send(Envelope{std::move(command), std::move(reply_tx)});
  if (sent) {
    auto reply = co_await reply_rx.receive();
    if (reply) co_return std::move(*reply);
  }
  // The session has ended, or dropped the command unanswered.
  auto closed = error::MorvaneError::session_closed();
  if (observer) observer->failed(observe::Failure{observe::Phase::closed(), observe::Shelf{}, closed, std::nullopt});
  co_return std::unexpected(std::move(closed));
}

asio::awaitable<Reply> SessionHandle::start_route(route::RoutePlan plan) const {
  co_return co_await send(Command::start_route(std::move(plan)));
}

}  // namespace morvane_core::session
