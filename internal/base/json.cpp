#include "internal/base/json.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <limits>

#include "internal/base/jsonscan.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/stripcontrol.hpp"

namespace base {

namespace {

// "\u" and four lower-case hexadecimal digits, as Go writes its escapes; a code point beyond
// the Basic Multilingual Plane as its UTF-16 surrogate pair, as JSON spells it.
void appendEscape(std::string& out, char32_t cp) {
  static constexpr char hex[] = "0123456789abcdef";
  if (cp > 0xffff) {
    appendEscape(out, 0xd800 + ((cp - 0x10000) >> 10));
    appendEscape(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
    return;
  }
  const char e[6] = {'\\', 'u', hex[(cp >> 12) & 0xf], hex[(cp >> 8) & 0xf], hex[(cp >> 4) & 0xf], hex[cp & 0xf]};
  out.append(e, sizeof e);
}

// nlohmann writes every other character the way the connector wants; these few are written as
// \u escapes, the same string value. "<", ">" and "&" so that a file or answer can be pasted
// into a web page (unless html is false); every invisible character (base::isInvisible: DEL,
// the C1 controls, the format characters, the line and paragraph separators and the other
// default-ignorable ones) so that a name a guest chose can't start an escape sequence, end a
// line or reorder one when the JSON is printed on a terminal or pasted into a script. nlohmann
// escapes the C0 controls itself. They only ever occur inside strings, so a pass over the text
// is safe.
std::string escapeSpecial(std::string_view s, bool html = true) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (html && (c == '<' || c == '>' || c == '&')) {
      appendEscape(out, static_cast<char32_t>(c));
      ++i;
      continue;
    }
    if (c == '\x7f') {
      appendEscape(out, 0x7f);
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {  // not UTF-8: left for the reader to refuse or replace
      out += c;
      ++i;
      continue;
    }
    if (isInvisible(static_cast<char32_t>(cp)))
      appendEscape(out, static_cast<char32_t>(cp));
    else
      out.append(s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

std::string encodeIndent(const Json& v) { return escapeSpecial(v.dump(2, ' ', false, Json::error_handler_t::replace)); }

std::string encodeCompact(const Json& v) {
  return escapeSpecial(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string encodeIndentPlain(const Json& v) {
  return escapeSpecial(v.dump(2, ' ', false, Json::error_handler_t::replace), false);
}

std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    out += c;
  }
  return escapeSpecial(out);
}

namespace {

// The offset (from 1) of the first bracket that opens a level deeper than maxJSONDepth, or 0.
// Brackets inside strings don't count; a text that isn't JSON may be miscounted, but then the
// parser refuses it anyway.
size_t tooDeepAt(std::string_view text) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxJSONDepth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

}  // namespace

Result<Json> parseJSON(std::string_view text) {
  if (size_t at = tooDeepAt(text); at != 0)
    return fail(
        Error::withPayload(fmt::format("invalid JSON: nested more than {} levels deep at byte {}", maxJSONDepth, at),
                           JsonSyntaxError{at}));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // parse_error for bad syntax, out_of_range for a number beyond a double; whichever kind a
    // later version adds is an error of the text as well.
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag: the rest is the useful part.
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
      what = what.substr(p + 2);
    size_t byte = 0;
    if (const auto* pe = dynamic_cast<const Json::parse_error*>(&e)) byte = pe->byte;
    return fail(Error::withPayload("invalid JSON: " + what, JsonSyntaxError{byte}));
  }
}

size_t firstValueEnd(std::string_view text, bool eof) { return JsonValueScanner().feed(text, eof); }

std::string_view jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

std::string textMember(const Json& v, std::string_view name) {
  if (!v.is_object()) return "";
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flagMember(const Json& v, std::string_view name) {
  if (!v.is_object()) return false;
  auto it = v.find(name);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> textsMember(const Json& v, std::string_view name) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  auto it = v.find(name);
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string joinWhere(const std::string& where, std::string_view name) {
  if (where.empty()) return std::string(name);
  return where + "." + std::string(name);
}

Error jsonTypeError(const Json& v, const std::string& where, std::string_view type) {
  std::string kind(jsonKind(v));
  if (v.is_number()) kind += " " + v.dump();
  if (where.empty()) return Error(fmt::format("json: cannot unmarshal {} into value of type {}", kind, type));
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, where, type));
}

Status decodeObject(const Json& v, std::string_view type, const std::string& where,
                    const std::vector<JsonField>& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(jsonTypeError(v, where, type));
  for (const auto& [key, value] : v.items()) {
    for (const auto& f : fields) {
      if (!EqualFoldASCII(key, f.name)) continue;
      if (auto s = f.decode(value, joinWhere(where, f.name)); !s) return s;
      break;
    }
  }
  return {};
}

Status decodeString(const Json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(jsonTypeError(v, where, "string"));
  out = v.get<std::string>();
  return {};
}

Status decodeBool(const Json& v, const std::string& where, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(jsonTypeError(v, where, "bool"));
  out = v.get<bool>();
  return {};
}

Status decodeInt(const Json& v, const std::string& where, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return fail(jsonTypeError(v, where, "int"));
}

Status decodeInt(const Json& v, const std::string& where, int& out) {
  int64_t wide = out;
  if (auto s = decodeInt(v, where, wide); !s) return s;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return fail(jsonTypeError(v, where, "int"));
  out = static_cast<int>(wide);
  return {};
}

}  // namespace base
