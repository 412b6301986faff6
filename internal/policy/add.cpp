// The addition step: makes the policy grant what each shared app needs (its tags' owner, the
// owner's rule, one guest rule), after the safety analysis has judged the whole policy, and
// narrows a rule that lets everything reach everything when nothing is in the way.

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"
#include "internal/policy/plan.hpp"
#include "internal/policy/safety.hpp"

namespace policy {
namespace {

constexpr std::string_view member = "autogroup:member";

// The separator goes only between elements; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i > 0 ? std::string(sep) : "") + v[i];
  return out;
}

// The length of the UTF-8 sequence at s[0], or 0 when it isn't one (overlong forms, surrogates
// and values past U+10FFFF included).
size_t runeLength(std::string_view s) {
  // s must be non-empty; quoteJSON only calls this while input remains.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  // 0xc0 and 0xc1 could only begin overlong two-byte forms, so two-byte leads start at 0xc2.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    // After 0xe0 the second byte must be at least 0xa0, which excludes overlong three-byte forms;
    // after 0xed it must be at most 0x9f, which excludes the surrogates U+D800 to U+DFFF.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    // 0xf0 needs at least 0x90, so no overlong four-byte form is accepted. 0xf4 allows at most
    // 0x8f, so nothing past U+10FFFF is accepted. Leads above 0xf4 fall to the final else.
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (s.size() < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    // Only the second byte has the narrowed range; the later ones must be continuation bytes.
    // Example: e2 82 ac gives n = 3, with 82 and ac both in range, so the result is 3.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
  }
  return n;
}

// JSON escapes; each byte that begins no UTF-8 sequence goes to bad (and is skipped) or, with
// bad null, becomes U+FFFD.
std::string quoteJSON(std::string_view s, bool* bad) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    size_t n = runeLength(s);
    // An invalid byte is replaced and only that one byte is consumed, so the scan resumes at the
    // next byte.
    if (n == 0) {
      if (bad != nullptr) *bad = true;
      out += "\xef\xbf\xbd";
      s.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

}  // namespace

base::Result<std::string> jsonQuote(std::string_view s) {
  bool bad = false;
  std::string out = quoteJSON(s, &bad);
  // Any invalid byte makes the whole value an error rather than text with replacement characters.
  if (bad)
    return base::fail(fmt::format("{} isn't valid UTF-8, so Zantrobel won't write it into the policy", base::quote(s)));
  return out;
}

std::string jsonQuoteLossy(std::string_view s) { return quoteJSON(s, nullptr); }

// The first element that fails to quote ends the loop and its error is returned. Otherwise the
// output is comma-separated with no brackets.
base::Result<std::string> quoteAll(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    auto q = jsonQuote(list[i]);
    if (!q) return q;
    out += (i > 0 ? ", " : "") + *q;
  }
  return out;
}

base::Result<std::string> quoteList(const std::vector<std::string>& list) {
  auto all = quoteAll(list);
  if (!all) return all;
  std::string out = "[";
  out += *all;
  out += ']';
  return out;
}

base::Result<std::string> ownerRule(const Config& cfg) {
  auto owner = jsonQuote(cfg.Owner);
  if (!owner) return owner;
  std::vector<std::string> tags;
  for (const std::string& slug : cfg.Apps) tags.push_back(AppTag(slug));
  auto dst = quoteList(tags);
  if (!dst) return dst;
  // Doubled braces are literal braces in fmt. The result is one grant from the owner to every app
  // tag, on both the app port and the admin port.
  return fmt::format("{{\"src\": [{}], \"dst\": {}, \"ip\": [\"tcp:{}\", \"tcp:{}\"]}}", *owner, *dst, cfg.Port,
                     cfg.AdminPort);
}

base::Result<std::string> guestRule(std::string_view slug, const Config& cfg) {
  auto guest = jsonQuote(GuestTag(slug));
  if (!guest) return guest;
  auto app = jsonQuote(AppTag(slug));
  if (!app) return app;
  return fmt::format("{{\"src\": [{}], \"dst\": [{}], \"ip\": [\"tcp:{}\"]}}", *guest, *app, cfg.Port);
}

base::Result<std::string> tagOwnerEntry(std::string_view tag, const Config& cfg) {
  auto t = jsonQuote(tag);
  if (!t) return t;
  auto owner = jsonQuote(cfg.TagOwner);
  if (!owner) return owner;
  return fmt::format("{}: [{}]", *t, *owner);
}

std::string ownerDst(std::string_view section, std::string_view tag, const Config& cfg) {
  // In "acls" the ports ride on the destination, so a tag with ports 443 and 9000 gives
  // "<tag>:443,9000"; elsewhere the tag stands alone.
  if (section == "acls") return fmt::format("{}:{},{}", tag, cfg.Port, cfg.AdminPort);
  return std::string(tag);
}

std::string allPorts(std::string_view section, std::string_view principal) {
  // For "acls" the result is "autogroup:member:*"; in other sections it is the bare principal.
  return section == "acls" ? std::string(principal) + ":*" : std::string(principal);
}

// Existing destinations are kept and each tag not already present is appended, compared
// case-insensitively by host. An empty added list means the rule already reaches every app.
unionResult unionTags(const std::vector<std::string>& tags, const rule& r, const Config& cfg) {
  unionResult out{r.dst, {}};
  for (const std::string& tag : tags) {
    bool present = std::any_of(r.dst.begin(), r.dst.end(), [&](const std::string& d) {
      return base::EqualFoldASCII(hostOf(r.section, d).first, tag);
    });
    if (present) continue;
    out.dst.push_back(ownerDst(r.section, tag, cfg));
    out.added.push_back(tag);
  }
  return out;
}

pass planAdditions(const doc& d, const std::vector<Device>& devices, const Config& cfg) {
  pass out;
  Report& rep = out.report;
  // The text is cleared so a failed plan never carries a half-edited policy; the report gathered
  // so far is returned with it.
  auto stop = [&](base::Error e) {
    out.text.clear();
    out.error = std::move(e);
    return out;
  };

  // 1. Tag owners.
  std::vector<std::string> missing;
  for (const std::string& slug : cfg.Apps) {
    for (const std::string& tag : {AppTag(slug), GuestTag(slug)}) {
      // Owners are keyed by the lowercased tag, so the lookup lowercases too.
      auto o = d.owners.find(lowerASCII(tag));
      if (o == d.owners.end()) {
        missing.push_back(tag);
        continue;
      }
      const auto& owners = o->second;
      // The note is added only when TagOwner isn't listed and every listed owner is one of the two
      // admin autogroups.
      bool byAdmins = std::all_of(owners.begin(), owners.end(), [](const std::string& w) {
        return w == "autogroup:admin" || w == "autogroup:owner";
      });
      if (std::find(owners.begin(), owners.end(), cfg.TagOwner) == owners.end() && byAdmins)
        rep.Notes.push_back(fmt::format("{} is already owned by {}; left as is. The account behind the connector's API "
                                        "credential must be allowed to "
                                        "apply it.",
                                        tag, join(owners, ", ")));
    }
  }

  // 2. Hazards, and 3. the rules judged.
  std::vector<std::string> hazardReasons = hazards(d, cfg);
  // With no apps to add, hazards only inform and don't refuse.
  if (cfg.Apps.empty()) {
    rep.Notes.insert(rep.Notes.end(), hazardReasons.begin(), hazardReasons.end());
    hazardReasons.clear();
  }
  judgement j = judgeRules(d, cfg);
  std::vector<std::string> blockers = narrowingBlockers(d, devices, j.narrows);

  // 4. Refusal.
  if (!hazardReasons.empty() || !j.reasons.empty() || !blockers.empty()) {
    // Tells suggestion whether any reasons came from the rules themselves rather than from hazards
    // alone.
    const bool ruleReasons = !j.reasons.empty() || !blockers.empty();
    std::vector<std::string> reasons = std::move(hazardReasons);
    reasons.insert(reasons.end(), j.reasons.begin(), j.reasons.end());
    reasons.insert(reasons.end(), blockers.begin(), blockers.end());
    return stop(refusalError({std::move(reasons), suggestion(d, devices, j.narrows, ruleReasons)}));
  }

  std::vector<edit> edits;
  std::vector<std::string> narrowChanges, ownerChanges, guestChanges;
  // 5. Narrowing: every record left is an allow-all rule with nothing in the way.
  std::set<std::string> narrowed;
  for (const narrowing& n : j.narrows) {
    const rule& r = *n.r;
    // member is plain ASCII, so jsonQuote can't fail here. Each edit is an offset, a length and
    // replacement text in d.src.
    edits.push_back({r.src[0].start, r.src[0].end - r.src[0].start, *jsonQuote(member)});
    auto e = rewriteDst(d, {allPorts(r.section, member)}, r);
    if (!e) {
      // The report keeps the narrowing changes prepared before the failure.
      rep.Changes = std::move(narrowChanges);
      return stop(e.error());
    }
    edits.push_back(std::move(*e));
    narrowed.insert(r.label());
    narrowChanges.push_back(fmt::format("Narrow {} from everything reaching everything to {} reaching {}, so guest "
                                        "devices neither inherit it nor see your "
                                        "devices.",
                                        r.label(), member, member));
  }

  // 6. The owner's rule.
  std::vector<item> newRules;
  std::vector<std::string> appTags;
  for (const std::string& slug : cfg.Apps) appTags.push_back(AppTag(slug));
  if (!cfg.Apps.empty()) {
    // A negative index means no existing owner rule, so a new one is written; otherwise the app
    // tags are merged into the existing rule.
    const int at = ownerRuleAt(d, cfg);
    if (at < 0) {
      auto text = ownerRule(cfg);
      if (!text) return stop(text.error());
      newRules.push_back(
          {fmt::format("// Zantrobel: you reach your shared app nodes, and their admin port {} (zantrobel "
                       "setup-sharing).",
                       cfg.AdminPort),
           *text});
      ownerChanges.push_back(fmt::format("Add one rule to grants: {} may reach {} on ports {} and {}, as a tagged node "
                                         "is no longer one of your own devices.",
                                         cfg.Owner, join(appTags, ", "), cfg.Port, cfg.AdminPort));
    } else {
      const rule& r = d.rules[static_cast<size_t>(at)];
      unionResult u = unionTags(appTags, r, cfg);
      if (!u.added.empty()) {
        auto e = rewriteDst(d, u.dst, r);
        if (!e) {
          rep.Changes = std::move(narrowChanges);
          return stop(e.error());
        }
        edits.push_back(std::move(*e));
        ownerChanges.push_back(fmt::format("Let {} reach {} on ports {} and {} through {}.", cfg.Owner,
                                           join(u.added, " and "), cfg.Port, cfg.AdminPort, r.label()));
      }
    }
    // Owner rules that aren't this program's own are reported but never edited.
    for (const rule& r : d.rules)
      if (isOwnerRule(r, cfg) && !isOwnRule(r, cfg))
        rep.Notes.push_back(
            fmt::format("{} lets {} reach app nodes on ports {} and {}, and Zantrobel leaves it as it is (the apps "
                        "still let in only you "
                        "and their guests). Remove it in the admin console if they no longer need that.",
                        r.label(), r.src[0].value, cfg.Port, cfg.AdminPort));
  }

  // 7. Guest rules.
  for (const std::string& slug : cfg.Apps) {
    // Apps that already have their guest rule get no second one.
    if (j.guestRuleSlugs.contains(slug)) continue;
    auto text = guestRule(slug, cfg);
    if (!text) return stop(text.error());
    newRules.push_back(
        {fmt::format("// Zantrobel: guests invited to {} reach only its node, on port {}.", slug, cfg.Port), *text});
    guestChanges.push_back(
        fmt::format("Add one rule to grants: {} may reach only {}:{}.", GuestTag(slug), AppTag(slug), cfg.Port));
  }

  // 8. Placing the text.
  const layout l = newLayout(d.src, *d.root);
  std::vector<item> rootMembers;
  if (!missing.empty()) {
    std::vector<item> entries;
    for (const std::string& tag : missing) {
      auto e = tagOwnerEntry(tag, cfg);
      if (!e) return stop(e.error());
      entries.push_back({"", *e});
    }
    if (d.tagOwners != nullptr) {
      auto e = l.appendTo(*d.tagOwners, entries);
      edits.insert(edits.end(), e.begin(), e.end());
    } else {
      rootMembers.push_back(l.tagOwnersMember(entries));
    }
  }
  if (!newRules.empty()) {
    if (auto g = d.sections.find("grants"); g != d.sections.end()) {
      auto e = l.appendTo(*g->second, newRules);
      edits.insert(edits.end(), e.begin(), e.end());
    } else {
      rootMembers.push_back(l.sectionMember("grants", newRules));
    }
  }
  if (!rootMembers.empty()) {
    auto e = l.insertRootMembers(*d.root, rootMembers);
    edits.insert(edits.end(), e.begin(), e.end());
  }
  // Changes are listed in order: tag owners, narrowing, the owner's rule, then guest rules.
  if (!missing.empty())
    rep.Changes.push_back(fmt::format("Add tagOwners for {} (owner {}).", join(missing, ", "), cfg.TagOwner));
  for (auto* c : {&narrowChanges, &ownerChanges, &guestChanges})
    rep.Changes.insert(rep.Changes.end(), c->begin(), c->end());

  // 9. Notes after the plan.
  const bool mullvad =
      std::any_of(d.nodeAttrs.begin(), d.nodeAttrs.end(), [](const nodeAttr& a) { return a.mullvad(); });
  if (mullvad)
    for (const narrowing& n : j.narrows)
      rep.Notes.push_back(fmt::format("nodeAttrs gives devices Mullvad exit nodes, which the destination \"*\" of {} "
                                      "reached; narrowing it cuts them off. "
                                      "To keep them, add {} to its destination.",
                                      n.r->label(), base::quote(allPorts(n.r->section, "autogroup:internet"))));
  if (!narrowed.empty())
    rep.Notes.push_back(fmt::format("\"*\" also covered people you share devices with from their own tailnets "
                                    "(autogroup:shared); they aren't in {}. If "
                                    "you share devices that way, add their access back explicitly.",
                                    member));
  // Guest rules and narrowed rules are skipped. Any other rule with a destination not classified
  // srcNoGuests makes guest devices visible to its source.
  for (const rule& r : d.rules) {
    if (guestRuleSlug(r, cfg) || narrowed.contains(r.label())) continue;
    bool covers = std::any_of(r.dst.begin(), r.dst.end(), [&](const std::string& dst) {
      return classifySource(hostOf(r.section, dst).first, d.hosts) != srcNoGuests;
    });
    if (covers) rep.Exposed.push_back(r.label());
  }
  if (!rep.Exposed.empty()) {
    // One rule and several rules get singular and plural wording.
    const bool one = rep.Exposed.size() == 1;
    const std::string labels = join(rep.Exposed, " and ");
    rep.Notes.push_back(fmt::format("{} {} reach guest devices, so guests see those devices' names and addresses as "
                                    "peers (they still can't connect to "
                                    "them). Narrow {} if that matters to you.",
                                    labels, one ? "lets its source" : "let their sources",
                                    one ? "its destination" : "their destinations"));
  }
  for (const std::string& s : d.sshSources)
    if (lowerASCII(s).starts_with(guestTagPrefix) || s == "autogroup:tagged")
      rep.Notes.push_back(fmt::format(
          "An ssh rule lists {} as a source; guest devices have no business with SSH, so consider removing it.",
          base::quote(s)));

  // 10. All edits at once.
  if (edits.empty()) {
    // With nothing to change, the source is returned verbatim.
    out.text = d.src;
    return out;
  }
  // Every edit's offsets refer to the unedited d.src, so they are applied together rather than one
  // after another.
  auto text = applyEdits(d.src, std::move(edits));
  if (!text) return stop(text.error());
  out.text = std::move(*text);
  return out;
}

}  // namespace policy
