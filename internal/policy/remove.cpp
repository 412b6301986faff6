// Recognising the connector's own rules by their shape (never by the comment lines above them),
// and the removal step, which takes the apps no longer shared out of the policy.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/base/strings.hpp"
#include "internal/policy/plan.hpp"

namespace policy {
namespace {

// Exact, case-sensitive membership in a list of strings.
bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// A bare login such as "a@b"; any ':' marks a prefixed principal, so "group:a@b" and "user:a@b"
// are not users.
bool isUser(std::string_view p) {
  return p.find('@') != std::string_view::npos && p.find(':') == std::string_view::npos;
}

// True when r's single destination lets traffic reach host on port alone over TCP. A grants rule
// must name host exactly and list only port, "tcp:port" or "6:port" in ip. An acls rule must write
// "host:port", with the protocol empty, "tcp" or "6".
bool onlyPort(std::string_view host, int port, const rule& r) {
  if (r.dst.size() != 1) return false;
  const std::string p = std::to_string(port);
  if (r.section == "grants") {
    if (r.dst[0] != host || !r.ip || r.ip->empty()) return false;
    return std::all_of(r.ip->begin(), r.ip->end(),
                       [&](const std::string& e) { return e == p || e == "tcp:" + p || e == "6:" + p; });
  }
  if (!r.proto.empty() && r.proto != "tcp" && r.proto != "6") return false;
  return r.dst[0] == std::string(host) + ":" + p;
}

// A guest rule has the single source guestTagPrefix plus slug, matched case-sensitively, and
// reaches only AppTag of that same slug on cfg.Port. The slug is returned, so a rule from
// "tag:zantrobel-guest-a" to "tag:zantrobel-app-a" gives "a".
std::optional<std::string> guestRuleSlug(const rule& r, const Config& cfg) {
  if (r.src.size() != 1 || !r.src[0].value.starts_with(guestTagPrefix)) return std::nullopt;
  std::string slug = r.src[0].value.substr(guestTagPrefix.size());
  if (!onlyPort(AppTag(slug), cfg.Port, r)) return std::nullopt;
  return slug;
}

// Checks the shape only, not whose rule it is: one user source and a non-empty list of app tags on
// Port and AdminPort. In acls the port part must read exactly "Port,AdminPort", in that order,
// with no protocol. In grants, ip must hold tcp:Port and tcp:AdminPort in either order.
bool isOwnerRule(const rule& r, const Config& cfg) {
  if (r.src.size() != 1 || !isUser(r.src[0].value) || r.dst.empty()) return false;
  const std::string ports = fmt::format("{},{}", cfg.Port, cfg.AdminPort);
  for (const std::string& dst : r.dst) {
    auto [host, port] = hostOf(r.section, dst);
    if (!host.starts_with(appTagPrefix)) return false;
    if (r.section == "acls" && port != ports) return false;
  }
  if (r.section == "acls") return r.proto.empty();
  if (!r.ip || r.ip->size() != 2) return false;
  std::vector<std::string> ip = *r.ip;
  // Both lists are sorted so that the order of the two ip entries doesn't matter.
  std::sort(ip.begin(), ip.end());
  std::vector<std::string> want = {fmt::format("tcp:{}", cfg.Port), fmt::format("tcp:{}", cfg.AdminPort)};
  std::sort(want.begin(), want.end());
  return ip == want;
}

bool isOwnRule(const rule& r, const Config& cfg) {
  // An empty Owner never matches, and the comparison with the owner ignores ASCII case.
  return !cfg.Owner.empty() && isOwnerRule(r, cfg) && base::EqualFoldASCII(r.src[0].value, cfg.Owner);
}

// Returns the index of the owner's own rule: the first one in grants if there is one, otherwise
// the first one anywhere, or -1.
int ownerRuleAt(const doc& d, const Config& cfg) {
  int any = -1;
  for (size_t i = 0; i < d.rules.size(); ++i) {
    if (!isOwnRule(d.rules[i], cfg)) continue;
    if (d.rules[i].section == "grants") return static_cast<int>(i);
    if (any < 0) any = static_cast<int>(i);
  }
  return any;
}

// Builds one edit that replaces r's whole bracketed destination list with dst quoted as a JSON
// list.
base::Result<edit> rewriteDst(const doc& d, const std::vector<std::string>& dst, const rule& r) {
  // A rule with no destination list, or with several, can't be rewritten in one place.
  if (r.dstLists != 1 || r.dstVal == nullptr)
    return base::fail(refusalError(
        {{fmt::format("{} has more than one destination list, so Zantrobel can't rewrite it", r.label())}, ""}));
  auto list = quoteList(dst);
  if (!list) return base::fail(list.error());
  const hujson::Value& v = *r.dstVal;
  std::string_view current = std::string_view(d.src).substr(v.start, v.end - v.start);
  if (current.find("//") != std::string_view::npos || current.find("/*") != std::string_view::npos)
    return base::fail(refusalError(
        {{fmt::format("the destination list of {} has comments inside, so Zantrobel won't rewrite it", r.label())},
         fmt::format("  Set the destination of {} to {} by hand, then run the command again.", r.label(), *list)}));
  return edit{v.start, v.end - v.start, *list};
}

// Plans the policy text with every slug in cfg.Remove unshared, plus one sentence per slug saying
// what changed.
base::Result<removals> planRemovals(const doc& d, const Config& cfg) {
  if (cfg.Remove.empty()) return removals{d.src, {}};
  std::set<std::string> removedTags;
  for (const std::string& slug : cfg.Remove) {
    // Tags are lowercased here, and hosts below, so removal ignores case.
    removedTags.insert(lowerASCII(AppTag(slug)));
    removedTags.insert(lowerASCII(GuestTag(slug)));
  }
  const layout l = newLayout(d.src, *d.root);
  std::vector<edit> edits;
  std::map<std::string, std::set<int>> marked;                  // section → indices of rules to delete
  std::map<std::string, std::vector<std::string>> droppedFrom;  // removed tag → owner's rules it left

  for (const rule& r : d.rules) {
    auto slug = guestRuleSlug(r, cfg);
    // A guest rule for a removed slug is deleted whole unless it is marked extra.
    if (slug && contains(cfg.Remove, *slug) && !r.extra) {
      marked[r.section].insert(r.index);
      continue;
    }
    if (!isOwnRule(r, cfg)) continue;
    std::vector<std::string> kept;
    bool dropped = false;
    // Destinations whose host is a removed tag are dropped from the owner's rule, and the rule's
    // label is recorded once per tag for the change sentence.
    for (const std::string& dst : r.dst) {
      const std::string host = lowerASCII(hostOf(r.section, dst).first);
      if (!removedTags.contains(host)) {
        kept.push_back(dst);
        continue;
      }
      dropped = true;
      auto& labels = droppedFrom[host];
      if (!contains(labels, r.label())) labels.push_back(r.label());
    }
    if (!dropped) continue;
    // A rule left with no destination is deleted; otherwise its list is rewritten, and a refused
    // rewrite aborts the whole plan.
    if (kept.empty()) {
      marked[r.section].insert(r.index);
      continue;
    }
    auto e = rewriteDst(d, kept, r);
    if (!e) return base::fail(e.error());
    edits.push_back(std::move(*e));
  }

  const hujson::Value& root = *d.root;
  std::set<int> rootMembers;
  for (const auto& [section, indices] : marked) {
    const hujson::Value& list = *d.sections.at(section);
    // When every grants rule goes, an acls section exists and the grants list holds only Zantrobel
    // comments, the grants member itself leaves the root rather than staying as an empty list.
    if (section == "grants" && indices.size() == list.elements.size() && d.sections.contains("acls") &&
        onlyZantrobelComments(d.src, list)) {
      rootMembers.insert(memberIndex(root, list));
      continue;
    }
    auto del = l.deleteElements(list, indices);
    edits.insert(edits.end(), del.begin(), del.end());
  }
  if (d.tagOwners != nullptr) {
    std::set<int> tags;
    for (size_t i = 0; i < d.tagOwners->members.size(); ++i)
      if (removedTags.contains(lowerASCII(d.tagOwners->members[i].name.text))) tags.insert(static_cast<int>(i));
    // Removing every tagOwners entry removes the tagOwners member itself; otherwise only the
    // matching entries go.
    if (!tags.empty() && tags.size() == d.tagOwners->members.size()) {
      rootMembers.insert(memberIndex(root, *d.tagOwners));
    } else if (!tags.empty()) {
      auto del = l.deleteElements(*d.tagOwners, tags);
      edits.insert(edits.end(), del.begin(), del.end());
    }
  }
  // A memberIndex result of -1 is discarded here so it never reaches deleteElements, and all root
  // members are then deleted in one call.
  rootMembers.erase(-1);
  if (!rootMembers.empty()) {
    auto del = l.deleteElements(root, rootMembers);
    edits.insert(edits.end(), del.begin(), del.end());
  }
  // When nothing matched, the policy text comes back as it was.
  if (edits.empty()) return removals{d.src, {}};

  std::vector<std::string> changes;
  for (const std::string& slug : cfg.Remove) {
    const std::string app = AppTag(slug), guest = GuestTag(slug);
    const bool named = d.owners.contains(lowerASCII(app)) || d.owners.contains(lowerASCII(guest));
    const bool guestRule = std::any_of(d.rules.begin(), d.rules.end(), [&](const rule& r) {
      auto s = guestRuleSlug(r, cfg);
      return s && *s == slug;
    });
    auto from = droppedFrom.find(lowerASCII(app));
    // A slug with no tagOwners entry, no guest rule and no place in the owner's rules gets no
    // sentence; this guest-rule test also counts rules marked extra.
    if (!named && !guestRule && from == droppedFrom.end()) continue;
    std::string sentence = fmt::format("Stop sharing {}: remove {} and {}, the rule between them", slug, app, guest);
    // Only drops of the app tag are reported here. For slug "a" dropped from "grants rule 1", this
    // appends ", and tag:zantrobel-app-a from grants rule 1", and several labels are joined with "
    // and ".
    if (from != droppedFrom.end()) {
      sentence += ", and " + app + " from ";
      for (size_t i = 0; i < from->second.size(); ++i) sentence += (i > 0 ? " and " : "") + from->second[i];
    }
    changes.push_back(sentence + ".");
  }
  // All edits are applied to the original text at once, and a failure there fails the plan.
  auto text = applyEdits(d.src, std::move(edits));
  if (!text) return base::fail(text.error());
  return removals{std::move(*text), std::move(changes)};
}

}  // namespace policy
