/*
 * Plans the edits that bring a policy text in line with a Config, and checks them before proposing
 * them. Plan normalizes the config and runs plan on the current text. It runs plan again on the
 * proposal and accepts it only if that second pass changes nothing, then returns the text with a
 * diff. plan applies planRemovals and then planAdditions, reparsing between the two, and refuses
 * when a tag being removed is still used anywhere in the result. Equivalent compares two texts by
 * meaning, through standardize, a JSON parser and sameJSON.
 */
#include "internal/policy/plan.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/json.hpp"
#include "internal/policy/diff.hpp"
#include "internal/policy/hujson.hpp"

namespace policy {
namespace {

std::vector<std::string> sortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Marks in found each of tags (lower case) that a string anywhere in the tree, member names
// included, equals or begins with followed by a colon (an "acls" destination with ports), in any
// letter case. Strings are compared unescaped, so "\u0074ag:..." counts as well.
void findTags(const hujson::Value& v, const std::set<std::string, std::less<>>& tags, std::set<std::string>& found) {
  auto check = [&](const std::string& s) {
    // Strings shorter than four bytes are skipped.
    if (s.size() < 4) return;
    const std::string low = lowerASCII(s);
    if (tags.contains(low)) found.insert(low);
    // Each colon marks a prefix to look up. For "tag:web:80" with tags {"tag:web"}, the prefix
    // "tag" misses at the first colon and "tag:web" is found at the second.
    for (size_t colon = low.find(':'); colon != std::string::npos; colon = low.find(':', colon + 1))
      if (auto it = tags.find(std::string_view(low).substr(0, colon)); it != tags.end()) found.insert(*it);
  };
  if (v.isLiteral()) {
    if (v.isString) check(v.text);
    return;
  }
  // Member names are checked too, so a tag used as a key counts as a use.
  for (const hujson::Member& m : v.members) {
    check(m.name.text);
    findTags(m.value, tags, found);
  }
  for (const hujson::Value& e : v.elements) findTags(e, tags, found);
}

// Deep equality of decoded policies: members by name, elements in order, numbers by value.
bool sameJSON(const base::Json& a, const base::Json& b) {
  if (a.is_number() && b.is_number()) {
    // If either side is a float, both are compared as doubles, so 1 and 1.0 are equal.
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    // A signed value equals an unsigned one only when it is non-negative and the same number, so a
    // negative value never matches.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const base::Json& u = a.is_number_unsigned() ? a : b;
      const base::Json& s = a.is_number_unsigned() ? b : a;
      return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameJSON(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    using entry = std::pair<const std::string*, const base::Json*>;
    // Members are compared in key order, so objects with the same members in a different file
    // order are equal.
    auto sorted = [](const base::Json& o) {
      std::vector<entry> out;
      for (auto it = o.begin(); it != o.end(); ++it) out.emplace_back(&it.key(), &it.value());
      std::sort(out.begin(), out.end(), [](const entry& x, const entry& y) { return *x.first < *y.first; });
      return out;
    };
    std::vector<entry> x = sorted(a), y = sorted(b);
    for (size_t i = 0; i < x.size(); ++i)
      if (*x[i].first != *y[i].first || !sameJSON(*x[i].second, *y[i].second)) return false;
    return true;
  }
  return a == b;
}

// Comments and trailing commas are blanked first, so a strict JSON parser can read the text. A
// syntax error is returned as standardize gave it.
base::Result<base::Json> decodePolicy(std::string_view text) {
  auto standard = hujson::standardize(text);
  if (!standard) return base::fail(standard.error());
  return base::parseJSON(*standard);
}

}  // namespace

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // Only A to Z change. Other bytes, including every byte of multi-byte UTF-8, stay as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Config Config::withDefaults() const {
  Config c = *this;
  // Apps is sorted first because the binary_search below needs it. A slug listed in both Apps and
  // Remove is kept, not removed.
  c.Apps = sortedUnique(std::move(c.Apps));
  std::vector<std::string> remove;
  for (std::string& s : sortedUnique(std::move(c.Remove)))
    if (!std::binary_search(c.Apps.begin(), c.Apps.end(), s)) remove.push_back(std::move(s));
  c.Remove = std::move(remove);
  if (c.TagOwner.empty()) c.TagOwner = "autogroup:admin";
  if (c.Port == 0) c.Port = DefaultPort;
  if (c.AdminPort == 0) c.AdminPort = DefaultAdminPort;
  return c;
}

std::string Refusal::Error() const {
  std::string out = "Zantrobel won't change this policy on its own:\n";
  for (const std::string& r : Reasons) out += "  - " + r + "\n";
  if (!Suggestion.empty()) out += "\nSuggested manual edit:\n" + Suggestion;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Error refusalError(Refusal r) {
  std::string text = r.Error();
  // The Refusal travels as the error's payload alongside its message.
  return base::Error::withPayload(std::move(text), std::move(r));
}

pass plan(std::string_view current, const std::vector<Device>& devices, const Config& cfg) {
  auto first = parseDoc(std::string(current));
  if (!first) return {{}, {}, first.error()};

  // The removed tags that "tagOwners" names: once they go from there, nothing may use them.
  std::vector<std::string> present;
  // Tags are matched in lower case against the keys of owners, but their given spelling is kept
  // for the refusal message.
  for (const std::string& slug : cfg.Remove)
    for (const std::string& tag : {AppTag(slug), GuestTag(slug)})
      if (first->owners.contains(lowerASCII(tag))) present.push_back(tag);

  auto removed = planRemovals(*first, cfg);
  if (!removed) return {{}, {}, removed.error()};
  pass added;
  bool edited = false;  // whether the final text differs from a text already read
  {
    // Only one document lives at a time: a large policy's tree is many times its text.
    std::optional<doc> d;
    // When the removals changed nothing, the first parse is reused. Otherwise it is emptied before
    // the removed text is parsed, so two trees never exist at once.
    if (removed->changes.empty() && removed->text == first->src) {
      d = std::move(*first);
    } else {
      *first = doc{};
      auto again = parseDoc(removed->text);
      if (!again)
        return {
            {},
            {},
            base::Error::wrapping("internal error: the policy doesn't parse after removals: " + again.error().message(),
                                  again.error())};
      d = std::move(*again);
    }
    added = planAdditions(*d, devices, cfg);
    // edited compares against the text the additions started from, not against current.
    edited = added.text != d->src;
  }
  // Removal changes are listed ahead of the additions' changes.
  added.report.Changes.insert(added.report.Changes.begin(), removed->changes.begin(), removed->changes.end());
  if (added.error) return {{}, std::move(added.report), added.error};
  // With no edit and no removed tag named in tagOwners, nothing needs scanning.
  if (!edited && present.empty()) return added;

  auto tree = hujson::parse(added.text);
  if (!tree)
    return {{},
            std::move(added.report),
            base::Error::wrapping("internal error: the proposed policy doesn't parse: " + tree.error().message(),
                                  tree.error())};
  std::set<std::string, std::less<>> wanted;
  for (const std::string& tag : present) wanted.insert(lowerASCII(tag));
  std::set<std::string> found;
  // Strings are compared unescaped and in lower case, so a use written with escapes or in another
  // letter case is still found.
  if (!wanted.empty()) findTags(*tree, wanted, found);
  std::vector<std::string> used;
  for (const std::string& tag : present)
    if (found.contains(lowerASCII(tag))) used.push_back(tag);
  if (!used.empty()) {
    std::string tags;
    // Several tags are joined with "and" in the message.
    for (size_t i = 0; i < used.size(); ++i) tags += (i > 0 ? " and " : "") + used[i];
    Refusal r{{fmt::format("{} would go, but the policy still uses it outside the rules Zantrobel manages", tags)},
              "  Remove those uses in the admin console (Access controls), then run the command again."};
    return {{}, std::move(added.report), refusalError(std::move(r))};
  }
  return added;
}

Planned Plan(std::string_view current, const std::vector<Device>& devices, const Config& given) {
  const Config cfg = given.withDefaults();
  // Sharing any app requires Owner to be set, as the error says.
  if (!cfg.Apps.empty() && cfg.Owner.empty())
    return {{}, {}, {}, base::Error("sharing apps needs their owner's login")};
  pass first = plan(current, devices, cfg);
  if (first.error) return {{}, {}, std::move(first.report), first.error};
  // With nothing to change, the current text comes back unchanged and the diff is empty.
  if (!first.report.Changed()) return {std::string(current), {}, std::move(first.report), std::nullopt};

  // The proposal must be a fixed point: planning it again must neither fail nor change anything.
  // Otherwise it is an internal error that lists the changes still wanted.
  pass check = plan(first.text, devices, cfg);
  if (check.error)
    return {{},
            {},
            std::move(first.report),
            base::Error::wrapping("internal error: the proposed policy: " + check.error->message(), *check.error)};
  if (check.report.Changed() || check.text != first.text)
    return {{},
            {},
            std::move(first.report),
            base::Error(fmt::format("internal error: the proposed policy still needs changes: {}",
                                    base::listString(check.report.Changes)))};
  std::string diff = Diff(current, first.text);
  return {std::move(first.text), std::move(diff), std::move(first.report), std::nullopt};
}

// If either text fails to decode, that failure is returned as the error, not as false.
base::Result<bool> Equivalent(std::string_view a, std::string_view b) {
  auto x = decodePolicy(a);
  if (!x) return base::fail(x.error());
  auto y = decodePolicy(b);
  if (!y) return base::fail(y.error());
  return sameJSON(*x, *y);
}

}  // namespace policy
