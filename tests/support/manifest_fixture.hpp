// A build manifest shaped like those of personalised developer disk images:
// two identities for other phones around the one that matches the default
// sim phone (board 12, chip 0x8110), entries that are trusted, untrusted,
// without "Info" or without "Digest", and restore-request rules on the trust
// cache entry that do and do not apply.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes/bytes.hpp"
#include "platform/plist/value.hpp"

namespace corvex::testing {

inline constexpr std::uint64_t kBoardId = 12;
inline constexpr std::uint64_t kChipId = 0x8110;

inline platform::Bytes filled(std::size_t n, unsigned char value) {
  return platform::Bytes(n, std::byte{value});
}

inline platform::plist::Dictionary rule(platform::plist::Dictionary conditions, platform::plist::Dictionary actions) {
  return {{"Conditions", std::move(conditions)}, {"Actions", std::move(actions)}};
}

inline platform::plist::Dictionary phone_identity(std::string board, std::string chip) {
  namespace plist = platform::plist;
  plist::Array rules{
      plist::Value(rule({{"ApRawProductionMode", true}, {"ApRequiresImage4", true}}, {{"EPRO", true}})),
      plist::Value(rule({{"ApRawSecurityMode", true}}, {{"ESEC", true}})),
      // Never holds: the request has no such parameter.
      plist::Value(rule({{"ApInRomDFU", true}}, {{"EDFU", true}})),
      // Holds, but 255 means "leave as it is".
      plist::Value(rule({{"ApCurrentProductionMode", true}}, {{"EKEY", 255}})),
      plist::Value(rule({{"ApRawProductionMode", false}}, {{"EPRO", false}})),
      plist::Value("not a rule"),
  };
  plist::Dictionary manifest{
      {"LoadableTrustCache", plist::Dictionary{{"Digest", filled(48, 0x11)},
                                               {"Info", plist::Dictionary{{"Path", "Firmware/Image.dmg.trustcache"},
                                                                          {"RestoreRequestRules", std::move(rules)}}},
                                               {"Trusted", true}}},
      {"PersonalizedDMG", plist::Dictionary{{"Digest", filled(48, 0x22)},
                                            {"Info", plist::Dictionary{{"Path", "Image.dmg"}, {"Personalize", true}}},
                                            {"Name", "DeveloperDiskImage"},
                                            {"Trusted", true}}},
      {"Untrusted", plist::Dictionary{{"Digest", filled(4, 0x33)}, {"Info", plist::Dictionary{}}, {"Trusted", false}}},
      {"TrustedInsideInfo",
       plist::Dictionary{{"Digest", filled(4, 0x44)}, {"Info", plist::Dictionary{{"Trusted", true}}}}},
      {"NoInfo", plist::Dictionary{{"Digest", filled(4, 0x55)}, {"Trusted", true}}},
      {"NoDigest", plist::Dictionary{{"Info", plist::Dictionary{}}, {"Trusted", true}, {"EPRO", false}}},
      {"NotADictionary", "x"},
  };
  return {{"ApBoardID", std::move(board)},
          {"ApChipID", std::move(chip)},
          {"Info", plist::Dictionary{{"RestoreBehavior", "Update"}}},
          {"Manifest", std::move(manifest)}};
}

inline platform::plist::Dictionary build_manifest() {
  namespace plist = platform::plist;
  plist::Array identities{
      plist::Value(phone_identity("0x0D", "0x8110")),
      plist::Value("not an identity"),
      plist::Value(phone_identity("0x0C", "0x8110")),
      plist::Value(phone_identity("0x0C", "0x8120")),
  };
  return {{"BuildIdentities", std::move(identities)}, {"ProductVersion", "17.4"}};
}

}  // namespace corvex::testing
