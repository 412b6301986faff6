#pragma once
// The names the owner gives the people they share with, and the person IDs behind them: who a
// name denotes, when a name would confuse two people, and which guest records a revoke's word
// selects. Names compare under simple Unicode case folding; IDs compare exactly. Everything
// here only reads the state, under the sharing lock its caller holds.

#include <cstddef>
#include <string>
#include <vector>

#include "connector/sharing/sharing.hpp"
#include "internal/base/error.hpp"

namespace connector {

// Several people bear the name the owner typed. The text is made when it is shown.
struct errAmbiguousName {
  std::string name;                 // as the owner typed it
  std::vector<std::string> people;  // their person IDs, sorted

  // "%d people are called %q; in a terminal, choose one with --person <ID> (%s)"
  std::string text() const;
  base::Error error() const { return base::Error::withPayload(text(), *this); }
};

// A new invite's name is someone else's. `how` is filled by whoever knows how the owner can
// choose an existing person (" (--existing)" at a terminal); the text is made when it is shown,
// so set the hint, then take error().
struct errNameTaken {
  std::string name;
  std::string how;

  std::string text() const;
  base::Error error() const { return base::Error::withPayload(text(), *this); }
};

// Whether two names are equal under simple case folding, one code point at a time ("ß" stays
// "ß"; it doesn't become "ss").
bool sameName(std::string_view a, std::string_view b);

// The sorted person IDs whose name in people() equals name; empty when none.
std::vector<std::string> peopleNamed(const sharingState& st, const std::string& name);

// A new invite (not in the state yet) whose person is new and whose "to" is another person's name.
bool nameTaken(const sharingState& st, const Invite& inv);

// What a revoke's reference selects.
struct guestMatch {
  std::vector<size_t> records;  // positions in the guest list, in record order
  std::string person;           // the person the reference denoted, or empty
};
// ref is a device ID, an invite ID, a person ID or a name, tried in that order (byPerson: a
// person ID only); only active records of app (any app when empty) are selected. The one error
// is an ambiguous name.
base::Result<guestMatch> matchGuests(const sharingState& st, const std::string& ref, const std::string& app,
                                     bool byPerson);

}  // namespace connector
