/*
 * Implements the control-plane interface twice. adminControl passes each of the seven operations
 * straight to a shared admin API client. headscaleAPI turns each operation into one run of the
 * Headscale command-line program, with "-c CONFIG" placed before the subcommand. Every
 * headscaleAPI run goes through run, which spawns the program under the per-run limit and turns a
 * failed start or a failed exit into an error naming the subcommand. JSON output is parsed into
 * the same device and key records the admin client returns, and two operations that Headscale
 * lacks always fail without running anything.
 */
#include "connector/tailnetadmin/controlapi.hpp"

#include <fmt/format.h>

#include <charconv>

#include "connector/core/spawn.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/time.hpp"

namespace connector {

// Each adminControl method dereferences c_ without a check, so the client given to the constructor
// must not be null; results and errors come back unchanged.
base::Result<tsapi::Key> adminControl::CreateAuthKey(const base::Context& ctx, const tsapi::KeyRequest& req) {
  return c_->CreateAuthKey(ctx, req);
}
base::Status adminControl::DeleteDevice(const base::Context& ctx, const std::string& id) {
  return c_->DeleteDevice(ctx, id);
}
base::Status adminControl::DeleteKey(const base::Context& ctx, const std::string& id) { return c_->DeleteKey(ctx, id); }
base::Result<std::vector<tsapi::Device>> adminControl::Devices(const base::Context& ctx) { return c_->Devices(ctx); }
base::Status adminControl::DisableKeyExpiry(const base::Context& ctx, const std::string& id) {
  return c_->DisableKeyExpiry(ctx, id);
}
base::Status adminControl::SetDeviceTags(const base::Context& ctx, const std::string& id,
                                         const std::vector<std::string>& tags) {
  return c_->SetDeviceTags(ctx, id, tags);
}
base::Result<std::string> adminControl::UserLogin(const base::Context& ctx, const std::string& id) {
  return c_->UserLogin(ctx, id);
}

namespace {

// Headscale's node IDs are numbers; anything else would be an argument of our making.
base::Status checkNodeID(const std::string& id) {
  uint64_t v = 0;
  // Parsing into an unsigned value rejects a leading sign, so "-1" fails; the end-pointer test
  // rejects trailing text such as "42x", and a value past uint64_t's range sets ec.
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (id.empty() || ec != std::errc() || p != id.data() + id.size())
    return base::fail(fmt::format("headscale node IDs are numbers, not {}", base::quote(id)));
  return {};
}

// A JSON number as the text it was written as; a string as itself.
std::string idText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // dump renders a number as its JSON text, so an id of 7 becomes "7"; a missing, null or
  // other-typed value gives an empty string.
  if (v.is_number()) return v.dump();
  return "";
}

// Keeps the array's string elements in order and drops the rest; a missing or null value gives an
// empty list.
std::vector<std::string> stringList(const base::Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Hours, minutes and seconds with unit letters, the largest first: 10m0s, 168h0m0s, 1m30s.
std::string expiryText(std::chrono::nanoseconds d) {
  // Sub-second parts are truncated and negative durations become zero, giving "0s".
  int64_t total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (total < 0) total = 0;
  // For example, 90s gives h=0, m=1, s=30, so "1m30s"; seven days is 604800s, so h=168 and
  // "168h0m0s".
  int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace

base::Result<std::string> headscaleAPI::run(const base::Context& ctx, const std::vector<std::string>& args) {
  spawnOptions opts;
  opts.argv = {bin_, "-c", config_};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // Labels errors with the first two arguments, such as "nodes list", or with the only one.
  std::string what = args.size() >= 2 ? args[0] + " " + args[1] : (args.empty() ? "" : args[0]);
  auto r = runProgram(ctx, opts, limit);
  // The program could not be started; the message ends in ": " because there is no stderr to show.
  if (!r) return base::fail(fmt::format("headscale {}: {}: ", what, r.error().message()));
  // A non-success exit reports r->describe() and stderr with its surrounding whitespace trimmed,
  // such as "headscale nodes delete: exit status 1: node not found".
  if (!r->ok()) return base::fail(fmt::format("headscale {}: {}: {}", what, r->describe(), base::trimSpace(r->err)));
  return std::move(r->out);
}

base::Result<std::vector<tsapi::Device>> headscaleAPI::Devices(const base::Context& ctx) {
  auto out = run(ctx, {"nodes", "list", "-o", "json"});
  if (!out) return base::fail(out.error());
  auto parsed = base::parseJSON(*out);
  if (!parsed) return base::fail(base::wrap("headscale nodes list", parsed.error()));
  // A JSON null is taken as an empty node list; any other non-array is a type error.
  if (!parsed->is_array() && !parsed->is_null())
    return base::fail(base::wrap("headscale nodes list", base::jsonTypeError(*parsed, "", "list of nodes")));
  std::vector<tsapi::Device> devices;
  if (parsed->is_null()) return devices;
  for (const auto& n : *parsed) {
    // A single non-object entry fails the whole list rather than being skipped.
    if (!n.is_object()) return base::fail(base::wrap("headscale nodes list", base::jsonTypeError(n, "", "node")));
    tsapi::Device d;
    d.ID = d.NodeID = idText(n.value("id", base::Json()));
    // given_name becomes the display Name and name becomes the Hostname; a value that is not a
    // string leaves the field empty.
    d.Name = n.value("given_name", base::Json("")).is_string() ? n.value("given_name", "") : "";
    d.Hostname = n.value("name", base::Json("")).is_string() ? n.value("name", "") : "";
    // Merges the three tag lists in first-seen order without duplicates: tags [a], forced_tags
    // [b,a] and valid_tags [c] give [a,b,c].
    for (const char* key : {"tags", "forced_tags", "valid_tags"}) {
      for (auto& t : stringList(n.value(key, base::Json())))
        if (std::find(d.Tags.begin(), d.Tags.end(), t) == d.Tags.end()) d.Tags.push_back(t);
    }
    d.Addresses = stringList(n.value("ip_addresses", base::Json()));
    // The user's name is recorded only for an untagged node, so a tagged node reports no user.
    if (auto u = n.find("user"); u != n.end() && u->is_object() && d.Tags.empty()) {
      if (auto name = u->find("name"); name != u->end() && name->is_string()) d.User = name->get<std::string>();
    }
    // No field of the answer is read for this; every listed node counts as authorized.
    d.Authorized = true;
    devices.push_back(std::move(d));
  }
  return devices;
}

base::Status headscaleAPI::DeleteDevice(const base::Context& ctx, const std::string& id) {
  // The ID is checked before anything runs, so a bad ID never reaches the program.
  if (auto s = checkNodeID(id); !s) return s;
  auto out = run(ctx, {"nodes", "delete", "-i", id, "--force"});
  if (!out) return base::fail(out.error());
  return {};
}

base::Status headscaleAPI::SetDeviceTags(const base::Context& ctx, const std::string& id,
                                         const std::vector<std::string>& tags) {
  if (auto s = checkNodeID(id); !s) return s;
  std::string joined;
  // Comma-joins the tags; an empty list still passes "-t" with an empty argument.
  for (size_t i = 0; i < tags.size(); ++i) joined += (i ? "," : "") + tags[i];
  auto out = run(ctx, {"nodes", "tag", "-i", id, "-t", joined});
  if (!out) return base::fail(out.error());
  return {};
}

base::Result<tsapi::Key> headscaleAPI::CreateAuthKey(const base::Context& ctx, const tsapi::KeyRequest& req) {
  // The expiry is written as hours, minutes and seconds by expiryText, for example "10m0s".
  std::vector<std::string> args = {"preauthkeys", "create", "-e", expiryText(req.Expiry), "-o", "json"};
  if (!req.Tags.empty()) {
    std::string joined;
    for (size_t i = 0; i < req.Tags.size(); ++i) joined += (i ? "," : "") + req.Tags[i];
    // "--tags" is added only when the request has tags.
    args.insert(args.end(), {"--tags", joined});
  }
  if (req.Reusable) args.push_back("--reusable");
  auto out = run(ctx, args);
  if (!out) return base::fail(out.error());
  auto parsed = base::parseJSON(*out);
  auto unexpected = [](const std::string& why) {
    return base::fail("headscale preauthkeys create: unexpected answer: " + why);
  };
  if (!parsed) return unexpected(parsed.error().message());
  if (!parsed->is_object()) return unexpected(base::jsonTypeError(*parsed, "", "key").message());
  const base::Json& a = *parsed;
  auto key = a.find("key");
  // A missing, non-string or empty key is reported as "<nil>".
  if (key == a.end() || !key->is_string() || key->get<std::string>().empty()) return unexpected("<nil>");
  // "reusable" counts as true only when it is the boolean true; any disagreement with the request
  // is an error.
  bool reusable = a.value("reusable", base::Json(false)).is_boolean() && a.value("reusable", false);
  if (reusable != req.Reusable)
    return base::fail(fmt::format("headscale made a key with reusable {}, asked for {}", reusable, req.Reusable));
  tsapi::Key k;
  k.ID = idText(a.value("id", base::Json()));
  k.Secret = key->get<std::string>();
  // The creation time comes from the local clock, not from the answer.
  k.Created = base::Time::now();
  // An answer without an expiry leaves it zero, so that callers apply their own lifetime
  // rather than take the key for one that expired in 1970.
  if (auto exp = a.find("expiration"); exp != a.end() && exp->is_object()) {
    // Only an integer seconds field is used; it is read as Unix seconds and converted to local
    // time.
    if (auto secs = exp->find("seconds"); secs != exp->end() && secs->is_number_integer())
      k.Expires = base::Time::fromUnix(secs->get<int64_t>()).local();
  }
  // Tags and Reusable are copied from the request, and Preauthorized is always set.
  k.Tags = req.Tags;
  k.Reusable = req.Reusable;
  k.Preauthorized = true;
  return k;
}

base::Status headscaleAPI::DeleteKey(const base::Context& ctx, const std::string& id) {
  // The ID is passed unchecked, and the key is expired rather than deleted.
  auto out = run(ctx, {"preauthkeys", "expire", "-i", id, "--force"});
  if (!out) return base::fail(out.error());
  return {};
}

// Fails at once without running the program.
base::Status headscaleAPI::DisableKeyExpiry(const base::Context&, const std::string&) {
  return base::fail("headscale has no per-device key expiry");
}

base::Result<std::string> headscaleAPI::UserLogin(const base::Context&, const std::string&) {
  return base::fail("headscale keys don't name their user");
}

}  // namespace connector
