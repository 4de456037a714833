// Device TLS against Python's ssl module as the phone's side.
#include "corvex/sni/sni.hpp"

#include <gtest/gtest.h>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "device_support.hpp"
#include "corvex/core/socket_stream.hpp"
#include "test_paths.hpp"

namespace corvex {
namespace {

using testing::ChildProcess;
using testing::pairing_bytes;
using testing::pairing_dir;

// Loads the named variant from the pairing fixtures and parses it, so each test starts from a real
// pairing record. The variant name goes into the failure text because several tests load different
// ones.
pairing_file::PairingFile record(const std::string& variant) {
  auto file = pairing_file::PairingFile::from_bytes(pairing_bytes(variant));
  EXPECT_TRUE(file.has_value()) << variant;
  return std::move(*file);
}

// Options for the Python child that plays the phone. File names are relative to the pairing
// directory. The defaults describe a TLS 1.3 echo peer that holds the device certificate and asks
// for no client certificate, so a test sets only what it changes.
struct Peer {
  std::string cert = "device_chain.pem";
  std::string key = "device_key.pem";
  std::string max_version = "1.3";
  std::string client_ca;  // empty: no client certificate asked
  std::string mode = "echo";
  bool weak = false;
};

// Turns the options into the child's argument list. The optional flags are added only when set:
// with an empty `client_ca` the peer never gets `--client-ca`.
std::vector<std::string> peer_args(const Peer& p) {
  auto dir = pairing_dir().string() + "/";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   tov_test::source_dir() + "/tests/support/tls_peer.py",
                                   "--cert",
                                   dir + p.cert,
                                   "--key",
                                   dir + p.key,
                                   "--max-version",
                                   p.max_version,
                                   "--mode",
                                   p.mode};
  if (!p.client_ca.empty()) {
    args.push_back("--client-ca");
    args.push_back(dir + p.client_ca);
  }
  if (p.weak) args.push_back("--weak");
  return args;
}

// What one exchange produced. `handshake_error` means something only while `handshake_ok` is
// false. After a good handshake either `echoed` is filled or `read_error` is set, not both.
struct Outcome {
  bool handshake_ok = false;
  core::IoError handshake_error;
  std::string echoed;
  std::optional<core::IoError> read_error;
};

// Connects to the peer, upgrades to TLS and sends "ping" through it.
Outcome exchange(const Peer& peer, const pairing_file::PairingFile& file) {
  // Declared before everything that talks to it, so the child is destroyed last. The first line it
  // prints is the port to connect to, so the connect below cannot start before the peer has
  // announced itself.
  ChildProcess child(peer_args(peer));
  auto port = static_cast<std::uint16_t>(std::stoi(child.first_line()));
  auto config = sni::create_client_config(file);
  // A config failure marks the test as failed here, even in tests that expect `handshake_ok` to be
  // false, so it cannot pass for a refused handshake.
  if (!config) {
    ADD_FAILURE() << config.error().debug();
    return {};
  }
  // The lambda captures locals by reference. That holds because `run_on_io` hands back the
  // finished Outcome, so the coroutine is done before this frame goes away.
  return testing::run_on_io([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto tls = co_await sni::handshake(*config, "Device", core::make_tcp_stream(std::move(socket)));
    if (!tls) {
      // A failed handshake is returned as data instead of being reported, since the refusal tests
      // want to look at its kind. Nothing is written to the stream in that case.
      out.handshake_error = tls.error();
      co_return out;
    }
    out.handshake_ok = true;
    auto& stream = **tls;
    // The write is expected to succeed even when the peer is going to refuse our certificate: a
    // TLS 1.3 client may send as soon as its own side of the handshake is done. Such a refusal is
    // picked up by the read below.
    auto w = co_await core::write_all(stream, platform::as_bytes("ping"));
    EXPECT_TRUE(w.has_value());
    // Four bytes, the length of "ping". A peer that ends the stream earlier gives a read error,
    // not a short echo.
    std::array<std::byte, 4> buf{};
    auto r = co_await core::read_exact(stream, buf);
    if (!r) {
      out.read_error = r.error();
    } else {
      out.echoed = std::string(platform::as_chars(buf));
    }
    (void)co_await stream.shutdown();  // result irrelevant: the test is over
    co_return out;
  });
}

TEST(DeviceTlsTest, TalksToThePhoneOverTls13And12) {
  auto file = record("pem");
  for (const char* version : {"1.3", "1.2"}) {
    SCOPED_TRACE(version);
    Peer peer;
    // Capping the peer's version makes both sides settle on 1.2 in the second round; our side is
    // configured the same way in both.
    peer.max_version = version;
    auto out = exchange(peer, file);
    ASSERT_TRUE(out.handshake_ok) << out.handshake_error.debug();
    EXPECT_EQ(out.echoed, "ping");
  }
}

TEST(DeviceTlsTest, AcceptsPhoneCertificatesByPairingRecordNotByNameOrTime) {
  auto file = record("pem");
  // An expired certificate issued by the pairing root, naming no host.
  Peer expired;
  expired.cert = "expired_device.pem";
  expired.key = "expired_device_key.pem";
  auto out = exchange(expired, file);
  ASSERT_TRUE(out.handshake_ok) << out.handshake_error.debug();
  EXPECT_EQ(out.echoed, "ping");
}

// The client judges the server's certificate during the handshake in both versions, so the refusal
// must come from `handshake` itself, with the kind for bad data and not the one for a closed
// connection.
TEST(DeviceTlsTest, RefusesAPhoneCertificateFromAnotherRoot) {
  auto file = record("pem");
  for (const char* version : {"1.3", "1.2"}) {
    Peer stranger;
    stranger.cert = "stranger.pem";
    stranger.key = "stranger_key.pem";
    stranger.max_version = version;
    auto out = exchange(stranger, file);
    EXPECT_FALSE(out.handshake_ok) << version;
    EXPECT_EQ(out.handshake_error.kind, core::IoError::Kind::InvalidData) << out.handshake_error.debug();
  }
}

TEST(DeviceTlsTest, PresentsTheHostCertificateWhenAsked) {
  auto file = record("pem");
  Peer peer;
  // Makes the peer demand a client certificate issued under the pairing root. The echo is the real
  // proof here: in TLS 1.3 `handshake_ok` alone does not show that the peer accepted our
  // certificate.
  peer.client_ca = "root.pem";
  auto out = exchange(peer, file);
  ASSERT_TRUE(out.handshake_ok) << out.handshake_error.debug();
  EXPECT_EQ(out.echoed, "ping");
}

// The default peer speaks TLS 1.3, where the client finishes before the server has checked the
// client certificate. The handshake therefore succeeds and the peer's alert arrives in place of
// the echo. Under TLS 1.2 the server's verdict comes before its Finished message, so this
// expectation holds for 1.3 only.
TEST(DeviceTlsTest, Tls13RefusalOfOurCertificateShowsOnTheFirstRead) {
  auto file = record("pem");
  Peer peer;
  peer.client_ca = "stranger.pem";  // our host certificate is not issued under it
  auto out = exchange(peer, file);
  ASSERT_TRUE(out.handshake_ok) << out.handshake_error.debug();
  ASSERT_TRUE(out.read_error.has_value());
  EXPECT_EQ(out.read_error->kind, core::IoError::Kind::InvalidData) << out.read_error->debug();
}

TEST(DeviceTlsTest, PeerClosingDuringTheHandshakeIsAnEarlyEnd) {
  auto file = record("pem");
  Peer peer;
  peer.mode = "close";
  auto out = exchange(peer, file);
  ASSERT_FALSE(out.handshake_ok);
  // This kind lets callers tell a connection that went away from a certificate that was refused,
  // which gives InvalidData in the tests above.
  EXPECT_EQ(out.handshake_error.kind, core::IoError::Kind::UnexpectedEof);
  EXPECT_EQ(out.handshake_error.text, "tls handshake eof");
}

TEST(DeviceTlsTest, WorksWithSha1SignedPairingCertificates) {
  auto file = record("sha1");
  Peer peer;
  // Only the certificate is replaced. The key stays `device_key.pem`, so this certificate has to
  // carry the same public key.
  peer.cert = "sha1_device.pem";
  peer.weak = true;
  auto out = exchange(peer, file);
  ASSERT_TRUE(out.handshake_ok) << out.handshake_error.debug();
  EXPECT_EQ(out.echoed, "ping");
}

// A reader task beside a writer task on one TLS stream (the tunnel runs its
// stream this way). The peer echoes everything, so a writer that waited for
// the reader, or two coroutines writing ciphertext at once, would stall or
// corrupt the records.
TEST(DeviceTlsTest, ConcurrentReaderAndWriterShareOneSession) {
  auto file = record("pem");
  ChildProcess child(peer_args(Peer{}));
  auto port = static_cast<std::uint16_t>(std::stoi(child.first_line()));
  auto config = sni::create_client_config(file);
  ASSERT_TRUE(config.has_value());
  // 1 MiB, which the loop below sends as 64 writes of 16 KiB, the largest plaintext a single TLS
  // record may carry.
  platform::Bytes payload(1 << 20);
  // Neighbouring bytes differ by 16 or 17 (0, 16, 32, 49 and so on, modulo 256), so bytes lost or
  // shifted by a few places show up in the final comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::byte>((i * 131) >> 3);
  auto echoed = testing::run_on_io([&]() -> asio::awaitable<platform::Bytes> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto tls = co_await sni::handshake(*config, "Device", core::make_tcp_stream(std::move(socket)));
    // gtest's ASSERT macros use a plain `return`, which a coroutine does not allow. Hence EXPECT
    // followed by an explicit `co_return`.
    EXPECT_TRUE(tls.has_value());
    if (!tls) co_return platform::Bytes{};
    core::ReadWrite& stream = **tls;
    platform::Bytes got(payload.size());
    // The closure is kept in a named variable because the coroutine reaches its captures through
    // it. Calling a temporary lambda would leave the coroutine with dangling captures.
    auto reader = [&]() -> asio::awaitable<void> {
      auto r = co_await core::read_exact(stream, got);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
    };
    auto reading = asio::co_spawn(ex, reader(), asio::use_awaitable);
    for (std::size_t at = 0; at < payload.size(); at += 16 * 1024) {
      // `subspan` needs the full 16 KiB to be there, which holds because the payload size is a
      // multiple of it. Another payload size would need a shorter last piece.
      auto w = co_await core::write_all(stream, std::span(payload).subspan(at, 16 * 1024));
      EXPECT_TRUE(w.has_value());
      auto f = co_await stream.flush();
      EXPECT_TRUE(f.has_value());
    }
    // Must finish before this frame ends and before `got` is returned, since the reader fills
    // `got` in place and uses `stream` by reference.
    co_await std::move(reading);
    (void)co_await stream.shutdown();  // the test is over either way
    co_return got;
  });
  // Also fails after a refused handshake, which returns an empty buffer.
  EXPECT_TRUE(echoed == payload);
}

TEST(ClientConfigTest, PicksTheFirstPrivateKeySectionAndReportsBadKeys) {
  struct Row {
    const char* variant;
    // Empty when the config must build; otherwise the kind of error that must come back.
    std::optional<core::CorvexError::Kind> error;
  };
  const Row rows[] = {
      {"pem", std::nullopt},
      // A certificate section first, then the RSA key.
      {"key_after_cert", std::nullopt},
      // "PRIVATE KEY" (the matching RSA key) before an unrelated EC key:
      // taking the EC key would fail the key/certificate check.
      {"pkcs8_then_ec", std::nullopt},
      {"no_key", core::CorvexError::Kind::PemParseFailed},
      {"malformed_key", core::CorvexError::Kind::PemParseFailed},
      {"wrong_key", core::CorvexError::Kind::Tls},
      // The root "certificate" is the bytes of a broken PEM text.
      {"begin_without_end", core::CorvexError::Kind::Tls},
  };
  for (const auto& row : rows) {
    auto config = sni::create_client_config(record(row.variant));
    if (!row.error) {
      // The streamed message is evaluated only when the check fails, so `error()` is not called on
      // a config that holds a value.
      EXPECT_TRUE(config.has_value()) << row.variant << " " << config.error().debug();
    } else {
      ASSERT_FALSE(config.has_value()) << row.variant;
      EXPECT_EQ(config.error().kind(), *row.error) << row.variant << " " << config.error().debug();
    }
  }
}

// Checks the two ways to be accepted separately. The host certificate differs from the recorded
// device certificate, so it can pass only as a child of the root; the stranger is neither.
TEST(NoServerNameVerificationTest, AcceptsThePinnedCertificateOrChildrenOfTheRoot) {
  auto file = record("pem");
  auto stranger = testing::read_file(pairing_dir() / "stranger.der");
  auto v = sni::NoServerNameVerification::create(file.root_certificate(), file.device_certificate());
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->verify_server_cert(file.device_certificate(), {}).has_value());
  EXPECT_TRUE(v->verify_server_cert(file.host_certificate(), {}).has_value());
  EXPECT_FALSE(v->verify_server_cert(stranger, {}).has_value());
  EXPECT_FALSE(v->verify_server_cert(platform::as_bytes("not a certificate"), {}).has_value());
  // Pinned: byte-equal to the recorded device certificate, whatever its issuer.
  auto pinned = sni::NoServerNameVerification::create(file.root_certificate(), stranger);
  ASSERT_TRUE(pinned.has_value());
  // The same certificate was refused by `v` above, so only the pin can have let it in here.
  EXPECT_TRUE(pinned->verify_server_cert(stranger, {}).has_value());
  // A root that is no certificate is reported on creation, before any peer is verified.
  EXPECT_FALSE(sni::NoServerNameVerification::create(platform::as_bytes("junk"), {}).has_value());
}

}  // namespace
}  // namespace corvex
