#include "connector/core/role.hpp"

#include <gtest/gtest.h>

namespace connector {
namespace {

TEST(Role, TextFormAndParsing) {
  const struct {
    Role role;
    std::string_view text;
  } known[] = {{Role::none, ""}, {Role::owner, "owner"}, {Role::guest, "guest"}, {Role::unclaimed, "unclaimed"}};
  for (const auto& k : known) {
    EXPECT_EQ(roleText(k.role), k.text);
    EXPECT_EQ(parseRole(k.text), k.role) << '"' << k.text << '"';
  }
  // A role from a file or a peer is taken only as written: the owner's role can't be claimed by
  // a near miss, nor does an unknown one fall back to none.
  for (std::string_view unknown : {"Owner", "OWNER", "owner ", " guest", "admin", "none", "-", "guests"})
    EXPECT_EQ(parseRole(unknown), std::nullopt) << '"' << unknown << '"';
}

}  // namespace
}  // namespace connector
