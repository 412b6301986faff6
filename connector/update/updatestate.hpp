#pragma once
// What the self-update keeps: the update state "update.json" and the trial record
// "update-trial.json", both in the state directory and written whole through jsonfile::Save.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/update/release.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

// A release that passed its trial: {"from", "to", "at"}, "at" being the swap's time.
struct updateEvent {
  std::string From, To;
  base::Time At;

  base::Json toJSON() const;
  bool operator==(const updateEvent&) const = default;
};

// The failed attempts in a row at one release: {"version", "at", "error", "count"}.
struct updateFailure {
  std::string Version;
  base::Time At;
  std::string Error;  // clipped to 300 characters
  int Count = 0;      // 1 for the first

  base::Json toJSON() const;
  bool operator==(const updateFailure&) const = default;
};

// "update.json". Keys in this order: "index" (base64, left out when empty), "seen" (left out
// when zero), "since" and "minute" (always), "checked" (zero: left out), "checkedBy" (empty:
// left out), "nextCheck" (zero: left out), "checkError" (empty: left out), "updated" and
// "failed" (none: left out).
struct updateState {
  std::string Index;  // the held index's exact bytes
  base::Time Seen;    // when a check first found the held index's current latest
  base::Time Since;   // when the updater first ran with this state
  int Minute = 0;     // the installation's minute of the day, 0..1439
  base::Time Checked;
  std::string CheckedBy;  // the version that made the last check that worked
  base::Time NextCheck;   // zero: at once
  std::string CheckError;
  std::optional<updateEvent> Updated;
  std::optional<updateFailure> Failed;

  base::Json toJSON() const;
  static base::Result<updateState> fromJSON(const base::Json& j);
  bool operator==(const updateState&) const = default;
};

// A change of the update state, made where the state is (the updater's, or the file's).
using stateChange = std::function<void(updateState&)>;

// "update-trial.json". Keys in this order: "from", "to", "at", "apps" (null when none),
// "index", "sig" (base64), "namespace", "starts", and "started" only when it isn't zero.
struct updateTrial {
  std::string From;               // the version a rollback returns to
  std::string To;                 // the release on trial
  base::Time At;                  // when the swap happened
  std::vector<std::string> Apps;  // the apps serving at the swap, in slug order
  std::string Index, Sig;         // the signed index that brought the release
  std::string Namespace;          // "zantrobel-latest" or "zantrobel-canary"
  int Starts = 0;                 // 1 once a start of the release on trial was counted
  base::Time Started;

  base::Json toJSON() const;
  static base::Result<updateTrial> fromJSON(const base::Json& j);
  bool operator==(const updateTrial&) const = default;
};

// "update.json" of the state directory; a missing file is an empty state, one that can't be read
// or decoded "can't read %s: %w" with its path.
base::Result<updateState> loadUpdateState(const std::string& stateDir);

// The error's text clipped to 300 characters.
std::string errorText(const base::Error& err);

// Records a failed attempt at version in st.Failed: count 1, or one more than the previous
// record's when that names the same version.
void noteFailure(updateState& st, std::string_view version, const base::Time& at, const base::Error& err);

}  // namespace connector
