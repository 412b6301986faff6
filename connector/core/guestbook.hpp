#pragma once
// The guest book an app node reads on a guest's request: who a tagged device is at an app, and
// the day it last opened the app. The daemon hands its nodes the book over its sharing record;
// a node without a daemon (a check's, a test's) gets noGuests(), which knows nobody.
//
// Every method may be called from any thread at once, by the front door's requests; none blocks
// beyond the sharing record's own short lock.

#include <memory>
#include <optional>
#include <string>

#include "connector/core/sharingstate.hpp"
#include "internal/base/time.hpp"

namespace connector {

class guestBook {
 public:
  virtual ~guestBook() = default;

  // A copy of the active guest record of the device at the app (both compared exactly), or none.
  virtual std::optional<Guest> guestFor(const std::string& deviceID, const std::string& slug) = 0;
  // The device's guest opened the app at t: the record's last-opened day moves on to t's local
  // day when that is later. Nothing for a device without an active record at the app.
  virtual void noteOpened(const std::string& deviceID, const std::string& slug, base::Time t) = 0;
};

// The book over the sharing record, which it holds: its answers and notes are those of
// guestFor and noteOpened in sharingstate.hpp. sh must not be null.
std::shared_ptr<guestBook> guestBookOf(std::shared_ptr<sharing> sh);

// A book without guests: nobody is anyone's guest, and a note changes nothing.
std::shared_ptr<guestBook> noGuests();

}  // namespace connector
