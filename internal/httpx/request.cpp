#include "internal/httpx/server.hpp"

namespace httpx {

std::string Request::query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Go drops pairs with a semicolon, which once separated pairs too, and pairs that don't decode.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (v) return *v;
  }
  return "";
}

base::Result<size_t> Request::readBody(char* buf, size_t n) {
  if (!bodyReader) return size_t{0};
  return bodyReader(buf, n);
}

base::Result<std::string> Request::readAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the limit tells a body that is too large from one that fits exactly.
    size_t room = limit - out.size();
    size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    auto n = readBody(buf, want);
    if (!n) return base::fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) return base::fail(errBodyTooLarge());
  }
}

}  // namespace httpx
