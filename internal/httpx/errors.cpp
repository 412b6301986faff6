/*
 * Defines the server's fixed errors; each function builds its error once, on its first call, and
 * every later call returns a reference to that same object.
 */
#include "internal/httpx/server.hpp"

namespace httpx {

const base::Error& errServerClosed() {
  // Never deleted, so the reference stays valid at exit, even while other static objects are being
  // destroyed.
  static const base::Error& e = *new base::Error("http: Server closed");
  return e;
}
const base::Error& errBodyTooLarge() {
  static const base::Error& e = *new base::Error("http: request body too large");
  return e;
}
const base::Error& errHijacked() {
  static const base::Error& e = *new base::Error("http: connection has been hijacked");
  return e;
}
const base::Error& errBodyNotAllowed() {
  static const base::Error& e = *new base::Error("http: request method or response status code does not allow body");
  return e;
}
const base::Error& errContentLength() {
  static const base::Error& e = *new base::Error("http: wrote more than the declared Content-Length");
  return e;
}

}  // namespace httpx
