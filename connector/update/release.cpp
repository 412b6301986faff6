/*
 * Parses release versions and the release index, and decides which index to keep and which release
 * a running version should move to. The readers stack. readIndex caps the size, then verifies the
 * signature in the given namespace before parseIndex decodes and checks completeness. readAgainst
 * adds the floor comparison with the held index, and checkIndex fixes the latest namespace and
 * adds the serial rule. updateTarget uses only the three parsed versions of an index.
 */
#include "connector/update/release.hpp"

#include <charconv>
#include <chrono>

#include "connector/update/sshsig.hpp"
#include "internal/base/json.hpp"

namespace connector {

namespace {

// A canonical non-negative decimal: parses as int64 and prints back as exactly the text.
bool canonicalPart(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  // from_chars accepts a leading minus but no plus or blank, and reports out of range past int64,
  // so 9223372036854775808 fails here.
  auto [p, ec] = std::from_chars(s.data(), end, out);
  if (ec != std::errc() || p != end || out < 0) return false;
  // The round trip refuses leading zeros and negative zero: "02" parses to 2 but prints "2", and
  // "-0" parses to 0 but prints "0".
  return std::to_string(out) == s;
}

}  // namespace

semver::semver(std::string_view text) {
  std::int64_t parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.', start);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return;
    std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
    if (!canonicalPart(part, parts[i])) return;
    start = dot + 1;
  }
  // Members are set only once all three parts pass, so a refused text stays 0.0.0 with ok false.
  major = parts[0];
  minor = parts[1];
  patch = parts[2];
  ok = true;
}

bool less(const semver& a, const semver& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

base::Result<updateIndex> parseIndex(std::string_view bytes) {
  auto unreadable = [] { return base::fail("the index can't be read"); };
  auto parsed = base::parseJSON(bytes);
  if (!parsed) return unreadable();
  updateIndex idx;
  auto archives = [&](const base::Json& v, const std::string& where) -> base::Status {
    // A null archives value leaves Archives empty.
    if (v.is_null()) return {};
    if (!v.is_object()) return base::fail(base::jsonTypeError(v, where, "map"));
    std::map<std::string, std::string> out;
    for (const auto& [name, digest] : v.items()) {
      std::string d;
      if (!digest.is_string()) return base::fail(base::jsonTypeError(digest, where, "string"));
      out[name] = digest.get<std::string>();
    }
    idx.Archives = std::move(out);
    return {};
  };
  std::vector<base::JsonField> fields = {
      {"latest", [&](const base::Json& v, const std::string& w) { return base::decodeString(v, w, idx.Latest); }},
      {"secure", [&](const base::Json& v, const std::string& w) { return base::decodeString(v, w, idx.Secure); }},
      {"reinstallBelow",
       [&](const base::Json& v, const std::string& w) { return base::decodeString(v, w, idx.ReinstallBelow); }},
      {"serial", [&](const base::Json& v, const std::string& w) { return base::decodeInt(v, w, idx.Serial); }},
      {"archives", archives},
  };
  // Any decoding error becomes the one fixed message, dropping the decoder's own words.
  if (!base::decodeObject(*parsed, "updateIndex", "", fields)) return unreadable();
  // An absent version member leaves its text empty, which semver refuses, so it reports as
  // incomplete rather than unreadable.
  idx.latest = semver(idx.Latest);
  idx.secure = semver(idx.Secure);
  idx.below = semver(idx.ReinstallBelow);
  if (!idx.latest.ok || !idx.secure.ok || !idx.below.ok || idx.Serial <= 0 || less(idx.latest, idx.secure) ||
      less(idx.latest, idx.below))
    return base::fail("the index isn't complete");
  return idx;
}

base::Result<updateIndex> readIndex(std::string_view bytes, std::string_view sig, std::string_view ns) {
  if (bytes.size() > maxIndexBytes) return base::fail("the index is over 4 KB");
  if (auto s = verifySig(bytes, sig, ns); !s) return base::fail(s.error());
  return parseIndex(bytes);
}

base::Result<indexAgainst> readAgainst(std::string_view held, std::string_view bytes, std::string_view sig,
                                       std::string_view ns) {
  auto idx = readIndex(bytes, sig, ns);
  if (!idx) return base::fail(idx.error());
  if (held.empty()) return indexAgainst{std::move(*idx), std::nullopt};
  auto old = parseIndex(held);
  if (!old) return base::fail(old.error());
  // Only the floors are compared with the held index; latest is not compared.
  if (less(idx->secure, old->secure) || less(idx->below, old->below))
    return base::fail("the index lowers secure or reinstallBelow");
  return indexAgainst{std::move(*idx), std::move(*old)};
}

base::Result<checkedIndex> checkIndex(std::string_view held, std::string_view bytes, std::string_view sig) {
  auto r = readAgainst(held, bytes, sig, latestNamespace);
  if (!r) return base::fail(r.error());
  // Identical bytes are checked before the serial, so the held index fetched again, even under a
  // new signature, is taken with fresh false.
  if (!held.empty() && bytes == held) return checkedIndex{std::move(r->index), false};
  // The serial must strictly rise: an equal serial with other bytes falls through to the error.
  if (!r->held || r->held->Serial < r->index.Serial) return checkedIndex{std::move(r->index), true};
  return base::fail("the index is older than the one held");
}

updateTargetResult updateTarget(std::string_view v, const updateIndex& index, const base::Time& seen) {
  semver running(v);
  if (!running.ok || !less(running, index.latest)) return {};
  if (less(running, index.below)) return {.script = true};
  if (less(running, index.secure)) return {.version = index.Latest, .due = seen};
  // For seen at Unix second 1,700,000,000 the due time is 1,700,172,800.
  return {.version = index.Latest, .due = seen.add(std::chrono::hours(48))};
}

}  // namespace connector
