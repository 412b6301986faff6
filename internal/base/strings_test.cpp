#include "internal/base/strings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TrimSpace, MatchesGoStringsTrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  My App\t\n", "My App"},
      {"a b", "a b"},  // inner space stays
      {"\xc2\xa0"
       "caf\xc3\xa9\xc2\x85",
       "caf\xc3\xa9"},                     // no-break space, NEL
      {"\xe2\x80\xa8x\xe3\x80\x80", "x"},  // line separator, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is a format character
      {"\x1cx\x1f", "\x1cx\x1f"},          // ASCII separators aren't space in Go
      {" \xff ", "\xff"},                  // a byte that isn't UTF-8 ends the trim
      {"\xc2 x", "\xc2 x"},                // nor does half a no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(base::trimSpace(c.in), c.want) << c.in;
}

}  // namespace
