// A disk image's build manifest as both readers see it: the lookup's search
// for the image and trust-cache paths, and the personalisation request's
// choice of build identity with its trusted entries and rules.
#include <cstddef>
#include <cstdint>

#include "corvex/tss/tss.hpp"
#include "morvane_core/ddi/ddi.hpp"
#include "platform/plist/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace plist = platform::plist;
  platform::ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
  (void)morvane_core::ddi::manifest_paths(bytes, "/fuzz/Restore/BuildManifest.plist");

  auto parsed = plist::parse(bytes);
  if (!parsed || !parsed->as_dict()) return 0;
  const auto* identities = parsed->find("BuildIdentities");
  if (!identities || !identities->as_array()) return 0;
  const plist::Dictionary parameters{{"ApProductionMode", true}, {"ApSecurityMode", true}, {"ApSupportsImg4", true}};
  for (const auto& identity : *identities->as_array()) {
    auto board = corvex::tss::parse_hex_field(identity.find("ApBoardID"));
    auto chip = corvex::tss::parse_hex_field(identity.find("ApChipID"));
    if (!board || !chip) continue;
    auto chosen = corvex::tss::select_build_identity(*parsed->as_dict(), *board, *chip, std::nullopt);
    if (!chosen) continue;
    const plist::Array* rules = nullptr;
    if (const auto* m = (*chosen)->find("Manifest")) {
      if (const auto* cache = m->find("LoadableTrustCache")) {
        if (const auto* info = cache->find("Info")) {
          if (const auto* list = info->find("RestoreRequestRules")) rules = list->as_array();
        }
      }
    }
    corvex::tss::TSSRequest request;
    (void)request.populate_from_manifest(**chosen, parameters, rules);
    (void)request.populate_from_manifest(**chosen, parameters, nullptr);
  }
  return 0;
}
