#pragma once
// A finding: one thing a check found about an app or the installation, with what to do about it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.hpp"

namespace connector {

// How a finding came out: a warning doesn't fail a check, a failure does.
enum class checkStatus { ok, warn, fail };

// "ok", "warn" or "fail": the status as the JSON report writes it.
std::string_view statusText(checkStatus s);
// The status a text names, or none for any other text (letter case included).
std::optional<checkStatus> parseStatus(std::string_view text);

struct Check {
  // Every finding says how it came out; the rest may be filled in afterwards.
  Check(std::string id, std::string app, checkStatus status, std::string message = {}, std::string fix = {},
        std::string actor = {}, std::string url = {})
      : ID(std::move(id)),
        App(std::move(app)),
        Status(status),
        Message(std::move(message)),
        Fix(std::move(fix)),
        Actor(std::move(actor)),
        URL(std::move(url)) {}

  std::string ID;
  std::string App;  // the slug; empty for an installation-wide finding
  checkStatus Status;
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
    j["status"] = statusText(Status);
    j["message"] = Message;
    if (!Fix.empty()) j["fix"] = Fix;
    if (!Actor.empty()) j["actor"] = Actor;
    if (!URL.empty()) j["url"] = URL;
    return j;
  }
  bool operator==(const Check&) const = default;
};

// The findings as text, one line each with the fix and the address on lines of their own below;
// with onlyProblems the ones that are ok are left out.
std::string formatChecks(const std::vector<Check>& checks, bool onlyProblems);
// formatChecks written to standard output.
void printChecks(const std::vector<Check>& checks, bool onlyProblems);

// Whether no finding failed (a warning doesn't count).
bool checksOK(const std::vector<Check>& checks);
// {"ok": checksOK, "checks": [...]}, the machine-readable report.
base::Json checksReport(const std::vector<Check>& checks);

// Prints every finding on standard output, as text or as the indented JSON report, and ends the
// process with status 1 right after when any finding failed: a failing diagnosis is the answer,
// not an error, so no error line follows it. Returns only when none failed.
void reportChecks(const std::vector<Check>& checks, bool asJSON);

}  // namespace connector
