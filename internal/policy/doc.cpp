/*
 * Turns a HuJSON policy text into a doc. parseDoc parses the tree and refuses it if any object key
 * at any depth is not plain ASCII. It then moves the tree into doc::root and only after that calls
 * readRoot, because sections, tagOwners and each rule's dstVal point into that tree. readRoot
 * walks the top-level members once and sends each known section, matched by its ASCII-lower-cased
 * name, to parseRule, parseNodeAttr, collectApprovers or inline code, stopping at the first
 * failure. hostOf, classifySource and isAllowAll read rules and sources afterwards; classifySource
 * resolves aliases through the doc's hosts table and tests addresses against tailnetRanges.
 */
#include "internal/policy/doc.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <utf8proc.h>

#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"

namespace policy {
namespace {

// Lowers only A to Z and leaves every other byte alone, so multibyte UTF-8 passes through
// unchanged; section and member names are matched through this.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Tests each byte below 0x80; an empty string counts as ASCII.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Keeps only the strings of a stringList result and drops their offsets.
std::vector<std::string> valuesOf(const std::vector<strEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.value);
  return out;
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Unicode case folding of UTF-8 text; text that can't be folded stays as it is.
std::string caseFold(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out, UTF8PROC_CASEFOLD);
  if (n < 0) return std::string(s);
  std::string folded(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates the result with malloc, so the buffer is freed once its bytes are
  // copied into the string.
  std::free(out);
  return folded;
}

base::Status readRoot(doc& d) {
  // The sections that may appear only once, compared lower-case, so "ACLs" and "acls" count as the
  // same section. Any other top-level key may repeat freely; std::less<> allows lookup by
  // string_view without a copy.
  static const std::set<std::string, std::less<>> once = {"acls",      "grants",    "ssh",          "hosts",
                                                          "nodeattrs", "tagowners", "autoapprovers"};
  std::set<std::string, std::less<>> seen;
  for (const hujson::Member& m : d.root->members) {
    const std::string& name = m.name.text;
    const std::string key = lowerASCII(name);
    // The error names the later member as written, so {"ssh": [], "SSH": 1} reports "SSH" before
    // the second value's shape is ever looked at.
    if (once.contains(key) && !seen.insert(key).second)
      return base::fail(fmt::format("the policy file has {} twice", base::quote(name)));
    const Value& v = m.value;
    // Rules of both sections go into one list in file order, and each rule's index counts within
    // its own section.
    if (key == "acls" || key == "grants") {
      if (!v.isArray()) return base::fail(fmt::format("{} must be a list", base::quote(name)));
      d.sections[key] = &v;
      for (size_t i = 0; i < v.elements.size(); ++i) {
        auto r = parseRule(key, static_cast<int>(i), v.elements[i]);
        if (!r) return base::fail(r.error());
        d.rules.push_back(std::move(*r));
      }
    } else if (key == "ssh") {
      // "ssh" is never refused. A value that isn't a list, an element that isn't an object, or a
      // "src" that isn't a string list adds nothing. Each "src" is matched ignoring ASCII case,
      // and its entries are appended with duplicates kept.
      for (const Value& e : v.elements)
        for (const hujson::Member& f : e.members)
          if (base::EqualFoldASCII(f.name.text, "src"))
            if (auto l = stringList(f.value)) append(d.sshSources, valuesOf(*l));
    } else if (key == "hosts") {
      // Only literal values are kept, as their text, so 5 is stored as "5". Keys are kept as
      // written, so "h" and "H" are two aliases, and a "hosts" that isn't an object adds nothing.
      for (const hujson::Member& h : v.members)
        if (h.value.isLiteral()) d.hosts[h.name.text] = h.value.text;
    } else if (key == "nodeattrs") {
      if (!v.isArray()) return base::fail(fmt::format("{} must be a list", base::quote(name)));
      for (size_t i = 0; i < v.elements.size(); ++i) {
        auto a = parseNodeAttr(static_cast<int>(i), v.elements[i]);
        if (!a) return base::fail(a.error());
        d.nodeAttrs.push_back(std::move(*a));
      }
    } else if (key == "tagowners") {
      // The message always spells the section "tagOwners", whatever spelling the file used.
      if (!v.isObject()) return base::fail("\"tagOwners\" must be an object");
      d.tagOwners = &v;
      for (const hujson::Member& t : v.members) {
        auto l = stringList(t.value);
        if (!l) return base::fail(fmt::format("tagOwners {} must be a list of strings", base::quote(t.name.text)));
        // Tags that differ only in ASCII case merge under the lower-case name, and each
        // non-lower-case spelling is recorded. For example, "tag:A": [x, y] followed by "tag:a":
        // [y, z, x] gives owners tag:a → [x, y, z] and spelled tag:a → [tag:A]. Owners keep their
        // first-seen order without duplicates, and an empty list still creates an entry.
        const std::string tag = lowerASCII(t.name.text);
        if (tag != t.name.text) d.spelled[tag].push_back(t.name.text);
        auto& owners = d.owners[tag];
        for (const strEntry& e : *l)
          if (std::find(owners.begin(), owners.end(), e.value) == owners.end()) owners.push_back(e.value);
      }
    } else if (key == "autoapprovers") {
      if (!v.isObject()) return base::fail(fmt::format("{} must be an object", base::quote(name)));
      // The label is the key as written, so every approver path starts with the file's own
      // spelling.
      if (auto s = collectApprovers(name, v, d.approvers); !s) return s;
    }
  }
  return {};
}

}  // namespace

std::string rule::label() const { return fmt::format("{} rule {}", section, index + 1); }

std::vector<std::string> rule::srcValues() const { return valuesOf(src); }

// Each destination is escaped and quoted by base::quote. The ip entries are joined unquoted and
// shown only for a grant whose ip list is present and not empty.
std::string rule::dstSummary() const {
  std::string out = "[";
  for (size_t i = 0; i < dst.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::quote(dst[i]);
  }
  out += "]";
  if (section == "grants" && ip && !ip->empty()) {
    out += " (ip ";
    for (size_t i = 0; i < ip->size(); ++i) {
      if (i > 0) out += ", ";
      out += (*ip)[i];
    }
    out += ")";
  }
  return out;
}

std::string nodeAttr::label() const { return fmt::format("nodeAttrs entry {}", index + 1); }

bool nodeAttr::mullvad() const {
  // Each value is folded and then compared exactly, with no trimming, so "mullvad " or
  // "app:mullvad" never matches.
  return std::any_of(gives.begin(), gives.end(), [](const std::string& g) { return caseFold(g) == "mullvad"; });
}

base::Result<doc> parseDoc(std::string src) {
  auto tree = hujson::parse(src);
  // The parser's error is wrapped rather than replaced, so callers can still reach the original
  // error and its offset.
  if (!tree)
    return base::fail(
        base::Error::wrapping("the policy file isn't valid HuJSON: " + tree.error().message(), tree.error()));
  if (!tree->isObject()) return base::fail("the policy file isn't a JSON object");
  // Readers disagree on names outside ASCII (case folding, normalisation), so such a name could
  // be read by the tailnet as a section this reader doesn't see.
  const std::string* odd = nullptr;
  // The callback records the first member name with a byte of 0x80 or more and returns false; odd
  // points into *tree, which is still alive where it is read below.
  hujson::walk(*tree, [&](const Value& v) {
    for (const hujson::Member& m : v.members) {
      if (!isASCII(m.name.text)) {
        odd = &m.name.text;
        return false;
      }
    }
    return true;
  });
  if (odd)
    return base::fail(fmt::format(
        "the policy file has the key {}, which isn't plain ASCII: a JSON reader may take it for another key, so "
        "Zantrobel won't read the file. Rename or remove it in the admin console (Access controls)",
        base::quote(*odd)));

  doc d;
  d.src = std::move(src);
  // readRoot must run only after this move, since the pointers it stores refer to the tree owned
  // by root.
  d.root = std::make_shared<const Value>(std::move(*tree));
  if (auto s = readRoot(d); !s) return base::fail(s.error());
  return d;
}

// Members are matched ASCII-lower-cased. In "acls", "users" is also accepted as a source list and
// "ports" as a destination list, while "ip" is accepted only in "grants". Repeated source or
// destination members are concatenated; dstVal keeps the last one and dstLists counts them all.
base::Result<rule> parseRule(std::string_view section, int index, const Value& v) {
  if (!v.isObject()) return base::fail(fmt::format("{} rule {} isn't an object", section, index + 1));
  rule r;
  r.section = std::string(section);
  r.index = index;
  const bool acls = section == "acls";
  // The error names the member as written, for example "Users".
  auto list = [&](const hujson::Member& m) -> base::Result<std::vector<strEntry>> {
    auto l = stringList(m.value);
    if (!l)
      return base::fail(
          fmt::format("{} rule {}: {} must be a list of strings", section, index + 1, base::quote(m.name.text)));
    return *l;
  };
  for (const hujson::Member& m : v.members) {
    const std::string key = lowerASCII(m.name.text);
    if (key == "src" || (acls && key == "users")) {
      auto l = list(m);
      if (!l) return base::fail(l.error());
      append(r.src, *l);
    } else if (key == "dst" || (acls && key == "ports")) {
      auto l = list(m);
      if (!l) return base::fail(l.error());
      append(r.dst, valuesOf(*l));
      r.dstVal = &m.value;
      ++r.dstLists;
    } else if (key == "ip" && !acls) {
      auto l = stringList(m.value);
      // This message always spells the member "ip", whatever spelling the file used.
      if (!l) return base::fail(fmt::format("grants rule {}: \"ip\" must be a list of strings", index + 1));
      // A later "ip" member replaces an earlier one instead of adding to it.
      r.ip = valuesOf(*l);
    } else if (acls && (key == "proto" || key == "action")) {
      // A non-literal value is silently passed over, and a later literal overwrites an earlier
      // one; a number keeps its text, so 6 becomes "6".
      if (m.value.isLiteral()) (key == "proto" ? r.proto : r.action) = m.value.text;
    } else {
      // This also catches "users" inside a grant and "ip" inside an acl.
      r.extra = true;
    }
  }
  return r;
}

base::Result<nodeAttr> parseNodeAttr(int index, const Value& v) {
  nodeAttr a;
  a.index = index;
  // The label is built before the shape check so that every error can name the entry.
  const std::string label = a.label();
  if (!v.isObject()) return base::fail(fmt::format("{} isn't an object", label));
  for (const hujson::Member& m : v.members) {
    const std::string key = lowerASCII(m.name.text);
    if (key == "target" || key == "attr") {
      auto l = stringList(m.value);
      if (!l) return base::fail(fmt::format("{}: {} must be a list of strings", label, base::quote(m.name.text)));
      append(key == "target" ? a.target : a.gives, valuesOf(*l));
    } else if (key == "app") {
      if (!m.value.isObject())
        return base::fail(fmt::format("{}: {} must be an object", label, base::quote(m.name.text)));
      for (const hujson::Member& cap : m.value.members) {
        // Every capability under "app" is recorded in gives with the "app:" prefix. Only the exact
        // name appConnectorsCap has its value parsed, so another spelling is never checked.
        a.gives.push_back("app:" + cap.name.text);
        if (cap.name.text != appConnectorsCap) continue;
        auto tags = parseConnectors(cap.value, label);
        if (!tags) return base::fail(tags.error());
        append(a.connectors, *tags);
      }
    } else {
      // Any other member contributes only its name as written, for example "ipPool"; its value is
      // ignored.
      a.gives.push_back(m.name.text);
    }
  }
  return a;
}

base::Result<std::vector<std::string>> parseConnectors(const Value& v, std::string_view entry) {
  auto malformed = [&] {
    return base::fail(fmt::format("{}: {} must be a list of objects with a list of connectors", entry,
                                  base::quote(appConnectorsCap)));
  };
  if (!v.isArray()) return malformed();
  std::vector<std::string> out;
  // Each element must be an object. Its "connectors" members, matched ignoring ASCII case, are
  // appended, and an object without one adds nothing. Every kind of shape problem produces the
  // same message.
  for (const Value& e : v.elements) {
    if (!e.isObject()) return malformed();
    for (const hujson::Member& m : e.members) {
      if (!base::EqualFoldASCII(m.name.text, "connectors")) continue;
      auto l = stringList(m.value);
      if (!l) return malformed();
      append(out, valuesOf(*l));
    }
  }
  return out;
}

base::Status collectApprovers(const std::string& label, const Value& v, std::vector<approverList>& out) {
  // Objects are descended recursively and anything else must be a string list, so the depth of the
  // output paths follows the depth of the input.
  if (v.isObject()) {
    for (const hujson::Member& m : v.members) {
      const std::string& name = m.name.text;
      std::string child = name.find_first_of("./:") == std::string::npos
                              ? label + "." + name
                              : fmt::format("{}[{}]", label, base::quote(name));
      if (auto s = collectApprovers(child, m.value, out); !s) return s;
    }
    return {};
  }
  auto l = stringList(v);
  if (!l) return base::fail(fmt::format("{} must be a list of strings", label));
  // An empty list still yields an entry with no approvers, whereas an empty object yields none.
  out.push_back({label, valuesOf(*l)});
  return {};
}

std::optional<std::vector<strEntry>> stringList(const Value& v) {
  // An empty array gives an empty vector, not nullopt.
  if (!v.isArray()) return std::nullopt;
  std::vector<strEntry> out;
  out.reserve(v.elements.size());
  for (const Value& e : v.elements) {
    // Numbers, booleans, null and nested values all fail; only string literals pass.
    if (!e.isLiteral() || !e.isString) return std::nullopt;
    out.push_back({e.text, e.start, e.end});
  }
  return out;
}

std::pair<std::string, std::string> hostOf(std::string_view section, std::string_view dst) {
  // Splitting at the last colon keeps colons inside the host, so "tag:x:443" gives "tag:x" and
  // "443".
  size_t colon = dst.rfind(':');
  if (section == "grants" || colon == std::string_view::npos) return {std::string(dst), ""};
  std::string_view host = dst.substr(0, colon);
  // Brackets are removed only when something lies between them, so "[]:22" keeps "[]" as its host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(dst.substr(colon + 1))};
}

// The order of the checks decides the result. Guest markers are tested before the generic "tag:"
// rule, and known autogroups before any other "autogroup:". Autogroup names are compared
// case-sensitively, so "Autogroup:member" falls through to address parsing and ends up srcUnknown.
sourceKind classifySource(std::string_view s, const std::map<std::string, std::string>& hosts) {
  if (s == "*") return srcWildcard;
  if (hasPrefixFoldASCII(s, guestTagPrefix) || s == "autogroup:tagged" || s == "autogroup:danger-all") return srcGuests;
  const auto& safe = noGuestAutogroups();
  if (std::find(safe.begin(), safe.end(), s) != safe.end()) return srcNoGuests;
  if (s.starts_with("autogroup:")) return srcUnknown;
  if (s.starts_with("tag:")) return srcNoGuests;
  if (s.starts_with("group:") || s.find('@') != std::string_view::npos) return srcNoGuests;
  std::string_view text = s;
  // Alias keys match exactly; when one matches, the alias's text is classified instead of its
  // name.
  if (auto it = hosts.find(std::string(s)); it != hosts.end()) text = it->second;
  auto p = parsePrefix(text);
  if (!p) p = parseAddrPrefix(text);
  if (!p) return srcUnknown;
  for (const Prefix& r : tailnetRanges())
    if (overlaps(*p, r)) return srcGuests;
  return srcNoGuests;
}

bool isAllowAll(const rule& r) {
  if (r.src.size() != 1 || r.src[0].value != "*" || r.dst.size() != 1) return false;
  if (r.section == "acls") return r.dst[0] == "*:*";
  // An empty ip list is not allow-all; only a missing ip list or exactly ["*"] qualifies. A rule
  // from any other section is never allow-all.
  return r.section == "grants" && r.dst[0] == "*" && (!r.ip || (r.ip->size() == 1 && (*r.ip)[0] == "*"));
}

const std::vector<Prefix>& tailnetRanges() {
  // Built once on first use, since a function-local static is initialised only once; each literal
  // is assumed to parse.
  static const std::vector<Prefix> ranges = [] {
    std::vector<Prefix> out;
    for (std::string_view t : {"100.64.0.0/10", "fd7a:115c:a1e0::/48", "::ffff:100.64.0.0/106"})
      out.push_back(*parsePrefix(t));
    return out;
  }();
  return ranges;
}

const std::vector<std::string>& noGuestAutogroups() {
  // Compared exactly and only in lower case.
  static const std::vector<std::string> groups = {
      "autogroup:member",        "autogroup:admin",         "autogroup:owner",   "autogroup:it-admin",
      "autogroup:network-admin", "autogroup:billing-admin", "autogroup:auditor", "autogroup:shared",
      "autogroup:self",          "autogroup:internet"};
  return groups;
}

}  // namespace policy
