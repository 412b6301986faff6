/*
 * Checks formatting of a block from its index, strict parsing of the /23 form, mapping of an
 * address back to its block, and decoding of the LISTEN rows of a table in the /proc/net/tcp
 * layout.
 */
#include "devnet/address_block.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace devnet {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(AddressBlock, NamesItsHalves) {
  AddressBlock b{2};
  EXPECT_EQ(b.text(), "127.77.4.0/23");
  EXPECT_EQ(b.nodes(), "127.77.4.0/24");
  EXPECT_EQ(b.phones(), "127.77.5.0/24");
  EXPECT_EQ(b.node(7), "127.77.4.7");
  EXPECT_EQ(b.phone(200), "127.77.5.200");
  // The largest index, 127, reaches the third octet 254.
  EXPECT_EQ(AddressBlock{127}.text(), "127.77.254.0/23");
}

TEST(AddressBlock, ParsesOnlyTheWholeForm) {
  struct Case {
    std::string_view text;
    int index;  // -1: refused
  };
  for (const Case& c : std::vector<Case>{{"127.77.0.0/23", 0},
                                         {"127.77.4.0/23", 2},
                                         {"127.77.254.0/23", 127},
                                         {"127.77.5.0/23", -1},  // odd: a phones' half
                                         {"127.77.4.0/24", -1},
                                         {"127.77.4.1/23", -1},
                                         {"127.78.4.0/23", -1},
                                         {"127.77.256.0/23", -1},
                                         {"127.77.04.0/23", -1},
                                         {"127.77.4.0", -1},
                                         {"", -1}}) {
    auto b = parseAddressBlock(c.text);
    if (c.index < 0) {
      ASSERT_FALSE(b) << c.text;
      // Every refusal gives the same sentence showing the accepted form.
      EXPECT_THAT(b.error().message(), HasSubstr("give 127.77.N.0/23 with N even")) << c.text;
    } else {
      ASSERT_TRUE(b) << c.text << ": " << b.error().message();
      EXPECT_EQ(b->index, c.index) << c.text;
    }
  }
}

TEST(AddressBlock, BlockOfAnAddress) {
  EXPECT_EQ(blockOf("127.77.0.1"), AddressBlock{0});
  EXPECT_EQ(blockOf("127.77.5.200"), AddressBlock{2});
  // A node half's network address still maps to its block.
  EXPECT_EQ(blockOf("127.77.4.0"), AddressBlock{2});
  EXPECT_EQ(blockOf("127.0.0.1"), std::nullopt);
  // Three octets fail the dotted-quad parse.
  EXPECT_EQ(blockOf("127.77.5"), std::nullopt);
  EXPECT_EQ(blockOf(""), std::nullopt);
}

TEST(ListeningAddresses, TakesTheListenRowsOfTheTable) {
  // 0100007F is 127.0.0.1 and 01004D7F 127.77.0.1 in little-endian words; 0A is LISTEN, 01 ESTABLISHED.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1\n"
      "   1: 01004D7F:01BB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1002 1\n"
      "   2: C8054D7F:9C40 01004D7F:01BB 01 00000000:00000000 00:00000000 00000000     0        0 1003 1\n"
      "   3: garbage\n"
      "   4: 0100ZZ7F:01BB 00000000:0000 0A\n"
      "   5: 02044D7F:2A0B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1004 1";
  // Row 2 is ESTABLISHED and rows 3 and 4 don't parse, so three rows remain, in table order.
  EXPECT_THAT(listeningAddresses(table), ElementsAre("127.0.0.1", "127.77.0.1", "127.77.4.2"));
  // An empty table gives no addresses.
  EXPECT_TRUE(listeningAddresses("").empty());
}

}  // namespace
}  // namespace devnet
