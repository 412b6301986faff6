#include "devnet/address_reservation.hpp"

#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace devnet {
namespace {

using ::testing::HasSubstr;

// Each test has a lock folder of its own: the machine-wide one belongs to the loopctls running.
class Reservation : public ::testing::Test {
 protected:
  ReservationOptions opts(const std::string& stateDir) {
    ReservationOptions o;
    o.lockDir = locks_ / "locks";
    o.stateDir = stateDir;
    o.listening = [this] { return listening_; };
    return o;
  }
  std::unique_ptr<AddressReservation> reserve(std::optional<AddressBlock> asked, const std::string& stateDir) {
    auto r = AddressReservation::reserve(asked, opts(stateDir));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : nullptr;
  }
  std::unique_ptr<TailnetState> openState(const std::string& dir) {
    auto st = TailnetState::open(dir);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return st ? std::move(*st) : nullptr;
  }
  void record(int block, const std::string& stateDir) {
    ASSERT_TRUE(jsonfile::MkdirPrivate(locks_ / "locks"));
    ASSERT_TRUE(jsonfile::SaveEncoded(locks_ / fmt::format("locks/127.77.{}.0-23.lock", 2 * block),
                                      fmt::format("{{\"pid\":1,\"state\":\"{}\"}}\n", stateDir)));
  }

  base::TestDir locks_{"loopctl-locks"};
  base::TestDir a_{"loopctl-a"}, b_{"loopctl-b"};
  std::vector<std::string> listening_;
};

TEST_F(Reservation, AFreeChoiceSkipsHeldBlocksAndBlocksWithListeners) {
  // A state folder that doesn't exist, so its block isn't kept for it once it is released.
  auto first = reserve(std::nullopt, a_ / "gone");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->block(), AddressBlock{0});

  // Something listens in block 1 (a node of a tailnet whose loopctl stopped): it is left alone.
  listening_ = {"127.0.0.1", "127.77.3.1"};
  auto second = reserve(std::nullopt, b_.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->block(), AddressBlock{2});

  // Released when its holder ends: the next free choice finds the first block again.
  first.reset();
  auto again = reserve(std::nullopt, b_.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->block(), AddressBlock{0});
}

TEST_F(Reservation, LoopctlsStartingTogetherGetBlocksOfTheirOwn) {
  // flock locks belong to open files, so threads that each open the lock file contend as
  // processes do.
  constexpr int n = 16;
  std::vector<std::unique_ptr<AddressReservation>> got(n);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        auto r = AddressReservation::reserve(std::nullopt, opts(a_ / std::to_string(i)));
        if (r) got[i] = std::move(*r);
      });
  }
  std::set<int> blocks;
  for (const auto& r : got) {
    ASSERT_TRUE(r);
    blocks.insert(r->block().index);
  }
  EXPECT_EQ(blocks.size(), size_t{n});
}

TEST_F(Reservation, BlocksLastUsedByAStateFolderThatStillExistsComeLast) {
  // Block 0 was a tailnet's that is stopped but kept; block 1's tailnet folder is gone.
  record(0, a_.path());
  record(1, "/nonexistent/devnet");
  auto r = reserve(std::nullopt, b_.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block(), AddressBlock{1});
  // That tailnet itself finds its own block first.
  auto own = reserve(std::nullopt, a_.path());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->block(), AddressBlock{0});
}

TEST_F(Reservation, AHeldBlockIsNeverSharedAndTheHolderIsNamed) {
  auto holder = reserve(AddressBlock{5}, a_.path());
  ASSERT_TRUE(holder);
  auto r = AddressReservation::reserve(AddressBlock{5}, opts(b_.path()));
  ASSERT_FALSE(r);
  const BlockHeld* held = base::as<BlockHeld>(r.error());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->pid, ::getpid());
  EXPECT_EQ(held->stateDir, a_.path());
  EXPECT_EQ(held->free, AddressBlock{0});
  // The probe for a free block leaves none reserved.
  auto free = reserve(std::nullopt, b_.path());
  ASSERT_TRUE(free);
  EXPECT_EQ(free->block(), AddressBlock{0});

  // An asked block with listeners in it is taken: they are most likely the tailnet's own nodes.
  listening_ = {"127.77.12.1"};
  EXPECT_TRUE(reserve(AddressBlock{6}, b_.path()));
}

TEST_F(Reservation, ATailnetKeepsItsBlockAcrossRestarts) {
  std::string phone;
  {
    auto st = openState(a_.path());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->savedAddresses(), std::nullopt);
    auto other = reserve(std::nullopt, b_.path());  // another tailnet has the first block
    auto r = claimAddresses(*st, std::nullopt, opts(a_.path()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->block(), AddressBlock{1});
    ASSERT_TRUE(st->addUser("amelie@example.com", "", ""));
    auto dev = st->addDevice(NewDevice{.hostname = "pixel", .userLogin = "amelie@example.com"});
    ASSERT_TRUE(dev);
    phone = dev->loopback;
    EXPECT_EQ(phone, "127.77.3.1");
  }
  // Restarted alone, and with its own nodes still listening: the same block, the same addresses.
  listening_ = {"127.77.2.1"};
  auto st = openState(a_.path());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->savedAddresses(), AddressBlock{1});
  auto r = claimAddresses(*st, std::nullopt, opts(a_.path()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->block(), AddressBlock{1});
  EXPECT_EQ(st->snapshot().devices.at(0).loopback, phone);
}

TEST_F(Reservation, TheFlagMovesATailnetAndRenumbersItsDevices) {
  auto st = openState(a_.path());
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->addUser("amelie@example.com", "", ""));
  ASSERT_TRUE(st->addDevice(NewDevice{.hostname = "pixel", .userLogin = "amelie@example.com"}));
  ASSERT_TRUE(st->addDevice(NewDevice{.hostname = "notes", .userLogin = "amelie@example.com", .kind = Device::Node}));
  {
    auto r = claimAddresses(*st, std::nullopt, opts(a_.path()));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->block(), AddressBlock{0});
  }
  auto r = claimAddresses(*st, AddressBlock{10}, opts(a_.path()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->block(), AddressBlock{10});
  auto reopened = openState(a_.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->savedAddresses(), AddressBlock{10});
  const auto devices = reopened->snapshot().devices;
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].loopback, "127.77.21.1");
  EXPECT_EQ(devices[1].loopback, "127.77.20.1");
  auto next = reopened->addDevice(NewDevice{.hostname = "ipad", .userLogin = "amelie@example.com"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->loopback, "127.77.21.2");
}

TEST_F(Reservation, AKeptOrAskedBlockThatAnotherLoopctlHoldsIsRefused) {
  auto st = openState(a_.path());
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->setAddresses(AddressBlock{3}));
  auto holder = reserve(AddressBlock{3}, b_.path());
  ASSERT_TRUE(holder);

  auto kept = claimAddresses(*st, std::nullopt, opts(a_.path()));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(),
            fmt::format("the loopctl of {} (pid {}) holds this tailnet's addresses 127.77.6.0/23: stop it, or move "
                        "this tailnet with --addresses 127.77.0.0/23",
                        b_.path(), ::getpid()));
  auto asked = claimAddresses(*st, AddressBlock{3}, opts(a_.path()));
  ASSERT_FALSE(asked);
  EXPECT_THAT(asked.error().message(), HasSubstr("--addresses 127.77.6.0/23: the loopctl of "));
  // Refused, the tailnet keeps its block.
  EXPECT_EQ(st->savedAddresses(), AddressBlock{3});
}

}  // namespace
}  // namespace devnet
