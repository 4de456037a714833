// Reading a crash record back (normal code, at the next launch).
#include "platform/crash/crash.hpp"
#include "platform/json/json.hpp"

namespace platform::crash {

namespace {

std::string describe(const json::Error& e) {
  return e.describe();
}

}  // namespace

// Checks an already parsed document and reports nothing about why it fails. The boolean test comes
// before get, so "raw":1 or "raw":"true" gives false instead of an exception.
bool is_record(const nlohmann::json& document) {
  if (!document.is_object()) return false;
  auto raw = document.find("raw");
  return raw != document.end() && raw->is_boolean() && raw->get<bool>();
}

std::expected<Record, std::string> read_record(std::string_view text) {
  auto doc = json::parse(text, {.max_bytes = kMaxRecordBytes * 2, .max_depth = 64});
  if (!doc) return std::unexpected(describe(doc.error()));
  const json::Node root(*doc);
  if (!root.value().is_object()) return std::unexpected(std::string("not a crash record"));
  auto rec = root.record("struct CrashRecord");
  if (!rec) return std::unexpected(describe(rec.error()));
  Record out;
  auto raw = rec->required<bool>("raw");
  if (!raw) return std::unexpected(describe(raw.error()));
  // Tested before the other fields are read, so {"raw":false} is refused as "not a crash record"
  // and not for its missing at_unix.
  if (!*raw) return std::unexpected(std::string("not a crash record"));
  auto at = rec->required<std::uint64_t>("at_unix");
  auto kind = rec->required<std::string>("kind");
  auto message = rec->required<std::string>("message");
  auto thread = rec->optional<std::string>("thread");
  auto main = rec->required<bool>("main");
  auto uptime = rec->required<std::uint64_t>("uptime_s");
  auto notes = rec->required<json::Node>("notes");
  auto frames = rec->required<json::Node>("frames");
  // The eight results are collected first and checked here in one place. A success contributes a
  // null pointer, and the first error in list order is the one returned. The dereferences below
  // rely on this loop having passed.
  for (const json::Error* e : {at ? nullptr : &at.error(), kind ? nullptr : &kind.error(),
                               message ? nullptr : &message.error(), thread ? nullptr : &thread.error(),
                               main ? nullptr : &main.error(), uptime ? nullptr : &uptime.error(),
                               notes ? nullptr : &notes.error(), frames ? nullptr : &frames.error()}) {
    if (e != nullptr) return std::unexpected(describe(*e));
  }
  out.at_unix = *at;
  out.kind = std::move(*kind);
  out.message = std::move(*message);
  out.thread = std::move(*thread);
  out.main = *main;
  out.uptime_s = *uptime;

  auto members = notes->members();
  if (!members) return std::unexpected(describe(members.error()));
  // A note's value stays JSON, so it may be a string, an object or null; only its name becomes a
  // plain string.
  for (const auto& [name, node] : *members) out.notes.emplace_back(std::string(name), node.value());

  auto list = frames->elements();
  if (!list) return std::unexpected(describe(list.error()));
  // Refuses an oversized list as a whole instead of cutting it, before any frame is converted.
  if (list->size() > kMaxFrames) return std::unexpected(std::string("too many frames"));
  for (const auto& item : *list) {
    // A frame is a two-element array, module first: ["/lib/x.so",16] becomes Frame{"/lib/x.so",
    // 16}. One bad frame rejects the whole record.
    auto pair = item.record("struct Frame");
    if (!pair) return std::unexpected(describe(pair.error()));
    auto module = pair->required<std::string>("module");
    if (!module) return std::unexpected(describe(module.error()));
    auto offset = pair->required<std::uint64_t>("offset");
    if (!offset) return std::unexpected(describe(offset.error()));
    if (auto done = pair->finish(); !done) return std::unexpected(describe(done.error()));
    out.frames.push_back(Frame{std::move(*module), *offset});
  }
  return out;
}

}  // namespace platform::crash
