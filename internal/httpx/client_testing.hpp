#pragma once
// A test helper for the loopback client: one exchange with its answer read to the end.

#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/httpx/client.hpp"

namespace httpx {

struct Got {
  int status = 0;
  Header header;
  std::string body;
  std::optional<std::string> err;  // of the round trip or the body
};

// The answer and its body read to the end; headIn, when given, is set once the head is in.
inline Got fetch(Client& c, ClientRequest& req, const base::Context& ctx = base::Context::background(),
                 base::Event* headIn = nullptr) {
  Got g;
  auto res = c.roundTrip(ctx, req);
  if (!res) {
    g.err = res.error().message();
    return g;
  }
  if (headIn) headIn->set();
  g.status = (*res)->status;
  g.header = (*res)->header;
  char buf[8192];
  for (;;) {
    auto n = (*res)->readBody(buf, sizeof buf);
    if (!n) {
      g.err = n.error().message();
      return g;
    }
    if (*n == 0) return g;
    g.body.append(buf, *n);
  }
}

}  // namespace httpx
