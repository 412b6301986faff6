#pragma once
// loopctl's admin API: the subset of the Tailscale admin API v2 that the connector uses, served
// from the development tailnet's state, plus the test controls under /loopctl/ that prepare the
// tailnet, inject faults and show what was asked. It sees plain request and response records,
// not the HTTP server, so tests call it directly.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devnet/tailnet_state.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace devnet {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without ASCII case; "" when absent.
std::string headerValue(const HeaderList& headers, std::string_view name);

struct Request {
  std::string method;
  std::string path;      // as sent: still percent-escaped, without the query
  std::string rawQuery;  // after "?", as sent
  HeaderList headers;
  std::string body;
  // Ends when the caller goes away; a held answer stops waiting then.
  base::Context ctx = base::Context::background();

  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool hangUp = false;  // close the connection without any answer

  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

// The members of a JSON body that a handler reads, each decoded with its type checked; `seen`
// tells which were present.
struct BodyFields {
  std::vector<base::JsonField> fields;
  std::vector<std::string> seen;

  bool has(std::string_view name) const { return std::find(seen.begin(), seen.end(), name) != seen.end(); }
  void note(std::string_view name) { seen.emplace_back(name); }

  void str(std::string_view name, std::string& out) {
    fields.push_back({name, [this, name, &out](const base::Json& v, const std::string& w) {
                        note(name);
                        return base::decodeString(v, w, out);
                      }});
  }
  void flag(std::string_view name, bool& out) {
    fields.push_back({name, [this, name, &out](const base::Json& v, const std::string& w) {
                        note(name);
                        return base::decodeBool(v, w, out);
                      }});
  }
  void integer(std::string_view name, int64_t& out) {
    fields.push_back({name, [this, name, &out](const base::Json& v, const std::string& w) {
                        note(name);
                        return base::decodeInt(v, w, out);
                      }});
  }
  // Set only when the member is there and not null.
  void optFlag(std::string_view name, std::optional<bool>& out) {
    fields.push_back({name, [this, name, &out](const base::Json& v, const std::string& w) -> base::Status {
                        note(name);
                        bool b = false;
                        if (auto s = base::decodeBool(v, w, b); !s) return s;
                        if (!v.is_null()) out = b;
                        return {};
                      }});
  }
  void strings(std::string_view name, std::vector<std::string>& out) {
    fields.push_back({name, [this, name, &out](const base::Json& v, const std::string& w) {
                        note(name);
                        return base::decodeList<std::string>(
                            v, w, out, [](const base::Json& e, const std::string& ew, std::string& s) {
                              return base::decodeString(e, ew, s);
                            });
                      }});
  }
  void any(std::string_view name, base::Json& out) {
    fields.push_back({name, [this, name, &out](const base::Json& v, const std::string&) -> base::Status {
                        note(name);
                        out = v;
                        return {};
                      }});
  }
  base::Status decode(const base::Json& v, std::string_view type, const std::string& where = "") {
    return base::decodeObject(v, type, where, fields);
  }
};

// Decodes a request body's JSON object (an empty body is {}) into the fields; the error answer
// when that fails.
std::optional<Response> decodeBody(std::string_view body, BodyFields& f, std::string_view type);

// A time as the API writes it (RFC 3339 in UTC), and a list of texts as a JSON array ([] when empty).
std::string timeText(const base::Time& t);
base::Json stringList(const std::vector<std::string>& v);

// JSON answers: a value, {"message": ...} with a status, and the status a refused or failed
// state operation maps to.
Response jsonAnswer(int status, const base::Json& v);
Response errorAnswer(int status, std::string_view message);
Response failureAnswer(const base::Error& err);

// HuJSON (JSON with comments and trailing commas) read as JSON; errors give line and column.
base::Result<base::Json> parseHuJSON(std::string_view text);

// The structural checks a policy passes before it is stored: an object whose known sections
// have the right kinds, and tag owners that name valid tags.
base::Status checkPolicy(const base::Json& policy);

class AdminAPI {
 public:
  explicit AdminAPI(TailnetState& state) : state_(state), life_(base::Context::background().withCancel()) {}

  // Serves one request: /api/v2/... and /loopctl/...; anything else is 404.
  Response handle(const Request& req);

  // Releases every held answer now, and makes later holds end at once.
  void shutdown() { life_.cancel(); }

  static constexpr size_t maxRecorded = 1000;
  static constexpr size_t maxRecordedBody = 64 * 1024;
  static constexpr int maxHoldSeconds = 60;

 private:
  // An injected answer: for the next `remaining` requests with this method and path, after
  // letting `skip` of them through, wait holdSeconds (until the caller goes away at most), then
  // answer status and body, or, with no status, serve the request as usual. With `after` the
  // request is served first and its answer replaced: by status and body, or by hanging up.
  struct Fault {
    std::string method;  // "" matches every method
    std::string path;
    int status = 0;
    std::string body;
    HeaderList headers;
    int64_t remaining = 1;
    int holdSeconds = 0;
    bool after = false;
    int64_t skip = 0;
  };
  // What the next key creation makes instead of what it was asked.
  struct KeyOverride {
    std::optional<bool> reusable;
    std::optional<bool> preauthorized;
    std::optional<std::vector<std::string>> tags;
  };

  Response serveAPI(const Request& req);
  Response control(const Request& req);

  Response oauthToken(const Request& req);
  Response getPolicy(const Request& req);
  Response setPolicy(const Request& req);
  Response validatePolicy(const Request& req);
  Response editPolicy(const Request& req);
  Response listDevices(const Request& req);
  Response getDevice(const std::string& id);
  Response deleteDevice(const std::string& id);
  Response setDeviceTags(const Request& req, const std::string& id);
  Response setDeviceKey(const Request& req, const std::string& id);
  Response createKey(const Request& req, const Principal& who);
  Response listKeys(const Request& req);
  Response getKey(const std::string& id);
  Response deleteKey(const std::string& id);
  Response getUser(const std::string& id);

  Response addFault(const Request& req);
  Response setNextKey(const Request& req);

  void record(const Request& req);
  std::optional<Fault> takeFault(const Request& req);
  // Waits up to seconds; false when the caller or the server went away first.
  bool hold(const base::Context& ctx, int seconds);
  // The policy answer: HuJSON as stored when asked for, else JSON, with its ETag.
  Response policyAnswer(const Request& req, const Policy& p);

  base::Json deviceJson(const Device& d, const TailnetData& t, bool allFields) const;
  base::Json keyJson(const AuthKey& k, bool withSecret) const;

  TailnetState& state_;
  base::Context life_;

  std::mutex mu_;  // guards the members below
  std::vector<Fault> faults_;
  std::deque<base::Json> recorded_;
  bool omitETag_ = false;
  std::optional<KeyOverride> nextKey_;
};

}  // namespace devnet
