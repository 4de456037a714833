#include "corvex/dvt/remote_server.hpp"

#include <atomic>
#include <cassert>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "keyed_archive/keyed_archive.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/plist.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/text/quoted.hpp"

namespace corvex::dvt {

namespace plist = platform::plist;
namespace rt = platform::runtime;
using dtx::Message;

namespace {

constexpr std::string_view kTarget = "corvex::services::dvt::remote_server";

constexpr std::string_view kSelectorChannelCanceled = "_channelCanceled:";
constexpr std::string_view kSelectorRequestChannel = "_requestChannelWithCode:identifier:";

// Callers hand whole messages to the connection's one writer; a few queued
// writes are plenty for a session that waits for each answer.
constexpr std::size_t kWriteQueue = 16;
// One read of the stream; the decoder joins what a message needs.
constexpr std::size_t kReadChunk = 16384;

using ReplyResult = std::expected<Message, core::CorvexError>;

// The absolute value of a channel code as the unknown-channel error carries
// it; the most negative code has no positive twin in 32 signed bits.
std::uint32_t magnitude(std::int32_t code) {
  auto u = static_cast<std::uint32_t>(code);
  return code < 0 ? 0u - u : u;
}

core::CorvexError unknown_channel(std::int32_t code) {
  return core::DvtError::unknown_channel(magnitude(code));
}

core::CorvexError unexpected() {
  return core::CorvexError::unexpected_response("unexpected response");
}

// What a queued message costs against the byte bound of its channel.
std::size_t queued_size(const Message& m) {
  return dtx::kMessageHeaderLength + dtx::kPayloadHeaderLength + m.payload_header.total_length;
}

// A payload in log lines: a string quoted, anything else by its kind only
// (a payload may be large or hold the phone's data).
std::string data_debug(const std::optional<plist::Value>& data) {
  if (!data) return "absent";
  if (const auto* s = data->as_string()) return platform::text::quoted(*s);
  return fmt::format("<{}>", plist::kind_name(data->kind()));
}

platform::Bytes archive(const plist::Value& value) {
  auto bytes = keyed_archive::encode_to_bytes(value);
  // Strings, numbers and dictionaries of them always archive.
  assert(bytes);
  return bytes ? std::move(*bytes) : platform::Bytes{};
}

}  // namespace

core::CorvexError connection_closed_error() {
  return core::IoError::with_kind(core::IoError::Kind::BrokenPipe, "remote server connection closed");
}

core::CorvexError to_corvex_error(const dtx::DtxError& e) {
  using K = dtx::DtxError::Kind;
  switch (e.kind()) {
    case K::not_enough_bytes: return core::CorvexError::not_enough_bytes(e.first(), e.second());
    case K::unexpected_end: return core::IoError::with_kind(core::IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
    case K::invalid_utf8: return core::CorvexError::utf8(e.message());
    case K::unknown_aux_value_type: return core::DvtError::unknown_aux_value_type(static_cast<std::uint32_t>(e.first()));
    case K::archive:
      if (e.archive_error()) return core::DvtError(*e.archive_error());
      return core::DvtError(keyed_archive::ConverterError::invalid_object_encoding(0));
    case K::malformed_message:
    case K::too_large:
    case K::too_many_partial_messages:
      return core::IoError::with_kind(core::IoError::Kind::InvalidData, e.message());
  }
  return core::IoError::with_kind(core::IoError::Kind::InvalidData, e.message());
}

plist::Dictionary local_capabilities() {
  plist::Dictionary d;
  d.insert("com.apple.private.DTXBlockCompression", plist::Value(0));
  d.insert("com.apple.private.DTXConnection", plist::Value(1));
  return d;
}

namespace {

// The text of an archived NSError: its user-info's localized description, or
// its domain and code. Empty when the payload is not an NSError archive.
std::optional<std::string> nserror_text(const Message& m) {
  if (!m.data || !m.raw_data) return std::nullopt;
  const auto* top = m.data->as_dict();
  if (!top || !top->contains("NSDomain")) return std::nullopt;
  // The codec leaves objects of classes it does not know as they are, UIDs
  // and all; the UIDs point into the archive's object list.
  auto parsed = plist::parse(*m.raw_data);
  if (!parsed || !parsed->as_dict()) return std::nullopt;
  const auto* objects_value = parsed->as_dict()->find("$objects");
  const auto* objects = objects_value ? objects_value->as_array() : nullptr;
  if (!objects) return std::nullopt;
  auto resolve = [&](std::string_view key) -> std::optional<plist::Value> {
    const auto* v = top->find(key);
    if (!v) return std::nullopt;
    auto uid = v->as_uid();
    if (!uid) return *v;
    auto decoded = keyed_archive::decode_object(*objects, uid->value);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  };
  if (auto info = resolve("NSUserInfo")) {
    if (const auto* d = info->as_dict()) {
      for (auto key : {"NSLocalizedDescription", "NSLocalizedFailureReason"}) {
        const auto* text = d->find(key);
        if (text && text->as_string() && !text->as_string()->empty()) return *text->as_string();
      }
    }
  }
  std::string domain = "NSError";
  if (auto d = resolve("NSDomain"); d && d->as_string()) domain = *d->as_string();
  std::string code = "?";
  if (auto c = resolve("NSCode"); c && c->as_integer()) code = c->as_integer()->to_string();
  return fmt::format("{} error {}", domain, code);
}

}  // namespace

std::optional<core::CorvexError> reply_error(const Message& reply) {
  auto text = nserror_text(reply);
  if (!text && reply.payload_header.msg_type != kMsgTypeError) return std::nullopt;
  std::string t;
  if (text) {
    t = std::move(*text);
  } else if (reply.data && reply.data->as_string()) {
    t = *reply.data->as_string();
  } else {
    t = "error reply without description";
  }
  if (auto known = core::CorvexError::from_device_error_type(t, std::nullopt)) return known;
  return core::CorvexError::unknown_error_type(std::move(t));
}

// ---- shared connection state -------------------------------------------------

namespace detail {

struct ChannelQueue {
  explicit ChannelQueue(std::size_t capacity) {
    auto [s, r] = rt::make_channel<Message>(capacity);
    tx = std::move(s);
    rx = std::move(r);
  }
  rt::Sender<Message> tx;
  rt::Receiver<Message> rx;
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> count{0};
};

struct PendingReply {
  std::int32_t channel;
  rt::OneshotSender<ReplyResult> tx;
};

struct WriteJob {
  platform::Bytes bytes;
  rt::OneshotSender<core::IoResult<void>> done;
};

class Shared {
 public:
  Shared(ClientLimits limits, rt::Sender<WriteJob> writer) : limits_(limits), writer_(std::move(writer)) {}

  const std::string label = "dvt";

  const ClientLimits& limits() const { return limits_; }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::uint32_t next_identifier() { return next_id_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::int32_t next_code() { return next_code_.fetch_add(1, std::memory_order_relaxed); }

  void register_channel_metadata(std::int32_t code, std::string identifier) {
    std::lock_guard lock(mutex_);
    metadata_[code] = std::move(identifier);
  }

  // Creates the code's queue when it has none. On an ended connection the new
  // queue starts closed, so a reader of it fails at once instead of waiting.
  void ensure_channel_registered(std::int32_t code) {
    std::shared_ptr<ChannelQueue> created;
    {
      std::lock_guard lock(mutex_);
      if (queues_.contains(code)) return;
      created = std::make_shared<ChannelQueue>(limits_.max_queued_messages);
      queues_.emplace(code, created);
      if (!closed_) return;
    }
    created->tx.close();
  }

  std::shared_ptr<ChannelQueue> channel_queue(std::int32_t code) const {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(code);
    return it == queues_.end() ? nullptr : it->second;
  }

  // Drops the channel's queue and metadata. Whoever waits on it, for a queued
  // message or for the answer to a call on it, wakes with an error.
  void remove_channel(std::int32_t code) {
    std::shared_ptr<ChannelQueue> queue;
    std::vector<rt::OneshotSender<ReplyResult>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (auto it = queues_.find(code); it != queues_.end()) {
        queue = std::move(it->second);
        queues_.erase(it);
      }
      metadata_.erase(code);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.channel == code) {
          waiters.push_back(std::move(it->second.tx));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (queue) queue->tx.close();
    for (auto& w : waiters) (void)w.send(std::unexpected(unknown_channel(code)));  // a gone waiter needs nothing
  }

  void enqueue_message(Message m) {
    const auto code = m.message_header.channel;
    if (m.message_header.conversation_index == 0) {
      TOV_DEBUG(kTarget, fmt::format("Queueing unhandled incoming message on channel {} expects_reply={} data={}", code,
                                     m.message_header.expects_reply, data_debug(m.data)));
    }
    auto queue = channel_queue(code);
    if (!queue) {
      TOV_WARN(kTarget, fmt::format("Received message for unknown channel: {}", code));
      return;
    }
    const std::size_t size = queued_size(m);
    std::size_t held = queue->bytes.load(std::memory_order_relaxed);
    if (held + size > limits_.max_queued_bytes) {
      TOV_WARN(kTarget, "channel queue full, message dropped", {"channel", code}, {"queued_bytes", held});
      return;
    }
    queue->bytes.fetch_add(size, std::memory_order_relaxed);
    queue->count.fetch_add(1, std::memory_order_relaxed);
    auto sent = queue->tx.try_send(std::move(m));
    if (!sent) {
      queue->bytes.fetch_sub(size, std::memory_order_relaxed);
      queue->count.fetch_sub(1, std::memory_order_relaxed);
      if (sent.error().kind == rt::TrySendError<Message>::Kind::full) {
        TOV_WARN(kTarget, "channel queue full, message dropped", {"channel", code},
                 {"queued", limits_.max_queued_messages});
      }
      // A closed queue belongs to a cancelled channel or an ended connection.
    }
  }

  void took_from_queue(ChannelQueue& queue, const Message& m) {
    queue.bytes.fetch_sub(queued_size(m), std::memory_order_relaxed);
    queue.count.fetch_sub(1, std::memory_order_relaxed);
  }

  // Stores the waiter of `identifier`, unless the connection has ended.
  // Returns false when it has (the caller still writes, then reports the
  // closed connection).
  bool add_pending(std::uint32_t identifier, std::int32_t channel, rt::OneshotSender<ReplyResult> tx) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    pending_.insert_or_assign(identifier, PendingReply{channel, std::move(tx)});
    return true;
  }

  void remove_pending(std::uint32_t identifier) {
    std::optional<PendingReply> gone;  // dropped outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(identifier); it != pending_.end()) {
      gone.emplace(std::move(it->second));
      pending_.erase(it);
    }
  }

  // Hands a reply to the caller waiting for its identifier. False when no
  // one waits for it (the message then takes the usual route).
  bool dispatch_pending_reply(Message& m) {
    if (m.message_header.conversation_index == 0) return false;
    std::optional<PendingReply> waiter;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(m.message_header.identifier);
      if (it == pending_.end()) return false;
      waiter.emplace(std::move(it->second));
      pending_.erase(it);
    }
    if (!waiter->tx.send(std::move(m))) {
      TOV_WARN(kTarget, "Reply waiter dropped before correlated reply was delivered");
    }
    return true;
  }

  // The connection has ended: every waiter of a reply fails, every channel
  // queue closes (what it holds can still be read), and nothing new waits.
  void mark_closed() {
    std::vector<rt::OneshotSender<ReplyResult>> waiters;
    std::vector<std::shared_ptr<ChannelQueue>> queues;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& [id, p] : pending_) waiters.push_back(std::move(p.tx));
      pending_.clear();
      for (auto& [code, q] : queues_) queues.push_back(q);
    }
    for (auto& q : queues) q->tx.close();
    for (auto& w : waiters) (void)w.send(std::unexpected(connection_closed_error()));  // a gone waiter needs nothing
  }

  void set_capabilities(plist::Value v) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(v);
  }
  std::optional<plist::Value> capabilities() const {
    std::lock_guard lock(mutex_);
    return capabilities_;
  }

  // Hands `bytes` to the connection's writer and waits until they are
  // written and flushed.
  asio::awaitable<std::expected<void, core::CorvexError>> write_all(platform::Bytes bytes) {
    auto [done_tx, done_rx] = rt::make_oneshot<core::IoResult<void>>();
    rt::Sender<WriteJob> writer = writer_;  // one Sender object per awaiting task
    auto queued = co_await writer.send(WriteJob{std::move(bytes), std::move(done_tx)});
    if (!queued) co_return std::unexpected(connection_closed_error());
    auto done = co_await done_rx.receive();
    if (!done) co_return std::unexpected(connection_closed_error());
    if (!*done) co_return std::unexpected(core::CorvexError(done->error()));
    co_return std::expected<void, core::CorvexError>{};
  }

  // Writes one method call. When `pending` is given, the caller's waiter is
  // stored under the identifier before the bytes go out, so the reply can
  // never arrive before it.
  asio::awaitable<std::expected<void, core::CorvexError>> send_method(std::int32_t code, plist::Value method,
                                                                 std::optional<Arguments> arguments,
                                                                 bool expects_reply, std::uint32_t identifier,
                                                                 std::optional<rt::OneshotSender<ReplyResult>> pending) {
    std::optional<dtx::Aux> aux;
    if (arguments) aux = dtx::Aux{{}, std::move(*arguments)};
    Message m = dtx::method_call(identifier, code, expects_reply, std::move(method), std::move(aux));
    TOV_DEBUG(kTarget, fmt::format("[{}] Sending message: {}", label, dtx::debug_text(m)));
    platform::Bytes bytes;
    if (auto s = m.serialize(bytes); !s) co_return std::unexpected(to_corvex_error(s.error()));
    co_return co_await send_bytes(identifier, code, std::move(bytes), std::move(pending));
  }

  // Writes one whole message already in bytes; `pending` as for `send_method`.
  asio::awaitable<std::expected<void, core::CorvexError>> send_bytes(
      std::uint32_t identifier, std::int32_t code, platform::Bytes bytes,
      std::optional<rt::OneshotSender<ReplyResult>> pending) {
    bool ended = false;
    if (pending) ended = !add_pending(identifier, code, std::move(*pending));
    auto written = co_await write_all(std::move(bytes));
    if (!written) {
      if (pending) remove_pending(identifier);
      co_return std::unexpected(std::move(written.error()));
    }
    if (ended) co_return std::unexpected(connection_closed_error());
    co_return std::expected<void, core::CorvexError>{};
  }

  asio::awaitable<ReplyResult> call_with_reply(std::int32_t code, std::string method,
                                               std::optional<Arguments> arguments) {
    const std::uint32_t id = next_identifier();
    co_return co_await await_reply(id, [&](rt::OneshotSender<ReplyResult> tx) {
      return send_method(code, plist::Value(std::move(method)), std::move(arguments), true, id, std::move(tx));
    });
  }

  asio::awaitable<ReplyResult> call_written_with_reply(std::int32_t code, std::uint32_t id, platform::Bytes bytes) {
    TOV_DEBUG(kTarget, "sending written call", {"channel", code}, {"identifier", id}, {"length", bytes.size()});
    co_return co_await await_reply(id, [&](rt::OneshotSender<ReplyResult> tx) {
      return send_bytes(id, code, std::move(bytes), std::move(tx));
    });
  }

  // Sends a call through `send(tx)` with its reply waiter stored under `id`
  // and waits for the reply.
  template <typename Send>
  asio::awaitable<ReplyResult> await_reply(std::uint32_t id, Send send) {
    auto [tx, rx] = rt::make_oneshot<ReplyResult>();
    // A caller that stops waiting (its task is aborted) leaves no entry behind.
    struct Forget {
      Shared* shared;
      std::uint32_t id;
      ~Forget() { shared->remove_pending(id); }
    } forget{this, id};
    auto sent = co_await send(std::move(tx));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto reply = co_await rx.receive();
    if (reply) co_return std::move(*reply);
    if (closed()) co_return std::unexpected(connection_closed_error());
    co_return std::unexpected(unexpected());
  }

  asio::awaitable<ReplyResult> read_message(std::int32_t code) {
    auto queue = channel_queue(code);
    if (!queue) co_return std::unexpected(unknown_channel(code));
    rt::Receiver<Message> rx = queue->rx;
    auto got = co_await rx.receive();
    if (got) {
      took_from_queue(*queue, *got);
      co_return std::move(*got);
    }
    // The queue closed under us: the connection ended, or the hub cancelled
    // the channel.
    if (closed()) co_return std::unexpected(connection_closed_error());
    co_return std::unexpected(unknown_channel(code));
  }

  std::optional<Message> try_read_message(std::int32_t code) {
    auto queue = channel_queue(code);
    if (!queue) return std::nullopt;
    auto got = queue->rx.try_receive();
    if (!got) return std::nullopt;
    took_from_queue(*queue, *got);
    return std::move(*got);
  }

  std::size_t queued_messages(std::int32_t code) const {
    auto queue = channel_queue(code);
    return queue ? queue->count.load(std::memory_order_relaxed) : 0;
  }

 private:
  ClientLimits limits_;
  rt::Sender<WriteJob> writer_;

  mutable std::mutex mutex_;  // guards the maps, the flag and the capabilities; never held across a wait
  std::map<std::int32_t, std::shared_ptr<ChannelQueue>> queues_;
  std::map<std::int32_t, std::string> metadata_;
  std::map<std::uint32_t, PendingReply> pending_;
  std::optional<plist::Value> capabilities_;
  bool closed_ = false;

  std::atomic<std::uint32_t> next_id_{0};
  std::atomic<std::int32_t> next_code_{1};
};

}  // namespace detail

// ---- the connection task ---------------------------------------------------------

namespace {

using detail::Shared;

// The identifier of an incoming channel request: a String, or an archived
// string.
std::expected<std::string, core::CorvexError> decode_identifier(const dtx::AuxValue& v) {
  if (const auto* s = v.get_if<dtx::aux::String>()) return s->text;
  if (const auto* a = v.get_if<dtx::aux::Array>()) {
    auto decoded = keyed_archive::from_bytes(a->bytes);
    if (!decoded) return std::unexpected(core::CorvexError(core::DvtError(decoded.error())));
    if (const auto* s = decoded->as_string()) return *s;
  }
  return std::unexpected(unexpected());
}

std::expected<std::int32_t, core::CorvexError> decode_channel_code(const dtx::AuxValue& v) {
  if (const auto* u = v.get_if<dtx::aux::U32>(); u && u->value <= 2147483647u) {
    return static_cast<std::int32_t>(u->value);
  }
  if (const auto* i = v.get_if<dtx::aux::I64>();
      i && i->value >= std::numeric_limits<std::int32_t>::min() && i->value <= std::numeric_limits<std::int32_t>::max()) {
    return static_cast<std::int32_t>(i->value);
  }
  return std::unexpected(unexpected());
}

std::optional<plist::Value> decode_capabilities(const dtx::AuxValue& v) {
  const auto* a = v.get_if<dtx::aux::Array>();
  if (!a) {
    TOV_WARN(kTarget, fmt::format("Failed to decode remote capabilities: {}", unexpected().message()));
    return std::nullopt;
  }
  auto decoded = keyed_archive::from_bytes(a->bytes);
  if (!decoded) {
    TOV_WARN(kTarget, fmt::format("Failed to decode remote capabilities: {}", decoded.error().message()));
    return std::nullopt;
  }
  if (!decoded->as_dict()) {
    TOV_WARN(kTarget, fmt::format("Failed to decode remote capabilities: {}", unexpected().message()));
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Answers the hub's request to open a channel towards us: register it, then
// acknowledge with an empty reply. False when the message is not a usable
// request (it then goes to the root channel's queue).
asio::awaitable<bool> handle_channel_request(Shared& shared, const Message& m) {
  if (!m.aux) {
    TOV_WARN(kTarget, "Incoming channel request without aux payload");
    co_return false;
  }
  if (m.aux->values.size() < 2) {
    TOV_WARN(kTarget, "Incoming channel request missing aux values");
    co_return false;
  }
  const auto* requested = m.aux->values[0].get_if<dtx::aux::U32>();
  if (!requested) {
    TOV_WARN(kTarget, "Incoming channel request aux[0] is not U32");
    co_return false;
  }
  const std::int32_t code = dtx::negate_channel(static_cast<std::int32_t>(requested->value));
  auto identifier = decode_identifier(m.aux->values[1]);
  if (!identifier) {
    TOV_WARN(kTarget, fmt::format("Failed to decode incoming channel identifier: {}", identifier.error().message()));
    co_return false;
  }
  TOV_DEBUG(kTarget, fmt::format("Remote requested channel {} with identifier '{}'", code, *identifier));
  shared.register_channel_metadata(code, *identifier);
  shared.ensure_channel_registered(code);
  auto reply = Message::build_raw_reply(0, m.message_header.identifier, m.message_header.conversation_index, {});
  auto written = co_await shared.write_all(std::move(reply));
  if (!written) {
    TOV_WARN(kTarget, fmt::format("Failed to acknowledge incoming channel request: {}", written.error().message()));
    shared.mark_closed();
  }
  co_return true;
}

// Control messages on the root channel. True when the message was consumed.
asio::awaitable<bool> handle_control_message(Shared& shared, Message& m) {
  if (m.message_header.channel != 0 || !m.data) co_return false;
  const auto* selector = m.data->as_string();
  if (!selector) co_return false;

  if (*selector == kCapabilitiesSelector) {
    if (!m.aux) {
      TOV_WARN(kTarget, "Capabilities notification without aux payload");
    } else if (m.aux->values.empty()) {
      TOV_WARN(kTarget, "Capabilities notification missing payload");
    } else if (auto caps = decode_capabilities(m.aux->values[0])) {
      TOV_DEBUG(kTarget, fmt::format("Received remote capabilities: <{} entries>", caps->as_dict()->size()));
      shared.set_capabilities(std::move(*caps));
      shared.enqueue_message(std::move(m));
    }
    co_return true;
  }

  if (*selector == kSelectorChannelCanceled) {
    if (!m.aux) {
      TOV_WARN(kTarget, "Incoming channel cancellation without aux payload");
    } else if (m.aux->values.empty()) {
      TOV_WARN(kTarget, "Incoming channel cancellation missing channel code");
    } else if (auto code = decode_channel_code(m.aux->values[0]); !code) {
      TOV_WARN(kTarget, fmt::format("Failed to decode incoming channel cancellation: {}", code.error().message()));
    } else {
      TOV_DEBUG(kTarget, fmt::format("Remote cancelled channel {}", *code));
      shared.remove_channel(*code);
    }
    co_return true;
  }

  if (*selector == kSelectorRequestChannel) co_return co_await handle_channel_request(shared, m);
  co_return false;
}

asio::awaitable<void> read_loop(std::shared_ptr<Shared> shared, core::ReadWrite& stream) {
  dtx::MessageDecoder decoder(shared->limits().decoder);
  platform::Bytes buffer(kReadChunk);
  std::optional<core::CorvexError> failure;
  while (!failure) {
    auto n = co_await stream.read(buffer);
    if (!n) {
      failure = core::CorvexError(n.error());
      break;
    }
    if (*n == 0) {
      failure = core::CorvexError(core::IoError::early_eof());
      break;
    }
    platform::ByteSpan input(buffer.data(), *n);
    while (!input.empty()) {
      auto progress = decoder.feed(input);
      if (!progress) {
        failure = to_corvex_error(progress.error());
        break;
      }
      input = input.subspan(progress->consumed);
      if (!progress->message) {
        if (progress->consumed == 0) break;
        continue;
      }
      Message m = std::move(*progress->message);
      TOV_DEBUG(kTarget, fmt::format("[{}] Read message: {}", shared->label, dtx::debug_text(m)));
      if (shared->dispatch_pending_reply(m)) continue;
      if (co_await handle_control_message(*shared, m)) continue;
      shared->enqueue_message(std::move(m));
    }
  }
  TOV_WARN(kTarget, fmt::format("[{}] RemoteServer reader exiting: {} ({})", shared->label, failure->message(),
                                failure->debug()));
  shared->mark_closed();
}

// The connection's one writer: whole messages, one at a time, each flushed.
// A failed write is reported to its caller only; the reader decides when the
// connection has ended.
asio::awaitable<void> write_loop(core::ReadWrite& stream, rt::Receiver<detail::WriteJob> jobs) {
  for (;;) {
    auto job = co_await jobs.receive();
    if (!job) co_return;
    auto written = co_await corvex::core::write_all(stream, job->bytes);
    if (written) written = co_await stream.flush();
    (void)job->done.send(std::move(written));  // the caller may have stopped waiting
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<Shared> shared, core::BoxedReadWrite stream,
                                     rt::Receiver<detail::WriteJob> jobs) {
  // However the task ends (the reader stopped, or the task was aborted and
  // unwinds), nobody is left waiting.
  struct CloseOnExit {
    Shared* shared;
    ~CloseOnExit() { shared->mark_closed(); }
  } close_on_exit{shared.get()};
  using namespace asio::experimental::awaitable_operators;
  // Reader and writer share this task's strand, as the stream requires.
  co_await (read_loop(shared, *stream) && write_loop(*stream, std::move(jobs)));
}

}  // namespace

// ---- Channel ---------------------------------------------------------------------

asio::awaitable<std::expected<void, core::CorvexError>> Channel::call_method(plist::Value method,
                                                                       std::optional<Arguments> arguments,
                                                                       bool expects_reply) const {
  auto shared = shared_;
  co_return co_await shared->send_method(code_, std::move(method), std::move(arguments), expects_reply,
                                         shared->next_identifier(), std::nullopt);
}

asio::awaitable<std::expected<Message, core::CorvexError>> Channel::call_method_with_reply(
    std::string method, std::optional<Arguments> arguments) const {
  auto shared = shared_;
  co_return co_await shared->call_with_reply(code_, std::move(method), std::move(arguments));
}

asio::awaitable<std::expected<Message, core::CorvexError>> Channel::call_written_with_reply(
    std::uint32_t identifier, platform::Bytes message) const {
  auto shared = shared_;
  co_return co_await shared->call_written_with_reply(code_, identifier, std::move(message));
}

std::uint32_t Channel::next_identifier() const { return shared_->next_identifier(); }

asio::awaitable<std::expected<Message, core::CorvexError>> Channel::read_message() const {
  auto shared = shared_;
  co_return co_await shared->read_message(code_);
}

std::optional<Message> Channel::try_read_message() const {
  return shared_->try_read_message(code_);
}

// ---- RemoteServerClient -------------------------------------------------------------

RemoteServerClient::RemoteServerClient(asio::any_io_executor executor, core::BoxedReadWrite stream, ClientLimits limits) {
  auto [jobs_tx, jobs_rx] = rt::make_channel<detail::WriteJob>(kWriteQueue);
  shared_ = std::make_shared<Shared>(limits, std::move(jobs_tx));
  shared_->ensure_channel_registered(0);
  task_ = rt::spawn(executor, run_connection(shared_, std::move(stream), std::move(jobs_rx)));
}

RemoteServerClient::RemoteServerClient(RemoteServerClient&&) noexcept = default;

RemoteServerClient& RemoteServerClient::operator=(RemoteServerClient&& other) noexcept {
  if (this != &other) {
    task_.abort();
    shared_ = std::move(other.shared_);
    task_ = std::move(other.task_);
  }
  return *this;
}

RemoteServerClient::~RemoteServerClient() {
  task_.abort();
}

Channel RemoteServerClient::root_channel() const {
  return Channel(shared_, 0);
}

Channel RemoteServerClient::channel(std::int32_t code) const {
  return Channel(shared_, code);
}

asio::awaitable<std::expected<void, core::CorvexError>> RemoteServerClient::announce_capabilities() const {
  auto capabilities = keyed_archive::encode_to_bytes(plist::Value(local_capabilities()));
  // A fixed two-entry dictionary always archives; this is a bug if it shows.
  if (!capabilities) co_return std::unexpected(core::CorvexError::internal_error("capabilities could not be archived"));
  Arguments arguments;
  arguments.push_back({dtx::aux::Array{std::move(*capabilities)}});
  co_return co_await root_channel().call_method(plist::Value(std::string(kCapabilitiesSelector)), std::move(arguments),
                                                false);
}

asio::awaitable<std::expected<Channel, core::CorvexError>> RemoteServerClient::make_channel(std::string identifier) {
  auto shared = shared_;
  const std::int32_t code = shared->next_code();
  shared->register_channel_metadata(code, identifier);
  shared->ensure_channel_registered(code);
  Arguments args;
  args.push_back(dtx::AuxValue{dtx::aux::U32{static_cast<std::uint32_t>(code)}});
  args.push_back(dtx::AuxValue{dtx::aux::Array{archive(plist::Value(std::move(identifier)))}});
  auto reply = co_await shared->call_with_reply(0, std::string(kSelectorRequestChannel), std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->data) {
    TOV_WARN(kTarget, fmt::format("make_channel: unexpected reply payload: {}", data_debug(reply->data)));
    co_return std::unexpected(unexpected());
  }
  co_return Channel(shared, code);
}

asio::awaitable<std::expected<Message, core::CorvexError>> RemoteServerClient::call_method_with_reply(
    std::int32_t code, std::string method, std::optional<Arguments> arguments) {
  auto shared = shared_;
  co_return co_await shared->call_with_reply(code, std::move(method), std::move(arguments));
}

asio::awaitable<std::expected<Message, core::CorvexError>> RemoteServerClient::read_message(std::int32_t code) {
  auto shared = shared_;
  co_return co_await shared->read_message(code);
}

bool RemoteServerClient::is_closed() const {
  return shared_->closed();
}

std::size_t RemoteServerClient::queued_messages(std::int32_t code) const {
  return shared_->queued_messages(code);
}

std::optional<plist::Value> RemoteServerClient::remote_capabilities() const {
  return shared_->capabilities();
}

}  // namespace corvex::dvt
