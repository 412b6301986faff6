#pragma once
// The machine-wide reservation of address blocks, so that loopctls running side by side never
// hand out the same addresses. Each block has a lock file in one fixed folder shared by every
// loopctl of the machine (/tmp/loopctl-addresses); a loopctl holds the flock of its block's file
// for as long as it runs, and writes its pid and state folder into it for a loopctl that finds
// the block taken. The kernel drops the lock when the process ends, however it ends, so a block
// is never left reserved by a loopctl that is gone. Lock files are never removed: an unlinked
// file could be locked by one loopctl while the next creates and locks a new one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devnet/address_block.hpp"
#include "devnet/tailnet_state.hpp"
#include "internal/base/error.hpp"

namespace devnet {

inline constexpr std::string_view defaultLockDir = "/tmp/loopctl-addresses";

struct ReservationOptions {
  // The folder of the lock files; a fixed one, so that every loopctl of the machine sees the same.
  std::string lockDir = std::string(defaultLockDir);
  // The state folder of this loopctl's tailnet, written into the lock file it holds.
  std::string stateDir;
  // The local IPv4 addresses that sockets listen on; read from /proc/net/tcp when empty.
  std::function<std::vector<std::string>()> listening;
};

// The payload of the error that tells a block is held by another loopctl (base::as<BlockHeld>).
struct BlockHeld {
  AddressBlock block;
  int pid = 0;                       // the holder's; 0 when it isn't recorded
  std::string stateDir;              // the holder's state folder; empty when it isn't recorded
  std::optional<AddressBlock> free;  // a block no loopctl held at that moment

  // "the loopctl of DIR (pid N)", or "another loopctl".
  std::string holder() const;
};

class AddressReservation {
 public:
  // Takes asked, or when none is asked, a free block. Asked fails at once with a BlockHeld error
  // while another loopctl holds it; listeners on its addresses don't count, as they are most
  // likely the tailnet's own nodes, left running while loopctl restarted. A free block is one that
  // no loopctl holds and where nothing listens; blocks whose lock file names a state folder that
  // still exists come last, so that a stopped tailnet finds its own block free when it starts
  // again. Fails when every block is taken.
  static base::Result<std::unique_ptr<AddressReservation>> reserve(std::optional<AddressBlock> asked,
                                                                   const ReservationOptions& opts);
  ~AddressReservation();
  AddressReservation(const AddressReservation&) = delete;
  AddressReservation& operator=(const AddressReservation&) = delete;

  const AddressBlock& block() const { return block_; }

 private:
  AddressReservation(int fd, AddressBlock block) : fd_(fd), block_(block) {}
  int fd_;
  AddressBlock block_;
};

// Reserves the tailnet's block and keeps it in the state: asked when given (a tailnet that had
// another block is moved, its devices renumbered), else the block the state keeps, else a free
// one. A kept or asked block that another loopctl holds is never shared: that is an error that
// names the other loopctl and a free block to move to.
base::Result<std::unique_ptr<AddressReservation>> claimAddresses(TailnetState& state, std::optional<AddressBlock> asked,
                                                                 const ReservationOptions& opts);

}  // namespace devnet
