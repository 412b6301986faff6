#include "devnet/api_request.hpp"

#include <string_view>

namespace devnet {

Request apiRequest(const httpx::Request& r) {
  Request req;
  req.method = r.method;
  std::string_view target = r.target;
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  req.path = std::string(target.substr(0, target.find('?')));
  req.rawQuery = r.rawQuery;
  req.headers = r.header.fields();
  req.ctx = r.ctx;
  return req;
}

}  // namespace devnet
