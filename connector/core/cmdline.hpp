#pragma once
// The command lines that texts tell the person (or an agent) to run: the word that runs this
// very executable, the path flags of a connector that isn't the installed one, and the quoting
// that keeps each word whole when it is pasted into a shell.

#include <string>
#include <string_view>

#include "connector/core/cli.hpp"

namespace connector {

// In double quotes when the text holds none of `"`, `\`, `$`, a backquote and `!`; else in single
// quotes, each single quote written as '\''.
std::string shellQuote(std::string_view text);

// " --config <path>" when --config differs from the default configuration path, then
// " --state <dir>" when --state differs from the default state directory (both compared once
// cleaned lexically, each value shell-quoted); empty for the defaults.
std::string pathFlags(const paths& p);

// "zantrobel" when that name on the search path is this very executable (same device and
// inode) or when the running executable can't be found; else its path, shell-quoted.
std::string zantrobelCommand();
// The same decision for a given executable path and search path (tests pass their own).
std::string zantrobelCommandFor(const std::string& exe, std::string_view searchPath);

// The first executable file of this name in the search path's absolute folders, as a shell
// finds it; empty when there is none.
std::string lookPath(std::string_view name, std::string_view searchPath);

// The command line that publishes the app again: the command word, " publish", the path flags,
// " --slug " and the slug.
std::string republish(const paths& p, std::string_view slug);

// How to have the connector run an app that it doesn't run yet: the republish line with
// " --dir '<folder>' --run '<command>'" for the person to fill in.
std::string runNote(const paths& p, std::string_view slug);

}  // namespace connector
