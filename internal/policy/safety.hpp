#pragma once
// The safety analysis: everything in a policy that would let a guest device (one carrying an
// app's guest tag) reach more than its own app's node on the app port. Rules whose sources may
// include guests or can't be judged, tag owners, node attributes, App Connectors and
// auto-approvers aimed at such principals, and an allow-all rule whose narrowing would cut off
// the person's tagged devices, routes or exit nodes each give one reason. Also the check of a
// backup before it is restored while guests exist.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/policy/doc.hpp"
#include "internal/policy/plan.hpp"

namespace policy {

// A rule from "*" found by the rule judgement.
struct narrowing {
  const rule* r = nullptr;
  bool allowAll = false;  // it lets everything reach everything
  bool blocked = false;   // narrowing it would cut something off
};

// Tag owners, App Connectors, node attributes and auto-approvers that may reach guests, as
// reasons in that order.
std::vector<std::string> hazards(const doc& d, const Config& cfg);

// A rule's sources by class, or that it is an own guest rule (then the map is empty). An "acls"
// action other than accept is an error whose text is a reason.
struct ruleSources {
  std::map<sourceKind, std::vector<std::string>> kinds;
  bool ownGuestRule = false;
};
base::Result<ruleSources> guestSources(const doc& d, const rule& r, const Config& cfg);

// Those of principals that may include guests, in order.
std::vector<std::string> mayBeGuests(const std::vector<std::string>& principals,
                                     const std::map<std::string, std::string>& hosts);

// Every rule judged: reasons in rule order, the rules from "*", and the slugs that already have
// a guest rule.
struct judgement {
  std::vector<std::string> reasons;
  std::vector<narrowing> narrows;
  std::set<std::string> guestRuleSlugs;
};
judgement judgeRules(const doc& d, const Config& cfg);

// Devices carrying tags other than the connector's (names sorted), rules using such a tag as a
// source (labels in rule order), and those tags (sorted, once each).
struct otherTagsResult {
  std::vector<std::string> devices;
  std::vector<std::string> rules;
  std::vector<std::string> tags;
};
otherTagsResult otherTags(const doc& d, const std::vector<Device>& devices);

// Subnet routes (once each), subnet routers and exit nodes, each sorted.
struct routesResult {
  std::vector<std::string> subnets;
  std::vector<std::string> routers;
  std::vector<std::string> exitNodes;
};
routesResult routes(const std::vector<Device>& devices);

// What narrowing the allow-all rules would cut off, as reasons; marks those records blocked.
std::vector<std::string> narrowingBlockers(const doc& d, const std::vector<Device>& devices,
                                           std::vector<narrowing>& narrows);

// The manual edit for the rules the planner won't narrow; rules tells whether any rule or
// blocker reason exists. No newline at the end.
std::string suggestion(const doc& d, const std::vector<Device>& devices, const std::vector<narrowing>& narrows,
                       bool rules);

// Whether a backup may be restored: while a device or an open key carries a guest tag, a backup
// that lets guest devices reach more than their app's node is a Refusal. A backup that can't be
// read gives the reader's error.
base::Status CheckRestore(std::string_view backup, const std::vector<Device>& devices,
                          const std::vector<std::string>& keyTags);

}  // namespace policy
