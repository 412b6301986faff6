#pragma once
// The Tailscale pages that the connector's texts send the person to.

#include <string_view>

#include "internal/tsapi/credentials.hpp"

namespace connector {

// The admin console's pages.
inline constexpr std::string_view adminMachinesPage = "https://login.tailscale.com/admin/machines";
inline constexpr std::string_view adminDNSPage = "https://login.tailscale.com/admin/dns";
inline constexpr std::string_view adminKeysPage = tsapi::AdminKeysPage;
// Tailscale's plans and what tagged devices beyond a plan's number cost.
inline constexpr std::string_view tailscalePricingPage = "https://tailscale.com/pricing";

}  // namespace connector
