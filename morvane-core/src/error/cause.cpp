#include "morvane_core/error/cause.hpp"

#include <fmt/format.h>

namespace morvane_core::error {

std::string Cause::quoted(const std::string& text) {
  return fmt::format("{:?}", text);
}

}  // namespace morvane_core::error
