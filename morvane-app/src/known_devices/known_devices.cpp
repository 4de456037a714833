#include "morvane_app/known_devices/known_devices.hpp"

#include <openssl/evp.h>

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace morvane_app::known_devices {

namespace {

constexpr std::string_view kTarget = "morvane_app::known_devices";

// Set before every udid so that a fingerprint is not the plain SHA-256 of the
// udid, which anyone could look up from a udid they already hold. 21 bytes;
// never change it, or every remembered phone is forgotten.
constexpr std::string_view kTag = "tovrelanda-known-dev:";
static_assert(kTag.size() == 21);

// A list of 32 fingerprints is under 3 KiB; anything far larger is not ours.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

}  // namespace

std::string fingerprint(std::string_view udid) {
  std::string input;
  input.reserve(kTag.size() + udid.size());
  input.append(kTag).append(udid);
  unsigned char digest[32];
  unsigned int length = 0;
  // One-shot SHA-256 cannot fail on a valid digest and memory it was given.
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::optional<Record> parse(std::string_view text) {
  auto doc = platform::json::parse(text);
  if (!doc) return std::nullopt;
  auto rec = platform::json::Node(*doc).record("struct Record");
  if (!rec) return std::nullopt;
  auto v = rec->required<std::uint8_t>("v");
  if (!v) return std::nullopt;
  auto devices = rec->required<std::vector<std::string>>("devices");
  if (!devices) return std::nullopt;
  if (!rec->finish()) return std::nullopt;
  return Record{*v, std::move(*devices)};
}

std::string serialise(const Record& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["v"] = record.v;
  j["devices"] = record.devices;
  return j.dump();
}

std::shared_ptr<KnownDevices> KnownDevices::load(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return std::make_shared<KnownDevices>(std::nullopt);
  auto file = *data_dir / kFileName;
  Record record;
  if (auto text = platform::fs::read_text(file, kMaxFileBytes)) {
    if (auto parsed = parse(*text); parsed && parsed->v == kVersion) record = std::move(*parsed);
  }
  return std::make_shared<KnownDevices>(std::move(file), std::move(record));
}

bool KnownDevices::knows(std::string_view udid) const {
  const std::string fp = fingerprint(udid);
  std::lock_guard lock(mutex_);
  for (const auto& d : record_.devices) {
    if (d == fp) return true;
  }
  return false;
}

Record KnownDevices::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void KnownDevices::remember(std::string_view udid) {
  const std::string fp = fingerprint(udid);
  {
    std::lock_guard lock(mutex_);
    record_.v = kVersion;
    for (const auto& d : record_.devices) {
      if (d == fp) return;
    }
    record_.devices.push_back(fp);
    if (record_.devices.size() > kCapacity) {
      record_.devices.erase(record_.devices.begin(),
                            record_.devices.begin() + static_cast<std::ptrdiff_t>(record_.devices.size() - kCapacity));
    }
    ++changes_;
  }
  if (file_) write_latest();
}

void KnownDevices::write_latest() {
  std::lock_guard writing(write_mutex_);
  std::string text;
  std::uint64_t as_of = 0;
  {
    std::lock_guard lock(mutex_);
    as_of = changes_;
    // A later caller's write already carried this change.
    if (as_of == written_) return;
    text = serialise(record_);
  }
  std::error_code ec;
  std::filesystem::create_directories(file_->parent_path(), ec);
  if (ec) {
    TOV_WARN(kTarget, "could not create the app data directory", {"error", ec.message()});
    return;
  }
  if (auto written = platform::fs::write_atomic(*file_, std::string_view(text)); !written) {
    TOV_WARN(kTarget, "could not write the known device list", {"error", written.error().describe()});
    return;
  }
  written_ = as_of;
}

}  // namespace morvane_app::known_devices
