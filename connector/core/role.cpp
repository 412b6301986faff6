#include "connector/core/role.hpp"

namespace connector {

std::string_view roleText(Role r) {
  switch (r) {
    case Role::none:
      return "";
    case Role::owner:
      return "owner";
    case Role::guest:
      return "guest";
    case Role::unclaimed:
      return "unclaimed";
  }
  return "";
}

std::optional<Role> parseRole(std::string_view text) {
  for (Role r : {Role::none, Role::owner, Role::guest, Role::unclaimed})
    if (text == roleText(r)) return r;
  return std::nullopt;
}

}  // namespace connector
