/*
 * Exercises the admin API client end to end against FakeAPI, a loopback HTTP/1.1 server on its own
 * thread that answers from a table keyed by "METHOD target" and records every request it reads.
 * Each test builds a client through New with a token or OAuth credential pointing at the fake,
 * calls one or more operations, then checks both the result and the exact requests that seen()
 * returns. FakeClock replaces the token cache's clock so OAuth lifetimes can be crossed without
 * waiting. bearerOf and visible reduce Authorization values to labels so that no token text lands
 * in a failure message.
 */
#include "internal/tsapi/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/strings.hpp"

namespace tsapi {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as FakeAPI parsed it; line() gives the "METHOD target" key that routes and
// seen(line) match on.
struct Seen {
  std::string method, target;
  Fields headers;  // as sent, but Host and Content-Length
  std::string body;

  // Header names are matched without regard to ASCII case; a missing header reads as "", so
  // absence and an empty value look the same.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (base::EqualFoldASCII(n, name)) return v;
    return "";
  }
  std::string line() const { return method + " " + target; }
};

// A canned reply; serve assembles status, headers and body into a response and adds Content-Length
// and Connection: close itself.
struct Answer {
  int status = 200;
  Fields headers;
  std::string body;
  std::string raw;  // when set, written as it is instead
};

// The reply shape most routes use: a status with a JSON content type. The body is passed as it
// stands, so it may be empty or not JSON at all.
Answer json(int status, std::string body) { return {status, {{"Content-Type", "application/json"}}, std::move(body)}; }

// The admin API as the tests want it: answers by "METHOD target", every request recorded. One
// request per connection, served in turn.
class FakeAPI {
 public:
  FakeAPI() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ must be set before shutdown: shutting the listening socket makes the blocked accept4
  // fail, and loop returns on a failure only when it sees stop_; otherwise it keeps retrying and
  // join waits forever.
  ~FakeAPI() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // No trailing slash; callers append one, or a path prefix, to test how New trims the base
  // address.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers for one request line; several are given out in turn, the last one repeatedly.
  void on(const std::string& line, std::vector<Answer> answers) {
    // Replacing an entry drops any answers left for that line, which tests use to switch a route's
    // reply between calls on the same server.
    std::lock_guard lock(mu_);
    routes_[line] = std::move(answers);
  }
  void on(const std::string& line, Answer a) { on(line, std::vector<Answer>{std::move(a)}); }
  // An OAuth token endpoint that hands out "at-1", "at-2", ... with this expires_in member
  // (written as it stands: "" leaves it out).
  void oauth(std::string expiresIn = "3600") {
    // Once this is set, routes are not consulted for the token line; tests that want a failing
    // exchange leave it off and route the token line with on() instead.
    std::lock_guard lock(mu_);
    oauthExpiresIn_ = std::move(expiresIn);
    oauth_ = true;
  }

  // Returns a copy taken under the lock, so a caller can inspect it while the serving thread keeps
  // appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> seen(const std::string& line) {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.line() == line) out.push_back(s);
    return out;
  }
  // Counts token exchanges by their request line, whether the built-in endpoint or a route
  // answered them.
  int exchanges() { return static_cast<int>(seen("POST /api/v2/oauth/token").size()); }

 private:
  // Connections are taken one at a time and each is closed after one reply, so concurrent client
  // requests are served one after another, never pipelined.
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      serve(c);
      ::close(c);
    }
  }

  // Reads until the blank line that ends the head, parses the request line and headers, then reads
  // the body up to Content-Length; a connection that closes early gets no reply at all.
  void serve(int c) {
    std::string data;
    char buf[65536];
    size_t end;
    // data may already hold body bytes past the head; those become the start of s.body.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, n);
    }
    Seen s;
    std::string head = data.substr(0, end);
    s.body = data.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    s.method = first.substr(0, first.find(' '));
    // The target is whatever lies between the first and the last space, so "GET /x?a=b HTTP/1.1"
    // yields "/x?a=b", query string kept.
    s.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t length = 0;
    // Walks the header lines after the request line; each pass moves lineEnd to the next CRLF, and
    // the last line runs to the end of head.
    while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string l = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      std::string name = l.substr(0, l.find(':')), value = l.substr(l.find(':') + 1);
      // Drops only one space after the colon, so values keep any further white space as sent.
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      // Content-Length and Host are consumed here rather than recorded, which keeps the header
      // lists the tests compare free of values that depend on the port and the body size.
      if (base::EqualFoldASCII(name, "Content-Length"))
        length = std::stoul(value);
      else if (!base::EqualFoldASCII(name, "Host"))
        s.headers.emplace_back(name, value);
    }
    // Without a Content-Length, length stays 0 and whatever arrived with the head is the whole
    // body.
    while (s.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      s.body.append(buf, n);
    }
    // answerFor records the request before choosing the reply, so requests answered with the
    // no-route 404 also show up in seen().
    Answer a = answerFor(s);
    std::string out = a.raw;
    // The reason phrase written is always "X", so the phrases the tests expect in error messages,
    // such as "404 Not Found", come from the client's own table and not from the server.
    if (out.empty()) {
      out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
      for (const auto& [n, v] : a.headers) out += n + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    }
    // MSG_NOSIGNAL keeps a client that has hung up from raising SIGPIPE in the test process; a
    // failed send simply abandons the rest of the reply.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += n;
    }
  }

  Answer answerFor(const Seen& s) {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    // Tokens are numbered from 1 per FakeAPI, so the nth exchange hands out "at-n"; an empty
    // oauthExpiresIn_ leaves expires_in out of the object.
    if (oauth_ && s.line() == "POST /api/v2/oauth/token") {
      std::string body = "{\"access_token\":\"at-" + std::to_string(++tokens_) + "\"";
      if (!oauthExpiresIn_.empty()) body += ",\"expires_in\":" + oauthExpiresIn_;
      return json(200, body + ",\"token_type\":\"Bearer\"}");
    }
    auto it = routes_.find(s.line());
    // An unrouted line gets a 404 whose message names the line, so a wrong path shows up in the
    // client's error text.
    if (it == routes_.end()) return json(404, "{\"message\":\"no route for " + s.line() + "\"}");
    Answer a = it->second.front();
    // The front answer is removed only while another remains, so a list of one serves its answer
    // to every later request.
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return a;
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::vector<Answer>> routes_;
  std::vector<Seen> seen_;
  bool oauth_ = false;
  std::string oauthExpiresIn_;
  int tokens_ = 0;
};

// A clock the tests move by hand.
struct FakeClock {
  // Starts at the real steady time and moves only through advance; being atomic, it can be read
  // from the client's threads while a test moves it.
  std::atomic<base::Clock::rep> ticks{base::Clock::now().time_since_epoch().count()};
  Client::NowFunc func() {
    // The function captures this, so the FakeClock must outlive every client it is given to.
    return [this] { return base::Clock::time_point(base::Clock::duration(ticks.load())); };
  }
  // d is converted to the clock's tick unit, truncating, before it is added.
  void advance(std::chrono::nanoseconds d) { ticks += std::chrono::duration_cast<base::Clock::duration>(d).count(); }
};

// Which access token a request carried, without writing a token into a failure message.
std::string bearerOf(const Seen& s, const std::vector<std::string>& known) {
  // Only the first three characters of a known token are shown: "at-1" is reported as "[at-...]".
  for (const auto& k : known)
    if (s.header("Authorization") == "Bearer " + k) return "[" + k.substr(0, 3) + "...]";
  // Tells a request with no Authorization header apart from one carrying a value the test doesn't
  // know.
  return s.header("Authorization").empty() ? "[none]" : "[another]";
}

// The headers beyond Host and Content-Length, with the Authorization value replaced by which
// of the test's tokens it is.
Fields visible(const Seen& s, const std::string& token) {
  Fields out;
  for (auto [n, v] : s.headers) {
    // The value is replaced by a label in the same place in the list, because tests compare
    // headers in order.
    if (base::EqualFoldASCII(n, "Authorization")) v = v == "Bearer " + token ? "[the token]" : "[another value]";
    out.emplace_back(n, v);
  }
  return out;
}

constexpr const char* kToken = "tskey-api-test";

// An empty tailnet lets New pick the default, which the request paths show as "-".
std::shared_ptr<Client> tokenClient(FakeAPI& api, std::string tailnet = "") {
  auto c = New(nullptr, Credentials{.Type = "token", .Token = kToken, .Tailnet = tailnet, .BaseURL = api.url()});
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

// The base address carries a trailing slash, so every OAuth test also covers its trimming, and the
// secret holds "&" and a space to test form encoding. Without a clock the client uses its own
// steady clock.
std::shared_ptr<Client> oauthClient(FakeAPI& api, FakeClock* clock = nullptr) {
  auto c = New(nullptr,
               Credentials{.Type = "oauth", .ClientID = "cid", .ClientSecret = "s&e cret", .BaseURL = api.url() + "/"},
               clock ? clock->func() : Client::NowFunc());
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

const base::Context bg = base::Context::background();

// Turns a Result into a Status so operations with different result types fit one table of cases.
template <class T>
base::Status status(const base::Result<T>& r) {
  if (!r) return base::fail(r.error());
  return {};
}

// Pins each operation's request line, body and whole header list, in order: any added, dropped or
// reordered header fails the case.
TEST(Client, EachOperationSendsItsRequest) {
  // Every authorized request ends with these two headers, after any the operation adds.
  const Fields auth = {{"Authorization", "[the token]"}, {"User-Agent", "zantrobel-connector"}};
  auto with = [&](Fields f) {
    f.insert(f.end(), auth.begin(), auth.end());
    return f;
  };
  const Fields jsonType = {{"Content-Type", "application/json"}};
  struct Case {
    std::string name;
    std::function<base::Status(Client&)> op;
    std::string line;
    Fields headers;
    std::string body;
    Answer answer;
  } cases[] = {
      {"GetPolicy",
       [](Client& c) -> base::Status {
         // The body and ETag come back unchanged, HuJSON comment and layout included.
         auto p = c.GetPolicy(bg);
         if (!p) return base::fail(p.error());
         EXPECT_EQ(p->Body, "{\n  // hi\n}");
         EXPECT_EQ(p->ETag, "\"e1\"");
         return {};
       },
       "GET /api/v2/tailnet/-/acl",
       with({{"Accept", "application/hujson"}}),
       "",
       {200, {{"ETag", "\"e1\""}}, "{\n  // hi\n}"}},
      {"ValidatePolicy", [](Client& c) { return c.ValidatePolicy(bg, "{\"acls\":[]}"); },
       "POST /api/v2/tailnet/-/acl/validate", with({{"Content-Type", "application/hujson"}}), "{\"acls\":[]}",
       json(200, "")},
      {"SetPolicy",
       [](Client& c) -> base::Status {
         // The answer names its header "etag" in lower case; the client must find it whatever the
         // case.
         auto p = c.SetPolicy(bg, "{/* new */}", "\"e1\"");
         if (!p) return base::fail(p.error());
         EXPECT_EQ(p->Body, "{/* new */}");
         EXPECT_EQ(p->ETag, "\"e2\"");
         return {};
       },
       "POST /api/v2/tailnet/-/acl",
       with({{"Content-Type", "application/hujson"}, {"Accept", "application/hujson"}, {"If-Match", "\"e1\""}}),
       "{/* new */}",
       {200, {{"etag", "\"e2\""}}, "{/* new */}"}},
      {"Devices",
       [](Client& c) -> base::Status {
         auto d = c.Devices(bg);
         if (!d) return base::fail(d.error());
         EXPECT_EQ(d->size(), 1u);
         return {};
       },
       "GET /api/v2/tailnet/-/devices?fields=all", auth, "", json(200, "{\"devices\":[{\"id\":\"1\"}]}")},
      {"DeleteDevice", [](Client& c) { return c.DeleteDevice(bg, "n1"); }, "DELETE /api/v2/device/n1", auth, "",
       json(200, "")},
      {"SetDeviceTags",
       [](Client& c) {
         // The body lists the tags in the order given, and an empty set is sent as [] rather than
         // left out.
         return c.SetDeviceTags(bg, "n1", {"tag:a", "tag:b"});
       },
       "POST /api/v2/device/n1/tags", with(jsonType), "{\"tags\":[\"tag:a\",\"tag:b\"]}", json(200, "{}")},
      {"SetDeviceTags none", [](Client& c) { return c.SetDeviceTags(bg, "n1", {}); }, "POST /api/v2/device/n1/tags",
       with(jsonType), "{\"tags\":[]}", json(200, "{}")},
      {"DisableKeyExpiry", [](Client& c) { return c.DisableKeyExpiry(bg, "n1"); }, "POST /api/v2/device/n1/key",
       with(jsonType), "{\"keyExpiryDisabled\":true}", json(200, "{}")},
      {"CreateAuthKey",
       [](Client& c) -> base::Status {
         // 10min is sent as expirySeconds 600, and the apostrophe and each parenthesis of the
         // description become "-". The answer repeats the asked tags and preauthorization, so the
         // key check passes.
         auto k = c.CreateAuthKey(
             bg, {.Tags = {"tag:x"}, .Preauthorized = true, .Expiry = 10min, .Description = "Ann's phone (iPad)"});
         if (!k) return base::fail(k.error());
         EXPECT_EQ(k->ID, "k1");
         return {};
       },
       "POST /api/v2/tailnet/-/keys", with(jsonType),
       "{\"capabilities\":{\"devices\":{\"create\":{\"reusable\":false,\"preauthorized\":true,\"tags\":[\"tag:x\"]}}},"
       "\"expirySeconds\":600,\"description\":\"Ann-s phone -iPad-\"}",
       json(
           200,
           "{\"id\":\"k1\",\"key\":\"tskey-auth-k1\",\"capabilities\":{\"devices\":{\"create\":{\"preauthorized\":true,"
           "\"tags\":[\"tag:x\"]}}}}")},
      {"Keys", [](Client& c) -> base::Status { return status(c.Keys(bg)); }, "GET /api/v2/tailnet/-/keys?all=true",
       auth, "", json(200, "{\"keys\":[]}")},
      {"Key", [](Client& c) -> base::Status { return status(c.Key(bg, "k1")); }, "GET /api/v2/tailnet/-/keys/k1", auth,
       "", json(200, "{\"id\":\"k1\"}")},
      {"DeleteKey", [](Client& c) { return c.DeleteKey(bg, "k1"); }, "DELETE /api/v2/tailnet/-/keys/k1", auth, "",
       json(200, "")},
      {"UserLogin",
       [](Client& c) -> base::Status {
         auto l = c.UserLogin(bg, "u1");
         if (!l) return base::fail(l.error());
         EXPECT_EQ(*l, "ann@example.com");
         return {};
       },
       "GET /api/v2/users/u1", auth, "", json(200, "{\"id\":\"u1\",\"loginName\":\"ann@example.com\"}")},
  };
  // Each case gets its own FakeAPI, so seen() holds exactly that operation's requests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    api.on(c.line, c.answer);
    auto client = tokenClient(api);
    auto s = c.op(*client);
    EXPECT_TRUE(s) << s.error().message();
    auto seen = api.seen();
    // Exactly one request: a token client sends nothing besides the operation itself.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].line(), c.line);
    EXPECT_EQ(visible(seen[0], kToken), c.headers);
    EXPECT_EQ(seen[0].body, c.body);
  }
}

// The tailnet and IDs are escaped as path segments: "/" and space become %2F and %20; ":", "@",
// "$", "&", "+" and "=" stay; ";", ",", "?" and "%" are escaped; ".." is sent as it stands.
TEST(Client, PathsEscapeTheTailnetAndIDsAsSegments) {
  FakeAPI api;
  auto client = tokenClient(api, "a b/c");
  EXPECT_EQ(client->tailnet(), "a b/c");
  (void)client->DeleteKey(bg, "x/y z");
  (void)client->DeleteDevice(bg, "a:b@c$&+=;,?%");
  (void)client->UserLogin(bg, "..");
  (void)tokenClient(api)->Devices(bg);
  std::vector<std::string> lines;
  for (auto& s : api.seen()) lines.push_back(s.line());
  EXPECT_THAT(lines, ::testing::ElementsAre("DELETE /api/v2/tailnet/a%20b%2Fc/keys/x%2Fy%20z",
                                            "DELETE /api/v2/device/a:b@c$&+=%3B%2C%3F%25", "GET /api/v2/users/..",
                                            "GET /api/v2/tailnet/-/devices?fields=all"));
}

// An empty base address means the public API host; trailing slashes are trimmed while a path of
// its own is kept.
TEST(Client, TheBaseAddress) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"", "https://api.tailscale.com"},
      {"https://api.example.com///", "https://api.example.com"},
      {"https://api.example.com/v/", "https://api.example.com/v"},
  };
  for (const auto& c : cases) {
    auto client = New(nullptr, Credentials{.Type = "token", .Token = "t", .BaseURL = c.base});
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->baseURL(), c.want);
    EXPECT_EQ((*client)->tailnet(), "-");
  }
  // A token of white space counts as empty and New refuses it.
  auto bad = New(nullptr, Credentials{.Type = "token", .Token = " "});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the API access token is empty");

  // Paths are appended to a base address that has a path of its own.
  FakeAPI api;
  // The "//" at the end is trimmed, so requests go to "/prefix/api/..." with a single slash.
  auto client = New(nullptr, Credentials{.Type = "token", .Token = kToken, .BaseURL = api.url() + "/prefix//"});
  ASSERT_TRUE(client);
  (void)(*client)->DeleteDevice(bg, "1");
  ASSERT_EQ(api.seen().size(), 1u);
  EXPECT_EQ(api.seen()[0].target, "/prefix/api/v2/device/1");
}

// The exchange posts a form body in which "&" in the secret becomes %26 and the space "+".
// Content-Type is its only header: no Authorization or other header goes with it.
TEST(Client, OAuthExchangesTheClientsCredentials) {
  FakeAPI api;
  api.oauth();
  api.on("DELETE /api/v2/device/1", json(200, ""));
  auto client = oauthClient(api);
  ASSERT_TRUE(client->DeleteDevice(bg, "1"));
  ASSERT_TRUE(client->DeleteDevice(bg, "1"));
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].line(), "POST /api/v2/oauth/token");
  EXPECT_EQ(seen[0].headers, (Fields{{"Content-Type", "application/x-www-form-urlencoded"}}));
  // EXPECT_TRUE rather than EXPECT_EQ, since gtest prints both values when EXPECT_EQ fails and
  // they hold the secret.
  EXPECT_TRUE(seen[0].body == "client_id=cid&client_secret=s%26e+cret&grant_type=client_credentials")
      << "the form body differs";
  // One exchange; both requests carry its token.
  EXPECT_EQ(bearerOf(seen[1], {"at-1"}), "[at-...]");
  EXPECT_EQ(bearerOf(seen[2], {"at-1"}), "[at-...]");
}

// Each pair gives expires_in and how long the token is then used: 3600 gives 3540 s, 300 gives 270
// s and 30 gives 27 s, the smaller of a minute and a tenth being taken off. "0", absent and "-20"
// are each used as if the lifetime were 3600.
TEST(Client, OAuthTokenLifetimes) {
  struct Case {
    std::string expiresIn;
    std::chrono::seconds keptFor;
  } cases[] = {{"3600", 3540s}, {"300", 270s}, {"0", 3540s}, {"", 3540s}, {"-20", 3540s}, {"30", 27s}};
  for (const auto& c : cases) {
    SCOPED_TRACE("expires_in " + c.expiresIn);
    FakeAPI api;
    api.oauth(c.expiresIn);
    api.on("DELETE /api/v2/device/1", json(200, ""));
    FakeClock clock;
    auto client = oauthClient(api, &clock);
    ASSERT_TRUE(client->DeleteDevice(bg, "1"));
    // A millisecond before the end the cached token is still used; at the end the next request
    // exchanges again and carries "at-2".
    clock.advance(c.keptFor - 1ms);
    ASSERT_TRUE(client->DeleteDevice(bg, "1"));
    EXPECT_EQ(api.exchanges(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(client->DeleteDevice(bg, "1"));
    EXPECT_EQ(api.exchanges(), 2);
    auto sent = api.seen("DELETE /api/v2/device/1");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(bearerOf(sent[2], {"at-2"}), "[at-...]");
  }
}

// An OAuth 401 brings one new exchange and one retry; when that is refused too, its 401 is
// returned as an APIError.
TEST(Client, A401GetsOneRetryWithAFreshTokenForOAuthOnly) {
  FakeAPI api;
  api.oauth();
  api.on("GET /api/v2/users/u", json(401, "{\"message\":\"token expired\"}"));
  auto err = oauthClient(api)->UserLogin(bg, "u");
  ASSERT_FALSE(err);
  EXPECT_TRUE(IsUnauthorized(err.error()));
  EXPECT_EQ(err.error().message(), "tailscale api: GET /api/v2/users/u: 401 Unauthorized: token expired");
  EXPECT_EQ(api.exchanges(), 2);
  auto sent = api.seen("GET /api/v2/users/u");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(bearerOf(sent[0], {"at-1"}), "[at-...]");
  EXPECT_EQ(bearerOf(sent[1], {"at-2"}), "[at-...]");

  // Refused once, then accepted with the new token.
  FakeAPI again;
  again.oauth();
  // Answers given in turn: the first request is refused, the retry accepted.
  again.on("GET /api/v2/users/u", {json(401, ""), json(200, "{\"loginName\":\"ann\"}")});
  auto client = oauthClient(again);
  auto login = client->UserLogin(bg, "u");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(*login, "ann");
  EXPECT_EQ(again.exchanges(), 2);
  // The token from the retry replaced the cached one, so a later request needs no exchange.
  ASSERT_TRUE(client->UserLogin(bg, "u"));  // the new token is kept
  EXPECT_EQ(again.exchanges(), 2);

  // An access token is what it is: no second try.
  FakeAPI tok;
  // An API token can't be renewed, so the 401 is returned after the single request.
  tok.on("GET /api/v2/users/u", json(401, ""));
  auto t = tokenClient(tok)->UserLogin(bg, "u");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "tailscale api: GET /api/v2/users/u: 401 Unauthorized");
  EXPECT_EQ(tok.seen().size(), 1u);
}

// Four threads start with no cached token; mu_ is held through the exchange, so the others wait
// and then use its token instead of exchanging themselves.
TEST(Client, ConcurrentRequestsShareOneTokenExchange) {
  FakeAPI api;
  api.oauth();
  api.on("DELETE /api/v2/device/1", json(200, ""));
  auto client = oauthClient(api);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (client->DeleteDevice(bg, "1")) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(api.exchanges(), 1);
}

// A failed exchange fails the operation before its own request is sent. Only an exact 200 is
// accepted, and a body that isn't JSON, lacks access_token or has a fractional expires_in is
// reported as having no access token.
TEST(Client, TokenExchangeFailures) {
  struct Case {
    std::string name;
    Answer answer;
    std::string err;
  } cases[] = {
      {"refused", json(401, "{\"message\":\"invalid client\"}"),
       "tailscale api: POST /api/v2/oauth/token: 401 Unauthorized: invalid client"},
      {"not 200 exactly", json(201, ""), "tailscale api: POST /api/v2/oauth/token: 201 Created"},
      {"no token", json(200, "{\"expires_in\":60}"), "tailscale api: the OAuth token answer had no access token"},
      {"not JSON", json(200, "<html>"), "tailscale api: the OAuth token answer had no access token"},
      {"fractional lifetime", json(200, "{\"access_token\":\"at\",\"expires_in\":1.5}"),
       "tailscale api: the OAuth token answer had no access token"},
      // What arrived before the connection broke is judged as it is.
      {"cut short",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"access_token\":"},
       "tailscale api: the OAuth token answer had no access token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    api.on("POST /api/v2/oauth/token", c.answer);
    auto client = oauthClient(api);
    auto err = client->DeleteDevice(bg, "1");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), c.err);
    EXPECT_EQ(api.seen().size(), 1u);  // the request itself never went out
  }

  // A cut answer that still holds a whole token is used.
  FakeAPI cut;
  // The declared length is 100 but the connection closes early; what did arrive is a whole object,
  // so the token "at" is taken and the request goes out.
  cut.on("POST /api/v2/oauth/token",
         {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"access_token\":\"at\"}"});
  cut.on("DELETE /api/v2/device/1", json(200, ""));
  EXPECT_TRUE(oauthClient(cut)->DeleteDevice(bg, "1"));

  // Port 1 on loopback is expected to refuse connections, so the exchange fails in transport and
  // the error says a token was being fetched.
  auto nowhere =
      New(nullptr, Credentials{.Type = "oauth", .ClientID = "c", .ClientSecret = "s", .BaseURL = "http://127.0.0.1:1"});
  ASSERT_TRUE(nowhere);
  auto err = (*nowhere)->DeleteDevice(bg, "1");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("tailscale api: getting an OAuth token: ")) << err.error().message();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Any non-success answer becomes an APIError. The text is trimmed, each control or
// direction-changing character becomes a space, each byte that isn't UTF-8 becomes U+FFFD, and
// text longer than 300 bytes is cut and followed by "...".
TEST(Client, FailedRequests) {
  const std::string thousand(1000, 'x');
  // A cut at 300 bytes would split the two-byte "é", so the text is cut at 299 and "..." follows.
  std::string accented = std::string(299, 'a') + "\xc3\xa9" + "tail";  // "é" straddles byte 300
  struct Case {
    std::string name;
    Answer answer;
    std::string err;
    int status;
  } cases[] = {
      {"JSON message", json(404, "{\"message\":\"device not found\"}"),
       "tailscale api: DELETE /api/v2/device/123: 404 Not Found: device not found", 404},
      {"empty body", json(500, ""), "tailscale api: DELETE /api/v2/device/123: 500 Internal Server Error", 500},
      {"no reason phrase", json(599, ""), "tailscale api: DELETE /api/v2/device/123: 599 ", 599},
      {"long text", json(502, thousand),
       "tailscale api: DELETE /api/v2/device/123: 502 Bad Gateway: " + thousand.substr(0, 300) + "...", 502},
      {"cut at a character", json(400, accented),
       "tailscale api: DELETE /api/v2/device/123: 400 Bad Request: " + std::string(299, 'a') + "...", 400},
      {"trimmed text", json(409, "\n  busy \n"), "tailscale api: DELETE /api/v2/device/123: 409 Conflict: busy", 409},
      {"control characters", json(403, "no\x1b[2Jway\x00out\r\nend\xc2\x9bx"s),
       "tailscale api: DELETE /api/v2/device/123: 403 Forbidden: no [2Jway out  end x", 403},
      {"a device name that reads backwards", json(404, "{\"message\":\"no device \u202eenohp\u200b\"}"),
       "tailscale api: DELETE /api/v2/device/123: 404 Not Found: no device  enohp ", 404},
      {"bytes that aren't UTF-8",
       json(400, "a\xf8\x88\x80\x80"
                 "b\xff\xed\xa0\x80"
                 "c"),
       "tailscale api: DELETE /api/v2/device/123: 400 Bad Request: a" + repeat("\xef\xbf\xbd", 4) + "b" +
           repeat("\xef\xbf\xbd", 4) + "c",
       400},
      {"control characters in JSON", json(412, "{\"message\":\"changed\\nsince\\u001b\"}"),
       "tailscale api: DELETE /api/v2/device/123: 412 Precondition Failed: changed since ", 412},
      {"JSON without message", json(400, " {\"error\":\"x\"} "),
       "tailscale api: DELETE /api/v2/device/123: 400 Bad Request: {\"error\":\"x\"}", 400},
      {"redirect",
       {302, {{"Location", "https://elsewhere.example/"}}, ""},
       "tailscale api: DELETE /api/v2/device/123: 302 Found",
       302},
  };
  // Each error is found through an extra wrap by base::as and the Is helpers. There is no retry: a
  // token client sends just the one request, and a 302 is reported rather than followed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    api.on("DELETE /api/v2/device/123", c.answer);
    auto err = tokenClient(api)->DeleteDevice(bg, "123");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), c.err);
    const APIError* e = base::as<APIError>(base::wrap("outer", err.error()));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode, c.status);
    EXPECT_EQ(e->Method, "DELETE");
    EXPECT_EQ(e->Path, "/api/v2/device/123");
    EXPECT_EQ(IsNotFound(base::wrap("outer", err.error())), c.status == 404);
    EXPECT_EQ(IsConflict(err.error()), c.status == 412);
    EXPECT_FALSE(IsUnauthorized(err.error()));
    EXPECT_EQ(api.seen().size(), 1u);
  }
}

// A transport failure names method and path but not the base URL, and isn't an APIError since no
// status arrived.
TEST(Client, TransportFailuresNameMethodAndPath) {
  auto dead = New(nullptr, Credentials{.Type = "token", .Token = kToken, .BaseURL = "http://127.0.0.1:1"});
  ASSERT_TRUE(dead);
  auto err = (*dead)->Devices(bg);
  ASSERT_FALSE(err);
  const std::string& msg = err.error().message();
  EXPECT_TRUE(msg.starts_with("tailscale api: GET /api/v2/tailnet/-/devices?fields=all: ")) << msg;
  EXPECT_EQ(msg.find("http://"), std::string::npos) << msg;
  EXPECT_EQ(base::as<APIError>(err.error()), nullptr);

  FakeAPI api;
  // A context cancelled before the call fails with the context's error, which base::is still
  // recognises behind the client's prefix.
  auto cancelled = base::Context::background().withCancel();
  cancelled.cancel();
  auto c = tokenClient(api)->DeleteKey(cancelled, "k");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "tailscale api: DELETE /api/v2/tailnet/-/keys/k: context canceled");
  EXPECT_TRUE(base::is(c.error(), base::errCanceled()));

  // Unlike the token exchange, an ordinary request whose body stops short of Content-Length fails
  // with a read error instead of being judged on what arrived.
  api.on("GET /api/v2/users/u", Answer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"loginName\""});
  auto r = tokenClient(api)->UserLogin(bg, "u");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("tailscale api: GET /api/v2/users/u: reading the answer: "))
      << r.error().message();
}

// Expiry is sent as whole seconds, truncated: 1900ms gives 1, 90 days give 7776000, and a zero
// Expiry still sends 0. Tags and description are left out when empty, tags keep their order, and
// the description is cut to 50 bytes; letters, digits and spaces stay, and each run of other
// characters, such as the two bytes of "ü" or "!!", becomes one "-".
TEST(Client, CreateAuthKeyBody) {
  struct Case {
    KeyRequest req;
    std::string body;
  } cases[] = {
      {{.Expiry = 1900ms},
       "{\"capabilities\":{\"devices\":{\"create\":{\"reusable\":false,\"preauthorized\":false}}},"
       "\"expirySeconds\":1}"},
      {{.Tags = {"tag:b", "tag:a"}, .Reusable = true, .Expiry = 90 * 24h, .Description = std::string(80, 'd')},
       "{\"capabilities\":{\"devices\":{\"create\":{\"reusable\":true,\"preauthorized\":false,\"tags\":[\"tag:b\","
       "\"tag:a\"]}}},\"expirySeconds\":7776000,\"description\":\"" +
           std::string(50, 'd') + "\"}"},
      {{.Description = "  d\xc3\xbcsseldorf <guest> & co!!"},
       "{\"capabilities\":{\"devices\":{\"create\":{\"reusable\":false,\"preauthorized\":false}}},\"expirySeconds\":0,"
       "\"description\":\"  d-sseldorf -guest- - co-\"}"},
      {{.Description = "'''"},
       "{\"capabilities\":{\"devices\":{\"create\":{\"reusable\":false,\"preauthorized\":false}}},"
       "\"expirySeconds\":0,\"description\":\"-\"}"},
  };
  for (const auto& c : cases) {
    FakeAPI api;
    std::string tags;
    // The answer's tags are built from the request so that the created key matches it and the key
    // check passes.
    for (const auto& t : c.req.Tags) tags += (tags.empty() ? "\"" : ",\"") + t + "\"";
    api.on(
        "POST /api/v2/tailnet/-/keys",
        json(200, "{\"id\":\"k1\",\"key\":\"tskey-auth-x\",\"capabilities\":{\"devices\":{\"create\":{\"reusable\":" +
                      std::string(c.req.Reusable ? "true" : "false") + ",\"tags\":[" + tags + "]}}}}"));
    auto k = tokenClient(api)->CreateAuthKey(bg, c.req);
    EXPECT_TRUE(k) << k.error().message();
    ASSERT_EQ(api.seen().size(), 1u);
    EXPECT_EQ(api.seen()[0].body, c.body);
  }
}

// The key is compared with the request on reusability and on tags as a multiset, with order
// ignored and repeats counted; preauthorization is not compared. A mismatch deletes the key and
// names both what was asked for and what came.
TEST(Client, CreateAuthKeyChecksTheKeyItGot) {
  auto answer = [](bool reusable, std::string tags) {
    return json(200, "{\"id\":\"k1\",\"key\":\"tskey-auth-k1\",\"expires\":\"2030-01-02T03:04:05Z\",\"capabilities\":{"
                     "\"devices\":{\"create\":{\"reusable\":" +
                         std::string(reusable ? "true" : "false") + ",\"preauthorized\":true,\"tags\":[" + tags +
                         "]}}}}");
  };
  const std::string del = "DELETE /api/v2/tailnet/-/keys/k1";
  struct Case {
    std::string name;
    KeyRequest req;
    Answer answer;
    Answer deleteAnswer;
    std::string err;  // empty: accepted
    bool deletes;
  } cases[] = {
      {"tags in another order",
       {.Tags = {"tag:b", "tag:a"}},
       answer(false, "\"tag:a\",\"tag:b\""),
       json(200, ""),
       "",
       false},
      {"preauthorized isn't compared",
       {.Tags = {"tag:a"}, .Preauthorized = false},
       answer(false, "\"tag:a\""),
       json(200, ""),
       "",
       false},
      {"missing tag",
       {.Tags = {"tag:a", "tag:b"}},
       answer(false, "\"tag:a\""),
       json(200, ""),
       "tailscale api: asked for a key tagged [tag:a tag:b] but got [tag:a]; deleted it",
       true},
      {"extra tag",
       {.Tags = {"tag:a"}},
       answer(false, "\"tag:a\",\"tag:a\""),
       json(200, ""),
       "tailscale api: asked for a key tagged [tag:a] but got [tag:a tag:a]; deleted it",
       true},
      {"untagged asked",
       {},
       answer(false, "\"tag:z\""),
       json(200, ""),
       "tailscale api: asked for a key tagged [] but got [tag:z]; deleted it",
       true},
      {"reusable instead",
       {.Tags = {"tag:a"}},
       answer(true, "\"tag:a\""),
       json(200, ""),
       "tailscale api: asked for a single-use key but got a reusable one; deleted it",
       true},
      {"single-use instead",
       {.Tags = {"tag:a"}, .Reusable = true},
       answer(false, "\"tag:a\""),
       json(200, ""),
       "tailscale api: asked for a reusable key but got a single-use one; deleted it",
       true},
      {"already gone",
       {.Reusable = true},
       answer(false, ""),
       json(404, ""),
       "tailscale api: asked for a reusable key but got a single-use one; deleted it",
       true},
      {"delete failed",
       {.Tags = {"tag:a", "tag:b"}},
       answer(false, "\"tag:a\""),
       json(500, "{\"message\":\"oops\"}"),
       "tailscale api: asked for a key tagged [tag:a tag:b] but got [tag:a]; deleting it failed too: tailscale api: "
       "DELETE /api/v2/tailnet/-/keys/k1: 500 Internal Server Error: oops",
       true},
      {"no key",
       {},
       json(200, "{\"id\":\"k1\"}"),
       json(200, ""),
       "tailscale api: the new auth key answer had no key",
       false},
      {"no ID",
       {},
       json(200, "{\"key\":\"tskey-auth-x\"}"),
       json(200, ""),
       "tailscale api: the new auth key answer had no key",
       false},
      {"not JSON",
       {},
       json(200, "{\"id\":\"k1\",\"key\":tskey-auth-x}"),
       json(200, ""),
       "tailscale api: the new auth key answer had no key",
       false},
  };
  // A 404 on the cleanup delete counts as deleted, and any other failure is added to the error. An
  // answer without an ID or a secret, or not JSON, is refused without a delete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    api.on("POST /api/v2/tailnet/-/keys", c.answer);
    api.on(del, c.deleteAnswer);
    auto k = tokenClient(api)->CreateAuthKey(bg, c.req);
    if (c.err.empty()) {
      ASSERT_TRUE(k) << k.error().message();
      EXPECT_EQ(k->ID, "k1");
      // EXPECT_TRUE so a failure doesn't print the secret.
      EXPECT_TRUE(k->Secret == "tskey-auth-k1");
      EXPECT_TRUE(k->Preauthorized);
      EXPECT_EQ(base::formatRFC3339Nano(k->Expires), "2030-01-02T03:04:05Z");
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().message(), c.err);
    }
    EXPECT_EQ(api.seen(del).size(), c.deletes ? 1u : 0u);
  }
}

// Keys listed with type "api" (k2) or "client" (k5) are dropped; k3 and k4, listed without
// capabilities, are each fetched alone, and k4's 404 leaves it out; k6's empty capabilities count,
// so it is kept without a fetch. The result keeps list order: k1, k3, k6.
TEST(Client, KeysKeepsAuthKeysAndFetchesThoseListedWithoutCapabilities) {
  FakeAPI api;
  api.on(
      "GET /api/v2/tailnet/-/keys?all=true",
      json(200, "{\"keys\":["
                "{\"id\":\"k1\",\"keyType\":\"auth\",\"created\":\"2024-05-06T07:08:09.5+02:00\",\"revoked\":"
                "\"2024-06-01T00:00:00Z\",\"invalid\":true,\"userId\":\"u1\",\"description\":\"d\",\"capabilities\":{"
                "\"devices\":{\"create\":{\"reusable\":true,\"tags\":[\"tag:a\"]}}}},"
                "{\"id\":\"k2\",\"keyType\":\"api\"},"
                "{\"id\":\"k3\"},"
                "{\"id\":\"k4\",\"keyType\":\"auth\"},"
                "{\"id\":\"k5\",\"keyType\":\"client\",\"capabilities\":{}},"
                "{\"id\":\"k6\",\"capabilities\":{}}]}"));
  api.on(
      "GET /api/v2/tailnet/-/keys/k3",
      json(
          200,
          "{\"id\":\"k3\",\"capabilities\":{\"devices\":{\"create\":{\"preauthorized\":true,\"tags\":[\"tag:c\"]}}}}"));
  api.on("GET /api/v2/tailnet/-/keys/k4", json(404, "{\"message\":\"not found\"}"));
  auto keys = tokenClient(api)->Keys(bg);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 3u);
  const Key& k1 = (*keys)[0];
  EXPECT_EQ(k1.ID, "k1");
  EXPECT_EQ(k1.KeyType, "auth");
  EXPECT_EQ(k1.Tags, std::vector<std::string>{"tag:a"});
  EXPECT_TRUE(k1.Reusable);
  EXPECT_FALSE(k1.Preauthorized);
  EXPECT_TRUE(k1.Invalid);
  EXPECT_EQ(k1.UserID, "u1");
  // Fraction and offset survive parsing and formatting; Expires, absent from the list, stays zero.
  EXPECT_EQ(base::formatRFC3339Nano(k1.Created), "2024-05-06T07:08:09.5+02:00");
  EXPECT_EQ(base::formatRFC3339Nano(k1.Revoked), "2024-06-01T00:00:00Z");
  EXPECT_TRUE(k1.Expires.isZero());
  EXPECT_EQ((*keys)[1].ID, "k3");
  EXPECT_EQ((*keys)[1].Tags, std::vector<std::string>{"tag:c"});
  EXPECT_TRUE((*keys)[1].Preauthorized);
  EXPECT_EQ((*keys)[2].ID, "k6");  // empty capabilities are still capabilities
  EXPECT_TRUE((*keys)[2].Tags.empty());
  std::vector<std::string> lines;
  for (auto& s : api.seen()) lines.push_back(s.line());
  EXPECT_THAT(lines, ::testing::ElementsAre("GET /api/v2/tailnet/-/keys?all=true", "GET /api/v2/tailnet/-/keys/k3",
                                            "GET /api/v2/tailnet/-/keys/k4"));

  // Any other failure of a fetch fails the list.
  api.on("GET /api/v2/tailnet/-/keys/k4", json(500, ""));
  // k4's route now answers 500, which fails the whole list with that request's APIError.
  keys = tokenClient(api)->Keys(bg);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "tailscale api: GET /api/v2/tailnet/-/keys/k4: 500 Internal Server Error");
}

// A 200 whose body can't be decoded fails with an "unexpected ..." prefix naming what was read: a
// key list that isn't a list, a time that isn't RFC 3339, a numeric id, a body that isn't JSON. A
// user answer without a loginName, even one that isn't an object, reports no login name.
TEST(Client, UndecodableAnswers) {
  struct Case {
    std::string line;
    std::string body;
    std::function<base::Status(Client&)> op;
    std::string prefix;
  } cases[] = {
      {"GET /api/v2/tailnet/-/keys?all=true", "{\"keys\":{}}",
       [](Client& c) -> base::Status { return status(c.Keys(bg)); }, "tailscale api: unexpected key list: "},
      {"GET /api/v2/tailnet/-/keys/k", "{\"id\":\"k\",\"created\":\"yesterday\"}",
       [](Client& c) -> base::Status { return status(c.Key(bg, "k")); }, "tailscale api: unexpected key: "},
      {"GET /api/v2/tailnet/-/devices?fields=all", "{\"devices\":[{\"id\":1}]}",
       [](Client& c) -> base::Status { return status(c.Devices(bg)); }, "tailscale api: unexpected device list: "},
      {"GET /api/v2/tailnet/-/devices?fields=all", "not json",
       [](Client& c) -> base::Status { return status(c.Devices(bg)); }, "tailscale api: unexpected device list: "},
      {"GET /api/v2/users/u", "{\"id\":\"u\"}", [](Client& c) -> base::Status { return status(c.UserLogin(bg, "u")); },
       "tailscale api: the user answer had no login name"},
      {"GET /api/v2/users/u", "[]", [](Client& c) -> base::Status { return status(c.UserLogin(bg, "u")); },
       "tailscale api: the user answer had no login name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " " + c.body);
    FakeAPI api;
    api.on(c.line, json(200, c.body));
    auto s = c.op(*tokenClient(api));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << s.error().message();
  }
}

// Unknown fields such as clientVersion are ignored and null tags read as none. toJSON writes empty
// lists as [] and leaves empty route lists out, and decodeDevice reads its output back into an
// equal Device.
TEST(Client, DevicesAndTheirJSONForm) {
  FakeAPI api;
  api.on("GET /api/v2/tailnet/-/devices?fields=all",
         json(200,
              "{\"devices\":[{\"id\":\"1\",\"nodeId\":\"nA\",\"name\":\"a.tail.ts.net\",\"hostname\":\"a\",\"user\":"
              "\"ann@example.com\",\"tags\":[\"tag:x\"],\"authorized\":true,\"created\":\"2024-01-01T00:00:00Z\","
              "\"os\":\"linux\",\"addresses\":[\"100.64.0.1\"],\"advertisedRoutes\":[\"10.0.0.0/8\"],\"enabledRoutes\":"
              "[],\"clientVersion\":\"1.2\"},{\"id\":\"2\",\"tags\":null}]}"));
  auto devices = tokenClient(api)->Devices(bg);
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 2u);
  const Device& d = (*devices)[0];
  EXPECT_EQ(d.NodeID, "nA");
  EXPECT_EQ(d.User, "ann@example.com");
  EXPECT_TRUE(d.Tagged());
  EXPECT_FALSE((*devices)[1].Tagged());
  EXPECT_EQ(
      base::encodeCompact(toJSON(d)),
      "{\"id\":\"1\",\"nodeId\":\"nA\",\"name\":\"a.tail.ts.net\",\"hostname\":\"a\",\"user\":\"ann@example.com\","
      "\"tags\":[\"tag:x\"],\"authorized\":true,\"created\":\"2024-01-01T00:00:00Z\",\"os\":\"linux\","
      "\"addresses\":[\"100.64.0.1\"],\"advertisedRoutes\":[\"10.0.0.0/8\"]}");
  EXPECT_EQ(
      base::encodeCompact(toJSON((*devices)[1])),
      "{\"id\":\"2\",\"nodeId\":\"\",\"name\":\"\",\"hostname\":\"\",\"user\":\"\",\"tags\":[],\"authorized\":false,"
      "\"created\":\"\",\"os\":\"\",\"addresses\":[]}");
  Device back;
  ASSERT_TRUE(decodeDevice(toJSON(d), "", back));
  EXPECT_EQ(back, d);
}

// A 200 whose body is empty, white space, or has an empty message and no data means valid. Data
// makes it a ValidationError, each item re-encoded compactly on its own line, with "policy tests
// failed" when the message is empty. A 400 is a ValidationError with its message only; other
// failures stay APIErrors.
TEST(Client, ValidatePolicyAnswers) {
  struct Case {
    std::string name;
    Answer answer;
    std::string err;  // empty: valid
    bool validation;
  } cases[] = {
      {"empty", json(200, ""), "", false},
      {"white space", json(200, " \n\t"), "", false},
      {"empty message and data", json(200, "{\"message\":\"\",\"data\":[]}"), "", false},
      {"empty object", json(200, "{}"), "", false},
      {"data without message", json(200, "{\"message\":\"\",\"data\":[ {\"a\": 1} ]}"),
       "tailscale rejected the policy: policy tests failed\n  {\"a\":1}", true},
      {"message and data", json(200, "{\"message\":\"test failed\",\"data\":[\"x\",2,null]}"),
       "tailscale rejected the policy: test failed\n  \"x\"\n  2\n  null", true},
      {"400", json(400, "{\"message\":\"line 3: unexpected comma\",\"data\":[\"ignored\"]}"),
       "tailscale rejected the policy: line 3: unexpected comma", true},
      {"not JSON", json(200, "ok!"), "tailscale api: unexpected validation answer: ", false},
      {"data not a list", json(200, "{\"data\":{}}"), "tailscale api: unexpected validation answer: ", false},
      {"server error", json(500, "{\"message\":\"down\"}"),
       "tailscale api: POST /api/v2/tailnet/-/acl/validate: 500 Internal Server Error: down", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    api.on("POST /api/v2/tailnet/-/acl/validate", c.answer);
    auto s = tokenClient(api)->ValidatePolicy(bg, "{}");
    if (c.err.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.err)) << s.error().message();
    // Cases whose expected text ends in ": " only fix the prefix; what follows it is not checked.
    if (c.err.ends_with(": ")) continue;
    EXPECT_EQ(s.error().message(), c.err);
    EXPECT_EQ(base::as<ValidationError>(s.error()) != nullptr, c.validation);
    EXPECT_EQ(base::as<APIError>(s.error()) != nullptr, !c.validation);
  }
}

// A read without an ETag fails, and a write with an empty one is refused before anything is sent.
TEST(Client, PolicyReadsAndWritesGoWithTheirETag) {
  FakeAPI api;
  api.on("GET /api/v2/tailnet/-/acl", json(200, "{}"));
  auto client = tokenClient(api);
  auto p = client->GetPolicy(bg);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "tailscale api: the policy came without an ETag, so it can't be updated safely");

  auto w = client->SetPolicy(bg, "{}", "");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "tailscale api: refusing to write the policy without the ETag it was read with");
  EXPECT_EQ(api.seen("POST /api/v2/tailnet/-/acl").size(), 0u);

  // The cases share one client and server; each replaces the POST route before writing.
  struct Case {
    Answer answer;
    std::string err;
    bool conflict, validation;
  } cases[] = {
      {json(412, "{\"message\":\"precondition failed\"}"),
       "tailscale api: POST /api/v2/tailnet/-/acl: 412 Precondition Failed: precondition failed", true, false},
      {json(400, "{\"message\":\"bad policy\"}"), "tailscale rejected the policy: bad policy", false, true},
      {json(200, "{}"), "", false, false},  // written; the answer may come without a new ETag
  };
  for (const auto& c : cases) {
    api.on("POST /api/v2/tailnet/-/acl", c.answer);
    auto r = client->SetPolicy(bg, "{}", "\"e\"");
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Body, "{}");
      // A write answered 200 without an ETag header leaves the result's ETag empty.
      EXPECT_EQ(r->ETag, "");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_EQ(IsConflict(r.error()), c.conflict);
    EXPECT_EQ(base::as<ValidationError>(r.error()) != nullptr, c.validation);
  }
}

// maxResponse is 10 << 20, 10485760 bytes; the body is 4096 bytes longer, is read only up to that
// limit, and the read still succeeds.
TEST(Client, ALongAnswerIsCutAtTenMiB) {
  FakeAPI api;
  api.on("GET /api/v2/tailnet/-/acl", {200, {{"ETag", "\"e\""}}, std::string(maxResponse + 4096, '/')});
  auto p = tokenClient(api)->GetPolicy(bg);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Body.size(), maxResponse);
}

}  // namespace
}  // namespace tsapi
