#pragma once
// The texts of an enum's values held in one table, row i for the value
// numbered i, checked when the code compiles: a value added to the enum
// without a row, a row out of order or a row too many fails the build. The
// table replaces a switch that names each value and a second list that reads
// the names back.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform::text {

namespace detail {

// Whether V is one of its enum's named values; the compiler spells a named
// value "[V = ns::Kind::name]" and any other "[V = (ns::Kind)3]". A named
// value may hold parentheses too ("(anonymous namespace)::Kind::name",
// "f()::Kind::name"), but only a number follows the last one of the others.
template <auto V>
consteval bool is_enumerator() {
  const std::string_view self = __PRETTY_FUNCTION__;
  const auto at = self.rfind("V = ");
  if (at == std::string_view::npos) return false;
  const std::string_view value = self.substr(at + 4);
  const auto close = value.rfind(')');
  return close == std::string_view::npos || value.substr(close + 1).starts_with("::");
}

template <class E, std::size_t... I>
consteval bool enumerators_are_exactly(std::index_sequence<I...>) {
  return (is_enumerator<static_cast<E>(I)>() && ...) && !is_enumerator<static_cast<E>(sizeof...(I))>();
}

}  // namespace detail

// True when `rows` hold one row per value of E, in order: row i's `key` is the
// value numbered i, the values 0 to N-1 are all named and N is not.
template <class E, class Row, std::size_t N>
  requires std::is_enum_v<E>
consteval bool rows_cover_enum(const std::array<Row, N>& rows, E Row::*key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(std::to_underlying(rows[i].*key)) != i) return false;
  }
  return detail::enumerators_are_exactly<E>(std::make_index_sequence<N>{});
}

template <class E>
  requires std::is_enum_v<E>
struct EnumName {
  E value;
  std::string_view name;
};

template <class E, std::size_t N>
consteval bool covers_enum(const std::array<EnumName<E>, N>& names) {
  return rows_cover_enum(names, &EnumName<E>::value);
}

// The text of `value`; `otherwise` for a number that names no value.
template <class E, std::size_t N>
[[nodiscard]] constexpr std::string_view name_of(const std::array<EnumName<E>, N>& names, E value,
                                                 std::string_view otherwise = {}) {
  const auto i = static_cast<std::size_t>(std::to_underlying(value));
  return i < N ? names[i].name : otherwise;
}

// The value whose text is exactly `name`.
template <class E, std::size_t N>
[[nodiscard]] constexpr std::optional<E> value_named(const std::array<EnumName<E>, N>& names, std::string_view name) {
  for (const auto& row : names) {
    if (row.name == name) return row.value;
  }
  return std::nullopt;
}

}  // namespace platform::text
