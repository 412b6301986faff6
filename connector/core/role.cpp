/*
 * Maps each Role to its text and back through one table, so roleText and parseRole agree. Parsing
 * is exact, and "" gives none.
 */
#include "connector/core/role.hpp"

#include "internal/base/enumtext.hpp"

namespace connector {

namespace {
constexpr auto kRoleTexts = base::enumTexts<Role>({
    {Role::none, ""},
    {Role::owner, "owner"},
    {Role::guest, "guest"},
    {Role::unclaimed, "unclaimed"},
});
}  // namespace

std::string_view roleText(Role r) { return kRoleTexts.text(r); }
std::optional<Role> parseRole(std::string_view text) { return kRoleTexts.parse(text); }

}  // namespace connector
