#pragma once
// The command line around every handler: the usage text, the flag set every command starts
// from, the parsing that lets positional arguments stand between flags, and the hints that tell
// the person how to start or restart the connector.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/flagset.hpp"

namespace connector {

using Args = std::vector<std::string>;

// The usage text, printed whole by "help", "-h" and "--help".
extern const std::string_view usageText;

// One command's --config and --state values.
struct paths {
  std::string config;
  std::string state;
  // Both equal the defaults once cleaned lexically: the connector the person installed.
  bool installed() const;
};

// A command's flag set with --config and --state; a flag error ends the process.
struct CommandFlags {
  std::unique_ptr<base::FlagSet> fs;
  const std::string* config = nullptr;
  const std::string* state = nullptr;
  paths values() const { return paths{*config, *state}; }
};
CommandFlags newFlags(const std::string& name);

// The positional arguments; more than n is the stray-argument error for the first beyond n.
base::Result<Args> parseArgs(base::FlagSet& fs, const Args& args, size_t n);

struct Positionals {
  Args words;
  std::vector<size_t> indexes;  // where each word stood in the arguments
};
base::Result<Positionals> parseInterspersed(base::FlagSet& fs, const Args& args);

// The flags before the sub-command word of a command group ("auth", "update"), parsed with the
// group's flag set: -h or --help prints the group's usage and ends the process with status 0,
// as a command's help does, and any other bad flag is refused as the flag parser refuses it.
// Nothing to do when the first argument isn't a flag.
base::Status groupFlags(const std::string& name, const Args& args);

base::Error strayArgument(const base::FlagSet& fs, const Args& args, size_t i);
bool afterValue(const base::FlagSet& fs, const Args& args, size_t i);
// Whether the set defines a text flag of this name (leading dashes ignored).
bool stringFlag(const base::FlagSet& fs, std::string_view name);

// The usage lines of one command ("publish", "auth set"), each with its line break.
std::string commandUsage(std::string_view name);

// How the person runs the installed service on this system.
struct ServiceCommands {
  std::string start;    // starts the installed service
  std::string restart;  // restarts it
  std::string where;    // where to type them; empty when nothing needs saying
  std::string crash;    // where the reason of a crash is found
};
const ServiceCommands& systemService();

std::string serviceFix(std::string_view verb, std::string_view command);
std::string startFix(const paths& p);
std::string restartFix(const paths& p);

}  // namespace connector
