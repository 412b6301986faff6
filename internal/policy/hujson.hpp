#pragma once
// HuJSON: JSON with "//" and "/* */" comments and trailing commas, read into a tree that keeps
// the byte offsets of every value and member name, so that the policy editor can splice the text
// without reformatting it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace policy::hujson {

// Objects and arrays nested deeper than this are refused, so that the reader and every walk over
// its trees stay within a small, fixed stack.
inline constexpr int maxDepth = 100;

enum class Kind { Object, Array, Literal };

struct Member;

// One value. [start, end) covers its bytes from the first to the last; comments and white space
// around it lie outside.
struct Value {
  Kind kind = Kind::Literal;
  size_t start = 0;
  size_t end = 0;
  // A literal's text: a string's unescaped content, any other literal as written.
  std::string text;
  bool isString = false;        // a literal that is a JSON string
  std::vector<Member> members;  // an object's, in file order
  std::vector<Value> elements;  // an array's, in file order

  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isLiteral() const { return kind == Kind::Literal; }
  // Members of an object or elements of an array.
  size_t itemCount() const;
};

struct Member {
  Value name;  // a string literal with its own offsets
  Value value;
};

// Here, where Member is complete: members.size() needs its size, and clang won't take it earlier.
inline size_t Value::itemCount() const { return isObject() ? members.size() : elements.size(); }

// Where the text stops being HuJSON: the payload of the reader's errors.
struct SyntaxError {
  size_t offset;
};

// The whole text as one value. Errors carry a SyntaxError and say the offset.
base::Result<Value> parse(std::string_view src);

// The content of one JSON string literal (quotes included), or none when it can't be unescaped.
std::optional<std::string> unquote(std::string_view literal);

// Visits v and then every value inside it, depth first, in file order: an object's member
// values (not their names), an array's elements. Returning false from fn stops the walk; walk
// then returns false too.
bool walk(const Value& v, const std::function<bool(const Value&)>& fn);

// A copy of the text as standard JSON: comments and trailing commas become spaces (line breaks
// in comments stay), so every offset and line number is kept. Errors as parse gives them.
base::Result<std::string> standardize(std::string_view src);

}  // namespace policy::hujson
