#include "internal/base/json.hpp"

#include <fmt/format.h>

#include <limits>

#include "internal/base/jsonscan.hpp"
#include "internal/base/strings.hpp"

namespace base {

namespace {

// nlohmann writes every other character the way the connector wants; these few stay apart so
// that a file or answer can be pasted into a web page, and the line separators so that it can
// be pasted into a script. They only ever occur inside strings, so a pass over the text is safe.
std::string escapeHTML(std::string_view s, bool html = true) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!html && (c == '<' || c == '>' || c == '&')) {
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string encodeIndent(const Json& v) {
  return escapeHTML(v.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::string encodeCompact(const Json& v) {
  return escapeHTML(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string encodeIndentPlain(const Json& v) {
  return escapeHTML(v.dump(2, ' ', false, Json::error_handler_t::replace), false);
}

std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    out += c;
  }
  return escapeHTML(out);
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
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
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
    return fail(Error::withPayload(
        fmt::format("invalid JSON: nested more than {} levels deep at byte {}", maxJSONDepth, at), JsonSyntaxError{at}));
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
