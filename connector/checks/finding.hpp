#pragma once

#include <string>
#include <string_view>

#include "connector/core/check.hpp"

namespace connector {

// A page check's finding; the app checker sets the app of each one it returns.
inline Check finding(std::string_view id, std::string_view status, std::string message, std::string_view fix = "",
                     std::string_view actor = "") {
  Check c;
  c.ID = id;
  c.Status = status;
  c.Message = std::move(message);
  c.Fix = fix;
  c.Actor = actor;
  return c;
}

}  // namespace connector
