/*
 * Parses command-line flags as Go's flag package does, along with the boolean, integer and
 * duration texts their values use. Each add call stores a heap Entry in a name-ordered map and
 * returns a pointer into it. parse copies the arguments into rest_, and parseOne takes flags off
 * its front until an argument isn't one, writing parsed values through those entries. Failures are
 * printed with the usage, then either returned or, with OnError::Exit, end the process.
 */
#include "internal/base/flagset.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "internal/base/fdio.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"

namespace base {

const Error& errHelp() {
  // It is created once and never destroyed, so every caller gets the same identity for `is`, and
  // it stays valid while statics are torn down.
  static const Error& e = *new Error("flag: help requested");
  return e;
}

namespace {
const Error& errParse() {
  static const Error& e = *new Error("parse error");
  return e;
}
const Error& errRange() {
  static const Error& e = *new Error("value out of range");
  return e;
}
}  // namespace

Result<bool> parseBoolText(std::string_view s) {
  // Only these twelve spellings are accepted; "yes" or "tRUE" fail to parse.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return fail(errParse());
}

Result<int64_t> parseIntText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(errParse());
  int base = 10;
  bool prefixed = false;
  // A leading zero picks the base: "0x1f" is 31, "0b101" is 5, and "0o17" and "017" are both 15.
  // The `| 0x20` lets the upper-case letter match too.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'b')
      base = 2, s.remove_prefix(2), prefixed = true;
    else if (p == 'o')
      base = 8, s.remove_prefix(2), prefixed = true;
    else
      base = 8, s.remove_prefix(1), prefixed = true;  // a leading 0 means octal
  }
  // A lone "0" leaves s empty with base 8 and parses as zero, while "0x" or "0b" with nothing
  // after it is an error.
  if (s.empty() && base != 8) return fail(errParse());
  // Underscores may separate digits only when the base was given by a prefix.
  uint64_t v = 0;
  bool lastUnderscore = false;  // the prefix counts as a digit: "0x_1" is fine, "0x1_" and "1__2" are not
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || lastUnderscore) return fail(errParse());
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return fail(errParse());
    // A digit must fit the base, so "0b2" and "09" fail to parse.
    if (d >= base) return fail(errParse());
    // Flags overflow when v*base+d would pass the uint64 maximum, but keeps scanning, so a later
    // bad digit still reports a parse error rather than a range one.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      overflow = true;
    else
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (lastUnderscore && !s.empty()) return fail(errParse());
  // A negative number may reach 2^63, one more than a positive one, so "-9223372036854775808"
  // parses and "9223372036854775808" is out of range.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return fail(errRange());
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<std::chrono::nanoseconds> parseDurationText(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+, or a bare "0".
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(errParse());
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static const Unit units[] = {{"ns", 1},       {"us", 1000},      {"\xc2\xb5s", 1000}, {"\xce\xbcs", 1000},
                               {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000}};
  const uint64_t maxNs = uint64_t{1} << 63;
  uint64_t total = 0;
  // Each pass reads one number and its unit, so "1h30m" adds 3600e9 and then 1800e9 nanoseconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail(errParse());
    uint64_t whole = 0;
    size_t i = 0;
    bool pre = false, post = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      pre = true;
      if (whole > (maxNs - 9) / 10) return fail(errParse());
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        post = true;
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // At least one digit is needed on either side of the point, so ".5s" and "5.s" pass but ".s"
    // fails.
    if (!pre && !post) return fail(errParse());
    // The unit runs up to the next digit or point, so any letters there form one name that must
    // match a row.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view name = s.substr(i, u - i);
    if (name.empty()) return fail(errParse());
    const Unit* unit = nullptr;
    for (const auto& cand : units)
      if (cand.name == name) unit = &cand;
    if (unit == nullptr) return fail(errParse());
    // Refuses a whole part that would pass 2^63 once it is scaled to nanoseconds.
    if (whole > maxNs / unit->ns) return fail(errParse());
    uint64_t v = whole * unit->ns;
    // For "1.5h", frac 5 and scale 10 add 5*3600e9/10 to 3600e9, giving 5400e9 nanoseconds in all.
    if (frac > 0) {
      // frac/scale of a unit, computed without losing the unit's precision.
      long double f =
          static_cast<long double>(frac) * static_cast<long double>(unit->ns) / static_cast<long double>(scale);
      v += static_cast<uint64_t>(f);
      if (v > maxNs) return fail(errParse());
    }
    total += v;
    if (total > maxNs) return fail(errParse());
    s.remove_prefix(u);
  }
  if (!neg && total > maxNs - 1) return fail(errParse());
  int64_t signedTotal = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signedTotal);
}

FlagSet::FlagSet(std::string name, OnError onError) : name_(std::move(name)), onError_(onError) {}

// Entries live on the heap, so the value pointers handed out stay fixed as the map grows.
FlagSet::Entry& FlagSet::add(const std::string& name, Kind kind, std::string usage, std::string def) {
  auto e = std::make_unique<Entry>();
  e->flag = Flag{name, std::move(usage), kind, std::move(def)};
  Entry& ref = *e;
  flags_[name] = std::move(e);
  return ref;
}

std::string* FlagSet::addString(const std::string& name, std::string def, std::string usage) {
  // def is copied into the default text before it is moved into the value; this order keeps both
  // filled.
  Entry& e = add(name, Kind::String, std::move(usage), def);
  e.s = std::move(def);
  return &e.s;
}

bool* FlagSet::addBool(const std::string& name, bool def, std::string usage) {
  Entry& e = add(name, Kind::Bool, std::move(usage), def ? "true" : "false");
  e.b = def;
  return &e.b;
}

int64_t* FlagSet::addInt(const std::string& name, int64_t def, std::string usage) {
  Entry& e = add(name, Kind::Int, std::move(usage), std::to_string(def));
  e.i = def;
  return &e.i;
}

std::chrono::nanoseconds* FlagSet::addDuration(const std::string& name, std::chrono::nanoseconds def,
                                               std::string usage) {
  Entry& e = add(name, Kind::Duration, std::move(usage), durationString(def));
  e.d = def;
  return &e.d;
}

const FlagSet::Flag* FlagSet::lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second->flag;
}

// The set mark is never cleared, so a flag given in an earlier parse still counts.
bool FlagSet::isSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

void FlagSet::print(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  (void)writeAll(STDERR_FILENO, text);  // an output that is gone can't be told
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  print(name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_));
  print(defaults());
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, e] : flags_) {
    const Flag& f = e->flag;
    std::string line = "  -" + f.name;
    // A name between backquotes in the usage text names the value; the quotes are dropped.
    std::string usage = f.usage;
    std::string valueName;
    // For the usage "listen on `addr`", the value name is addr and the help reads "listen on
    // addr"; an unpaired backquote is left as it is.
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        valueName = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + valueName + usage.substr(b + 1);
      }
    }
    if (valueName.empty()) {
      switch (f.kind) {
        case Kind::String:
          valueName = "string";
          break;
        case Kind::Int:
          valueName = "int";
          break;
        case Kind::Duration:
          valueName = "duration";
          break;
        case Kind::Bool:
          break;
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the usage is followed by the same indent, which keeps continuation lines
    // aligned under the first.
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // A default equal to its kind's zero is left out, and only strings are quoted.
    bool zero = (f.kind == Kind::String && f.defValue.empty()) || (f.kind == Kind::Bool && f.defValue == "false") ||
                (f.kind == Kind::Int && f.defValue == "0") || (f.kind == Kind::Duration && f.defValue == "0s");
    if (!zero)
      line += f.kind == Kind::String ? " (default " + quote(f.defValue) + ")" : " (default " + f.defValue + ")";
    out += line + "\n";
  }
  return out;
}

// Prints the message and then the usage, so each parse failure reaches the user before parse
// returns it.
Error FlagSet::failf(std::string text) {
  Error err(std::move(text));
  print(err.message() + "\n");
  usage();
  return err;
}

Result<bool> FlagSet::parseOne() {
  if (rest_.empty()) return false;
  const std::string s = rest_.front();
  // A lone "-" or any argument that isn't a flag ends parsing and stays at the front of the
  // leftovers.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Three dashes, or a name starting with "=" as in "-=x", is bad syntax.
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf("bad flag syntax: " + s));
  rest_.erase(rest_.begin());

  bool hasValue = false;
  std::string value;
  // "-port=80" splits into the name port and the value 80; the value may itself hold more "="
  // signs.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return fail(errHelp());
    }
    return fail(failf("flag provided but not defined: -" + name));
  }
  Entry& e = *it->second;
  // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
  // first leftover.
  if (e.flag.kind == Kind::Bool) {
    if (hasValue) {
      auto b = parseBoolText(value);
      if (!b)
        return fail(
            failf(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, b.error().message())));
      e.b = *b;
    } else {
      e.b = true;
    }
  } else {
    // Any other kind takes the next argument as its value, even one that starts with a dash.
    if (!hasValue && !rest_.empty()) {
      value = rest_.front();
      rest_.erase(rest_.begin());
      hasValue = true;
    }
    if (!hasValue) return fail(failf("flag needs an argument: -" + name));
    Status set;
    switch (e.flag.kind) {
      case Kind::String:
        e.s = value;
        break;
      case Kind::Int: {
        auto v = parseIntText(value);
        if (v)
          e.i = *v;
        else
          set = fail(v.error());
        break;
      }
      case Kind::Duration: {
        auto v = parseDurationText(value);
        if (v)
          e.d = *v;
        else
          set = fail(v.error());
        break;
      }
      case Kind::Bool:
        break;
    }
    // set fails only for an integer or duration that didn't parse, and the quoted text and parse
    // error go to the user.
    if (!set)
      return fail(failf(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, set.error().message())));
  }
  e.set = true;
  return true;
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  rest_ = args;
  for (;;) {
    auto r = parseOne();
    if (!r) {
      // With Exit, help ends the process with status 0 and any other error with status 2, after
      // the message and usage were printed.
      if (onError_ == OnError::Exit) exitProcess(is(r.error(), errHelp()) ? 0 : 2);
      return fail(r.error());
    }
    // A false result means parsing stopped, and whatever remains is left in args().
    if (!*r) return {};
  }
}

}  // namespace base
