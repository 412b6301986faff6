#pragma once
// Standard base64 with padding, as JSON carries bytes.

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace base {

std::string base64Encode(std::string_view data);
// "illegal base64 data at input byte N" for anything but canonical padded base64.
Result<std::string> base64Decode(std::string_view text);

}  // namespace base
