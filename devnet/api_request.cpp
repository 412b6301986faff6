/*
 * Copies an HTTP server request's method, escaped path, query, header fields and context into a
 * plain request record.
 */
#include "devnet/api_request.hpp"

namespace devnet {

Request apiRequest(const httpx::Request& r) {
  Request req;
  req.method = r.method;
  req.path = r.rawPath;
  req.rawQuery = r.rawQuery;
  req.headers = r.header.fields();
  req.ctx = r.ctx;
  return req;
}

}  // namespace devnet
