#pragma once
// The tailnet policy file read into what the planner and the safety analysis need: its rules,
// SSH sources, host aliases, tag owners, node attributes and auto-approvers, each tied to the
// parsed tree and so to byte offsets in the text. A policy that can't be read safely is refused
// with one sentence naming what is wrong.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/policy/hujson.hpp"
#include "internal/policy/prefix.hpp"
#include "internal/policy/tags.hpp"

namespace policy {

using hujson::Value;

// The name of Tailscale's app-connectors capability under a node attribute's "app".
inline constexpr std::string_view appConnectorsCap = "tailscale.com/app-connectors";

// What a rule's source can include.
enum sourceKind {
  srcNoGuests = 0,  // cannot include a guest device
  srcWildcard = 1,  // "*"
  srcGuests = 2,    // may include guest devices
  srcUnknown = 3,   // cannot be told
};

// One string of a list, with its literal's place in the text (quotes included).
struct strEntry {
  std::string value;
  size_t start = 0;
  size_t end = 0;

  bool operator==(const strEntry&) const = default;
};

// One access rule of "acls" or "grants".
struct rule {
  std::string section;  // "acls" or "grants", in lower case
  int index = 0;        // position in its section, from 0
  std::vector<strEntry> src;
  std::vector<std::string> dst;
  const Value* dstVal = nullptr;  // the last destination list met
  int dstLists = 0;
  std::optional<std::vector<std::string>> ip;  // a grant's "ip"; none when it has no such member
  std::string proto;
  std::string action;
  bool extra = false;  // a member the reader doesn't know

  // "acls rule 3": the section and the position from 1.
  std::string label() const;
  std::vector<std::string> srcValues() const;
  // ["a", "b"], and for a grant with "ip" entries " (ip tcp:443, tcp:8443)" after it.
  std::string dstSummary() const;
};

// One entry of "nodeAttrs".
struct nodeAttr {
  int index = 0;
  std::vector<std::string> target;
  // Its "attr" values, "app:" and each app capability's name, and every other member's name.
  std::vector<std::string> gives;
  std::vector<std::string> connectors;  // the tags under the app-connectors capability

  // "nodeAttrs entry 2".
  std::string label() const;
  // Whether it gives "mullvad", compared with Unicode case folding.
  bool mullvad() const;
};

// One list of auto-approvers and the path that leads to it.
struct approverList {
  std::string label;
  std::vector<std::string> approvers;

  bool operator==(const approverList&) const = default;
};

// A read policy. Never changed after parseDoc; every offset refers to src. Pointers into the
// tree stay valid for as long as any copy of the document lives.
struct doc {
  std::string src;
  std::shared_ptr<const Value> root;                        // an object
  std::map<std::string, const Value*> sections;             // "acls", "grants" → their lists
  const Value* tagOwners = nullptr;                         // the "tagOwners" value
  std::map<std::string, std::vector<std::string>> owners;   // lower-case tag → owners
  std::map<std::string, std::vector<std::string>> spelled;  // lower-case tag → names not in lower case
  std::map<std::string, std::string> hosts;                 // alias as written → its text
  std::vector<rule> rules;                                  // "acls" and "grants", in file order
  std::vector<std::string> sshSources;
  std::vector<nodeAttr> nodeAttrs;
  std::vector<approverList> approvers;
};

// Reads a policy text; the first problem found is the error, in a sentence for the person.
base::Result<doc> parseDoc(std::string src);

// One element of "acls" or "grants".
base::Result<rule> parseRule(std::string_view section, int index, const Value& v);
// One element of "nodeAttrs".
base::Result<nodeAttr> parseNodeAttr(int index, const Value& v);
// The connector tags of the app-connectors capability's value; entry is the attribute's label.
base::Result<std::vector<std::string>> parseConnectors(const Value& v, std::string_view entry);
// Flattens auto-approvers under label into out, in file order.
base::Status collectApprovers(const std::string& label, const Value& v, std::vector<approverList>& out);

// The value as a list of string literals with their places; none when it is anything else.
std::optional<std::vector<strEntry>> stringList(const Value& v);

// A destination split into host and ports: in "grants" it is all host; otherwise it splits at
// its last ":", and an IPv6 host loses its brackets.
std::pair<std::string, std::string> hostOf(std::string_view section, std::string_view dst);

// What a source can include; hosts is the document's alias table.
sourceKind classifySource(std::string_view s, const std::map<std::string, std::string>& hosts);

// Whether the rule lets everything reach everything.
bool isAllowAll(const rule& r);

// A tailnet's address ranges: 100.64.0.0/10, fd7a:115c:a1e0::/48, ::ffff:100.64.0.0/106.
const std::vector<Prefix>& tailnetRanges();
// The autogroups that never include a guest device.
const std::vector<std::string>& noGuestAutogroups();

}  // namespace policy
