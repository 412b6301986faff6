#pragma once
// The status report: whether the daemon runs and which version, the update state, every
// configured app with its node, address, owner, local answer and process, the notices that need
// the person, and a summary of sharing and feedback. collectStatus gathers it, also when no
// daemon runs; cmdStatus prints it as text or, with --json, as JSON. The agent tool returns the
// same record.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/check.hpp"
#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/serving/supervise.hpp"
#include "connector/update/view.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace connector {

// {"ok": the app answers locally, "message": the upstream finding's message}.
struct upstreamStatus {
  bool OK = false;
  std::string Message;

  base::Json toJSON() const;
};

struct appStatus {
  // The node's status (appInfo and the node's members), written at the app's top level; the
  // run command and folder are the configuration's.
  base::Json Node;
  upstreamStatus Upstream;               // "upstream"
  std::optional<ProcessStatus> Process;  // "process", left out when the daemon reported none
  int UnsupervisedPID = 0;               // "unsupervisedPid", left out when 0: with no daemon, a group left running

  base::Json toJSON() const;
};

struct sharingSummary {
  std::string Owner;       // "owner", left out when empty
  std::string OwnerLabel;  // "ownerLabel", left out when empty
  std::string Credential;  // "credential", left out when empty: the type and its fingerprint
  int Guests = 0;          // "guests": distinct persons among the active guests
  int Invites = 0;         // "pendingInvites": invites in state "sent"
  int ReviewInvites = 0;   // "reviewInvites": of those, the ones for an app store's review
  int Feedback = 0;        // "feedback": feedback items kept
  // "latestFeedback", left out when empty: the three newest feedbackViews, newest first.
  std::vector<base::Json> LatestFeedback;
  std::string SyncError;   // "syncError", left out when empty: the daemon's last guest-sync error
  std::string StateError;  // "stateError", left out when empty: why sharing.json can't be read

  base::Json toJSON() const;
};

struct statusOut {
  std::string Version;               // "version": this executable's
  bool Daemon = false;               // "daemonRunning"
  std::string DaemonVersion;         // "daemonVersion", left out when empty
  std::int64_t PID = 0;              // "pid", left out when 0
  bool Dev = false;                  // "dev", left out when false
  std::string LoginEnvError;         // "loginEnvError", left out when empty
  std::string LoginShell;            // not in the JSON: the daemon's login shell, for the fix of LoginEnvError
  std::optional<updateView> Update;  // "update", left out when absent
  std::vector<appStatus> Apps;       // "apps": in configuration order; [] when none
  sharingSummary Sharing;            // "sharing"

  base::Json toJSON() const;
};

// What collectStatus asks of the system; tests give their own.
struct statusOptions {
  std::function<base::Time()> now = [] { return base::Time::now(); };
  // The "upstream" finding of an app (with its owner identity) under a tailnet name; empty:
  // upstreamCheck.
  std::function<Check(const App& app, std::string_view host)> upstream;
  // The group still running for a slug from an earlier daemon; empty: strayGroup.
  std::function<int(const std::string& logDir, const std::string& slug)> stray;
};

// Errors only for a configuration that can't be read and for a daemon that is there but fails
// to answer "status"; no daemon is a report of its own.
base::Result<statusOut> collectStatus(const paths& p, const statusOptions& opts = {});

// The report as text, as `status` prints it.
std::string statusText(const paths& p, const statusOut& s, const base::Time& now);

// The report as JSON with the latest feedback fenced with fence: indented by two spaces, with a
// trailing newline, "<", ">" and "&" as they are.
std::string statusJSON(statusOut s, std::string_view fence);

base::Status cmdStatus(const Args& args);

}  // namespace connector
