#pragma once
// The policy planner: works out the tailnet policy that sharing needs. Given the policy text, the
// tailnet's devices and the apps to share and to stop sharing, it edits the text in place (only
// the bytes a change needs), describes every change in one sentence, and refuses with reasons
// and a manual edit when the policy would give guest devices more than their app's node.
//
// A planning pass removes the connector's rules for apps no longer shared, then judges the whole
// policy and adds what the shared apps need. Plan checks each proposal by planning it again:
// planning its own result must change nothing. Everything here is a pure function.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/policy/doc.hpp"
#include "internal/policy/editor.hpp"

namespace policy {

inline constexpr int DefaultPort = 443;
inline constexpr int DefaultAdminPort = 8443;

// What a plan must achieve.
struct Config {
  std::string TagOwner;             // writes as owner of the tags it adds; "autogroup:admin" by default
  int Port = 0;                     // the app port of every app node; DefaultPort by default
  int AdminPort = 0;                // the owner's admin port; DefaultAdminPort by default
  std::string Owner;                // the owner's login, the source of the owner's rule
  std::vector<std::string> Apps;    // slugs whose rules must be in the policy
  std::vector<std::string> Remove;  // slugs whose rules must leave it

  // Apps and Remove sorted and without repeats, a slug in both only shared; the zero TagOwner,
  // Port and AdminPort replaced by their defaults.
  Config withDefaults() const;
};

// One tailnet device as the safety analysis needs it.
struct Device {
  std::string Name;
  std::vector<std::string> Tags;
  std::vector<std::string> Routes;
};

// The outcome of a plan.
struct Report {
  std::vector<std::string> Changes;  // one sentence per change: the removals', then the additions'
  std::vector<std::string> Notes;    // what needs no change, or may want one by hand
  std::vector<std::string> Exposed;  // labels of rules through which guests see devices as peers

  bool Changed() const { return !Changes.empty(); }
};

// A policy the planner won't change on its own: the payload of the error that says so, found
// with base::as<Refusal>.
struct Refusal {
  std::vector<std::string> Reasons;
  std::string Suggestion;  // a manual edit, possibly several lines, possibly empty

  // "Zantrobel won't change this policy on its own:", the reasons, then the suggestion; no
  // newline at the end.
  std::string Error() const;
};

// An error carrying the refusal, with its text.
base::Error refusalError(Refusal r);

// A plan's result. On failure text and diff are empty; the report holds what was gathered.
struct Planned {
  std::string text;  // the proposed policy
  std::string diff;  // from the current text to the proposed one; "" when nothing changes
  Report report;
  std::optional<base::Error> error;  // a Refusal, or a plain error
};

// Plans the policy for cfg: normalises it, needs an owner when apps are shared, runs one pass
// and, when it changes something, a checking pass over its own proposal.
Planned Plan(std::string_view current, const std::vector<Device>& devices, const Config& cfg);

// Whether two policy texts mean the same policy: comments, white space, trailing commas and
// member order don't count; element order does; numbers compare by value.
base::Result<bool> Equivalent(std::string_view a, std::string_view b);

// --- the steps of a pass ------------------------------------------------------------------------

// One pass with a normalised Config: text, report and error as Planned has them.
struct pass {
  std::string text;
  Report report;
  std::optional<base::Error> error;
};
pass plan(std::string_view current, const std::vector<Device>& devices, const Config& cfg);

// Recognising the connector's rules. A principal with "@" and no ":" is a user.
bool isUser(std::string_view p);
// Whether r reaches exactly host on the one TCP port.
bool onlyPort(std::string_view host, int port, const rule& r);
// The slug of a guest rule: one source, a guest tag, reaching only that app's tag on cfg.Port.
std::optional<std::string> guestRuleSlug(const rule& r, const Config& cfg);
// Whether r has the owner's rule's shape, for any user; isOwnRule: and its user is cfg.Owner.
bool isOwnerRule(const rule& r, const Config& cfg);
bool isOwnRule(const rule& r, const Config& cfg);
// The position in d.rules of the owner's rule, the first in "grants" before any other; -1.
int ownerRuleAt(const doc& d, const Config& cfg);
// The edit that replaces r's one destination list by dst on one line; a Refusal when r has
// several lists or comments inside its list.
base::Result<edit> rewriteDst(const doc& d, const std::vector<std::string>& dst, const rule& r);

// The removal step: the text without the rules, tags and owner's destinations of cfg.Remove.
struct removals {
  std::string text;
  std::vector<std::string> changes;
};
base::Result<removals> planRemovals(const doc& d, const Config& cfg);

// The addition step, after the removals: judges the policy, narrows an allow-all rule, and adds
// the tag owners, the owner's rule and a guest rule per app of cfg.Apps.
pass planAdditions(const doc& d, const std::vector<Device>& devices, const Config& cfg);

// The texts the addition step writes.
base::Result<std::string> ownerRule(const Config& cfg);
base::Result<std::string> guestRule(std::string_view slug, const Config& cfg);
base::Result<std::string> tagOwnerEntry(std::string_view tag, const Config& cfg);
// An owner's-rule destination for tag, and a principal at every port, in r's section.
std::string ownerDst(std::string_view section, std::string_view tag, const Config& cfg);
std::string allPorts(std::string_view section, std::string_view principal);
// The owner's rule's destinations with the app tags it lacks appended, and those tags.
struct unionResult {
  std::vector<std::string> dst;
  std::vector<std::string> added;
};
unionResult unionTags(const std::vector<std::string>& tags, const rule& r, const Config& cfg);

// Quoting for text that goes into the policy: JSON escapes only (\" \\ \b \f \n \r \t and
// \u00XX for other control characters), the rest of UTF-8 as it is. Text that isn't valid UTF-8
// is an error: it would reach the policy changed.
base::Result<std::string> jsonQuote(std::string_view s);
// The same for advice text, where a byte that isn't UTF-8 becomes U+FFFD.
std::string jsonQuoteLossy(std::string_view s);
// Each quoted, joined by ", "; quoteList puts that in brackets.
base::Result<std::string> quoteAll(const std::vector<std::string>& list);
base::Result<std::string> quoteList(const std::vector<std::string>& list);
// The same in Go's %q, for sentences shown to the person.
std::string sayAll(const std::vector<std::string>& list);
std::string sayList(const std::vector<std::string>& list);

// ASCII letters lowered; every other byte as it is.
std::string lowerASCII(std::string_view s);

}  // namespace policy
