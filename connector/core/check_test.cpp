/*
 * Pins the exact text and JSON output of findings: line layout, which actor gets which Fix
 * wording, when a URL line appears, that order is preserved, that only ok findings are filtered,
 * how the overall ok flag is computed, and that status parsing accepts only the exact words.
 */
#include "connector/core/check.hpp"

#include <gtest/gtest.h>

namespace connector {
namespace {

// Takes app before id, the reverse of the Check constructor, so the cases read in the order they
// print.
Check finding(std::string app, std::string id, checkStatus status, std::string message, std::string fix = "",
              std::string actor = "", std::string url = "") {
  return Check(std::move(id), std::move(app), status, std::move(message), std::move(fix), std::move(actor),
               std::move(url));
}

TEST(PrintChecks, TextForm) {
  struct Case {
    const char* name;
    Check check;
    std::string want;
  };
  // Each case covers one branch of formatChecks: empty App, agent or unset actor, a person's Fix,
  // a URL inside or outside the Fix, and a URL or actor with no Fix.
  const std::vector<Case> cases = {
      {"installation-wide ok", finding("", "daemon", checkStatus::ok, "running (pid 7)"),
       "ok    daemon: running (pid 7)\n"},
      {"an app's warning with the agent's fix",
       finding("blog", "bind-address", checkStatus::warn, "listens on *", "Bind to 127.0.0.1", "agent"),
       "WARN  blog bind-address: listens on *\n      fix: Bind to 127.0.0.1\n"},
      {"a fix without an actor is an ordinary fix",
       finding("blog", "upstream", checkStatus::fail, "500", "Look at the log"),
       "FAIL  blog upstream: 500\n      fix: Look at the log\n"},
      {"the person's fix", finding("", "daemon", checkStatus::fail, "not running", "Start it", "person"),
       "FAIL  daemon: not running\n      fix (you, not an agent): Start it\n"},
      {"an address inside the fix isn't repeated",
       finding("blog", "port-listening", checkStatus::fail, "nothing is listening", "Open https://x.example/a and look",
               "agent", "https://x.example/a"),
       "FAIL  blog port-listening: nothing is listening\n      fix: Open https://x.example/a and look\n"},
      {"an address the fix doesn't hold follows it",
       finding("blog", "certificate", checkStatus::fail, "can't", "Turn on HTTPS", "person",
               "https://admin.example/dns"),
       "FAIL  blog certificate: can't\n      fix (you, not an agent): Turn on HTTPS\n      at: "
       "https://admin.example/dns\n"},
      {"an address without a fix comes right after the first line",
       finding("blog", "node-login", checkStatus::fail, "needs a login", "", "person", "https://login.example/a"),
       "FAIL  blog node-login: needs a login\n      at: https://login.example/a\n"},
      {"the person's finding without a fix has no fix line",
       finding("", "apps", checkStatus::warn, "none", "", "person"), "WARN  apps: none\n"},
  };
  // Each case is formatted alone with onlyProblems off, so the output is exactly that finding's
  // lines.
  for (const auto& c : cases) EXPECT_EQ(formatChecks({c.check}, false), c.want) << c.name;
}

// The findings come out in the order given, with no sorting by app or status.
TEST(PrintChecks, OrderAndOnlyProblems) {
  const std::vector<Check> checks = {
      finding("a", "port-listening", checkStatus::ok, "listening"),
      finding("a", "upstream", checkStatus::fail, "refused"),
      finding("b", "certificate", checkStatus::ok, "ready"),
      finding("", "update", checkStatus::warn, "old"),
  };
  EXPECT_EQ(formatChecks(checks, false),
            "ok    a port-listening: listening\nFAIL  a upstream: refused\nok    b certificate: ready\n"
            "WARN  update: old\n");
  // With onlyProblems, the fail and warn lines remain in their original relative order.
  EXPECT_EQ(formatChecks(checks, true), "FAIL  a upstream: refused\nWARN  update: old\n");
  // A list holding only ok findings yields an empty string, not a header or blank line.
  EXPECT_EQ(formatChecks({checks[0], checks[2]}, true), "");
  EXPECT_EQ(formatChecks({}, false), "");
}

// Only a fail makes checksOK false; an empty list and a warn are both ok.
TEST(ChecksReport, OkIsFalseOnlyForAFailure) {
  EXPECT_TRUE(checksOK({}));
  EXPECT_TRUE(checksOK({finding("", "a", checkStatus::ok, "m"), finding("", "b", checkStatus::warn, "m")}));
  EXPECT_FALSE(checksOK({finding("", "a", checkStatus::ok, "m"), finding("x", "b", checkStatus::fail, "m")}));
}

// Every status round-trips through its word, and case changes, padding and synonyms all parse to
// nothing.
TEST(CheckStatus, TextFormAndParsing) {
  const struct {
    checkStatus status;
    std::string_view text;
  } known[] = {{checkStatus::ok, "ok"}, {checkStatus::warn, "warn"}, {checkStatus::fail, "fail"}};
  for (const auto& k : known) {
    EXPECT_EQ(statusText(k.status), k.text);
    EXPECT_EQ(parseStatus(k.text), k.status) << k.text;
  }
  // Only the exact word names a status: a near miss is refused, not read as another status.
  for (std::string_view unknown : {"", "FAIL", "Ok", "ok ", " warn", "failed", "error", "okay"})
    EXPECT_EQ(parseStatus(unknown), std::nullopt) << '"' << unknown << '"';
}

TEST(ChecksReport, JSONForm) {
  Check full = finding("blog", "certificate", checkStatus::fail, "a <b> & c", "fix it", "person", "https://x.example/");
  // unanswered is set here but must be absent from the JSON below.
  full.unanswered = "GET / got no answer";
  const std::vector<Check> checks = {finding("", "daemon", checkStatus::ok, "running (pid 7)"), full};
  EXPECT_EQ(base::encodeIndent(checksReport(checks)),
            R"json({
  "ok": false,
  "checks": [
    {
      "id": "daemon",
      "status": "ok",
      "message": "running (pid 7)"
    },
    {
      "id": "certificate",
      "app": "blog",
      "status": "fail",
      "message": "a \u003cb\u003e \u0026 c",
      "fix": "fix it",
      "actor": "person",
      "url": "https://x.example/"
    }
  ]
})json");
  // An empty list still reports ok true with an empty checks array.
  EXPECT_EQ(base::encodeCompact(checksReport({})), R"({"ok":true,"checks":[]})");
}

}  // namespace
}  // namespace connector
