#pragma once
// The share and revoke commands: thin clients of the daemon, which mints, cancels and revokes;
// they print its answer. Sharing grants access, so it must be typed by a person at a terminal;
// revoking only takes access away, so anyone may run it.

#include <functional>
#include <string>
#include <string_view>

#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/sharing/invite.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

// How many devices a review invite lets join.
inline constexpr int reviewDevices = 10;

// Where a command's text goes; empty: standard output.
using textSink = std::function<void(std::string_view)>;

struct shareOptions {
  std::function<bool()> terminal = fromTerminal;  // standard input is a terminal
  std::function<bool()> outTerminal;              // standard output is one; empty: isatty
  textSink out;
};

base::Status cmdShare(const Args& args);
base::Status cmdShare(const Args& args, const shareOptions& opts);
base::Status cmdRevoke(const Args& args);
base::Status cmdRevoke(const Args& args, const textSink& out);

// None at a terminal; otherwise "<what> grants access, so a person has to run it in a terminal".
base::Status requireTerminal(std::string_view what, const std::function<bool()>& terminal = fromTerminal);

// errDaemonDown with the start hint for these paths, still recognisable as errDaemonDown; any
// other error as it is.
base::Error daemonRequired(const paths& p, const base::Error& err);

// "Sat 14 Mar 09:05" in the time's own offset (callers pass local time).
std::string shortExpiry(const base::Time& t);
// "Sat 14 Mar 2026 09:05 UTC", whatever offset the time is shown in.
std::string utcExpiry(const base::Time& t);

// The printed invite; terminal: standard output is one, so the QR code is drawn.
void printInvite(const textSink& out, const shareResult& res, bool terminal);
void printReviewInvite(const textSink& out, const shareResult& res);
// The instructions for an app store's reviewers, four paragraphs without a final line break.
std::string reviewNotes(const shareResult& res);
// How the sentence about a canceled invite's key ends.
std::string keyFate(const Invite& inv);

}  // namespace connector
