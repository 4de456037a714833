/*
 * Builds the texts that download errors carry. One function words a failed request from its URL,
 * error kind and stall limit; the other gives a response status its usual phrase for display.
 */
#include "morvane_app/ddi_download/client.hpp"

#include <fmt/format.h>

namespace morvane_app::ddi_download {

std::string get_failure(std::string_view url, const GetError& error, std::chrono::milliseconds stall) {
  // Only a stall is reworded with the limit that ran out; the other kinds keep the text the client
  // supplied.
  if (error.kind != GetError::Kind::stalled) return fmt::format("{}: {}", url, error.text);
  // Whole seconds for the built-in limit; tests inject shorter ones.
  if (stall.count() % 1000 == 0) return fmt::format("{}: nothing for {} seconds", url, stall.count() / 1000);
  // Reached when the limit is not a whole number of seconds: 1500 ms leaves a remainder of 500 and
  // prints as 1500 ms, where dividing would have said 1 second.
  return fmt::format("{}: nothing for {} ms", url, stall.count());
}

std::string status_text(long status) {
  std::string_view phrase;
  switch (status) {
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 204: phrase = "No Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 408: phrase = "Request Timeout"; break;
    case 410: phrase = "Gone"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    default: break;
  }
  // A status outside the table prints as the bare number, so 418 gives "418" with no trailing
  // space.
  if (phrase.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace morvane_app::ddi_download
