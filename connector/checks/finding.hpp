#pragma once

#include <string>
#include <string_view>

#include "connector/core/check.hpp"

namespace connector {

// A page check's finding; the app checker sets the app of each one it returns.
inline Check finding(std::string_view id, checkStatus status, std::string message, std::string_view fix = "",
                     std::string_view actor = "") {
  return Check(std::string(id), "", status, std::move(message), std::string(fix), std::string(actor));
}

}  // namespace connector
