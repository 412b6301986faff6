#pragma once
// Writing to a file descriptor until everything is written.

#include <string_view>

#include "internal/base/error.hpp"

namespace base {

// Writes all of data, retrying after interruptions and short writes; the errno of a failure
// comes back as "write <name>: <reason>".
Status writeAll(int fd, std::string_view data, std::string_view name = "");

}  // namespace base
