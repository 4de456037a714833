// `ReadWrite` over an operating-system socket: the Unix-domain or TCP stream
// to the multiplexer (and, after Connect, to a phone port).
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "corvex/core/read_write.hpp"

namespace corvex::core {

// Takes ownership of a connected socket. The stream's operations complete on
// the socket's executor; they are cancelled when the stream is dropped.
[[nodiscard]] BoxedReadWrite make_unix_stream(asio::local::stream_protocol::socket socket);
[[nodiscard]] BoxedReadWrite make_tcp_stream(asio::ip::tcp::socket socket);

}  // namespace corvex::core
