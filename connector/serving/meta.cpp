#include "connector/serving/meta.hpp"

#include <fmt/format.h>
#include <gumbo.h>
#include <utf8proc.h>

#include <boost/url/parse.hpp>

#include <chrono>
#include <map>

#include "internal/base/gotext.hpp"
#include "internal/base/onreturn.hpp"
#include "internal/base/strings.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

namespace {

// --- Unicode text, as Go's strings.Fields and ToLower treat it ---

struct rune {
  size_t at, len;
  int32_t cp;  // -1 for a byte that isn't UTF-8
};

std::vector<rune> runes(std::string_view s) {
  std::vector<rune> out;
  for (size_t i = 0; i < s.size();) {
    int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out.push_back({i, 1, -1});
      ++i;
      continue;
    }
    out.push_back({i, static_cast<size_t>(n), cp});
    i += static_cast<size_t>(n);
  }
  return out;
}

bool isSpace(int32_t cp) {
  if (cp < 0) return false;
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' || cp == 0x85) return true;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (const auto& r : runes(s)) {
    if (isSpace(r.cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(r.at, r.len));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const auto& r : runes(s)) {
    if (r.cp < 0) {
      out.append(s.substr(r.at, r.len));
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(utf8proc_tolower(r.cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

// --- Finding the page's link and meta tags ---
//
// gumbo builds a whole tree, and on deeply nested markup (a megabyte of "<div>") it takes
// minutes and can exhaust the stack. Only start tags are wanted, so a linear pass in the manner
// of the HTML tokenizer finds the link and meta tags (skipping comments, declarations and the
// raw text of script, style and the like), and gumbo then reads just those tags, which can't
// nest: it lower-cases the names, keeps the first of repeated attributes and decodes character
// references exactly as a browser would.

bool tagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr size_t npos = std::string_view::npos;

// Just past the '>' that ends a tag whose name starts at i, with its name lower-cased; npos
// when the input ends inside the tag (an unfinished tag counts for nothing).
size_t tagEnd(std::string_view s, size_t i, std::string* name) {
  const size_t n = s.size();
  while (i < n && !tagSpace(s[i]) && s[i] != '/' && s[i] != '>') name->push_back(asciiLower(s[i++]));
  enum {
    beforeName,
    attrName,
    afterName,
    beforeValue,
    dquoted,
    squoted,
    unquoted,
    afterQuoted,
    selfClosing
  } st = beforeName;
  for (; i < n; ++i) {
    char c = s[i];
    switch (st) {
      case beforeName:
        if (tagSpace(c)) break;
        if (c == '/')
          st = selfClosing;
        else if (c == '>')
          return i + 1;
        else
          st = attrName;  // '=' here starts a name too
        break;
      case attrName:
        if (tagSpace(c))
          st = afterName;
        else if (c == '/')
          st = selfClosing;
        else if (c == '=')
          st = beforeValue;
        else if (c == '>')
          return i + 1;
        break;
      case afterName:
        if (tagSpace(c)) break;
        if (c == '/')
          st = selfClosing;
        else if (c == '=')
          st = beforeValue;
        else if (c == '>')
          return i + 1;
        else
          st = attrName;
        break;
      case beforeValue:
        if (tagSpace(c)) break;
        if (c == '"')
          st = dquoted;
        else if (c == '\'')
          st = squoted;
        else if (c == '>')
          return i + 1;
        else
          st = unquoted;
        break;
      case dquoted:
        if (c == '"') st = afterQuoted;
        break;
      case squoted:
        if (c == '\'') st = afterQuoted;
        break;
      case unquoted:
        if (tagSpace(c))
          st = beforeName;
        else if (c == '>')
          return i + 1;
        break;
      case afterQuoted:
      case selfClosing:
        if (c == '>') return i + 1;
        if (st == afterQuoted && tagSpace(c)) {
          st = beforeName;
        } else if (st == afterQuoted && c == '/') {
          st = selfClosing;
        } else {
          st = beforeName;
          --i;  // read it again as the start of an attribute
        }
        break;
    }
  }
  return npos;
}

bool startsWithFold(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (asciiLower(s[at + k]) != word[k]) return false;
  return true;
}

// Whether "</name" (or "<name" when open) at i is followed by a character that ends a tag name.
bool tagWordAt(std::string_view s, size_t i, std::string_view name, bool close) {
  size_t at = i + (close ? 2 : 1);
  if (s.compare(i, close ? 2 : 1, close ? "</" : "<") != 0 || !startsWithFold(s, at, name)) return false;
  at += name.size();
  return at < s.size() && (tagSpace(s[at]) || s[at] == '/' || s[at] == '>');
}

// Where the raw text after a start tag of `name` ends: at its end tag, or the end of the input.
size_t rawTextEnd(std::string_view s, size_t i, const std::string& name) {
  if (name == "plaintext") return s.size();
  if (name != "script") {
    for (; (i = s.find("</", i)) != npos; ++i)
      if (tagWordAt(s, i, name, true)) return i;
    return s.size();
  }
  // A script's "<!--" hides a "<script>" inside it, whose "</script>" then doesn't end the outer.
  enum { data, escaped, doubleEscaped } st = data;
  for (; i < s.size(); ++i) {
    if (s[i] == '-' && s.compare(i, 3, "-->") == 0) {
      st = data;
      i += 2;
    } else if (s[i] != '<') {
      continue;
    } else if (st == data && s.compare(i, 4, "<!--") == 0) {
      st = escaped;
      i += 1;  // the dashes also count towards a "-->"
    } else if (st == escaped && tagWordAt(s, i, "script", false)) {
      st = doubleEscaped;
    } else if (tagWordAt(s, i, "script", true)) {
      if (st != doubleEscaped) return i;
      st = escaped;
    }
  }
  return s.size();
}

bool isRawTag(const std::string& name) {
  for (const char* t :
       {"iframe", "noembed", "noframes", "noscript", "plaintext", "script", "style", "textarea", "title", "xmp"})
    if (name == t) return true;
  return false;
}

// The source text of every complete link and meta start tag, in document order.
std::vector<std::string_view> linkAndMetaSource(std::string_view s) {
  std::vector<std::string_view> out;
  const size_t n = s.size();
  size_t i = 0;
  auto skipPast = [&](char c, size_t from) {
    size_t p = s.find(c, from);
    return p == npos ? n : p + 1;
  };
  while ((i = s.find('<', i)) != npos) {
    const size_t lt = i++;
    if (i >= n) break;
    char c = s[i];
    if (c == '!') {
      if (s.compare(i + 1, 2, "--") == 0) {
        size_t p = i + 3;  // after "<!--"
        if (p < n && s[p] == '>') {
          i = p + 1;
        } else if (s.compare(p, 2, "->") == 0) {
          i = p + 2;
        } else {
          // Ends at the first "-->" or "--!>"; one pass, so many comments stay linear.
          size_t q = p;
          while ((q = s.find("--", q)) != npos && s.compare(q + 2, 1, ">") != 0 && s.compare(q + 2, 2, "!>") != 0) ++q;
          if (q == npos) break;
          i = q + (s[q + 2] == '>' ? 3 : 4);
        }
      } else {
        i = skipPast('>', i);  // a doctype or another declaration
      }
    } else if (c == '?') {
      i = skipPast('>', i);
    } else if (c == '/') {
      if (i + 1 >= n) break;
      if (asciiAlpha(s[i + 1])) {
        std::string name;
        size_t end = tagEnd(s, i + 1, &name);
        if (end == npos) break;
        i = end;
      } else {
        i = skipPast('>', i + 1);  // "</>" or a bogus comment
      }
    } else if (asciiAlpha(c)) {
      std::string name;
      size_t end = tagEnd(s, i, &name);
      if (end == npos) break;
      if (name == "link" || name == "meta") out.push_back(s.substr(lt, end - lt));
      i = isRawTag(name) ? rawTextEnd(s, end, name) : end;
    }
  }
  return out;
}

// A tag's attributes by name; a name that repeats keeps its first value.
std::map<std::string, std::string> tagAttrs(const GumboElement& el) {
  std::map<std::string, std::string> out;
  for (unsigned k = 0; k < el.attributes.length; ++k) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[k]);
    out.emplace(a->name, a->value);
  }
  return out;
}

void noteTag(pageInfo& info, const htmlTag& t) {
  if (t.name == "link") {
    std::string href(base::trimSpace(t.attr("href")));
    if (href.empty()) return;
    for (const auto& rel : fields(toLower(t.attr("rel")))) {
      if (rel == "manifest" && info.Manifest.empty()) info.Manifest = href;
      if (rel == "apple-touch-icon" && info.TouchIcon.empty()) info.TouchIcon = href;
    }
  } else if (t.name == "meta") {
    if (base::EqualFoldASCII(t.attr("name"), "theme-color") && info.ThemeColor.empty())
      info.ThemeColor = base::trimSpace(t.attr("content"));
  }
}

// --- URLs ---

// What Go's URL parser accepts beyond RFC 3986 (spaces, non-ASCII and a few punctuation marks
// in paths and queries), percent-encoded so that such references resolve as they would there.
// The fragment is never used, so it goes. Control characters are refused.
std::optional<std::string> encodeRef(std::string_view ref) {
  if (auto h = ref.find('#'); h != npos) ref = ref.substr(0, h);
  std::string out;
  for (unsigned char c : ref) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// An absolute URL in its escaped parts. Resolution is done here on those parts (RFC 3986,
// section 5.2) because Boost's resolve also decodes escapes such as %2F, which would change
// which file a path names.

std::string removeDotSegments(std::string in) {
  std::string out;
  auto popSegment = [&] {
    auto slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      popSegment();
    } else if (in == "/..") {
      in = "/";
      popSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', 1);
      if (next == std::string::npos) next = in.size();
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

}  // namespace

std::string urlParts::decodedPath() const {
  const std::string text = str();  // the view parse_uri returns points into it
  auto u = boost::urls::parse_uri(text);
  return u ? std::string(u->path()) : path;
}

std::optional<urlParts> parseAbsolute(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u || !u->has_authority()) return std::nullopt;
  urlParts p{std::string(u->scheme()),       std::string(u->encoded_authority()),
             std::string(u->encoded_host()), std::string(u->encoded_host_and_port()),
             std::string(u->encoded_path()), std::nullopt};
  if (u->has_query()) p.query = std::string(u->encoded_query());
  return p;
}

std::optional<urlParts> resolveRef(std::string_view baseText, std::string_view refText) {
  auto base = parseAbsolute(baseText);
  auto enc = encodeRef(refText);
  if (!base || !enc) return std::nullopt;
  auto r = boost::urls::parse_uri_reference(*enc);
  if (!r) return std::nullopt;
  std::optional<std::string> refQuery;
  if (r->has_query()) refQuery = std::string(r->encoded_query());
  std::string refPath(r->encoded_path());

  urlParts t = *base;
  if (r->has_scheme() || r->has_authority()) {
    if (r->has_scheme()) t.scheme = std::string(r->scheme());
    if (!r->has_authority()) return std::nullopt;  // "http:x" has no host to compare
    t.authority = std::string(r->encoded_authority());
    t.host = std::string(r->encoded_host());
    t.hostPort = std::string(r->encoded_host_and_port());
    t.path = removeDotSegments(refPath);
    t.query = refQuery;
  } else if (refPath.empty()) {
    if (refQuery) t.query = refQuery;
  } else {
    if (!refPath.starts_with('/')) {
      auto slash = base->path.rfind('/');
      refPath = (base->path.empty() ? std::string("/") : base->path.substr(0, slash + 1)) + refPath;
    }
    t.path = removeDotSegments(refPath);
    t.query = refQuery;
  }
  return t;
}

std::optional<urlParts> parseURL(std::string_view text) {
  auto enc = encodeRef(text);
  if (!enc) return std::nullopt;
  return parseAbsolute(*enc);
}

namespace {

bool followedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Failures of an exchange read as Go's client writes them: `Get "<url>": <cause>`.
base::Error exchangeError(std::string_view url, const base::Error& cause) {
  return base::Error::wrapping(fmt::format("Get {}: {}", base::quote(url), cause.message()), cause);
}

}  // namespace

base::Json SiteManifest::toJSON() const {
  base::Json out = base::Json::object();
  out["name"] = Name;
  out["slug"] = Slug;
  out["icon"] = Icon ? base::Json(*Icon) : base::Json(nullptr);
  out["themeColor"] = ThemeColor ? base::Json(*ThemeColor) : base::Json(nullptr);
  out["version"] = Version;
  return out;
}

int64_t largestSize(std::string_view sizes) {
  int64_t best = 0;
  for (const auto& entry : fields(toLower(sizes))) {
    auto x = entry.find('x');
    if (x == std::string::npos) continue;
    // A decimal integer with an optional sign, as strconv.Atoi reads it; one too large for 64
    // bits is not a size.
    std::string_view num(entry.data(), x);
    bool neg = false;
    if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
      neg = num[0] == '-';
      num.remove_prefix(1);
    }
    if (num.empty() || neg) continue;
    int64_t v = 0;
    bool ok = true;
    for (char c : num) {
      if (c < '0' || c > '9' || v > (INT64_MAX - (c - '0')) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (ok && v > best) best = v;
  }
  return best;
}

std::string webManifest::bestIcon() const {
  // The score is -2 x |w - 512|, plus 1 from 512 up. Computed as written it overflows for an
  // absurd size and can make that icon win; comparing the distance first, then the bonus,
  // orders icons the same way without arithmetic that can overflow.
  struct score {
    uint64_t distance;
    bool large;
    bool operator>(const score& o) const {
      return distance < o.distance || (distance == o.distance && large && !o.large);
    }
  };
  std::optional<score> best;
  std::string src;
  for (const auto& icon : Icons) {
    std::string s(base::trimSpace(icon.Src));
    if (s.empty() || icon.Type.find("svg") != std::string::npos) continue;
    if (toLower(std::string_view(s).substr(0, s.find('?'))).ends_with(".svg")) continue;
    int64_t w = largestSize(icon.Sizes);
    score sc{w >= 512 ? static_cast<uint64_t>(w - 512) : static_cast<uint64_t>(512 - w), w >= 512};
    if (!best || sc > *best) {
      best = sc;
      src = std::move(s);
    }
  }
  return src;
}

base::Result<webManifest> parseWebManifest(std::string_view text) {
  auto v = base::parseJSON(text);
  if (!v) return base::fail(v.error());
  webManifest m;
  auto str = [](std::string& out) {
    return [&out](const base::Json& x, const std::string& w) { return base::decodeString(x, w, out); };
  };
  std::function<base::Status(const base::Json&, const std::string&, manifestIcon&)> icon =
      [&](const base::Json& x, const std::string& w, manifestIcon& ic) {
        return base::decodeObject(x, "manifestIcon", w,
                                  {{"src", str(ic.Src)}, {"sizes", str(ic.Sizes)}, {"type", str(ic.Type)}});
      };
  auto s = base::decodeObject(
      *v, "webManifest", "",
      {{"theme_color", str(m.ThemeColor)}, {"icons", [&](const base::Json& x, const std::string& w) {
                                              return base::decodeList<manifestIcon>(x, w, m.Icons, icon);
                                            }}});
  if (!s) return base::fail(s.error());
  return m;
}

base::Result<metaAnswer> metaClient::get(const base::Context& ctx, const std::string& url) const {
  // One limit over the whole exchange, every redirect and body included.
  base::Context limited = ctx.withTimeout(std::chrono::seconds(5));
  const base::onReturn release([&limited] { limited.cancel(); });

  std::string current = url;
  for (int requests = 1;; ++requests) {
    auto a = transport_(limited, current, maxMetaBody);
    if (!a) return base::fail(exchangeError(current, a.error()));
    if (!followedRedirect(a->status) || a->location.empty()) return a;
    auto next = resolveRef(current, a->location);
    if (!next)
      return base::fail(
          exchangeError(current, base::Error("failed to parse Location header " + base::quote(a->location))));
    if (next->host != "127.0.0.1" || requests >= 4)
      return base::fail(exchangeError(a->location, base::Error("redirect leaves the app")));
    current = next->str();
  }
}

base::Result<std::string> fetch(const base::Context& ctx, const metaClient& client, const std::string& url) {
  auto a = client.get(ctx, url);
  if (!a) return base::fail(a.error());
  if (a->status < 200 || a->status > 299) {
    std::string path;
    if (auto u = parseAbsolute(url)) path = u->decodedPath();
    std::string reason = a->reason.empty() ? std::string(httpx::statusText(a->status)) : a->reason;
    return base::fail(fmt::format("GET {}: {}", path, base::trimSpace(fmt::format("{} {}", a->status, reason))));
  }
  if (a->body.size() > maxMetaBody) a->body.resize(maxMetaBody);
  return std::move(a->body);
}

std::vector<htmlTag> linkAndMetaTags(std::string_view html) {
  std::vector<htmlTag> tags;
  auto source = linkAndMetaSource(html);
  if (source.empty()) return tags;
  std::string doc;
  for (auto t : source) doc.append(t);

  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;  // parse errors are of no use here
  GumboOutput* out = gumbo_parse_with_options(&opts, doc.data(), doc.size());
  // Link and meta are void elements, so the tree is shallow; it is still walked without
  // recursion, in document order.
  std::vector<const GumboNode*> stack{out->document};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& el = node->v.element;
      if (el.attributes.length > 0 && (el.tag == GUMBO_TAG_LINK || el.tag == GUMBO_TAG_META))
        tags.push_back({el.tag == GUMBO_TAG_LINK ? "link" : "meta", tagAttrs(el)});
      children = &el.children;
    }
    if (children)
      for (unsigned k = children->length; k > 0; --k)
        stack.push_back(static_cast<const GumboNode*>(children->data[k - 1]));
  }
  gumbo_destroy_output(&opts, out);
  return tags;
}

std::string htmlTag::attr(std::string_view key) const {
  auto it = attrs.find(std::string(key));
  return it == attrs.end() ? std::string() : it->second;
}

pageInfo parsePage(std::string_view html) {
  pageInfo info;
  for (const auto& t : linkAndMetaTags(html)) noteTag(info, t);
  return info;
}

std::optional<std::string> sameOriginPath(std::string_view base, std::string_view ref) {
  auto b = parseAbsolute(base);
  auto u = resolveRef(base, ref);
  if (!b || !u) return std::nullopt;
  if (!base::EqualFoldASCII(u->scheme, b->scheme) || u->hostPort != b->hostPort) return std::nullopt;
  std::string path = u->path;
  if (path.empty()) path = "/";
  if (path.starts_with("//")) return std::nullopt;
  if (u->query && !u->query->empty()) path += "?" + *u->query;
  return path;
}

base::Result<discovery> discover(const base::Context& ctx, const metaClient& client, const std::string& upstream) {
  auto page = parseAbsolute(upstream);
  if (!page) return base::fail(fmt::format("the app's address {} isn't a URL", base::quote(upstream)));
  page->path = "/";
  page->query.reset();
  discovery d;
  d.pageURL = page->str();

  auto body = fetch(ctx, client, d.pageURL);
  if (!body) return base::fail(body.error());
  d.page = parsePage(*body);
  if (d.page.Manifest.empty()) return d;

  auto m = resolveRef(d.pageURL, d.page.Manifest);
  if (!m || m->hostPort != page->hostPort) {
    d.manifestErr = base::Error(fmt::format("its link, {}, isn't a relative URL", d.page.Manifest));
    return d;
  }
  std::string manifestURL = m->str();
  auto bytes = fetch(ctx, client, manifestURL);
  if (!bytes) {
    d.manifestErr = bytes.error();
    return d;
  }
  auto parsed = parseWebManifest(*bytes);
  if (!parsed) {
    d.manifestErr = base::Error::wrapping(fmt::format("{} isn't JSON: {}", m->decodedPath(), parsed.error().message()),
                                          parsed.error());
    return d;
  }
  d.manifest = std::move(*parsed);
  d.manifestURL = std::move(manifestURL);
  return d;
}

SiteManifest buildSiteManifest(const std::string& pageURL, const pageInfo& page, const std::string& manifestURL,
                               const webManifest* manifest, const App& app) {
  SiteManifest sm{app.Name, app.Slug, std::nullopt, std::nullopt, 1};
  std::string theme = page.ThemeColor;
  if (manifest) {
    if (!manifest->ThemeColor.empty()) theme = manifest->ThemeColor;
    if (auto src = manifest->bestIcon(); !src.empty()) sm.Icon = sameOriginPath(manifestURL, src);
  }
  if (!sm.Icon && !page.TouchIcon.empty()) sm.Icon = sameOriginPath(pageURL, page.TouchIcon);
  if (!theme.empty()) sm.ThemeColor = theme;
  return sm;
}

std::pair<SiteManifest, base::Status> fetchSiteManifest(const base::Context& ctx, const metaClient& client,
                                                        const std::string& upstream, const App& app,
                                                        std::optional<base::Error>* manifestProblem) {
  auto d = discover(ctx, client, upstream);
  if (!d) return {SiteManifest{app.Name, app.Slug, std::nullopt, std::nullopt, 1}, base::fail(d.error())};
  if (manifestProblem) *manifestProblem = d->manifestErr;
  return {buildSiteManifest(d->pageURL, d->page, d->manifestURL, d->manifest ? &*d->manifest : nullptr, app), {}};
}

metaTransport loopbackMetaTransport(std::shared_ptr<httpx::Client> client) {
  return [client](const base::Context& ctx, const std::string& url, size_t maxBody) -> base::Result<metaAnswer> {
    auto u = parseAbsolute(url);
    if (!u || u->scheme != "http") return base::fail(fmt::format("unsupported URL {}", base::quote(url)));
    httpx::ClientRequest req;
    req.address = u->hostPort;
    req.host = u->hostPort;
    req.target = (u->path.empty() ? "/" : u->path) + (u->query ? "?" + *u->query : "");
    auto resp = client->roundTrip(ctx, req);
    if (!resp) return base::fail(resp.error());
    metaAnswer a;
    a.status = (*resp)->status;
    if ((*resp)->reason != httpx::statusText(a.status)) a.reason = (*resp)->reason;
    a.location = (*resp)->header.get("Location");
    char buf[16384];
    while (a.body.size() < maxBody) {
      auto n = (*resp)->readBody(buf, std::min(sizeof buf, maxBody - a.body.size()));
      if (!n) return base::fail(n.error());
      if (*n == 0) break;
      a.body.append(buf, *n);
    }
    return a;
  };
}

}  // namespace connector
