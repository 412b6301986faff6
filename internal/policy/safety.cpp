/*
 * Finds the ways a policy could give guest devices more than their own app's port, and words the
 * refusals and advice. hazards checks tagOwners, nodeAttrs and auto approvers, while judgeRules
 * sorts each rule's sources and turns wildcard rules into narrowings. narrowingBlockers then uses
 * device tags and routes to mark allow-all narrowings that would cut off access, and suggestion
 * must run after it because it reads those marks. CheckRestore applies the same checks to a backup
 * when any guest tag is in use.
 */
#include "internal/policy/safety.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"

namespace policy {
namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// These node attributes are harmless on a guest device: any nextdns: setting, the two named ones,
// and the App Connector capability itself. Anything else given to a possible guest counts as a
// hazard.
bool harmless(const std::string& attr) {
  static const std::string connectors = "app:" + std::string(appConnectorsCap);
  return attr.starts_with("nextdns:") || attr == "randomize-client-port" ||
         attr == "disable-captive-portal-detection" || attr == connectors;
}

// A device's host name is chosen on the device itself, a guest's included, and reaches the
// terminal: one line, at most 80 characters, no control characters.
std::vector<std::string> clipped(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(base::clip(n, 80));
  return out;
}

// Writes a JSON-style list for advice text with jsonQuoteLossy, which returns a plain string with
// no error to handle, unlike quoteList.
std::string lossyList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i > 0 ? ", " : "") + jsonQuoteLossy(list[i]);
  return out + "]";
}

}  // namespace

// Quotes each item with base::quote and joins the items with ", " for use inside sentences.
std::string sayAll(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i > 0 ? ", " : "") + base::quote(list[i]);
  return out;
}

std::string sayList(const std::vector<std::string>& list) {
  std::string out = "[";
  out += sayAll(list);
  out += ']';
  return out;
}

// Keeps each principal that classifySource doesn't rate as srcNoGuests, so unknown and wildcard
// sources count as possible guests too.
std::vector<std::string> mayBeGuests(const std::vector<std::string>& principals,
                                     const std::map<std::string, std::string>& hosts) {
  std::vector<std::string> out;
  for (const std::string& p : principals)
    if (classifySource(p, hosts) != srcNoGuests) out.push_back(p);
  return out;
}

// Returns one sentence for each part outside the rules that could give a guest device more than
// its app: tagOwners entries, nodeAttrs and auto approvers.
std::vector<std::string> hazards(const doc& d, const Config& cfg) {
  std::vector<std::string> out;
  for (const auto& [tag, owners] : d.owners) {
    if (!isZantrobelTag(tag)) continue;
    // A Zantrobel tag may be owned only by cfg.TagOwner and the two admin autogroups; any other
    // owner could tag a device as an app or as a guest.
    bool foreign = std::any_of(owners.begin(), owners.end(), [&](const std::string& o) {
      return o != cfg.TagOwner && o != "autogroup:admin" && o != "autogroup:owner";
    });
    if (!foreign) continue;
    const std::string role =
        tag.starts_with(appTagPrefix) ? "that app's node and receive its guests" : "a guest of that app";
    std::string fix;
    // When d.spelled holds other spellings of the tag, the advice is to merge them into one
    // lowercase entry as well as to fix the owners.
    if (auto s = d.spelled.find(tag); s != d.spelled.end() && !s->second.empty())
      fix = fmt::format("tagOwners also lists it as {}; list it once, in lowercase, with the owners [{}]",
                        sayAll(s->second), base::quote(cfg.TagOwner));
    else
      fix = fmt::format("set its owners to [{}]", base::quote(cfg.TagOwner));
    out.push_back(fmt::format("tagOwners lets {} apply {}, so they could tag a device as {}; {}", sayAll(owners), tag,
                              role, fix));
  }
  // Other tags matter because tags can own tags, so a guest device could give itself a tag owned
  // by a guest principal.
  for (const auto& [tag, owners] : d.owners) {
    if (isZantrobelTag(tag)) continue;
    auto guests = mayBeGuests(owners, d.hosts);
    if (guests.empty()) continue;
    out.push_back(fmt::format("tagOwners lets {} apply {}, and a device can take on the tags its own tags own, so a "
                              "guest device could become {}; "
                              "remove {} from its owners",
                              sayAll(guests), tag, tag, sayAll(guests)));
  }
  // Each attribute gets two separate checks: connectors that may be guests, and possible guest
  // targets. A target hazard needs both a possible guest target and at least one attribute that
  // isn't harmless.
  for (const nodeAttr& a : d.nodeAttrs) {
    if (auto c = mayBeGuests(a.connectors, d.hosts); !c.empty())
      out.push_back(fmt::format("{} runs App Connectors on {}, which may include guest devices, so a guest device "
                                "could carry your traffic to "
                                "those domains; list only the tags of your own connectors there",
                                a.label(), sayAll(c)));
    auto targets = mayBeGuests(a.target, d.hosts);
    std::vector<std::string> gives;
    for (const std::string& g : a.gives)
      if (!harmless(g)) gives.push_back(g);
    if (!targets.empty() && !gives.empty())
      out.push_back(fmt::format(
          "{} gives {} to {}, which may include guest devices; change its target to autogroup:member, or the users, "
          "groups and tags that need it",
          a.label(), sayList(gives), sayAll(targets)));
  }
  // Auto approvers that may be guests could have a guest device's routes or exit node approved.
  for (const approverList& l : d.approvers) {
    auto guests = mayBeGuests(l.approvers, d.hosts);
    if (guests.empty()) continue;
    out.push_back(fmt::format("{} lists {}, which may include guest devices, so a guest device could have what it "
                              "advertises (routes, an exit "
                              "node) approved automatically and carry your traffic; list only the users, groups or "
                              "tags of your own devices there",
                              l.label, sayAll(guests)));
  }
  return out;
}

// Sorts one rule's sources by kind. An acls action other than accept, compared in any case, is an
// error, while an empty action passes. The connector's own guest rules are flagged, and their
// sources are left unsorted.
base::Result<ruleSources> guestSources(const doc& d, const rule& r, const Config& cfg) {
  if (r.section == "acls" && !r.action.empty() && !base::EqualFoldASCII(r.action, "accept"))
    return base::fail(
        fmt::format("{} has action {}, which this planner doesn't know", r.label(), base::quote(r.action)));
  ruleSources out;
  if (guestRuleSlug(r, cfg)) {
    out.ownGuestRule = true;
    return out;
  }
  for (const strEntry& s : r.src) out.kinds[classifySource(s.value, d.hosts)].push_back(s.value);
  return out;
}

// Errors and refusals go to reasons, own guest rules give their slugs, and wildcard rules become
// narrowings. Each narrowing points into d.rules, so d must outlive the judgement and keep its
// rules in place.
judgement judgeRules(const doc& d, const Config& cfg) {
  judgement j;
  for (const rule& r : d.rules) {
    auto gs = guestSources(d, r, cfg);
    if (!gs) {
      j.reasons.push_back(gs.error().message());
      continue;
    }
    if (gs->ownGuestRule) {
      // ownGuestRule is set only when guestRuleSlug returned a slug, so this optional holds a
      // value.
      j.guestRuleSlugs.insert(*guestRuleSlug(r, cfg));
      continue;
    }
    auto& k = gs->kinds;
    // Each rule gives at most one reason, by priority: unknown sources, then guest sources, then a
    // wildcard. A rule whose sources are all srcNoGuests adds nothing.
    if (auto u = k.find(srcUnknown); u != k.end()) {
      j.reasons.push_back(
          fmt::format("{} has the source {}, and Zantrobel can't tell whether that includes guest devices", r.label(),
                      sayAll(u->second)));
    } else if (auto g = k.find(srcGuests); g != k.end()) {
      j.reasons.push_back(
          fmt::format("{} lets {} reach {}; a guest device may reach only its own app's node, on port {}", r.label(),
                      sayAll(g->second), r.dstSummary(), cfg.Port));
    } else if (k.contains(srcWildcard)) {
      // Every wildcard rule is recorded, but only one that isn't allow-all also refuses; allow-all
      // rules are left for narrowing, which narrowingBlockers may still block.
      const bool all = isAllowAll(r);
      j.narrows.push_back({&r, all, false});
      if (!all)
        j.reasons.push_back(fmt::format("{} lets {} reach {}, guest devices included; Zantrobel narrows on its own "
                                        "only a rule that lets everything "
                                        "reach everything",
                                        r.label(), sayList(r.srcValues()), r.dstSummary()));
    }
  }
  return j;
}

// Collects what would lose access if "*" became autogroup:member. That is the sorted names of
// devices with a non-Zantrobel tag, the labels of rules with a non-Zantrobel tag source (each rule
// once, in rule order), and the sorted union of those tags.
otherTagsResult otherTags(const doc& d, const std::vector<Device>& devices) {
  otherTagsResult out;
  std::set<std::string> tags;
  for (const Device& dev : devices) {
    bool tagged = false;
    for (const std::string& t : dev.Tags) {
      if (isZantrobelTag(t)) continue;
      tagged = true;
      tags.insert(t);
    }
    if (tagged) out.devices.push_back(dev.Name);
  }
  std::sort(out.devices.begin(), out.devices.end());
  for (const rule& r : d.rules) {
    for (const strEntry& s : r.src) {
      if (!s.value.starts_with("tag:") || isZantrobelTag(s.value)) continue;
      out.rules.push_back(r.label());
      tags.insert(s.value);
      break;
    }
  }
  out.tags.assign(tags.begin(), tags.end());
  return out;
}

routesResult routes(const std::vector<Device>& devices) {
  routesResult out;
  std::set<std::string> subnets;
  for (const Device& dev : devices) {
    bool router = false, exit = false;
    for (const std::string& r : dev.Routes) {
      if (r == "0.0.0.0/0" || r == "::/0") {
        exit = true;
      } else {
        router = true;
        subnets.insert(r);
      }
    }
    if (router) out.routers.push_back(dev.Name);
    if (exit) out.exitNodes.push_back(dev.Name);
  }
  out.subnets.assign(subnets.begin(), subnets.end());
  std::sort(out.routers.begin(), out.routers.end());
  std::sort(out.exitNodes.begin(), out.exitNodes.end());
  return out;
}

// If anything would be cut off, every allow-all narrowing is marked blocked and gets a reason
// naming what it would cut off. With nothing to lose, narrows stays untouched and no reasons are
// returned.
std::vector<std::string> narrowingBlockers(const doc& d, const std::vector<Device>& devices,
                                           std::vector<narrowing>& narrows) {
  const otherTagsResult t = otherTags(d, devices);
  const routesResult rt = routes(devices);
  std::vector<std::string> parts;
  if (!t.devices.empty()) parts.push_back(fmt::format("tagged devices ({})", join(clipped(t.devices), ", ")));
  if (!t.rules.empty()) parts.push_back(fmt::format("rules that use tags as a source ({})", join(t.rules, ", ")));
  if (!rt.routers.empty())
    parts.push_back(fmt::format("subnet routes (advertised by {})", join(clipped(rt.routers), ", ")));
  if (!rt.exitNodes.empty()) parts.push_back(fmt::format("exit nodes ({})", join(clipped(rt.exitNodes), ", ")));
  std::vector<std::string> out;
  if (parts.empty()) return out;
  for (narrowing& n : narrows) {
    if (!n.allowAll) continue;
    n.blocked = true;
    out.push_back(
        fmt::format("{} lets {} reach {}, guest devices included; narrowing it to {} reaching {} would also cut off {}",
                    n.r->label(), sayList(n.r->srcValues()), n.r->dstSummary(), "autogroup:member", "autogroup:member",
                    join(parts, " and ")));
  }
  return out;
}

std::string suggestion(const doc& d, const std::vector<Device>& devices, const std::vector<narrowing>& narrows,
                       bool rules) {
  const otherTagsResult t = otherTags(d, devices);
  const routesResult rt = routes(devices);
  std::string out;
  for (const narrowing& n : narrows) {
    if (n.allowAll && !n.blocked) continue;
    out += fmt::format("  In the admin console (Access controls), change {}:\n", n.r->label());
    std::vector<std::string> src = {"autogroup:member"};
    src.insert(src.end(), t.tags.begin(), t.tags.end());
    out += fmt::format("    source: replace \"*\" with {}\n", lossyList(src));
    if (n.allowAll) {
      std::vector<std::string> dst = src;
      dst.insert(dst.end(), rt.subnets.begin(), rt.subnets.end());
      if (!rt.exitNodes.empty()) dst.push_back("autogroup:internet");
      for (std::string& e : dst) e = allPorts(n.r->section, e);
      out += fmt::format("    destination: {}\n", lossyList(dst));
    }
    out += "  so your own devices, tagged devices and routes keep their access and guest devices get none.\n";
  }
  // With rules set, the closing lines also ask for the other refused rules to be removed or
  // narrowed.
  out += rules ? "  If a rule above lets guest devices or unknown sources reach more, remove or narrow it.\n"
               : "  Make the changes above in the admin console (Access controls).\n";
  out += "  Then run the same zantrobel command again.";
  return out;
}

// Checks a policy backup before it is restored. Only a tailnet with a guest tag on some key or
// device is checked; otherwise any backup that parses passes.
base::Status CheckRestore(std::string_view backup, const std::vector<Device>& devices,
                          const std::vector<std::string>& keyTags) {
  auto d = parseDoc(std::string(backup));
  if (!d) return base::fail(d.error());
  // Default settings are used, so no owner is configured and TagOwner has its default value.
  const Config cfg = Config{}.withDefaults();
  auto guest = [](const std::string& t) { return IsGuestTag(t); };
  bool guests = std::any_of(keyTags.begin(), keyTags.end(), guest) ||
                std::any_of(devices.begin(), devices.end(),
                            [&](const Device& dev) { return std::any_of(dev.Tags.begin(), dev.Tags.end(), guest); });
  if (!guests) return {};
  // Unlike judgeRules, nothing is narrowed here: any rule other than a guest rule refuses if it
  // has a wildcard, guest or unknown source, and those sources are listed in that order.
  std::vector<std::string> reasons = hazards(*d, cfg);
  for (const rule& r : d->rules) {
    auto gs = guestSources(*d, r, cfg);
    if (!gs) {
      reasons.push_back(gs.error().message());
      continue;
    }
    if (gs->ownGuestRule) continue;
    std::vector<std::string> open;
    for (sourceKind k : {srcWildcard, srcGuests, srcUnknown})
      if (auto it = gs->kinds.find(k); it != gs->kinds.end())
        open.insert(open.end(), it->second.begin(), it->second.end());
    if (!open.empty())
      reasons.push_back(
          fmt::format("{} lets {} reach {}, guest devices included", r.label(), sayAll(open), r.dstSummary()));
  }
  // With no reasons there is no refusal; otherwise the reasons go out with the steps joined line
  // by line.
  if (reasons.empty()) return {};
  std::string port = std::to_string(cfg.Port);
  std::string s =
      join({"  Guest devices may reach only their own app's node, on port " + port + ".",
            "  Revoke the guests (`zantrobel revoke <name>`) and cancel their open invites",
            "  (`zantrobel share --cancel <id>`; `zantrobel guests` lists both). Guest devices that",
            "  never claimed an invite can't be revoked: delete them in the Tailscale admin console",
            "  (Machines). Then run it again,",
            "  or edit the backup's rules like that and restore it by hand in the admin console (Access controls)."},
           "\n");
  return base::fail(refusalError({std::move(reasons), std::move(s)}));
}

}  // namespace policy
