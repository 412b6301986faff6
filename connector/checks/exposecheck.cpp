/*
 * Probes a running app over HTTP for three exposures: files of its own folder served to anyone,
 * CORS headers that let another website read its answers, and framework debug pages.
 * servedFilesCheck ranks the folder's files with ownFiles, crosses their names with
 * servedPrefixes, and sends one random path first to learn how the app answers any path. It then
 * asks those paths and matches each body against the file's first bytes. When the folder yields no
 * files, it only sniffs /.env and /package.json. Each check sends its probes through a series and
 * asks series::unchecked before passing, so failed probes end in that finding instead of a pass.
 */
#include "connector/checks/exposecheck.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <set>

#include "connector/checks/appcheck.hpp"
#include "connector/checks/pagecheck.hpp"
#include "connector/serving/meta.hpp"
#include "connector/serving/runcheck.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/uniquefd.hpp"

namespace connector {

namespace {

// Exact, case-sensitive names that ownFiles skips as public pages even though their extension
// doesn't mark them.
constexpr std::array<std::string_view, 3> publicNames = {"manifest.json", "robots.txt", ".DS_Store"};
// Compared with the lower-cased text from the last dot, so "style.CSS" counts as public, and so
// does "server.js", since ".js" is listed.
constexpr std::array<std::string_view, 17> publicExtensions = {
    ".html", ".htm", ".css",  ".js",   ".mjs", ".map",         ".svg",  ".png",  ".jpg",
    ".jpeg", ".gif", ".webp", ".avif", ".ico", ".webmanifest", ".woff", ".woff2"};
// Added to every prefix list whatever the page links to, so a folder mounted under one of these is
// asked for even without a home page.
constexpr std::array<std::string_view, 4> mountPrefixes = {"/static/", "/assets/", "/media/", "/public/"};

constexpr std::string_view fixF1 =
    "Serve only a public folder with the pages: build with vite build and serve dist/, or keep the pages in public/ "
    "and serve that, such as express.static('public'), or http.FileServer(http.Dir(\"public\")) in Go. Keep data "
    "files and the server's code outside it, such as in data/ next to public/. Never serve the app's folder itself, "
    "as express.static('.'), http.Dir(\".\") or python -m http.server there do.";
constexpr std::string_view fixF3 =
    "Send no CORS headers: the app's pages come from its own host and need none. In Vite, set server: { cors: false } "
    "(and preview: { cors: false }); in Express, remove the cors() middleware.";
// Appended to every served-files failure, both with and without own files.
constexpr std::string_view exposure = ", so anyone who opens the app can read its source, secrets and data";

// These three texts go to series::unchecked, which names them in its warning, as "so whether it
// serves its own files wasn't checked".
constexpr std::string_view servedWhat = "whether it serves its own files";
constexpr std::string_view corsWhat = "whether it lets other websites read its answers (CORS)";
constexpr std::string_view debugWhat = "whether it shows a framework's debug pages";

// Built at call time because it embeds tailnetDomain; the test expects '.ts.net' in the result.
std::string fixF2() {
  return fmt::format(
      "Turn debug mode off: in Django, DEBUG = False (with '.{}' in ALLOWED_HOSTS); in Flask, debug=False in app.run, "
      "and no --debug or FLASK_DEBUG=1.",
      tailnetDomain);
}

// Lower-cases ASCII A-Z only and leaves every other byte as it is, so the result doesn't depend on
// the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Check okFinding(std::string_view id, std::string message) {
  Check c(std::string(id), "", checkStatus::ok);
  c.Message = std::move(message);
  return c;
}

// Every failure of this file carries the actor "agent" and a fix text; okFinding sets neither.
Check failFinding(std::string_view id, std::string message, std::string_view fix) {
  Check c(std::string(id), "", checkStatus::fail);
  c.Actor = "agent";
  c.Message = std::move(message);
  c.Fix = fix;
  return c;
}

// The names in a folder, sorted; none when it can't be read.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // An unreadable or missing folder gives an empty list, which ownFiles treats as a folder with no
  // files.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Only "." and ".." are dropped; hidden names such as ".env" stay.
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  // readdir's order is unspecified, so sorting keeps the order within each rank, and so the order
  // of the probes, the same on every run.
  std::sort(out.begin(), out.end());
  return out;
}

// The kind of a folder entry itself, a link not followed: 'd', 'f', or 'o' for anything else
// (and for an entry that is gone).
char kindOf(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, so a link to a folder or to a file gives 'o' and is never
  // entered or read.
  if (::lstat(path.c_str(), &st) != 0) return 'o';
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISREG(st.st_mode)) return 'f';
  return 'o';
}

std::string extension(std::string_view name) {
  // The last dot decides: "a.tar.gz" gives ".gz", ".env" gives ".env" (not public), and a name
  // with no dot gives "".
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : lower(name.substr(dot));
}

bool isPublic(std::string_view name) {
  if (std::find(publicNames.begin(), publicNames.end(), name) != publicNames.end()) return true;
  const std::string ext = extension(name);
  return !ext.empty() && std::find(publicExtensions.begin(), publicExtensions.end(), ext) != publicExtensions.end();
}

// all_of is true for an empty string, so an empty file counts as blank too.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; });
}

// Whether dir is the home folder itself: the same file system object.
bool isHome(const std::string& dir, const std::string& home) {
  // stat follows links and ignores how the path is written, so "home/" and "home" compare equal by
  // device and inode.
  struct stat a {
  }, b{};
  // When either path can't be stat'ed, dir isn't taken for the home folder.
  if (::stat(dir.c_str(), &a) != 0 || ::stat(home.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A URL path escaped as Go's URL.EscapedPath writes it: letters, digits, "-_.~" and
// "$&+,/:;=@" stay, every other byte is percent-encoded.
std::string escapePath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    // Each byte goes through unsigned char so isalnum never sees a negative value; "data/my db"
    // becomes "data/my%20db".
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// 26 lower-case base32 characters (a-z, 2-7) from 16 random bytes.
std::string randomName() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  const std::string bytes = base::randomBytes(16);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Only the low `bits` bits of acc (at most 12) are still unused; older bits shifted above them
    // are masked off by & 31.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 16 bytes give 128 bits: 25 full groups of five leave 3 bits, shifted left by 2 to make the
  // 26th character.
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace

const re2::RE2& envLine() {
  // Multi-line mode makes ^ match at each line start; a name may follow an optional "export", and
  // "=" must come right after the name, so "# nothing" doesn't match while "export DB_URL=..."
  // does.
  static const re2::RE2 re(R"re((?m)^[ \t]*(?:export[ \t]+)?[A-Za-z_][A-Za-z0-9_]*=)re");
  return re;
}

const re2::RE2& assetRef() {
  // Case-insensitive; the quote is optional and the value stops at a quote, whitespace or '>', so
  // an unquoted src=/_next/x.js is captured as "/_next/x.js".
  static const re2::RE2 re(R"re((?i)\b(?:src|href)\s*=\s*["']?([^"'\s>]+))re");
  return re;
}

bool ownFile::serves(std::string_view body) const {
  // fileHead reads up to ownHead bytes, so a head of full length means the file may be longer and
  // the body need only start with it; a shorter head is the whole file, which the body must equal
  // exactly.
  if (head.size() == ownHead) return body.starts_with(head);
  return body == head;
}

bool isDatabase(std::string_view name) {
  // Each of "-wal" and "-shm" is stripped once, "-wal" first: "app.db-wal-shm" loses "-shm" and
  // leaves "app.db-wal", which doesn't end in a database suffix.
  std::string n = lower(name);
  if (n.ends_with("-wal")) n.resize(n.size() - 4);
  if (n.ends_with("-shm")) n.resize(n.size() - 4);
  return n.ends_with(".db") || n.ends_with(".sqlite") || n.ends_with(".sqlite3");
}

std::optional<std::string> fileHead(const std::string& path, size_t n) {
  // UniqueFd closes the descriptor on every return below.
  const base::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!owned) return std::nullopt;
  const int fd = owned.get();
  struct stat st {};
  // fstat checks the object actually opened rather than the path, so a folder or device in the
  // file's place gives none.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    // A read cut short by a signal is retried; an error or end of file stops with the bytes read
    // so far, so a failing read gives a shorter head rather than none.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::vector<ownFile> ownFiles(const std::string& dir) {
  // "" and "/" are never scanned.
  if (dir.empty() || dir == "/") return {};
  const std::string home = expandHome("~");
  // The home guard is skipped when "~" doesn't expand; otherwise the home folder itself and any
  // folder under ~/Library give no files.
  if (home != "~" && !home.empty() && (isHome(dir, home) || inFolder(dir, home + "/Library"))) return {};

  // Rank 0 holds databases and ".env" files, rank 1 the other plain files, rank 2 the other hidden
  // files; each rank is in sorted name order.
  std::array<std::vector<ownFile>, 3> ranks;
  // A file that can't be read, or whose head is empty or only whitespace, is left out, so an empty
  // ".env" is never asked for.
  auto add = [&](int rank, const std::string& rel) {
    auto head = fileHead(dir + "/" + rel, ownHead);
    if (!head || blank(*head)) return;
    ranks[static_cast<size_t>(rank)].push_back({rel, std::move(*head)});
  };
  for (const auto& name : entries(dir)) {
    const std::string path = dir + "/" + name;
    const char kind = kindOf(path);
    // Only one level down is looked at, and there only regular database files; "data/notes.txt"
    // and anything in "data/deeper/" are skipped.
    if (kind == 'd') {
      for (const auto& inner : entries(path))
        if (isDatabase(inner) && kindOf(path + "/" + inner) == 'f') add(0, name + "/" + inner);
      continue;
    }
    if (kind != 'f' || isPublic(name)) continue;
    // Any name starting with ".env" ranks first, such as ".env.local" or ".env.production".
    if (isDatabase(name) || name.starts_with(".env")) {
      add(0, name);
    } else if (name.starts_with(".")) {
      add(2, name);
    } else {
      add(1, name);
    }
  }
  std::vector<ownFile> out;
  for (auto& r : ranks) std::move(r.begin(), r.end(), std::back_inserter(out));
  return out;
}

std::vector<std::string> servedPrefixes(const std::optional<std::string>& page,
                                        const std::optional<std::string>& body) {
  // "/" stays first: the sort and unique below both start after it.
  std::vector<std::string> out = {"/"};
  if (page && body) {
    const std::string pageOrigin = origin(*page);
    std::string_view text = *body;
    re2::StringPiece m[2];
    size_t pos = 0;
    while (pos < text.size() && assetRef().Match(text, pos, text.size(), re2::RE2::UNANCHORED, m, 2)) {
      // Moves past the whole match, and always at least one byte, so the loop ends even on an
      // empty match.
      pos = static_cast<size_t>(m[0].data() - text.data()) + std::max<size_t>(m[0].size(), 1);
      // The check runs before a prefix is added, so at most maxAssetPrefixes come from links; a
      // fourth distinct folder such as "/lib/" is dropped.
      if (out.size() >= 1 + maxAssetPrefixes) break;
      auto u = resolveRef(*page, std::string_view(m[1].data(), m[1].size()));
      if (!u || origin(u->str()) != pageOrigin) continue;
      std::string p = u->decodedPath();
      if (p.starts_with('/')) p.erase(0, 1);
      const size_t slash = p.find('/');
      // A top-level file ("/x.html") gives no folder, and a path that still begins with "/" after
      // one was removed is skipped.
      if (slash == std::string::npos || slash == 0) continue;
      std::string prefix = "/" + p.substr(0, slash) + "/";
      if (std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(std::move(prefix));
    }
  }
  out.insert(out.end(), mountPrefixes.begin(), mountPrefixes.end());
  std::sort(out.begin() + 1, out.end());
  // Sorting then removing neighbours merges a link folder that is also a mount folder; "/_next/"
  // sorts before "/assets/" because '_' is below 'a'.
  out.erase(std::unique(out.begin() + 1, out.end()), out.end());
  return out;
}

bool isHTML(const probeAnswer& answer, std::string_view body) {
  const std::string type = answerMediaType(answer.header, body);
  // Only these two media types count as a page; "text/html x" doesn't.
  return type == "text/html" || type == "application/xhtml+xml";
}

bool isPackage(std::string_view body) {
  auto v = base::parseJSON(body);
  if (!v || !v->is_object()) return false;
  // Any one of these keys is enough; a JSON array or an object with only "version" isn't a
  // package.json.
  return v->contains("name") || v->contains("dependencies") || v->contains("scripts");
}

bool servesFile(series& s, std::string_view path, const std::function<bool(std::string_view)>& looksLike) {
  auto a = s.get("GET", path);
  // An app that answers every path with its index page gives HTML, which never counts as the file.
  return a && a->status == 200 && !isHTML(*a, a->body) && looksLike(a->body);
}

Check servedFilesCheck(std::string_view host, const std::optional<std::string>& page,
                       const std::optional<std::string>& body, const App& app, const probeClient& client) {
  series s(app, std::string(host), client);
  const std::vector<ownFile> files = ownFiles(app.Dir);
  // With no files to compare, such as an unreadable folder or an empty app.Dir, only these two
  // well-known files are asked for, and judged by their content.
  if (files.empty()) {
    if (servesFile(s, "/.env", [](std::string_view b) { return re2::RE2::PartialMatch(b, envLine()); }))
      return failFinding("served-files",
                         "GET /.env returns a .env file, so the app serves its folder" + std::string(exposure), fixF1);
    if (servesFile(s, "/package.json", isPackage))
      return failFinding(
          "served-files",
          "GET /package.json returns a package.json, so the app serves its folder" + std::string(exposure), fixF1);
    if (auto c = s.unchecked("served-files", servedWhat)) return *c;
    return okFinding("served-files", "the app serves neither /.env nor /package.json");
  }

  struct ask {
    std::string path;
    // Points into files, which outlives asks.
    const ownFile* file;
  };
  std::vector<ask> asks;
  // Two files can give the same path, such as "/app.db" from both "app.db" and "data/app.db"; only
  // the first ask, from the higher-ranked file, is kept.
  std::set<std::string> seen;
  const std::vector<std::string> prefixes = servedPrefixes(page, body);
  for (const auto& f : files) {
    std::vector<std::string> names = {f.rel};
    // A file one folder down is also asked for by its bare name, since a server of that subfolder
    // would show it at the prefix itself.
    if (auto slash = f.rel.find('/'); slash != std::string::npos) names.push_back(f.rel.substr(slash + 1));
    for (const auto& name : names)
      for (const auto& prefix : prefixes)
        if (std::string path = prefix + name; seen.insert(path).second) asks.push_back({std::move(path), &f});
  }

  // An app that answers every path alike isn't blamed for serving a file that looks like it.
  std::optional<std::string> anyPath;
  // Only a 200 is kept; any other status leaves anyPath empty, and every hit then stands.
  if (auto a = s.get("GET", "/zantrobel-check-" + randomName()); a && a->status == 200) anyPath = std::move(a->body);

  std::vector<std::string> served;
  // Stops after maxServedProbes asks or three hits: with five ".env" files and five prefixes, hits
  // at asks 0, 5 and 10 end the loop after eleven asks.
  for (size_t i = 0; i < asks.size() && i < maxServedProbes && served.size() < 3; ++i) {
    const ask& q = asks[i];
    // The path is escaped only on the wire; the message quotes it unescaped.
    auto a = s.get("GET", escapePath(q.path));
    if (!a || a->status != 200 || !q.file->serves(a->body)) continue;
    // When the answer to a random path begins with the file's head, a match says nothing about the
    // file, so it isn't counted.
    if (anyPath && anyPath->starts_with(q.file->head)) continue;
    // Only paths and names go into the message, never the file's bytes.
    served.push_back(fmt::format("GET {} returns {}", base::clip(q.path, 80), base::clip(q.file->rel, 80)));
  }
  if (!served.empty()) {
    std::string msg;
    for (const auto& e : served) msg += (msg.empty() ? "" : "; ") + e;
    return failFinding("served-files", msg + ", from the app's folder" + std::string(exposure), fixF1);
  }
  if (auto c = s.unchecked("served-files", servedWhat)) return *c;
  return okFinding(
      "served-files",
      fmt::format("the app serves none of the files in its folder it was asked for ({} requests)", s.answers()));
}

Check corsCheck(const App& app, const probeClient& client) {
  // CORS probes are sent with an empty host, and the tests expect no identity header on them.
  series s(app, "", client);
  std::vector<std::string> entries;
  bool identity = false;
  // Two paths by two methods give four requests, always all sent, in the order GET /, OPTIONS /,
  // GET /api/zantrobel-check, OPTIONS /api/zantrobel-check.
  for (std::string_view path : {"/", "/api/zantrobel-check"}) {
    for (std::string_view method : {"GET", "OPTIONS"}) {
      httpx::Header header;
      header.set("Origin", foreignOrigin);
      // The preflight names POST and the identity header, so the answer's
      // Access-Control-Allow-Headers shows whether that header would be let through.
      if (method == "OPTIONS") {
        header.set("Access-Control-Request-Method", "POST");
        header.set("Access-Control-Request-Headers", "zantrobel-user-id");
      }
      auto a = s.get(method, path, header);
      if (!a) continue;
      const std::string allow(base::trimSpace(a->header.get("Access-Control-Allow-Origin")));
      // Only "*" (after trimming, so " * " counts) or the foreign origin echoed back in any case
      // lets it in; another named origin passes.
      if (allow != "*" && !base::EqualFoldASCII(allow, foreignOrigin)) continue;
      std::string entry = fmt::format("{} {}: Access-Control-Allow-Origin: {}", method, path, base::clip(allow, 80));
      if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
      const std::string allowHeaders = a->header.get("Access-Control-Allow-Headers");
      std::string_view headers = allowHeaders;
      // Splits on commas and trims each item; the test `i <= size` makes an empty header yield one
      // empty item, and `i = j + 1` ends the loop once past the end.
      for (size_t i = 0; i <= headers.size();) {
        size_t j = headers.find(',', i);
        if (j == std::string_view::npos) j = headers.size();
        std::string_view item = base::trimSpace(headers.substr(i, j - i));
        // Read only from answers that already let the origin in, so an allowed header alone never
        // sets identity.
        if (item == "*" || base::EqualFoldASCII(item, "zantrobel-user-id")) identity = true;
        i = j + 1;
      }
    }
  }
  if (entries.empty()) {
    if (auto c = s.unchecked("cors", corsWhat)) return *c;
    return okFinding("cors", "the app lets no other website read what it answers (CORS)");
  }
  std::string named;
  // At most three entries are named: a "*" on all four probes lists only the first three.
  for (size_t i = 0; i < entries.size() && i < 3; ++i) named += (i ? "; " : "") + entries[i];
  std::string msg = fmt::format(
      "the app answers a request from another website, {}, with CORS headers that let it in ({}), so another website, "
      "such as one open in this computer's browser, can call the app and read its answers",
      foreignOrigin, named);
  if (identity)
    msg += ", and Access-Control-Allow-Headers lets it send identity headers of its own, such as Zantrobel-User-Id";
  return failFinding("cors", std::move(msg), fixF3);
}

Check debugCheck(std::string_view host, const App& app, const probeClient& client) {
  // The <code> tag is optional, so the message matches both with and without it.
  static const re2::RE2 django("seeing this error because you have (?:<code>)?DEBUG = True");
  // Matches the debugger's title or a traceback link carrying the __debugger__ query, whatever the
  // status.
  static const re2::RE2 werkzeug("Werkzeug Debugger|[?&]__debugger__=");
  const std::array<std::pair<std::string_view, const re2::RE2*>, 2> debugPages = {{
      {"Django's debug page (DEBUG = True)", &django},
      {"Werkzeug's debugger (Flask's debug mode)", &werkzeug},
  }};
  series s(app, std::string(host), client);
  for (std::string_view path : {"/zantrobel-check-missing", "/console"}) {
    // Werkzeug's console answers only a local Host, so it is asked for without the tailnet name.
    if (path == "/console") s.dropHost();
    auto a = s.get("GET", path);
    if (!a) continue;
    std::string_view body = a->body;
    // Only the first 64 KiB of a body is searched.
    body = body.substr(0, 65536);
    // The first match ends the check; Django is tried before Werkzeug.
    for (const auto& [name, re] : debugPages)
      if (re2::RE2::PartialMatch(body, *re))
        return failFinding("debug-mode",
                           fmt::format("GET {} shows {}, so an error shows whoever opens the app its source code and "
                                       "settings",
                                       path, name),
                           fixF2());
  }
  if (auto c = s.unchecked("debug-mode", debugWhat)) return *c;
  return okFinding("debug-mode", "the app shows no framework's debug pages");
}

}  // namespace connector
