/*
 * Drives the daemon's control socket end to end. The Control fixture builds a daemon in a
 * temporary folder with fake nodes, listens on its Unix socket and runs serveControl on a thread
 * until TearDown closes the listener. raw() sends exact bytes and reads until the daemon closes,
 * while callDaemonWith exercises the real client. The tests cover the reply template, refusal when
 * no thread can be started, the 64 KiB request limit, the deadline, node listing and cert checks.
 * They also cover a byte-for-byte round trip of every command against the command table, the
 * errors for wrongly typed members, how the client reports a missing or silent daemon, and the
 * accept loop surviving descriptor exhaustion.
 */
#include "connector/core/control.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testfds.hpp"
#include "internal/tailnet/fake_node.hpp"

#include "internal/base/testdir.hpp"
#include "internal/base/testthreads.hpp"

#include "connector/core/commands.hpp"
#include "connector/daemon/control_server.hpp"
#include "connector/daemon/daemon.hpp"
#include "internal/base/log.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

using StartedNode = tailnet::FakeNode;

// Each test gets a fresh folder, a fresh daemon and its own accept thread.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    // Log lines are discarded during the test; TearDown restores the default output.
    base::setLogOutput([](std::string_view) {});
    auto sh = openSharing(dir_);
    ASSERT_TRUE(sh);
    // The node factory makes FakeNode instances, so published apps get nodes that never reach a
    // tailnet.
    d_ = std::make_shared<daemon>(dir_ + "/config.json", dir_, devOptions{}, *sh, std::make_unique<supervisors>(dir_),
                                  [] { return std::make_unique<StartedNode>(); });
    auto ln = httpx::Listener::listenUnix(socketPath(dir_));
    ASSERT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    // The accept loop runs until the listener is closed.
    server_ = std::thread([this] { serveControl(*d_, *ln_); });
  }
  void TearDown() override {
    // Closing the listener first is what makes serveControl return, so the join below can finish.
    ln_->close();
    server_.join();
    base::setLogOutput(nullptr);
  }
  // The daemon reads this file only on a reload.
  void writeConfig(const std::string& text) { std::ofstream(dir_ + "/config.json") << text; }

  // Sends raw bytes and reads until the daemon closes.
  std::string raw(const std::string& bytes, bool halfClose) {
    // A plain blocking socket, so the reads below wait for the daemon to close; SO_RCVTIMEO caps
    // each wait.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = socketPath(dir_);
    // Copies the terminating NUL along with the path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A daemon that stops reading early may close before it has everything.
    for (size_t sent = 0; sent < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a daemon that already closed into an error, not a SIGPIPE
      // that would end the test process.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // A half-close tells the daemon the request is over without closing the reading side.
    if (halfClose) ::shutdown(fd, SHUT_WR);
    timeval limit{5, 0};  // a daemon that waits for more fails the test rather than hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // When the receive timeout expires, the read fails with EAGAIN. The marker then makes the
    // comparison fail with a visible reason instead of an empty reply.
    if (n < 0 && errno == EAGAIN) out += "<still open>";
    ::close(fd);
    return out;
  }

  base::TestDir tmp_;
  std::string dir_;
  std::shared_ptr<daemon> d_;
  std::shared_ptr<httpx::Listener> ln_;
  std::thread server_;
};

// A command name the table doesn't know, including a missing one (""), gets ok false and processes
// null. "CMD" still names update-now, which this daemon refuses because it has no updater.
// Unparseable JSON, a cut-off value and a member that fails to decode all get no reply: the empty
// string.
TEST_F(Control, RepliesFollowTheTemplate) {
  struct Case {
    std::string request;
    bool halfClose;
    std::string reply;
  } cases[] = {
      {"{\"cmd\":\"frob\"}\n", false, "{\"ok\":false,\"error\":\"unknown command \\\"frob\\\"\",\"processes\":null}\n"},
      {"{\"slug\":\"x\"}", true, "{\"ok\":false,\"error\":\"unknown command \\\"\\\"\",\"processes\":null}\n"},
      // No newline and no close: one whole value is enough.
      {"{\"CMD\":\"update-now\"}", false,
       "{\"ok\":false,\"error\":\"this connector doesn't update itself: only a release build the service runs from "
       "the connector's bin folder does\",\"processes\":null}\n"},
      {"garbage\n", false, ""},
      {"{\"cmd\":", true, ""},
      {"{\"cmd\":\"status\",\"index\":\"not base64!\"}", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(raw(c.request, c.halfClose), c.reply) << c.request;
}

// A call that no thread can serve hears why at once, not at its deadline; the next is served.
TEST_F(Control, ACallWithoutAThreadHearsWhy) {
  std::string refused;
  {
    // While `none` lives, the test expects thread starts to fail, so startTask fails and the
    // accept loop answers through refuseControl.
    base::NoThreads none;
    ASSERT_TRUE(none.ok());
    refused = raw("{\"cmd\":\"status\"}\n", false);
  }
  // rfind with position 0 is a prefix test: the refusal names the failed "control call" start.
  EXPECT_EQ(refused.rfind("{\"ok\":false,\"error\":\"starting control call: ", 0), 0u) << refused;
  // Once threads can start again, the next call is served normally.
  EXPECT_EQ(raw("{\"cmd\":\"status\"}\n", false).rfind("{\"ok\":true,", 0), 0u);
}

// 64 << 10 is 65536 bytes. A request of exactly that size is answered, one byte more is closed
// unanswered, and spaces after a complete value are never counted.
TEST_F(Control, ARequestEndsWithin64KiB) {
  const std::string frob = "{\"ok\":false,\"error\":\"unknown command \\\"frob\\\"\",\"processes\":null}\n";
  auto padded = [](size_t size) {
    const std::string head = R"({"cmd":"frob","pad":")", tail = R"("})";
    // Pads with 'a' so the whole request is exactly `size` bytes.
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  struct Case {
    std::string request, reply;
  } cases[] = {
      {padded(64 << 10), frob},
      {padded((64 << 10) + 1), ""},                              // closed at the limit, without waiting for the rest
      {R"({"cmd":"frob"})" + std::string(70 << 10, ' '), frob},  // what follows the request doesn't count
  };
  // No half-close here: the daemon must decide from the bytes alone.
  for (const auto& c : cases) EXPECT_EQ(raw(c.request, false), c.reply) << c.request.size();
}

// A client that always has one more byte of a request that never ends, so no read ever waits.
class endlessConn : public httpx::Conn {
 public:
  using httpx::Conn::Conn;
  // Hands out one byte per call, about one per millisecond: first the prefix, then 'a' forever, so
  // the string member never closes.
  base::Result<size_t> readSome(char* buf, size_t n) override {
    // A zero-length read returns 0 without giving a byte.
    if (n == 0) return 0;
    std::this_thread::sleep_for(1ms);
    // After five seconds it reports end of input. A server that ignored its deadline would then
    // finish, but past the 2 s the test allows.
    if (httpx::Clock::now() > giveUp_) return 0;  // a server that ignores its deadline gets an end
    buf[0] = sent < prefix_.size() ? prefix_[sent] : 'a';
    ++sent;
    return 1;
  }
  // Bytes handed out so far; it shows that reading went on until the deadline.
  size_t sent = 0;

 private:
  // Opens a string member that is never closed, so no complete request ever arrives.
  const std::string prefix_ = R"({"cmd":"status","pad":")";
  const httpx::Clock::time_point giveUp_ = httpx::Clock::now() + 5s;
};

TEST_F(Control, TheDeadlineEndsARequestThatKeepsComing) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The connection wraps one end of the pair; fds[1] plays the client and sees what the daemon
  // writes.
  endlessConn conn(fds[0]);
  const auto began = httpx::Clock::now();
  // handleControl is called directly with a 300 ms deadline instead of the default 180 s.
  handleControl(*d_, conn, controlLimits{.deadline = 300ms});
  const auto took = httpx::Clock::now() - began;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // At about one byte per millisecond, more than 50 bytes means the daemon kept reading until the
  // deadline cut it off.
  EXPECT_GT(conn.sent, 50u);
  char c;
  // A read of 0 means end-of-file with nothing written: the connection's write side was closed
  // with no reply.
  EXPECT_EQ(::read(fds[1], &c, 1), 0);  // closed without a reply
  ::close(fds[1]);
}

TEST_F(Control, EveryReplyListsTheNodesSortedBySlug) {
  // Zed is listed first in the config, but the reply is expected to list ann first, ordered by
  // slug.
  writeConfig(R"({"apps":[{"name":"Zed","slug":"zed","port":4000},{"name":"Ann","slug":"ann","port":4001}]})");
  auto r = callDaemonWith(dir_, 5s, reloadRequest{});
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(r.reply->PID, ::getpid());
  EXPECT_FALSE(r.reply->Version.empty());
  ASSERT_EQ(r.reply->Apps.size(), 2u);
  EXPECT_EQ(r.reply->Apps[0]["slug"], "ann");
  // A fake node that has never served reports state "starting" and an empty backend.
  EXPECT_EQ(r.reply->Apps[0].dump(), R"({"name":"Ann","slug":"ann","port":4001,"state":"starting","backend":""})");
  // Only status fills Processes; other replies carry it as null.
  EXPECT_FALSE(r.reply->Processes);  // filled by "status" only

  auto st = callDaemonWith(dir_, 5s, statusRequest{});
  ASSERT_TRUE(st.reply);
  EXPECT_TRUE(st.reply->Processes);

  // A failed command keeps the node list but loses the template.
  restartRequest restart;
  // No app has this slug, so the command fails. The failure reply has ok false and pid 0, because
  // the error reply replaces the template, but the node list is still appended.
  restart.Slug = "nope";
  auto fr = callDaemonWith(dir_, 5s, restart);
  ASSERT_TRUE(fr.err);
  EXPECT_EQ(fr.err->message(), "no published app has the slug \"nope\"");
  ASSERT_TRUE(fr.reply);
  EXPECT_FALSE(fr.reply->OK);
  EXPECT_EQ(fr.reply->PID, 0);
  EXPECT_EQ(fr.reply->Apps.size(), 2u);

  // A broken configuration: the error comes back, the nodes stay.
  writeConfig("{");
  auto bad = callDaemonWith(dir_, 5s, reloadRequest{});
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(bad.err->message().starts_with(dir_ + "/config.json: invalid JSON")) << bad.err->message();
  EXPECT_EQ(bad.reply->Apps.size(), 2u);
}

TEST_F(Control, CertsChecksEachNodeOrTheOneNamed) {
  writeConfig(R"({"apps":[{"name":"Zed","slug":"zed","port":4000},{"name":"Ann","slug":"ann","port":4001}]})");
  // Reloads directly on the daemon, not through the socket, just to create the two nodes.
  ASSERT_TRUE(d_->reload());
  certsRequest req;
  auto all = callDaemonWith(dir_, 5s, req);
  ASSERT_TRUE(all.reply);
  EXPECT_EQ(all.reply->Certs.size(), 2u);
  // Naming a slug limits the check to that node; its certs entry is an error text, because a fake
  // node has no certificate.
  req.Slug = "zed";
  auto one = callDaemonWith(dir_, 5s, req);
  ASSERT_EQ(one.reply->Certs.size(), 1u);
  EXPECT_FALSE(one.reply->Certs["zed"].empty());
  // A node that never served port 443 wants no certificate yet, so the answer isn't recorded.
  EXPECT_FALSE(one.reply->Apps[1].contains("certificate"));
  // A slug that matches no node is not an error: the reply is ok with an empty certs map.
  req.Slug = "none";
  auto none = callDaemonWith(dir_, 5s, req);
  EXPECT_TRUE(none.reply->OK);
  EXPECT_TRUE(none.reply->Certs.empty());
}

// Each command's request and reply as the wire carries them, byte for byte: the request text
// read by the command's own record and written back, the reply text likewise.
template <class R>
std::string viaRecord(const base::Json& v) {
  // Each stage's failure is returned as a text with a prefix (envelope or record), so the tables
  // below can compare errors and results as plain strings.
  auto req = controlRequest::fromJSON(v);
  if (!req) return "envelope: " + req.error().message();
  auto r = req->as<R>();
  if (!r) return "record: " + r.error().message();
  return base::encodeCompact(requestJSON(*r));
}

// why labels the case; request and reply are the exact texts the wire is expected to carry.
struct goldenCommand {
  const char* why;
  std::string (*decodeEncode)(const base::Json&);
  const char* request;
  const char* reply;
};

// One node's status, as every golden reply lists it.
#define APPS R"("apps":[{"name":"Ann","slug":"ann","port":4001,"state":"serving","backend":"Running"}])"
// The opening of a successful reply: ok, pid and version, then the node list.
#define HEAD R"({"ok":true,"pid":42,"version":"1.2.3",)" APPS
#define INVITE                                                                                           \
  R"({"id":"0a1b2c3d4e","to":"Hal","person":"p1","app":"quiz","state":"sent","requestedBy":"terminal",)" \
  R"("created":"2026-03-07T07:05:00Z","expires":"2026-03-14T07:05:00Z","keyId":"k1"})"

// The request texts show a fixed member order: cmd, then the record's members, with "to" always
// present. The share cases show that false flags are left out. dev and selfUpdating appear only in
// the status reply, where they are true. Every reply except status's ends with processes null.
const goldenCommand kGolden[] = {
    {"status: the processes, the login shell and the sync's trouble", viaRecord<statusRequest>,
     R"({"cmd":"status","to":""})",
     R"({"ok":true,"pid":42,"version":"1.2.3","dev":true,)" APPS
     R"(,"syncError":"the tailnet refused","processes":{"ann":{"state":"running","pid":7}},)"
     R"("envError":"the login shell failed","envShell":"/bin/zsh","selfUpdating":true})"},
    {"reload: only the nodes, with the null processes every reply but status's has", viaRecord<reloadRequest>,
     R"({"cmd":"reload","to":""})", HEAD R"(,"processes":null})"},
    {"restart: the slug before the empty to; a failure keeps the nodes only", viaRecord<restartRequest>,
     R"({"cmd":"restart","slug":"ann","to":""})",
     R"({"ok":false,"error":"no published app has the slug \"nope\"",)" APPS R"(,"processes":null})"},
    {"certs: every node without a slug, by slug, an empty text for a good one", viaRecord<certsRequest>,
     R"({"cmd":"certs","to":""})", HEAD R"(,"certs":{"ann":"","zed":"no certificate yet"},"processes":null})"},
    {"update-now: the index and signature bytes in base64", viaRecord<updateNowRequest>,
     R"({"cmd":"update-now","to":"","index":"AP88Pg==","sig":"c2ln"})",
     HEAD R"(,"message":"updating to 1.3.0","processes":null})"},
    {"sync: the pass's outcome in the message", viaRecord<syncRequest>, R"({"cmd":"sync","to":""})",
     HEAD R"(,"message":"guest sync: 2 devices checked","processes":null})"},
    {"share: every member set", viaRecord<shareRequest>,
     R"({"cmd":"share","slug":"quiz","to":"Hal","person":"p1","existing":true,"review":true})",
     HEAD
     R"(,"share":{"invite":)" INVITE
     R"(,"link":"https://zantrobel.com/join#app=quiz","appName":"Quiz Night","devices":["phone"]},"processes":null})"},
    {"share: the empty flags left out", viaRecord<shareRequest>, R"({"cmd":"share","slug":"quiz","to":"Hal"})",
     R"x({"ok":false,"error":"the name \"Hal\" is taken (--existing)",)x" APPS R"(,"processes":null})"},
    {"share-cancel: the invite as stored", viaRecord<shareCancelRequest>,
     R"({"cmd":"share-cancel","to":"","id":"0a1b2c3d4e"})", HEAD R"(,"invite":)" INVITE R"(,"processes":null})"},
    {"guests: the guest list's view", viaRecord<guestsRequest>, R"({"cmd":"guests","to":""})",
     HEAD R"(,"guests":{"guests":[],"invites":[)" INVITE
          R"(],"unclaimed":[],"lastSync":"2026-03-07T07:05:00Z"},"processes":null})"},
    {"health: each node's peers", viaRecord<healthRequest>, R"({"cmd":"health","to":""})",
     HEAD R"(,"health":{"ann":[{"id":"n1","name":"phone.tail.ts.net","online":true,"login":"hal@example.com"}]},)"
          R"("processes":null})"},
    {"revoke: a person's devices of one app", viaRecord<revokeRequest>,
     R"({"cmd":"revoke","to":"","person":"p1","app":"quiz"})",
     HEAD R"(,"revoke":{"removed":null,"deletedDevices":["n1"],"retaggedDevices":["n3"],"canceledInvites":[)" INVITE
          R"(],"errors":["deleting n2 failed"]},"processes":null})"},
    {"revoke: one device by its ID", viaRecord<revokeRequest>, R"({"cmd":"revoke","to":"","id":"n1"})",
     HEAD
     R"(,"revoke":{"removed":[{"deviceId":"n1","person":"p1","name":"Hal","app":"quiz","deviceName":"phone",)"
     R"("inviteId":"0a1b2c3d4e","claimedAt":"2026-03-08T07:05:00Z","removedAt":"2026-03-09T07:05:00Z"}],"deletedDevices":null},)"
     R"("processes":null})"},
    {"make-shareable: the daemon's note", viaRecord<makeShareableRequest>,
     R"({"cmd":"make-shareable","slug":"quiz","to":""})",
     HEAD R"(,"message":"quiz is shareable now","processes":null})"},
};

#undef APPS
#undef HEAD
#undef INVITE

// Every golden request and reply must decode and re-encode to the same bytes. The command names
// they use must then equal the daemon's command table.
TEST_F(Control, EveryCommandsRequestAndReplyRoundTripByteForByte) {
  std::set<std::string> golden;
  for (const auto& c : kGolden) {
    SCOPED_TRACE(c.why);
    auto req = base::parseJSON(c.request);
    ASSERT_TRUE(req);
    EXPECT_EQ(c.decodeEncode(*req), c.request);
    // Collects the command names the golden cases use.
    golden.insert(controlRequest::fromJSON(*req)->Cmd);

    auto reply = base::parseJSON(c.reply);
    ASSERT_TRUE(reply);
    auto decoded = controlReply::fromJSON(*reply);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // A reply that re-encodes with different member order or spelling fails here.
    EXPECT_EQ(base::encodeCompact(decoded->toJSON()), c.reply);
  }
  // The table and the golden texts name the same commands, so a new one can't go unrecorded.
  std::set<std::string> table;
  // Builds the table from the fixture's daemon, as handleControl does for each call.
  const controlCommands commands = daemonCommands(*d_);
  // insert() returning false means the table holds the same name twice.
  for (const auto& c : commands.all()) EXPECT_TRUE(table.insert(std::string(c.name)).second) << c.name;
  EXPECT_EQ(table, golden);
}

// A record carries its own members only: another command's are no part of its request.
TEST(ControlRecords, ARecordReadsOnlyItsOwnMembers) {
  // The object carries members of several commands; each record keeps only its own.
  auto v = base::parseJSON(R"({"cmd":"restart","slug":"ann","id":"i","index":"AP88Pg==","review":true})");
  ASSERT_TRUE(v);
  // restart keeps slug, drops id, index and review, and writes the empty "to" itself.
  EXPECT_EQ(viaRecord<restartRequest>(*v), R"({"cmd":"restart","slug":"ann","to":""})");
  EXPECT_EQ(viaRecord<statusRequest>(*v), R"({"cmd":"status","to":""})");
  // Member names match without regard to case, as every record of the connector's does.
  auto upper = base::parseJSON(R"({"CMD":"update-now","Index":"AP88Pg=="})");
  ASSERT_TRUE(upper);
  auto req = controlRequest::fromJSON(*upper);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Cmd, "update-now");
  // Compared as a four-byte string so its first byte, a NUL, is part of the comparison instead of
  // ending it.
  EXPECT_EQ(req->as<updateNowRequest>()->Index, std::string("\x00\xff<>", 4));
}

// Hostile requests get no reply and a close; the daemon goes on answering.
TEST_F(Control, HostileRequestsAreClosedAndTheDaemonGoesOn) {
  // Nesting 1001 levels deep; like the other texts below it must get no reply and must not stop
  // the daemon.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  // Numbers beyond the range of a double, a byte that is not valid UTF-8 and a cmd of the wrong
  // type; each is half-closed, so the daemon has the whole request before it closes.
  for (const std::string& bytes : {std::string("1e999999\n"), std::string("-1e400"), std::string("{\"cmd\":1e400}"),
                                   std::string("{\"cmd\":\"status\",\"slug\":[1e999999]}"), deep,
                                   std::string("{\"cmd\":\"st\xff\"}"), std::string("{\"cmd\":[\"status\"]}")}) {
    SCOPED_TRACE(bytes.substr(0, 40));
    EXPECT_EQ(raw(bytes, true), "");
  }
  // The daemon still answers a well-formed call after all of these.
  auto r = callDaemonWith(dir_, 5s, statusRequest{});
  EXPECT_FALSE(r.err) << r.err->message();
  ASSERT_TRUE(r.reply);
  EXPECT_TRUE(r.reply->OK);
}

// Every member of the wrong type is an error naming it; none throws.
TEST(ControlRecords, WrongTypesAtEveryMember) {
  // Each request member read by a record that has it.
  struct requestCase {
    // The text, the record that reads it, and the exact error the decode must give.
    const char* text;
    std::string (*decodeEncode)(const base::Json&);
    const char* err;
  } requests[] = {
      {R"({"cmd":1})", viaRecord<statusRequest>,
       "envelope: json: cannot unmarshal number 1 into field cmd of type string"},
      {R"({"slug":{}})", viaRecord<restartRequest>,
       "record: json: cannot unmarshal object into field slug of type string"},
      {R"({"to":[]})", viaRecord<shareRequest>, "record: json: cannot unmarshal array into field to of type string"},
      {R"({"person":true})", viaRecord<revokeRequest>,
       "record: json: cannot unmarshal bool into field person of type string"},
      {R"({"existing":"yes"})", viaRecord<shareRequest>,
       "record: json: cannot unmarshal string into field existing of type bool"},
      {R"({"id":1.5})", viaRecord<shareCancelRequest>,
       "record: json: cannot unmarshal number 1.5 into field id of type string"},
      {R"({"app":-1})", viaRecord<revokeRequest>,
       "record: json: cannot unmarshal number -1 into field app of type string"},
      {R"({"review":0})", viaRecord<shareRequest>,
       "record: json: cannot unmarshal number 0 into field review of type bool"},
      {R"({"index":5})", viaRecord<updateNowRequest>,
       "record: json: cannot unmarshal number 5 into field index of type string"},
      {R"({"sig":"@@@@"})", viaRecord<updateNowRequest>, "record: illegal base64 data at input byte 0"},
      {R"("status")", viaRecord<statusRequest>,
       "envelope: json: cannot unmarshal string into value of type controlRequest"},
      {R"(["share"])", viaRecord<shareRequest>,
       "envelope: json: cannot unmarshal array into value of type controlRequest"},
  };
  // Reply texts that must fail to decode, each with its exact error.
  struct Case {
    const char* text;
    const char* err;
  } replies[] = {
      {R"({"ok":"true"})", "json: cannot unmarshal string into field ok of type bool"},
      {R"({"error":false})", "json: cannot unmarshal bool into field error of type string"},
      {R"({"pid":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field pid of type int"},
      {R"({"pid":1.0})", "json: cannot unmarshal number 1.0 into field pid of type int"},
      {R"({"apps":{}})", "json: cannot unmarshal object into field apps of type list"},
      {R"({"certs":[]})", "json: cannot unmarshal array into field certs of type map of texts"},
      {R"({"certs":{"a":1}})", "json: cannot unmarshal number 1 into field certs.a of type string"},
      {R"({"health":"x"})", "json: cannot unmarshal string into field health of type map of peer lists"},
      {R"({"processes":[]})", "json: cannot unmarshal array into field processes of type map of process statuses"},
      {R"({"selfUpdating":1})", "json: cannot unmarshal number 1 into field selfUpdating of type bool"},
  };
  // EXPECT_NO_THROW checks that each bad member comes back as an error value; none may escape as
  // an exception.
  for (const auto& c : requests) {
    auto v = base::parseJSON(c.text);
    ASSERT_TRUE(v) << c.text;
    std::string got;
    EXPECT_NO_THROW(got = c.decodeEncode(*v));
    EXPECT_EQ(got, c.err);
  }
  for (const auto& c : replies) {
    auto v = base::parseJSON(c.text);
    ASSERT_TRUE(v) << c.text;
    // Starts from a good value, so ASSERT_FALSE shows that fromJSON returned an error in its
    // place.
    base::Result<controlReply> r = controlReply{};
    EXPECT_NO_THROW(r = controlReply::fromJSON(*v));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(ControlClient, NoDaemonIsQuickAndDistinct) {
  base::TestDir tmp;
  const std::string& dir = tmp.path();
  auto start = std::chrono::steady_clock::now();
  // With no socket at all, the call fails with errDaemonDown well within its 10 s limit.
  auto r = callDaemonWith(dir, 10s, statusRequest{});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::is(*r.err, errDaemonDown()));
  EXPECT_EQ(r.err->message(), "the Zantrobel connector isn't running");

  // A listener that never accepts: once its backlog is full, connecting gives up after 1 s.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = socketPath(dir);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 and no accept: queued connections are never taken.
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<int> fillers;
  // Non-blocking connects fill the backlog; their results are ignored because some are expected
  // not to complete.
  for (int i = 0; i < 8; ++i) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  // The timer restarts here, so only the call to a full listener is measured.
  start = std::chrono::steady_clock::now();
  auto full = callDaemonWith(dir, 10s, statusRequest{});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(full.err);
  EXPECT_TRUE(base::is(*full.err, errDaemonDown()));
  // The client gives up after about a second, far short of its 10 s limit, and still reports the
  // daemon as down.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  for (int c : fillers) ::close(c);
  ::close(fd);

  // Something that accepts and closes without a reply.
  ::unlink(path.c_str());
  auto ln = httpx::Listener::listenUnix(path);
  ASSERT_TRUE(ln);
  // Accepts one connection and reads part of the request, then lets the connection go without
  // writing anything.
  std::thread t([&] {
    auto c = (*ln)->accept();
    char buf[64];
    if (c) (void)(*c)->readSome(buf, sizeof buf);
  });
  auto closed = callDaemonWith(dir, 10s, statusRequest{});
  t.join();
  ASSERT_TRUE(closed.err);
  // A peer that closes without replying is reported as an EOF, not as the daemon being down.
  EXPECT_EQ(closed.err->message(), "the connector didn't answer: EOF");
}

}  // namespace
}  // namespace connector

#include <dirent.h>
#include <sys/resource.h>

namespace connector {
namespace {

TEST_F(Control, TheAcceptLoopOutlastsRunningOutOfDescriptors) {
  // The client's socket is made before the limit is tightened, so it doesn't need a free
  // descriptor later.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = socketPath(dir_);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  timeval fiveSeconds{5, 0};  // a loop that gave up leaves the read unanswered: fail, don't hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  // The soft limit is set to the number of descriptors base::openDescriptors reports as already
  // open, so the daemon's next accept fails with EMFILE. The limit is process-wide.
  tight.rlim_cur = static_cast<rlim_t>(base::openDescriptors());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The daemon can't take this connection while no descriptor is free...
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "{\"cmd\":\"frob\"}\n";
  // The request waits in the socket until the daemon can accept the connection.
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // This gives the accept loop several failed tries at its 50 ms pause before the limit is
  // restored.
  std::this_thread::sleep_for(200ms);
  ::setrlimit(RLIMIT_NOFILE, &old);
  // ...and takes it once one is.
  std::string out;
  char buf[512];
  // Reads until the daemon closes; the receive timeout ends this if the loop never recovered.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A reply naming frob shows that the very connection queued during the shortage was served.
  EXPECT_EQ(out, "{\"ok\":false,\"error\":\"unknown command \\\"frob\\\"\",\"processes\":null}\n");
}

}  // namespace
}  // namespace connector
