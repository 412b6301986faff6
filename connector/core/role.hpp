#pragma once
// A caller's role at an app: what the front door decides for every request, and what a feedback
// item records of its sender.

#include <optional>
#include <string_view>

namespace connector {

// none is a caller the app doesn't know, which the front door refuses every page but the claim.
// unclaimed is a device tagged as the app's guest without a valid claim.
enum class Role { none, owner, guest, unclaimed };

// "owner", "guest", "unclaimed", or "" for none: the role as "Zantrobel-Role", access lines and
// JSON write it.
std::string_view roleText(Role r);
// The role a text names ("" is none), or none of them for any other text, letter case included.
std::optional<Role> parseRole(std::string_view text);

}  // namespace connector
