#pragma once
// The guests command: whom the owner shares with, the invites still waiting, the tailnet's use
// of tagged devices, guest devices that never claimed an invite and the state of the last guest
// sync. It asks the running daemon and, when none runs, reads sharing.json itself.

#include <functional>
#include <string>
#include <string_view>

#include "connector/core/cli.hpp"
#include "connector/core/wire.hpp"
#include "connector/sharing/sharecmd.hpp"
#include "connector/sharing/sharing.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

struct guestsOptions {
  textSink out;  // empty: standard output
  textSink err;  // empty: standard error
};

base::Status cmdGuests(const Args& args);
base::Status cmdGuests(const Args& args, const guestsOptions& opts);

// The list's guestListView indented by two spaces, with a final line break and "<", ">" and "&"
// escaped, in one call of write; the write's error.
base::Status writeGuestsJSON(const std::function<base::Status(std::string_view)>& write, const guestList& l);

// The text report; all: removed guests too. An error only for a record that can't be read.
base::Result<std::string> guestsText(const guestList& l, bool all);

// The OPENED cell: the stored day as "5 Mar" (the stored text when it isn't a day), else "-"
// while days aren't tracked, "not yet" for a guest that claimed after tracking began, else
// "not since" and the day tracking began.
std::string lastOpened(const base::Time& since, const Guest& g);

// How much of the tailnet's tagged devices Zantrobel uses.
std::string taggedShare(const taggedDevices& t);

}  // namespace connector
