/*
 * Looks up and registers entries of the control command table. find scans in order by name, and
 * insert reports a duplicate name on stderr and aborts.
 */
#include "connector/core/commands.hpp"

#include <cstdio>
#include <cstdlib>

namespace connector {

const controlCommands::command* controlCommands::find(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

void controlCommands::insert(command c) {
  if (find(c.name)) {
    std::fprintf(stderr, "control command %.*s registered twice\n", int(c.name.size()), c.name.data());
    std::abort();
  }
  commands_.push_back(std::move(c));
}

}  // namespace connector
