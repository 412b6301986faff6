/*
 * Turns an OpenSSH authorized_keys text into the release keys and keeps them for the whole
 * process. parseKeys cuts the text at newlines, splits each line into blank-separated fields,
 * base64-decodes the second field and passes the bytes to parseWireKey. parseWireKey reads the SSH
 * wire form with wireReader and has usableKey check the point. loaded() parses releaseKeysFile()
 * once into a function-local static, which C++ initializes exactly once even when threads race;
 * loadReleaseKeys and releaseKeys both read that one result.
 */
#include "connector/update/keys.hpp"

#include <fmt/format.h>

#include "connector/update/sshsig.hpp"
#include "internal/base/base64.hpp"

namespace connector {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of spaces, tabs, CR, VT and FF separate fields and never yield an empty one, so a CRLF line
// loses its CR and an all-blank line gives no fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool isKeyType(std::string_view s) { return s == ed25519Type || s == skECDSAType; }

// Parsed at the first call, from whichever thread: a trial verifies its index before main has
// come to loadReleaseKeys.
const base::Result<std::vector<sshKey>>& loaded() {
  static const base::Result<std::vector<sshKey>> keys = parseKeys(releaseKeysFile());
  return keys;
}

}  // namespace

base::Result<sshKey> parseWireKey(std::string_view wire) {
  wireReader r(wire);
  sshKey k;
  k.type = std::string(r.string());
  if (k.type == ed25519Type) {
    k.point = std::string(r.string());
    if (!r.done() || k.point.size() != 32) return base::fail("not an Ed25519 key");
  } else if (k.type == skECDSAType) {
    std::string_view curve = r.string();
    k.point = std::string(r.string());
    k.application = std::string(r.string());
    if (!r.done() || curve != "nistp256" || k.point.size() != 65) return base::fail("not a P-256 security key");
  } else {
    return base::fail("not a key type that signs releases");
  }
  k.wire = std::string(wire);
  if (!usableKey(k)) return base::fail("the key's point isn't usable");
  return k;
}

base::Result<std::vector<sshKey>> parseKeys(std::string_view text) {
  std::vector<sshKey> keys;
  int number = 0;
  size_t pos = 0;
  // The <= lets a last line without a newline be read; text ending in a newline gives one more
  // empty line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    auto f = fields(line);
    if (f.empty()) continue;
    auto bad = [&] { return base::fail(fmt::format("release key on line {} isn't one OpenSSH public key", number)); };
    // An options field, a "#" comment line or anything else before the key type is no key.
    if (f.size() < 2 || !isKeyType(f[0])) return bad();
    auto wire = base::base64Decode(f[1]);
    if (!wire) return bad();
    auto key = parseWireKey(*wire);
    // Matching the parsed type against the first field refuses an Ed25519 label on security-key
    // data, and the reverse.
    if (!key || key->type != f[0]) return bad();
    // The comment may say anything but name a second key.
    for (size_t i = 2; i < f.size(); ++i)
      if (isKeyType(f[i])) return bad();
    keys.push_back(std::move(*key));
  }
  return keys;
}

base::Status loadReleaseKeys() {
  if (!loaded()) return base::fail(loaded().error());
  return {};
}

const std::vector<sshKey>& releaseKeys() {
  static const std::vector<sshKey> none;
  return loaded() ? *loaded() : none;
}

}  // namespace connector
