// Decodes arbitrary bytes as one IP packet carrying TCP; a packet that
// decodes must encode and decode back to the same segment. The same bytes
// also go through the stream framer in uneven pieces, and every packet it
// yields is fed to a connection (established or still connecting, as the
// first byte says) whose output, reads and timers run after each one: no
// crash, no endless output, no segment over the MSS, nothing buffered past
// the buffers' capacities.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>

#include "corvex/tcp/connection.hpp"
#include "corvex/tcp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::tcp;
  const platform::ByteSpan input(reinterpret_cast<const std::byte*>(data), size);
  if (auto p = decode_packet(input)) {
    platform::Bytes again;
    encode_packet(again, p->src, p->dst, p->tcp, p->payload, 7);
    auto q = decode_packet(again);
    if (!q || q->src != p->src || q->dst != p->dst || !(q->tcp == p->tcp) ||
        q->payload.size() != p->payload.size() ||
        (!p->payload.empty() && std::memcmp(q->payload.data(), p->payload.data(), p->payload.size()) != 0)) {
      std::abort();
    }
  }
  ConnectionConfig cfg;
  cfg.local_port = 49152;
  cfg.remote_port = 58783;
  cfg.iss = 0xfffffff0u;  // the sequence space wraps early
  cfg.mss = 1000;
  cfg.send_capacity = 8192;
  cfg.recv_capacity = 8192;
  auto now = TimePoint{} + std::chrono::hours(1);
  Connection conn(cfg, now);
  platform::Bytes out;
  std::byte sink[1500];
  auto run = [&](std::uint8_t knob) {
    for (int i = 0;; ++i) {
      auto h = conn.poll_transmit(now, out);
      if (!h) break;
      if (i > 10000 || out.size() > cfg.mss) std::abort();
    }
    if (knob & 1) (void)conn.recv(sink);
    if (knob & 2) (void)conn.send(platform::ByteSpan(reinterpret_cast<const std::byte*>(data), size));
    if ((knob & 0x1c) == 0x1c) conn.shutdown_write();
    if (knob == 0xff) conn.abandon();
    if (knob & 0x20) {
      if (auto d = conn.next_deadline()) now = std::max(now, *d);
    }
    if (conn.readable() > cfg.recv_capacity || conn.send_room() > cfg.send_capacity) std::abort();
  };
  run(0);
  if (size > 0 && (data[0] & 1) != 0) {
    TcpHeader synack;
    synack.src_port = cfg.remote_port;
    synack.dst_port = cfg.local_port;
    synack.seq = 0xfffffff8u;
    synack.ack = cfg.iss + 1;
    synack.flags = flags::SYN | flags::ACK;
    synack.window = 65535;
    synack.mss = 536;
    conn.on_segment(synack, {}, now);
    run(2);
  }

  PacketFramer framer;
  std::size_t at = 0;
  std::size_t step = 1;
  while (at < size) {
    auto room = framer.prepare();
    if (room.empty()) break;
    auto n = std::min({room.size(), size - at, step});
    std::memcpy(room.data(), data + at, n);
    framer.commit(n);
    at += n;
    step = step * 3 + 1;
    for (;;) {
      auto next = framer.next();
      if (!next || !*next) break;
      if (auto p = decode_packet(**next)) {
        conn.on_segment(p->tcp, p->payload, now);
        run(static_cast<std::uint8_t>(p->tcp.window));
      }
    }
  }
  return 0;
}
