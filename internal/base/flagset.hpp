#pragma once
// A command-line flag parser with the semantics of Go's flag package, which the connector's
// commands and messages are written against: a flag has one or two leading dashes; a value
// follows "=" or is the next argument; a boolean is set by its name alone or by "name=value";
// parsing stops at the first argument that isn't a flag, or after "--".

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace base {

// Returned by parse when -h or -help was asked for and the set doesn't define it.
const Error& errHelp();

class FlagSet {
 public:
  enum class OnError {
    Return,  // parse returns the error
    Exit,    // the process ends: status 0 for help, 2 for any other error
  };
  enum class Kind { String, Bool, Int, Duration };

  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string defValue;  // the default in text form, for the list of flags
  };

  explicit FlagSet(std::string name, OnError onError = OnError::Exit);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the place the value is kept, owned by the set.
  std::string* addString(const std::string& name, std::string def, std::string usage);
  bool* addBool(const std::string& name, bool def, std::string usage);
  int64_t* addInt(const std::string& name, int64_t def, std::string usage);
  std::chrono::nanoseconds* addDuration(const std::string& name, std::chrono::nanoseconds def, std::string usage);

  // Parses flags from args; what is left is in args(). Errors are printed, followed by the usage.
  Status parse(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return rest_; }

  const std::string& name() const { return name_; }
  const Flag* lookup(std::string_view name) const;
  // Whether the flag was given in any parse so far.
  bool isSet(std::string_view name) const;

  // The usage function; the default prints "Usage of NAME:" and the list of flags.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void usage() const;
  // Where messages and the list go; standard error unless set.
  void setOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  void print(std::string_view text) const;
  // Every flag in name order: "  -name type\n    \tusage (default ...)".
  std::string defaults() const;

 private:
  struct Entry {
    Flag flag;
    std::string s;
    bool b = false;
    int64_t i = 0;
    std::chrono::nanoseconds d{0};
    bool set = false;
  };
  Entry& add(const std::string& name, Kind kind, std::string usage, std::string def);
  // One flag from the front of rest_: true when one was parsed.
  Result<bool> parseOne();
  Error failf(std::string text);

  std::string name_;
  OnError onError_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
  std::function<void(std::string_view)> out_;
};

// Go's strconv.ParseBool, strconv.ParseInt(s, 0, 64) and time.ParseDuration, as the flag
// values read them; the errors are "parse error" and "value out of range".
Result<bool> parseBoolText(std::string_view s);
Result<int64_t> parseIntText(std::string_view s);
Result<std::chrono::nanoseconds> parseDurationText(std::string_view s);

}  // namespace base
