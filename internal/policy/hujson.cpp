#include "internal/policy/hujson.hpp"

#include <fmt/format.h>

namespace policy::hujson {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The printable ASCII character in quotes, any other byte in hexadecimal.
std::string describe(unsigned char c) {
  // Only bytes 0x21 to 0x7e are quoted; the space and DEL take the hex form, so a message never
  // quotes an invisible character.
  if (c > 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

// Writes one code point as 1 to 4 bytes, with the lead byte marking the length; U+00E9 gives 0xc3
// 0xa9. Its only caller, escape, passes values up to 0x10FFFF.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The length of the well-formed UTF-8 sequence at s[i] (a byte of 0x80 or more), or 0. Overlong
// forms, encoded surrogates and code points past U+10FFFF are ill-formed.
size_t utf8Length(std::string_view s, size_t i) {
  // Bytes past the end read as 0, which no continuation range contains, so a truncated sequence
  // yields 0.
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) { return at(k) >= lo && at(k) <= hi; };
  unsigned c = at(0);
  // 0xc0 and 0xc1 could only start overlong two-byte forms, so the range begins at 0xc2.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  // A second byte above 0x9f after 0xed would encode U+D800 to U+DFFF.
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // A second byte above 0x8f after 0xf4 would pass U+10FFFF.
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Single use: i_ only moves forward and err_ keeps the failure, so each Parser serves one document
// or literal call.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Reads the root value, then trailing white space and comments, then requires the end; "1 2"
  // fails at offset 2.
  base::Result<Value> document() {
    Value root;
    if (!value(root, 0)) return base::fail(std::move(*err_));
    if (!skip()) return base::fail(std::move(*err_));
    if (i_ < s_.size()) {
      fail(fmt::format("invalid character {} at offset {} after the top-level value", describe(s_[i_]), i_), i_);
      return base::fail(std::move(*err_));
    }
    return root;
  }

  // A whole string literal and nothing else.
  std::optional<std::string> literal() {
    Value v;
    // No white space is skipped, so a leading space or anything after the closing quote gives
    // nullopt, as does a bad escape or bad UTF-8.
    if (s_.empty() || s_[0] != '"' || !string(v) || i_ != s_.size()) return std::nullopt;
    return std::move(v.text);
  }

  // Past white space and comments; false for a comment that never ends.
  bool skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (isSpace(c)) {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        size_t nl = s_.find('\n', i_ + 2);
        // A line comment runs through its newline, or to the end of input when none follows.
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t close = s_.find("*/", i_ + 2);
        if (close == std::string_view::npos)
          return fail(fmt::format("a comment that begins at offset {} never ends", i_), i_);
        i_ = close + 2;
      } else {
        break;
      }
    }
    return true;
  }

 private:
  // Callers return false right after this, so the stored error is the first and only failure. Its
  // offset also goes into the SyntaxError payload.
  bool fail(std::string text, size_t offset) {
    err_ = base::Error::withPayload(std::move(text), SyntaxError{offset});
    return false;
  }
  bool eof() { return fail(fmt::format("unexpected end of input at offset {}", s_.size()), s_.size()); }

  bool value(Value& out, int depth) {
    if (!skip()) return false;
    if (i_ >= s_.size()) return eof();
    char c = s_[i_];
    // Only objects and arrays count toward depth: the root container is level 1.
    if (c == '{') return object(out, depth + 1);
    if (c == '[') return array(out, depth + 1);
    if (c == '"') return string(out);
    if (c == '-' || isDigit(c)) return number(out);
    if (c == 't' || c == 'f' || c == 'n') return word(out);
    return fail(fmt::format("invalid character {} at offset {}, where a value should begin", describe(c), i_), i_);
  }

  bool enter(Value& out, Kind kind, int depth) {
    // Checked before the bracket is consumed, so the error points at the bracket one level past
    // maxDepth.
    if (depth > maxDepth) return fail(fmt::format("nesting deeper than {} levels at offset {}", maxDepth, i_), i_);
    out.kind = kind;
    out.start = i_++;
    return true;
  }

  bool object(Value& out, int depth) {
    if (!enter(out, Kind::Object, depth)) return false;
    if (!skip()) return false;
    if (i_ < s_.size() && s_[i_] == '}') return close(out);
    while (true) {
      if (i_ >= s_.size()) return eof();
      if (s_[i_] != '"')
        return fail(
            fmt::format("invalid character {} at offset {}, where a member name should begin", describe(s_[i_]), i_),
            i_);
      Member m;
      // The name is parsed as a string Value and keeps its own span and decoded text. Duplicate
      // names are kept as separate members in source order.
      if (!string(m.name) || !skip()) return false;
      if (i_ >= s_.size()) return eof();
      if (s_[i_] != ':')
        return fail(fmt::format("invalid character {} at offset {} after a member name", describe(s_[i_]), i_), i_);
      ++i_;
      // The member value is parsed at the object's depth; value adds a level only when it opens a
      // container.
      if (!value(m.value, depth)) return false;
      out.members.push_back(std::move(m));
      if (!skip()) return false;
      if (i_ >= s_.size()) return eof();
      if (s_[i_] == '}') return close(out);
      if (s_[i_] != ',')
        return fail(fmt::format("invalid character {} at offset {} after an object member", describe(s_[i_]), i_), i_);
      ++i_;
      if (!skip()) return false;
      // "{"a":1,}" is accepted, but "{,}" fails at the member-name check.
      if (i_ < s_.size() && s_[i_] == '}') return close(out);  // a trailing comma
    }
  }

  bool array(Value& out, int depth) {
    if (!enter(out, Kind::Array, depth)) return false;
    if (!skip()) return false;
    if (i_ < s_.size() && s_[i_] == ']') return close(out);
    while (true) {
      Value e;
      if (!value(e, depth)) return false;
      out.elements.push_back(std::move(e));
      if (!skip()) return false;
      if (i_ >= s_.size()) return eof();
      if (s_[i_] == ']') return close(out);
      if (s_[i_] != ',')
        return fail(fmt::format("invalid character {} at offset {} after an array element", describe(s_[i_]), i_), i_);
      ++i_;
      if (!skip()) return false;
      // "[1,]" is accepted, but "[,]" fails in value, since a comma cannot begin one.
      if (i_ < s_.size() && s_[i_] == ']') return close(out);  // a trailing comma
    }
  }

  bool close(Value& out) {
    // Steps over the closing bracket, so [start, end) covers the whole container.
    out.end = ++i_;
    return true;
  }

  bool string(Value& out) {
    out.kind = Kind::Literal;
    out.isString = true;
    out.start = i_++;
    std::string& text = out.text;
    while (true) {
      if (i_ >= s_.size()) return eof();
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      // Raw bytes below 0x20, newline and tab included, must be escaped. DEL passes as plain
      // ASCII.
      if (c < 0x20) return fail(fmt::format("control character {} at offset {} in a string", describe(c), i_), i_);
      if (c == '\\') {
        if (!escape(text)) return false;
      } else if (c < 0x80) {
        text += static_cast<char>(c);
        ++i_;
      } else {
        // Non-ASCII bytes are checked as a whole sequence and copied unchanged, never re-encoded.
        size_t len = utf8Length(s_, i_);
        if (len == 0) return fail(fmt::format("invalid UTF-8 at offset {} in a string", i_), i_);
        text.append(s_.substr(i_, len));
        i_ += len;
      }
    }
    out.end = ++i_;
    return true;
  }

  // The four hexadecimal digits of a \u escape at s_[at], or -1.
  long hex4(size_t at) const {
    // Rejects fewer than four remaining bytes before any digit is read.
    if (at + 4 > s_.size()) return -1;
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = hexDigit(s_[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool escape(std::string& text) {
    // The cursor starts on the backslash, and at keeps that offset so every error points at the
    // start of the escape.
    const size_t at = i_;
    if (i_ + 1 >= s_.size()) return eof();
    char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case '"':
        text += '"';
        return true;
      case '\\':
        text += '\\';
        return true;
      case '/':
        text += '/';
        return true;
      case 'b':
        text += '\b';
        return true;
      case 'f':
        text += '\f';
        return true;
      case 'n':
        text += '\n';
        return true;
      case 'r':
        text += '\r';
        return true;
      case 't':
        text += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail(fmt::format("invalid escape at offset {} in a string", at), at);
    }
    long cp = hex4(i_);
    if (cp < 0) return fail(fmt::format("invalid escape at offset {} in a string", at), at);
    i_ += 4;
    // A surrogate stands only as the first half of a pair; JSON readers refuse the others.
    if (cp >= 0xdc00 && cp <= 0xdfff) return fail(fmt::format("unpaired surrogate at offset {} in a string", at), at);
    if (cp >= 0xd800 && cp <= 0xdbff) {
      long low = i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u' ? hex4(i_ + 2) : -1;
      if (low < 0xdc00 || low > 0xdfff) return fail(fmt::format("unpaired surrogate at offset {} in a string", at), at);
      i_ += 6;
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    appendUTF8(text, static_cast<uint32_t>(cp));
    return true;
  }

  // Follows the JSON number grammar and keeps the source text, such as "-0.5e+3", unconverted.
  bool number(Value& out) {
    out.kind = Kind::Literal;
    out.start = i_;
    auto digits = [&] {
      if (i_ >= s_.size()) return eof();
      if (!isDigit(s_[i_]))
        return fail(fmt::format("invalid character {} at offset {} in a number", describe(s_[i_]), i_), i_);
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
      return true;
    };
    if (s_[i_] == '-') ++i_;
    // A leading 0 ends the integer part, so "01" yields 0 and the 1 then fails in the caller.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    out.end = i_;
    out.text = std::string(s_.substr(out.start, i_ - out.start));
    return true;
  }

  bool word(Value& out) {
    // Matches by prefix without a boundary check: "truex" reads true, and the x fails where the
    // caller expects a comma, bracket or end.
    for (std::string_view w : {"true", "false", "null"}) {
      if (s_.substr(i_).starts_with(w)) {
        out.kind = Kind::Literal;
        out.start = i_;
        out.end = i_ += w.size();
        out.text = std::string(w);
        return true;
      }
    }
    return fail(fmt::format("invalid literal at offset {}", i_), i_);
  }

  std::string_view s_;
  size_t i_ = 0;
  std::optional<base::Error> err_;
};

}  // namespace

base::Result<Value> parse(std::string_view src) { return Parser(src).document(); }

std::optional<std::string> unquote(std::string_view literal) { return Parser(literal).literal(); }

// Pre-order walk: fn sees v, then member values, then elements; member names are never passed to
// fn. A false from fn stops the whole walk and is returned.
bool walk(const Value& v, const std::function<bool(const Value&)>& fn) {
  if (!fn(v)) return false;
  for (const Member& m : v.members)
    if (!walk(m.value, fn)) return false;
  for (const Value& e : v.elements)
    if (!walk(e, fn)) return false;
  return true;
}

base::Result<std::string> standardize(std::string_view src) {
  if (auto v = parse(src); !v) return base::fail(v.error());
  // The result has the source's exact length and keeps every newline, so offsets and line numbers
  // from Value spans still apply.
  std::string out(src);
  const size_t n = src.size();
  // The text parsed, so every string and comment is closed and a comma directly followed (past
  // white space and comments) by a closing bracket is a trailing one.
  auto afterExtra = [&](size_t j) {
    while (j < n) {
      if (isSpace(src[j])) {
        ++j;
      } else if (src.substr(j).starts_with("//")) {
        size_t nl = src.find('\n', j);
        // Stops on the newline itself, which the next loop pass skips as white space.
        j = nl == std::string_view::npos ? n : nl;
      } else if (src.substr(j).starts_with("/*")) {
        // find cannot miss here, because the parse proved every block comment closes.
        j = src.find("*/", j + 2) + 2;
      } else {
        break;
      }
    }
    return j;
  };
  for (size_t i = 0; i < n;) {
    char c = src[i];
    if (c == '"') {
      // A backslash skips the next byte, so an escaped quote does not end the string; string bytes
      // are never changed.
      for (++i; src[i] != '"'; ++i)
        if (src[i] == '\\') ++i;
      ++i;
    } else if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      for (; i < n && src[i] != '\n'; ++i) out[i] = ' ';
    } else if (c == '/') {
      size_t end = src.find("*/", i + 2) + 2;
      for (; i < end; ++i)
        if (src[i] != '\n') out[i] = ' ';
    } else {
      if (c == ',') {
        size_t j = afterExtra(i + 1);
        if (j < n && (src[j] == '}' || src[j] == ']')) out[i] = ' ';
      }
      ++i;
    }
  }
  return out;
}

}  // namespace policy::hujson
