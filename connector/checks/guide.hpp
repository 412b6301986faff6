#pragma once
// The building guide, carried inside the executable, and the `guide` command that prints it.

#include <string_view>

#include "connector/core/cli.hpp"

namespace connector {

// The guide's Markdown text, exactly as stored.
std::string_view buildingGuide();

base::Status cmdGuide(const Args& args);

}  // namespace connector
