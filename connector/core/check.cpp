/*
 * Turns a list of findings into aligned text lines or a JSON report, and decides from them whether
 * the process fails. One enum-text table gives the status words for both writing and parsing.
 * formatChecks builds the text; printChecks and reportChecks write it to standard output. checksOK
 * feeds both the JSON "ok" field and the exit decision, so a warning never fails either.
 * reportChecks may end the process, so nothing placed after a call to it runs when a finding
 * failed.
 */
#include "connector/core/check.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/enumtext.hpp"
#include "internal/base/log.hpp"

namespace connector {

namespace {
// One table serves statusText and parseStatus, so the written word and the accepted word cannot
// drift apart.
constexpr auto kStatusTexts = base::enumTexts<checkStatus>({
    {checkStatus::ok, "ok"},
    {checkStatus::warn, "warn"},
    {checkStatus::fail, "fail"},
});
}  // namespace

std::string_view statusText(checkStatus s) { return kStatusTexts.text(s); }
std::optional<checkStatus> parseStatus(std::string_view text) { return kStatusTexts.parse(text); }

namespace {

// Every label is four characters wide, so the scopes line up.
std::string_view label(checkStatus s) {
  switch (s) {
    case checkStatus::ok:
      return "ok  ";
    case checkStatus::warn:
      return "WARN";
    case checkStatus::fail:
      return "FAIL";
  }
  // Reached only when s holds a value outside the three enumerators; such a finding prints with no
  // label.
  return "";
}

// Writing exactly s.size() bytes means a string_view that has no terminating null still prints
// correctly.
void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

std::string formatChecks(const std::vector<Check>& checks, bool onlyProblems) {
  std::string out;
  for (const Check& c : checks) {
    // onlyProblems drops only ok findings, so warnings and failures both stay.
    if (onlyProblems && c.Status == checkStatus::ok) continue;
    // For example, App "blog" and ID "upstream" give "blog upstream", while an empty App gives
    // just "daemon".
    const std::string scope = c.App.empty() ? c.ID : c.App + " " + c.ID;
    // The four-character label plus two spaces starts every scope at the same column, as in "ok
    // daemon: running".
    out += fmt::format("{}  {}: {}\n", label(c.Status), scope, c.Message);
    if (!c.Fix.empty()) {
      // An agent reading this must leave a person's fix to the person.
      if (c.Actor == "person")
        out += fmt::format("      fix (you, not an agent): {}\n", c.Fix);
      else
        out += fmt::format("      fix: {}\n", c.Fix);
    }
    // The "at:" line is skipped only when the Fix text already contains the URL; an empty Fix
    // never contains a non-empty URL, so in that case the line always follows.
    if (!c.URL.empty() && c.Fix.find(c.URL) == std::string::npos) out += fmt::format("      at: {}\n", c.URL);
  }
  return out;
}

void printChecks(const std::vector<Check>& checks, bool onlyProblems) { put(formatChecks(checks, onlyProblems)); }

// An empty list counts as ok.
bool checksOK(const std::vector<Check>& checks) {
  for (const Check& c : checks)
    if (c.Status == checkStatus::fail) return false;
  return true;
}

base::Json checksReport(const std::vector<Check>& checks) {
  base::Json list = base::Json::array();
  for (const Check& c : checks) list.push_back(c.toJSON());
  base::Json j = base::Json::object();
  j["ok"] = checksOK(checks);
  j["checks"] = std::move(list);
  return j;
}

void reportChecks(const std::vector<Check>& checks, bool asJSON) {
  if (asJSON)
    put(base::encodeIndent(checksReport(checks)) + "\n");
  else
    printChecks(checks, false);
  // Exit status 1 comes only after the full report has been written, and only for a failure.
  if (!checksOK(checks)) base::exitProcess(1);
}

}  // namespace connector
