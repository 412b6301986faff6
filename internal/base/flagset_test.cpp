/*
 * Tests a command-line flag parser. parseWith builds a set named "publish" with a string, a bool
 * and an integer flag, collects everything the set prints into a Parsed record, and returns what
 * the flags and the leftover arguments held after parse. The tables check which spellings are
 * accepted, that error messages are printed ahead of the usage text, that help is a distinct
 * error, the defaults listing, and the text parsers for integers, booleans and durations.
 */
#include "internal/base/flagset.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Everything one parse leaves behind; err stays empty when parse succeeds, and the flag fields
// keep their defaults when a flag is absent.
struct Parsed {
  std::string out;  // what the set printed
  std::string name;
  bool shareable = false;
  int64_t port = 0;
  std::vector<std::string> rest;
  std::string err;
};

// The output and usage lambdas capture p by reference, which holds because parse runs and finishes
// inside this function.
Parsed parseWith(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("publish", FlagSet::OnError::Return);
  fs.setOutput([&](std::string_view s) { p.out += s; });
  fs.setUsage([&] { p.out += "<usage>\n"; });
  auto* name = fs.addString("name", "", "the app's name");
  auto* shareable = fs.addBool("shareable", false, "may be shared");
  auto* port = fs.addInt("port", 0, "local port");
  // The flag values and args are read even after a failed parse, so error cases still fill every
  // field.
  auto s = fs.parse(args);
  if (!s) p.err = s.error().message();
  p.name = *name;
  p.shareable = *shareable;
  p.port = *port;
  p.rest = fs.args();
  return p;
}

// One or two dashes both work, and a value may follow "=" or come as the next word. A lone "-" or
// a word that is no flag ends parsing and stays in rest, while "--" ends parsing and is dropped.
TEST(FlagSet, ParsesTheWaysAFlagCanBeWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool shareable;
    int64_t port;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--name", "My App", "-port=3000"}, "My App", false, 3000, {}},
      {{"-name=a=b", "--shareable"}, "a=b", true, 0, {}},
      {{"--shareable=false", "--port", "0x10"}, "", false, 16, {}},
      // A boolean never takes the next word: parsing stops there.
      {{"--shareable", "yes", "--port", "1"}, "", true, 0, {"yes", "--port", "1"}},
      {{"--name", "-x"}, "-x", false, 0, {}},  // a value may begin with a dash
      {{"--", "--port", "2"}, "", false, 0, {"--port", "2"}},
      {{"-", "--port", "2"}, "", false, 0, {"-", "--port", "2"}},
      {{"slug", "--port", "2"}, "", false, 0, {"slug", "--port", "2"}},
  };
  // Each failure is tagged with the case's first argument so the row can be told apart.
  for (const auto& c : cases) {
    Parsed p = parseWith(c.args);
    EXPECT_EQ(p.err, "") << c.args[0];
    EXPECT_EQ(p.name, c.name) << c.args[0];
    EXPECT_EQ(p.shareable, c.shareable) << c.args[0];
    EXPECT_EQ(p.port, c.port) << c.args[0];
    EXPECT_EQ(p.rest, c.rest) << c.args[0];
  }
}

// Each message names the flag with a single dash, whatever spelling was given.
TEST(FlagSet, ErrorsArePrintedWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--frob"}, "flag provided but not defined: -frob"},
      {{"--shareable=yes"}, "invalid boolean value \"yes\" for -shareable: parse error"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = parseWith(c.args);
    EXPECT_EQ(p.err, c.err);
    // The message and a newline come first, then the usage hook's output.
    EXPECT_EQ(p.out, c.err + "\n<usage>\n");
  }
}

// Help prints only the usage, with no message, and its status matches errHelp through is(), even
// on a set with no flags defined.
TEST(FlagSet, HelpIsItsOwnResult) {
  for (const char* h : {"-h", "--help", "-help"}) {
    Parsed p = parseWith({h});
    EXPECT_EQ(p.out, "<usage>\n") << h;
    FlagSet fs("x", FlagSet::OnError::Return);
    fs.setOutput([](std::string_view) {});
    auto s = fs.parse({h});
    ASSERT_FALSE(s);
    EXPECT_TRUE(is(s.error(), errHelp()));
  }
}

// Flags are listed by name, not in the order they were added. A bool fits on one line. Other flags
// show their type, or a back-quoted word from the usage text with the quotes removed. An empty
// string and false show no default, and string defaults are quoted.
TEST(FlagSet, DefaultsListEveryFlagInNameOrder) {
  FlagSet fs("x", FlagSet::OnError::Return);
  fs.addString("state", "/s", "state directory");
  fs.addBool("f", false, "follow");
  fs.addInt("n", 100, "`lines` to show");
  fs.addDuration("wait", 2s, "how long");
  fs.addString("config", "", "config file");
  EXPECT_EQ(fs.defaults(), "  -config string\n    \tconfig file\n"
                           "  -f\tfollow\n"
                           "  -n lines\n    \tlines to show (default 100)\n"
                           "  -state string\n    \tstate directory (default \"/s\")\n"
                           "  -wait duration\n    \thow long (default 2s)\n");
  // isSet is true only once parse has set the flag; a default value does not count.
  EXPECT_FALSE(fs.isSet("n"));
  ASSERT_TRUE(fs.parse({"-n", "5"}));
  EXPECT_TRUE(fs.isSet("n"));
}

// Integers take a sign and 0x, 0o, 0b or a leading 0 for octal. These cases accept an underscore
// after a base prefix but not in plain decimal, refuse "08", and cover exactly the int64 range.
TEST(FlagValues, NumbersBooleansAndDurations) {
  struct IntCase {
    const char* in;
    std::optional<int64_t> want;
  } ints[] = {{"42", 42},
              {"-7", -7},
              {"+3", 3},
              {"0x1F", 31},
              {"0o17", 15},
              {"017", 15},
              {"0b101", 5},
              {"1_000", {}},
              {"0x_ff", 255},
              {"08", {}},
              {"", {}},
              {"-9223372036854775808", INT64_MIN},
              {"9223372036854775808", {}}};
  for (const auto& c : ints) {
    auto v = parseIntText(c.in);
    if (c.want) {
      ASSERT_TRUE(v) << c.in;
      EXPECT_EQ(*v, *c.want) << c.in;
    } else {
      EXPECT_FALSE(v) << c.in;
    }
  }
  // Only cases that parse are dereferenced; "yes" is refused.
  EXPECT_TRUE(*parseBoolText("T"));
  EXPECT_FALSE(*parseBoolText("0"));
  EXPECT_FALSE(parseBoolText("yes"));

  // Every duration needs a unit except "0". "3000000h" is refused because it exceeds int64
  // nanoseconds, whose limit is about 2562047 hours.
  struct DurCase {
    const char* in;
    std::optional<std::chrono::nanoseconds> want;
  } durs[] = {{"1h30m", 90min}, {"1.5s", 1500ms}, {"-2ms", -2ms}, {"0", 0s},  {"300us", 300us},
              {"1", {}},        {"5x", {}},       {"", {}},       {".s", {}}, {"3000000h", {}}};
  for (const auto& c : durs) {
    auto v = parseDurationText(c.in);
    if (c.want) {
      ASSERT_TRUE(v) << c.in;
      EXPECT_EQ(*v, *c.want) << c.in;
    } else {
      EXPECT_FALSE(v) << c.in;
    }
  }
}

}  // namespace
}  // namespace base
