// The error of the DTX codec. The instruments client maps it onto the device
// error: `not_enough_bytes` to NotEnoughBytes, `unexpected_end` to a Socket
// end-of-data error, `invalid_utf8` to Utf8, `unknown_aux_value_type` and
// `archive` to the instruments error's UnknownAuxValueType and
// NsKeyedArchiveError; the others describe a malformed or oversized message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "keyed_archive/keyed_archive.hpp"

namespace corvex::dtx {

class DtxError {
 public:
  enum class Kind : std::uint8_t {
    not_enough_bytes,           // an aux block too short: first() bytes present, second() needed
    unexpected_end,             // an aux value runs past the end of its block: read at first(), second() bytes wanted
    invalid_utf8,               // a String argument that is not UTF-8
    unknown_aux_value_type,     // first(): the whole type word
    malformed_message,          // body under 16 bytes, or aux/total lengths the body cannot hold
    archive,                    // the payload is not a keyed archive: archive_error()
    too_large,                  // a wire length first() above its cap second()
    too_many_partial_messages,  // more fragmented messages in flight than second()
  };

  [[nodiscard]] static DtxError make(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
    return DtxError(kind, first, second, std::nullopt);
  }
  [[nodiscard]] static DtxError archive(keyed_archive::ConverterError e) {
    return DtxError(Kind::archive, 0, 0, std::move(e));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint64_t first() const { return first_; }
  [[nodiscard]] std::uint64_t second() const { return second_; }
  // The codec's error, for `archive`.
  [[nodiscard]] const std::optional<keyed_archive::ConverterError>& archive_error() const { return archive_; }

  // The identifier of the message being read when the error struck (0 when
  // no header was whole yet), for log lines.
  [[nodiscard]] std::uint32_t identifier() const { return identifier_; }
  DtxError& with_identifier(std::uint32_t id) {
    identifier_ = id;
    return *this;
  }

  // The error's text with its payload: "Unknown aux value type: 4".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const DtxError&, const DtxError&) = default;

 private:
  DtxError(Kind kind, std::uint64_t first, std::uint64_t second, std::optional<keyed_archive::ConverterError> archive)
      : kind_(kind), first_(first), second_(second), archive_(std::move(archive)) {}
  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
  std::optional<keyed_archive::ConverterError> archive_;
  std::uint32_t identifier_ = 0;
};

}  // namespace corvex::dtx
