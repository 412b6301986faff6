#pragma once
// JSON as the connector writes and reads it: members in the order declared, two-space indent,
// "<", ">" and "&" written as \u003c, \u003e and \u0026, invalid UTF-8 replaced rather than thrown.
// Whatever the writer, every invisible character (base::isInvisible: DEL, the C1 controls, the
// format characters, the line separators U+2028 and U+2029, the default-ignorable ones) is
// written as a \u escape too (beyond U+FFFF, its surrogate pair): the same string value, but
// nothing a guest chose steers a terminal the JSON is printed on or ends a line of it.
// Reading matches member names without regard to ASCII letter case, ignores unknown members,
// leaves missing ones (and nulls) untouched, and checks the type of every value it takes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"

namespace base {

using Json = nlohmann::ordered_json;

// Indented by two spaces, no final line break.
std::string encodeIndent(const Json& v);
// One line, for sockets and line protocols.
std::string encodeCompact(const Json& v);
// As encodeIndent, but "<", ">" and "&" stay as they are (the line separators and the rest are
// still escaped): for text a reader takes as it is, such as fence tags, rather than pastes into a
// page.
std::string encodeIndentPlain(const Json& v);
// A valid JSON text on one line as encodeCompact writes it: white space between tokens dropped,
// the HTML characters and line separators escaped, numbers and other escapes kept as written.
std::string compactJSON(std::string_view text);

// How deep arrays and objects may nest in a text that parseJSON takes. Copying, comparing and
// encoding a value recurse once per level, so a deeper text from a file or a peer could
// exhaust a thread's stack long after it was read.
inline constexpr size_t maxJSONDepth = 1000;

// Where a text failed to parse: the payload of parseJSON's errors. The offset counts bytes from
// 1, as the library does; 0 when the library doesn't tell (a number too large for a double).
struct JsonSyntaxError {
  size_t byte = 0;
};

// Any valid JSON text nested at most maxJSONDepth deep; an error says where it went wrong. It
// never throws: numbers out of a double's range and every other refusal of the library are
// errors too.
Result<Json> parseJSON(std::string_view text);

// Where the first JSON value in a stream ends, for readers that must not wait for the writer to
// close: the offset just past it; 0 when more input is needed to tell; npos when the text can't
// begin a value. A value at the very end of the stream (a bare number) is complete only at eof.
size_t firstValueEnd(std::string_view text, bool eof);

// Decoding into records. `where` names the value for messages ("apps.port"); an empty one
// stands for the whole document.
struct JsonField {
  std::string_view name;
  std::function<Status(const Json& value, const std::string& where)> decode;
};

// Decodes an object member by member, in document order, into the fields whose names match
// without regard to ASCII letter case (a later member wins over an earlier one). `type` names
// the record in messages. A null leaves everything as it was.
Status decodeObject(const Json& v, std::string_view type, const std::string& where,
                    const std::vector<JsonField>& fields);

Status decodeString(const Json& v, const std::string& where, std::string& out);
Status decodeBool(const Json& v, const std::string& where, bool& out);
Status decodeInt(const Json& v, const std::string& where, int64_t& out);
Status decodeInt(const Json& v, const std::string& where, int& out);
// A list; a null makes it empty.
template <class T>
Status decodeList(const Json& v, const std::string& where, std::vector<T>& out,
                  const std::function<Status(const Json&, const std::string&, T&)>& item);

// A member read without a decoder, for values whose shape isn't checked: its text, or empty
// when v isn't an object or the member is missing or not a string; likewise its flag, and the
// texts of a list member (its other items passed over).
std::string textMember(const Json& v, std::string_view name);
bool flagMember(const Json& v, std::string_view name);
std::vector<std::string> textsMember(const Json& v, std::string_view name);

// "json: cannot unmarshal <kind> into <where> of type <type>".
Error jsonTypeError(const Json& v, const std::string& where, std::string_view type);
std::string_view jsonKind(const Json& v);
std::string joinWhere(const std::string& where, std::string_view name);

template <class T>
Status decodeList(const Json& v, const std::string& where, std::vector<T>& out,
                  const std::function<Status(const Json&, const std::string&, T&)>& item) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail(jsonTypeError(v, where, "list"));
  std::vector<T> result;
  result.reserve(v.size());
  for (const auto& e : v) {
    T t{};
    if (auto s = item(e, where, t); !s) return s;
    result.push_back(std::move(t));
  }
  out = std::move(result);
  return {};
}

}  // namespace base
