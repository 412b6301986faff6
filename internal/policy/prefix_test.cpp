/*
 * Table-driven checks that both parsers accept and refuse the same texts as netip, with the family
 * and length each one yields. Two checks compare exact bytes for IPv6 layouts, and overlap results
 * are checked in both argument orders.
 */
#include "internal/policy/prefix.hpp"

#include <gtest/gtest.h>

namespace policy {
namespace {

TEST(Prefix, ParsesAsNetip) {
  struct Case {
    std::string_view text;
    bool prefix;  // parsePrefix, else parseAddrPrefix
    bool ok;
    bool is4 = false;
    int bits = 0;
  };
  // Refused cases leave is4 and bits at their defaults, and those fields are compared only when a
  // value comes back.
  const Case cases[] = {
      {"10.0.0.0/8", true, true, true, 8},
      {"10.1.2.3/8", true, true, true, 8},  // host bits may be set
      {"0.0.0.0/0", true, true, true, 0},
      {"100.64.0.0/33", true, false},
      {"10.0.0.0/08", true, false},  // no leading zeros in the bits
      {"10.0.0.0/+8", true, false},
      {"10.0.0.0/", true, false},
      {"10.0.0.0", true, false},
      {"010.0.0.0/8", true, false},  // nor in a field
      {"fd7a:115c:a1e0::/48", true, true, false, 48},
      {"::/0", true, true, false, 0},
      {"::ffff:100.64.0.0/106", true, true, false, 106},
      {"fe80::1%eth0/64", true, false},  // a zone isn't allowed in a prefix
      {"::1/129", true, false},
      {"100.101.102.103", false, true, true, 32},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3.256", false, false},
      {"1..2.3", false, false},
      {"1.2.3.4 ", false, false},
      {"fe80::1%eth0", false, true, false, 128},  // the zone is dropped
      {"fe80::1%", false, false},
      {"%eth0", false, false},
      {"1:2:3:4:5:6:7:8", false, true, false, 128},
      {"1:2:3:4:5:6:7::", false, true, false, 128},
      {"1:2:3:4:5:6:7:8::", false, false},  // "::" must stand for a group at least
      {"1::2::3", false, false},
      {"12345::", false, false},
      {"::ffff:1.2.3.4", false, true, false, 128},
      {"1:2:3:4:5:6:1.2.3.4", false, true, false, 128},
      {"1:2:3:4:5:1.2.3.4", false, false},
      {"::1.2.3.04", false, false},
      {":", false, false},
      {"1:", false, false},
      {"host", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto p = c.prefix ? parsePrefix(c.text) : parseAddrPrefix(c.text);
    // An acceptance mismatch stops the whole test, so the cases after it aren't run.
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->is4, c.is4) << c.text;
    EXPECT_EQ(p->bits, c.bits) << c.text;
  }
  // The IPv4-mapped address stays a 16-byte IPv6 value, with the IPv4 in its last four bytes.
  EXPECT_EQ(parseAddrPrefix("::ffff:1.2.3.4")->addr,
            (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
  // The "::" gap falls between the groups: 1 and 2 fill bytes 0 to 3, and 3 fills bytes 14 and 15.
  EXPECT_EQ(parseAddrPrefix("1:2::3")->addr, (std::array<uint8_t, 16>{0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}));
}

TEST(Prefix, Overlaps) {
  struct Case {
    std::string_view a, b;
    bool overlap;
  };
  // Covers containment in each direction, disjoint prefixes, /0, and differing families, including
  // an IPv4-mapped prefix against plain IPv4.
  const Case cases[] = {
      {"100.64.0.0/10", "100.101.102.103/32", true},
      {"100.64.0.0/10", "100.128.0.0/32", false},
      {"100.64.0.0/10", "100.0.0.0/8", true},
      {"100.64.0.0/10", "10.0.0.0/8", false},
      {"100.64.0.0/10", "0.0.0.0/0", true},
      {"100.64.0.0/10", "::/0", false},  // families differ
      {"::ffff:100.64.0.0/106", "::ffff:100.100.1.1/128", true},
      {"::ffff:100.64.0.0/106", "100.100.1.1/32", false},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0:ab12::1/128", true},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e1::/48", false},
      {"fd7a:115c:a1e0::/48", "fd00::/8", true},
  };
  for (const auto& c : cases) {
    auto a = parsePrefix(c.a), b = parsePrefix(c.b);
    // Every text here must parse, and a refusal stops the test.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(overlaps(*a, *b), c.overlap) << c.a << " " << c.b;
    // Each pair is checked in both orders, so the result must not depend on which prefix comes
    // first.
    EXPECT_EQ(overlaps(*b, *a), c.overlap) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace policy
