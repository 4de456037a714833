#include "platform/plist/plist.hpp"

namespace platform::plist {

namespace {
constexpr Error not_yet{Error::Kind::unsupported, 0, "not implemented yet"};
}

Format detect_format(ByteSpan) { return Format::openstep; }
std::expected<Value, Error> parse(ByteSpan, const Limits&) { return std::unexpected(not_yet); }
std::expected<Value, Error> parse_xml(ByteSpan, const Limits&) { return std::unexpected(not_yet); }
std::expected<Value, Error> parse_binary(ByteSpan, const Limits&) { return std::unexpected(not_yet); }
std::expected<Value, Error> parse_openstep(ByteSpan, const Limits&) { return std::unexpected(not_yet); }
std::expected<void, Error> write_xml(const Value&, Bytes&, const Limits&) { return std::unexpected(not_yet); }
std::expected<void, Error> write_binary(const Value&, Bytes&, const Limits&) { return std::unexpected(not_yet); }
std::expected<Bytes, Error> to_xml(const Value&) { return std::unexpected(not_yet); }
std::expected<Bytes, Error> to_binary(const Value&) { return std::unexpected(not_yet); }

}  // namespace platform::plist
