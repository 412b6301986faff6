#pragma once
// The connector's tags: a shareable app's node carries AppTag(slug), its guests' devices
// GuestTag(slug).

#include <string>
#include <string_view>

namespace policy {

inline constexpr std::string_view appTagPrefix = "tag:zantrobel-app-";
inline constexpr std::string_view guestTagPrefix = "tag:zantrobel-guest-";

inline std::string AppTag(std::string_view slug) { return std::string(appTagPrefix) + std::string(slug); }
inline std::string GuestTag(std::string_view slug) { return std::string(guestTagPrefix) + std::string(slug); }
inline bool IsAppTag(std::string_view tag) { return tag.starts_with(appTagPrefix); }
inline bool IsGuestTag(std::string_view tag) { return tag.starts_with(guestTagPrefix); }

}  // namespace policy
