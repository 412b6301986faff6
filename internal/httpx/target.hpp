#pragma once
// The request-target of a request line (RFC 9112, section 3.2), read once into the Request for
// every handler. Only the server's own translation units include this.

#include "internal/base/error.hpp"
#include "internal/httpx/server.hpp"

namespace httpx {

// Fills r's rawPath, path and rawQuery from r.target, and r.host from the authority of an
// absolute or authority form (a user part left out; an empty authority leaves the Host field's
// host). target holds no control bytes or spaces: Beast's parser refused those. Fails, with the
// text of the 400's detail, for a target of no form ("x/y", "*?q", "http://a@b@c/"), one with a
// fragment, and a path with a bad escape: "invalid URL escape \"%zz\"". A bad escape in the query
// is left as sent: it only hides its own parameter from Request::query, as in Go.
base::Status readTarget(Request& r);

}  // namespace httpx
