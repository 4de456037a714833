// The multiplexer client against the simulated multiplexer (tests/sim), and
// packet edge cases over a socket pair.
#include "corvex/usbmuxd/usbmuxd.hpp"

#include <map>

#include <gtest/gtest.h>
#include <asio/local/connect_pair.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "device_support.hpp"
#include "corvex/core/socket_stream.hpp"
#include "sim_process.hpp"

namespace corvex::usbmuxd {
namespace {

using nlohmann::json;
using testing::run_on_io;
using testing::run_python;

// The address names the socket of a running sim, so the sim has to outlive the connections made
// through it.
usbmuxd::UsbmuxdAddr sim_addr(const tovsim::SimProcess& sim) {
  return usbmuxd::UsbmuxdAddr::UnixSocket{sim.socket_path()};
}

// Aborts on failure because it has no sim to return, and the fatal ASSERT macros work only in
// functions returning void. The failure is recorded first so that the reason is printed.
tovsim::SimProcess start_sim(const json& config) {
  auto sim = tovsim::SimProcess::start(config);
  if (!sim) {
    ADD_FAILURE() << sim.error();
    std::abort();
  }
  return std::move(*sim);
}

// Unwraps a result the test cannot go on without; an error is reported and ends the process. Use
// it for setup, not for calls whose failure is being tested.
template <typename T>
T must(std::expected<T, core::CorvexError> r) {
  if (!r) {
    ADD_FAILURE() << r.error().debug();
    std::abort();
  }
  return std::move(*r);
}

// A value without a colon is taken as a socket path, even a relative one. A value with a colon
// must be a literal IP address and port, so a host name, port 65536, an empty port, IPv6 without
// brackets and even the path "/run/a:b" are errors. Bytes that are not valid UTF-8 count as an
// unset variable and give the default path.
TEST(UsbmuxdAddrTest, ReadsTheEnvironmentValue) {
  struct Row {
    const char* value;
    std::string debug;  // empty: address-parse error
  };
  const Row rows[] = {
      {nullptr, "UnixSocket(\"/var/run/usbmuxd\")"},
      {"/tmp/mux.sock", "UnixSocket(\"/tmp/mux.sock\")"},
      {"relative path", "UnixSocket(\"relative path\")"},
      {"127.0.0.1:27015", "TcpSocket(127.0.0.1:27015)"},
      {"[::1]:27015", "TcpSocket([::1]:27015)"},
      {"localhost:27015", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:", ""},
      {"::1:27015", ""},
      {"/run/a:b", ""},
      {"\xff\xfe:1", "UnixSocket(\"/var/run/usbmuxd\")"},
  };
  for (const auto& row : rows) {
    auto got = usbmuxd::UsbmuxdAddr::from_env_value(row.value);
    if (row.debug.empty()) {
      ASSERT_FALSE(got.has_value()) << row.value;
      EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::AddrParseError);
    } else {
      // The first row passes a null pointer, which must not be streamed as a C string.
      ASSERT_TRUE(got.has_value()) << (row.value ? row.value : "unset");
      EXPECT_EQ(got->debug(), row.debug);
    }
  }
}

// The tag has four different bytes, so a wrong byte order would show: 0xA1B2C3D4 must come back as
// 2712847316.
TEST(UsbmuxdPacketTest, EncodesTheLittleEndianHeaderBeforeAnXmlBody) {
  platform::plist::Dictionary body;
  body.insert("MessageType", "ListDevices");
  body.insert("kLibUSBMuxVersion", 3);
  auto packet = must(encode_packet(body, 0xA1B2C3D4));
  // Python's own struct and plistlib read the packet, so an error shared by our encoder and
  // decoder cannot hide. The size must count the 16 header bytes as well as the body, and the keys
  // must keep their insertion order.
  const char* check = R"(
import plistlib, struct, sys, json
raw = sys.stdin.buffer.read()
size, version, mtype, tag = struct.unpack("<4I", raw[:16])
print(json.dumps([size == len(raw), version, mtype, tag, list(plistlib.loads(raw[16:]).items())]))
)";
  EXPECT_EQ(run_python(check, packet),
            "[true, 1, 8, 2712847316, [[\"MessageType\", \"ListDevices\"], [\"kLibUSBMuxVersion\", 3]]]\n");
}

// Reads one reply that a peer has already written over a socket pair.
std::expected<platform::plist::Dictionary, core::CorvexError> read_raw(platform::Bytes bytes) {
  return run_on_io([&]() -> asio::awaitable<std::expected<platform::plist::Dictionary, core::CorvexError>> {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    co_await asio::async_write(b, asio::buffer(bytes), asio::use_awaitable);
    // Closing the writing end turns a missing remainder into an end of stream; left open, the read
    // of a cut packet would wait forever.
    b.close();
    usbmuxd::UsbmuxdConnection conn(core::make_unix_stream(std::move(a)), 0);
    co_return co_await conn.read_plist();
  });
}

// Builds a header with no body, so the size may promise bytes that never come. The default version
// and type are those our own requests carry.
platform::Bytes header(std::uint32_t size, std::uint32_t version = 1, std::uint32_t type = 8, std::uint32_t tag = 0) {
  platform::Bytes out;
  platform::ByteWriter w(out);
  w.u32le(size);
  w.u32le(version);
  w.u32le(type);
  w.u32le(tag);
  return out;
}

// The size counts the header, so 16 means an empty body: the length is accepted and the failure
// comes from parsing nothing as a plist.
TEST(UsbmuxdPacketTest, SizeFieldEdges) {
  auto empty = read_raw(header(16));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), core::CorvexError::Kind::Plist);

  // 15 and 0 are smaller than the header itself, and the other two exceed the cap. InvalidData
  // shows that the size was refused from the header; had the body been awaited, the closed socket
  // would give UnexpectedEof.
  for (std::uint32_t size : {15u, 0u, static_cast<std::uint32_t>(16 + kMaxPacketBody + 1), 0xFFFFFFFFu}) {
    auto bad = read_raw(header(size));
    ASSERT_FALSE(bad.has_value()) << size;
    ASSERT_NE(bad.error().io(), nullptr) << size;
    EXPECT_EQ(bad.error().io()->kind, core::IoError::Kind::InvalidData) << size;
  }
  // At the cap the size is taken, and the missing body is an early end.
  auto at_cap = read_raw(header(static_cast<std::uint32_t>(16 + kMaxPacketBody)));
  EXPECT_EQ(at_cap.error().io()->kind, core::IoError::Kind::UnexpectedEof);

  // Seven bytes end inside the 16-byte header, which is also an early end and not a bad size.
  auto cut = read_raw(platform::Bytes(7));
  EXPECT_EQ(cut.error().io()->text, "early eof");
}

// A device whose address cannot be decoded is dropped from the list without failing the call.
// Device 6 has 8 bytes where IPv4 needs 16, so it goes; device 8 also has 8 bytes, but its length
// and family disagree, so it stays as Unknown.
TEST(UsbmuxdSimTest, ListDevicesRequestAndDeviceConversion) {
  auto sim = start_sim({{"key_type", "ec"},
                        {"phones",
                         {{{"device_id", 4}},
                          {{"device_id", 5}, {"connection", "Network"}, {"network_address", "192.168.1.5"}},
                          {{"device_id", 6}, {"connection", "Network"}, {"network_address_hex", "020000000A000001"}},
                          {{"device_id", 7}, {"connection", "Network"}, {"network_address", "fe80::1"}},
                          {{"device_id", 8}, {"connection", "Network"}, {"network_address_hex", "101E000000000000"}},
                          {{"device_id", 9}, {"connection", "usb"}}}}});
  // The 77 given to connect becomes the tag in the request header, checked below.
  auto devices = must(run_on_io([&]() -> asio::awaitable<std::expected<std::vector<usbmuxd::UsbmuxdDevice>, core::CorvexError>> {
    auto conn = co_await sim_addr(sim).connect(77);
    if (!conn) co_return std::unexpected(conn.error());
    auto first = co_await conn->get_devices();
    if (!first) co_return first;
    // The connection stays usable for another request.
    co_return co_await conn->get_devices();
  }));
  std::vector<std::string> seen;
  for (const auto& d : devices) seen.push_back(fmt::format("{} {}", d.device_id, d.connection_type.debug()));
  // Device 6 (an IPv4 structure of 8 bytes) is left out; the others keep their order.
  EXPECT_EQ(seen, (std::vector<std::string>{"4 Usb", "5 Network(192.168.1.5)", "7 Network(fe80::1)",
                                            "8 Unknown(\"Network 1E\")", "9 Unknown(\"usb\")"}));

  // Two requests show that both lists were asked for over the wire. The keys are compared as a
  // JSON array, so their order counts too.
  auto requests = sim.requests("mux", "ListDevices");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["keys"], json({"MessageType", "ClientVersionString", "kLibUSBMuxVersion"}));
  EXPECT_EQ(requests[0]["body"]["kLibUSBMuxVersion"], 3);
  EXPECT_EQ(requests[0]["body"]["ClientVersionString"].get<std::string>().size(), 10u);
  EXPECT_EQ(requests[0]["header"]["version"], 1);
  EXPECT_EQ(requests[0]["header"]["type"], 8);
  EXPECT_EQ(requests[0]["header"]["tag"], 77);
  EXPECT_EQ(requests[0]["format"], "xml");
}

// Unlike an undecodable address, which costs one device, a reply of the wrong shape fails the
// whole call. The first reply has no DeviceList; the second has the id 4294967296, one past the
// 32-bit range.
TEST(UsbmuxdSimTest, MalformedListRepliesFailWhole) {
  for (const json& reply :
       {json{{"MessageType", "Result"}, {"Number", 0}},
        json{{"DeviceList",
              {{{"DeviceID", 4294967296LL}, {"Properties", {{"ConnectionType", "USB"}, {"SerialNumber", "x"}}}}}}}}) {
    // The "on" rule makes the sim answer ListDevices with the given reply, so no phones are
    // needed.
    auto sim = start_sim(
        {{"key_type", "ec"}, {"phones", json::array()}, {"mux", {{"on", {{"ListDevices", {{"reply", reply}}}}}}}});
    auto got = run_on_io([&]() -> asio::awaitable<std::expected<std::vector<usbmuxd::UsbmuxdDevice>, core::CorvexError>> {
      auto conn = co_await sim_addr(sim).connect(0);
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await conn->get_devices();
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::Plist) << got.error().debug();
  }
}

// Requests go out as XML, but replies may be binary plists. The client also does not match a
// reply's header to its request: version 7, type 1 and tag 99 are accepted on a connection opened
// with tag 1.
TEST(UsbmuxdSimTest, BinaryRepliesAndForeignHeadersAreAccepted) {
  auto sim = start_sim(
      {{"key_type", "ec"},
       {"reply_format", "binary"},
       {"phones", {{{"device_id", 3}}}},
       {"mux",
        {{"on",
          {{"ReadBUID", {{"reply", {{"BUID", "x"}}}, {"header", {{"version", 7}, {"tag", 99}, {"type", 1}}}}}}}}}});
  auto got = run_on_io([&]() -> asio::awaitable<std::expected<platform::plist::Dictionary, core::CorvexError>> {
    auto conn = co_await sim_addr(sim).connect(1);
    if (!conn) co_return std::unexpected(conn.error());
    auto devices = co_await conn->get_devices();
    // EXPECT and not ASSERT, since ASSERT uses a plain return, which a coroutine may not contain.
    EXPECT_TRUE(devices.has_value() && devices->size() == 1);
    auto w = co_await conn->write_plist(platform::plist::Dictionary{{"MessageType", "ReadBUID"}});
    if (!w) co_return std::unexpected(w.error());
    co_return co_await conn->read_plist();
  });
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got->find("BUID")->as_string(), "x");
}

// A phone without a pair record and an udid the sim does not know end in the same error, so
// callers cannot tell them apart by it.
TEST(UsbmuxdSimTest, ReadPairRecord) {
  auto sim =
      start_sim({{"key_type", "ec"}, {"phones", {{{"device_id", 1}}, {{"device_id", 2}, {"pair_record", false}}}}});
  auto phones = sim.ready()["phones"];
  auto known = phones[0]["udid"].get<std::string>();
  auto unpaired = phones[1]["udid"].get<std::string>();
  // The three lookups share one connection and their results are collected, so this also shows
  // that a failed lookup leaves the connection usable for the next.
  auto got = run_on_io([&]() -> asio::awaitable<std::vector<std::expected<pairing_file::PairingFile, core::CorvexError>>> {
    std::vector<std::expected<pairing_file::PairingFile, core::CorvexError>> out;
    auto conn = co_await sim_addr(sim).connect(0);
    EXPECT_TRUE(conn.has_value());
    out.push_back(co_await conn->get_pair_record(known));
    out.push_back(co_await conn->get_pair_record(unpaired));
    out.push_back(co_await conn->get_pair_record("no-such-phone"));
    co_return out;
  });
  ASSERT_TRUE(got[0].has_value()) << got[0].error().debug();
  EXPECT_EQ(got[0]->host_id(), phones[0]["host_id"].get<std::string>());
  for (int i : {1, 2}) {
    ASSERT_FALSE(got[i].has_value());
    EXPECT_EQ(got[i].error().kind(), core::CorvexError::Kind::UnexpectedResponse);
    EXPECT_EQ(got[i].error().text(), "missing PairRecordData in pair record response");
  }
  auto requests = sim.requests("mux", "ReadPairRecord");
  // The record is asked for by udid, sent as PairRecordID. Entry 0 is the lookup of the paired
  // phone, which ran first.
  EXPECT_EQ(requests[0]["keys"], json({"MessageType", "PairRecordID"}));
  EXPECT_EQ(requests[0]["body"]["PairRecordID"], known);
}

// One Connect attempt and its expected outcome. An empty kind means success, and detail is then
// not compared.
struct ConnectRow {
  const char* name;
  std::uint16_t port;
  json rule;  // null: the sim answers normally
  std::optional<core::CorvexError::Kind> kind;
  std::string detail = {};  // UnexpectedResponse text or Usbmuxd message
};

// Numbers 1, 2 and 6 and a refused connection have messages of their own under the Usbmuxd kind.
// Other codes, here 4, 5 and -1, are an UnexpectedResponse. A Number sent as text is treated as
// missing, so the string "0" does not pass for a result code.
TEST(UsbmuxdSimTest, ConnectSwapsThePortBytesAndMapsResults) {
  const ConnectRow rows[] = {
      {"lockdown", 62078, nullptr, std::nullopt},
      {"nothing_listening", 1, nullptr, core::CorvexError::Kind::Usbmuxd, "device refused connection"},
      {"port_zero", 0, nullptr, core::CorvexError::Kind::Usbmuxd, "device refused connection"},
      {"bad_command",
       62078,
       {{"reply", {{"MessageType", "Result"}, {"Number", 1}}}},
       core::CorvexError::Kind::Usbmuxd,
       "bad command"},
      {"bad_device", 62078, {{"reply", {{"Number", 2}}}}, core::CorvexError::Kind::Usbmuxd, "bad device"},
      {"bad_version", 62078, {{"reply", {{"Number", 6}}}}, core::CorvexError::Kind::Usbmuxd, "usb bad version"},
      {"four",
       62078,
       {{"reply", {{"Number", 4}}}},
       core::CorvexError::Kind::UnexpectedResponse,
       "unknown usbmuxd connect error code"},
      {"five",
       62078,
       {{"reply", {{"Number", 5}}}},
       core::CorvexError::Kind::UnexpectedResponse,
       "unknown usbmuxd connect error code"},
      {"negative",
       62078,
       {{"reply", {{"Number", -1}}}},
       core::CorvexError::Kind::UnexpectedResponse,
       "unknown usbmuxd connect error code"},
      {"number_as_text",
       62078,
       {{"reply", {{"Number", "0"}}}},
       core::CorvexError::Kind::UnexpectedResponse,
       "missing Number field in usbmuxd connect response"},
      {"no_number",
       62078,
       {{"reply", {{"MessageType", "Result"}}}},
       core::CorvexError::Kind::UnexpectedResponse,
       "missing Number field in usbmuxd connect response"},
  };
  // PortNumber travels in network byte order inside an integer: 62078 is 0xF27E, swapped 0x7EF2,
  // which is 32498; 1 becomes 0x0100, or 256; 0 stays 0.
  const std::map<std::uint16_t, int> wire = {{62078, 32498}, {1, 256}, {0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json phone = {{"device_id", 12}};
    // The rule belongs to this phone and to Connect only. Without one, the sim decides by what
    // listens on the port.
    if (!row.rule.is_null()) phone["mux"] = {{"on", {{"Connect", row.rule}}}};
    // A new sim for each row keeps its request log to this row, which the count of exactly one
    // Connect below relies on.
    auto sim = start_sim({{"key_type", "ec"}, {"phones", {phone}}});
    // Sockets must not outlive the io_context: report the connection's label.
    auto got = run_on_io([&]() -> asio::awaitable<std::expected<std::string, core::CorvexError>> {
      auto conn = co_await sim_addr(sim).connect(12);
      if (!conn) co_return std::unexpected(conn.error());
      // The connection is moved in because a successful Connect turns its socket into the stream
      // to the device; no more multiplexer requests can go over it. The last argument is the label
      // returned below.
      auto corvex = co_await std::move(*conn).connect_to_device(12, row.port, "Tovrelanda");
      if (!corvex) co_return std::unexpected(corvex.error());
      EXPECT_TRUE(corvex->has_socket());
      co_return corvex->label();
    });
    // Checked before the outcome, so the request format is verified for the refused rows as well.
    auto requests = sim.requests("mux", "Connect");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["keys"], json({"MessageType", "DeviceID", "PortNumber"}));
    EXPECT_EQ(requests[0]["body"]["PortNumber"], wire.at(row.port));
    EXPECT_EQ(requests[0]["body"]["DeviceID"], 12);
    EXPECT_EQ(requests[0]["header"]["tag"], 12);
    if (!row.kind) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(*got, "Tovrelanda");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), *row.kind) << got.error().debug();
    // The text of a Usbmuxd error is read through message(), that of an UnexpectedResponse through
    // text().
    if (*row.kind == core::CorvexError::Kind::Usbmuxd) {
      EXPECT_EQ(got.error().message(), row.detail);
    } else {
      EXPECT_EQ(got.error().text(), row.detail);
    }
  }
}

// The result is turned around: the coroutine returns the error, and an empty optional would mean
// that the connection unexpectedly succeeded.
TEST(UsbmuxdSimTest, UnreachableServiceIsASocketError) {
  auto got = run_on_io([&]() -> asio::awaitable<std::optional<core::CorvexError>> {
    auto conn = co_await usbmuxd::UsbmuxdAddr(usbmuxd::UsbmuxdAddr::UnixSocket{"/nonexistent/usbmuxd"}).connect(0);
    if (conn) co_return std::nullopt;
    co_return conn.error();
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind(), core::CorvexError::Kind::Socket);
  // The cause stays available under the Socket kind, so callers can tell a missing socket file
  // from other connection failures.
  EXPECT_EQ(got->io()->kind, core::IoError::Kind::NotFound);
}

// The sim reports the address it listens on, and that text goes through the same parser as the
// environment value, so parsing and connecting are tested together.
TEST(UsbmuxdSimTest, TcpAddressFromTheEnvironmentForm) {
  auto sim = start_sim({{"key_type", "ec"}, {"tcp", true}, {"phones", {{{"device_id", 2}}}}});
  auto tcp = sim.ready()["tcp"].get<std::string>();
  auto addr = must(usbmuxd::UsbmuxdAddr::from_env_value(tcp.c_str()));
  // Makes sure the text was read as a TCP address and not taken as a socket path.
  ASSERT_NE(addr.tcp_socket(), nullptr);
  auto devices = must(run_on_io([&]() -> asio::awaitable<std::expected<std::vector<usbmuxd::UsbmuxdDevice>, core::CorvexError>> {
    auto conn = co_await addr.connect(0);
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await conn->get_devices();
  }));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, 2u);
}

}  // namespace
}  // namespace corvex::usbmuxd
