/*
 * Decodes the JSON answer of an Overpass query and turns its elements into places. decode_response
 * walks the document through decode_element, decode_centre and decode_tags, and the first error at
 * any depth is passed up and fails the whole answer. to_poi works later on one decoded element and
 * is lenient instead: an element that cannot be shown yields none. Blank tag texts survive
 * decoding and are sorted out in to_poi.
 */
#include "morvane_app/overpass/response.hpp"

#include <cmath>
#include <utility>

#include "platform/text/text.hpp"

namespace morvane_app::overpass {

namespace {

namespace json = platform::json;

template <typename T>
using Result = std::expected<T, json::Error>;

Result<Tags> decode_tags(const json::Node& node) {
  auto rec = node.record("struct Tags");
  if (!rec) return std::unexpected(std::move(rec.error()));
  Tags tags;
  // fields and keys are parallel lists: entry i of one belongs to entry i of the other, so a new
  // tag must be added at the same place in both.
  std::optional<std::string>* fields[] = {&tags.name,   &tags.brand, &tags.operator_, &tags.housenumber,
                                          &tags.street, &tags.city,  &tags.state,     &tags.postcode};
  constexpr std::string_view keys[] = {"name",        "brand",     "operator",   "addr:housenumber",
                                       "addr:street", "addr:city", "addr:state", "addr:postcode"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    auto v = rec->optional<std::string>(keys[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *fields[i] = std::move(*v);
  }
  // finish can still report an error after the fields were read, so the tags are returned only
  // once it has passed.
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return tags;
}

// Unlike an element's own position, a centre must have both numbers; one missing is an error and
// not an absent centre.
Result<Centre> decode_centre(const json::Node& node) {
  auto rec = node.record("struct Centre");
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto lat = rec->required<double>("lat");
  if (!lat) return std::unexpected(std::move(lat.error()));
  auto lon = rec->required<double>("lon");
  if (!lon) return std::unexpected(std::move(lon.error()));
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return Centre{*lat, *lon};
}

Result<Element> decode_element(const json::Node& node) {
  auto rec = node.record("struct Element");
  if (!rec) return std::unexpected(std::move(rec.error()));
  Element e;
  auto lat = rec->optional<double>("lat");
  if (!lat) return std::unexpected(std::move(lat.error()));
  e.lat = *lat;
  auto lon = rec->optional<double>("lon");
  if (!lon) return std::unexpected(std::move(lon.error()));
  e.lon = *lon;
  auto center = rec->optional<json::Node>("center");
  if (!center) return std::unexpected(std::move(center.error()));
  // An absent centre is normal and leaves e.center empty, but one that is present and malformed
  // fails the element.
  if (*center) {
    auto c = decode_centre(**center);
    if (!c) return std::unexpected(std::move(c.error()));
    e.center = *c;
  }
  // "tags" may be left out (no tags at all); when given it must be an
  // object, null included as a wrong type.
  if (auto tags = rec->present("tags")) {
    auto t = decode_tags(*tags);
    if (!t) return std::unexpected(std::move(t.error()));
    e.tags = std::move(*t);
  }
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return e;
}

// Trimmed, and none when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = platform::text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// A body without "elements" decodes to an empty list, while a single element that does not decode
// discards the others with it.
std::expected<Response, platform::json::Error> decode_response(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Node root(*doc);
  auto rec = root.record("struct Response");
  if (!rec) return std::unexpected(std::move(rec.error()));
  Response out;
  if (auto elements = rec->present("elements")) {
    auto items = elements->elements();
    if (!items) return std::unexpected(std::move(items.error()));
    out.elements.reserve(items->size());
    for (const auto& item : *items) {
      auto e = decode_element(item);
      if (!e) return std::unexpected(std::move(e.error()));
      out.elements.push_back(std::move(*e));
    }
  }
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::optional<Poi> to_poi(const Element& element, const Category& category) {
  std::optional<std::pair<double, double>> position;
  // The element's own position wins and needs both numbers; with only one of them the centre is
  // tried.
  if (element.lat && element.lon) {
    position.emplace(*element.lat, *element.lon);
  } else if (element.center) {
    position.emplace(element.center->lat, element.center->lon);
  }
  if (!position) return std::nullopt;
  // Numbers that do not make a valid coordinate drop the element here, since decoding checked only
  // that they were numbers.
  auto coordinate = morvane_core::geo::Coordinate::try_from(position->first, position->second);
  if (!coordinate) return std::nullopt;

  // The name falls back from name to brand to operator and last to the category's label. Each is
  // trimmed before the test, so a name of blanks gives way to the brand. Without a label, an
  // element that has none of the three is dropped.
  std::optional<std::string> name = trimmed(element.tags.name);
  if (!name) name = trimmed(element.tags.brand);
  if (!name) name = trimmed(element.tags.operator_);
  if (!name && category.label) name = std::string(*category.label);
  if (!name) return std::nullopt;

  return Poi{
      .name = std::move(*name),
      .housenumber = trimmed(element.tags.housenumber),
      .street = trimmed(element.tags.street),
      .city = trimmed(element.tags.city),
      .state = trimmed(element.tags.state),
      .postcode = trimmed(element.tags.postcode),
      .coordinate = *coordinate,
  };
}

}  // namespace morvane_app::overpass
