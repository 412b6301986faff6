#pragma once
// A finding: one thing a check found about an app or the installation, with what to do about it.

#include <string>
#include <vector>

#include "internal/base/json.hpp"

namespace connector {

struct Check {
  std::string ID;
  std::string App;     // the slug; empty for an installation-wide finding
  std::string Status;  // "ok", "warn" or "fail"
  std::string Message;
  std::string Fix;
  std::string Actor;  // "agent", "person" or empty
  std::string URL;
  // The request that got no answer, for the person reading the log; never written as JSON.
  std::string unanswered;

  // "id", "app", "status", "message", "fix", "actor", "url", the empty ones but "id", "status"
  // and "message" left out.
  base::Json toJSON() const {
    base::Json j = base::Json::object();
    j["id"] = ID;
    if (!App.empty()) j["app"] = App;
    j["status"] = Status;
    j["message"] = Message;
    if (!Fix.empty()) j["fix"] = Fix;
    if (!Actor.empty()) j["actor"] = Actor;
    if (!URL.empty()) j["url"] = URL;
    return j;
  }
  bool operator==(const Check&) const = default;
};

// The findings as text, one line each with the fix and the address on lines of their own below;
// with onlyProblems the "ok" ones are left out.
std::string formatChecks(const std::vector<Check>& checks, bool onlyProblems);
// formatChecks written to standard output.
void printChecks(const std::vector<Check>& checks, bool onlyProblems);

// Whether no finding is "fail" ("warn" doesn't count).
bool checksOK(const std::vector<Check>& checks);
// {"ok": checksOK, "checks": [...]}, the machine-readable report.
base::Json checksReport(const std::vector<Check>& checks);

// Prints every finding on standard output, as text or as the indented JSON report, and ends the
// process with status 1 right after when any finding failed: a failing diagnosis is the answer,
// not an error, so no error line follows it. Returns only when none failed.
void reportChecks(const std::vector<Check>& checks, bool asJSON);

}  // namespace connector
