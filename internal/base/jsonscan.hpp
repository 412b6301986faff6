#pragma once
// Where the first JSON value of a stream ends, found as the stream arrives: each byte is looked
// at once, however many pieces it comes in.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

class JsonValueScanner {
 public:
  // Takes the stream's next bytes (eof: none follow them) and answers as firstValueEnd does for
  // everything fed so far: the offset just past the first value, counted from the stream's
  // start; 0 while more input is needed; npos when the stream can't begin with a value. Once
  // the answer is an offset or npos it stays, and later bytes aren't looked at.
  size_t feed(std::string_view more, bool eof);

 private:
  enum class Phase { space, nested, scalar, done, bad };
  Phase phase_ = Phase::space;
  size_t fed_ = 0;  // bytes taken so far
  size_t end_ = 0;  // the answer, once done
  int64_t depth_ = 0;
  bool inString_ = false, escaped_ = false;
};

}  // namespace base
