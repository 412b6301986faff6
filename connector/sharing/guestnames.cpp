#include "connector/sharing/guestnames.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "internal/base/gotext.hpp"

namespace connector {

namespace {

// The simple case folding of one code point: the full folding when that is one code point,
// else the folding of its lower-case form when that folds the same way (ẞ to ß), else the code
// point itself, so that no letter becomes two (ß stays ß, İ stays İ).
utf8proc_int32_t foldOne(utf8proc_int32_t cp) {
  auto fold = [](utf8proc_int32_t c, utf8proc_int32_t(&out)[4]) {
    int last = 0;
    return utf8proc_decompose_char(c, out, 4, UTF8PROC_CASEFOLD, &last);
  };
  utf8proc_int32_t full[4];
  const auto n = fold(cp, full);
  if (n == 1) return full[0];
  if (n <= 0) return cp;
  const utf8proc_int32_t lower = utf8proc_tolower(cp);
  if (lower == cp) return cp;
  utf8proc_int32_t lowered[4];
  const auto m = fold(lower, lowered);
  if (m == n && std::equal(full, full + n, lowered)) return lower;
  return cp;
}

// The name's folded code points; a byte that isn't UTF-8 stands for itself.
std::vector<utf8proc_int32_t> folded(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0 || cp < 0) {
      out.push_back(-1 - static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    out.push_back(foldOne(cp));
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string errAmbiguousName::text() const {
  return fmt::format("{} people are called {}; in a terminal, choose one with --person <ID> ({})", people.size(),
                     base::quote(name), joined(people, ", "));
}

std::string errNameTaken::text() const {
  return fmt::format(
      "{} is already the name of someone you share with or invited. To invite them again, choose them as someone you "
      "already share with{}; for someone else, use a name that tells them apart",
      base::quote(name), how);
}

bool sameName(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

std::vector<std::string> peopleNamed(const sharingState& st, const std::string& name) {
  const auto want = folded(name);
  std::vector<std::string> out;
  for (const auto& [person, n] : st.people())
    if (folded(n) == want) out.push_back(person);
  std::sort(out.begin(), out.end());
  return out;
}

bool nameTaken(const sharingState& st, const Invite& inv) {
  for (const auto& g : st.Guests)
    if (g.active() && g.Person == inv.Person) return false;
  for (const auto& other : st.Invites)
    if (other.ID != inv.ID && other.open() && other.Person == inv.Person) return false;
  for (const auto& p : peopleNamed(st, inv.To))
    if (p != inv.Person) return true;
  return false;
}

base::Result<guestMatch> matchGuests(const sharingState& st, const std::string& ref, const std::string& app,
                                     bool byPerson) {
  auto eligible = [&](const Guest& g) { return g.active() && (app.empty() || g.App == app); };
  auto ofPerson = [&](const std::string& person) {
    guestMatch m{{}, person};
    for (size_t i = 0; i < st.Guests.size(); ++i)
      if (eligible(st.Guests[i]) && st.Guests[i].Person == person) m.records.push_back(i);
    return m;
  };
  if (byPerson) return ofPerson(ref);

  // A word that is some record's device or invite ID is never read as a name.
  auto names = [&](const Guest& g) { return g.DeviceID == ref || g.InviteID == ref; };
  if (std::any_of(st.Guests.begin(), st.Guests.end(), names)) {
    guestMatch m;
    for (size_t i = 0; i < st.Guests.size(); ++i)
      if (eligible(st.Guests[i]) && names(st.Guests[i])) m.records.push_back(i);
    return m;
  }
  if (st.people().contains(ref)) return ofPerson(ref);
  auto named = peopleNamed(st, ref);
  if (named.empty()) return guestMatch{};
  if (named.size() == 1) return ofPerson(named[0]);
  return base::fail(errAmbiguousName{ref, std::move(named)}.error());
}

}  // namespace connector
