#pragma once
// The connector's tags: a shareable app's node carries AppTag(slug), its guests' devices
// GuestTag(slug).

#include <string>
#include <string_view>

#include "internal/base/strings.hpp"

namespace policy {

inline constexpr std::string_view appTagPrefix = "tag:zantrobel-app-";
inline constexpr std::string_view guestTagPrefix = "tag:zantrobel-guest-";

inline std::string AppTag(std::string_view slug) { return std::string(appTagPrefix) + std::string(slug); }
inline std::string GuestTag(std::string_view slug) { return std::string(guestTagPrefix) + std::string(slug); }
inline bool IsAppTag(std::string_view tag) { return tag.starts_with(appTagPrefix); }
inline bool IsGuestTag(std::string_view tag) { return tag.starts_with(guestTagPrefix); }

// Whether s begins with prefix, ASCII letters compared without case.
inline bool hasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}
// Whether a tag, lowered, begins with either prefix. No character outside ASCII lowers to one of
// the prefixes' letters, so folding ASCII alone gives the same answer.
inline bool isZantrobelTag(std::string_view tag) {
  return hasPrefixFoldASCII(tag, appTagPrefix) || hasPrefixFoldASCII(tag, guestTagPrefix);
}

}  // namespace policy
