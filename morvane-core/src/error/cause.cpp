/*
 * Quotes a cause's text with the helper that MorvaneError::debug also uses.
 */
#include "morvane_core/error/cause.hpp"

#include "platform/text/quoted.hpp"

namespace morvane_core::error {

std::string Cause::quoted(const std::string& text) {
  return platform::text::quoted(text);
}

}  // namespace morvane_core::error
