// parseJSON over any bytes, as every reader of a file, a peer or a socket line calls it. A text
// it takes must encode and read back to the same value, and the control socket's framing
// (firstValueEnd) must find where that value ends.

#include "fuzz/scratch.hpp"
#include "internal/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto v = base::parseJSON(in);
  if (!v) return 0;
  for (const std::string& encoded : {base::encodeCompact(*v), base::encodeIndent(*v)}) {
    auto again = base::parseJSON(encoded);
    fuzz::check(again && *again == *v);
  }
  size_t end = base::firstValueEnd(in, true);
  fuzz::check(end != 0 && end != std::string_view::npos && end <= in.size());
  auto first = base::parseJSON(in.substr(0, end));
  fuzz::check(first && *first == *v);
  return 0;
}
