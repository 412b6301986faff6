/*
 * Tests for the MCP tool layer. A golden string pins the tool table, and table cases cover
 * unknownArgs, callTool's refusals, personFixes and addressNote. No refusal may write the config
 * file. ownCopy is tested twice: once against a real loopback listener the test holds itself, and
 * once through an injected portProbe whose listener table each case supplies.
 */
#include "connector/daemon/mcptools.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/core/cmdline.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using base::Json;

// Each schema is compared as compact JSON with its keys in alphabetical order. The annotations and
// the tool record keep member order instead, as the checks after the golden string show.
TEST(MCPTools, TheTableAndItsSchemas) {
  // Each tool's name, hints (read-only, destructive, idempotent, open world) and input schema.
  const std::string golden = R"(guide tftf {"additionalProperties":false,"properties":{},"type":"object"}
status tftf {"additionalProperties":false,"properties":{},"type":"object"}
doctor fftt {"additionalProperties":false,"properties":{},"type":"object"}
check_app fftt {"additionalProperties":false,"properties":{"slug":{"type":"string"}},"required":["slug"],"type":"object"}
publish fttt {"additionalProperties":false,"properties":{"name":{"description":"app name shown in Zantrobel","type":"string"},"port":{"description":"required for a new app; an existing app keeps its port when this is left out","maximum":65535,"minimum":1,"type":"integer"},"slug":{"description":"identifies the app, and is its tailnet hostname; default derived from the name. Pass the existing slug to rename or update an app","type":"string"}},"required":["name"],"type":"object"}
unpublish fttt {"additionalProperties":false,"properties":{"slug":{"type":"string"}},"required":["slug"],"type":"object"}
feedback_list tftf {"additionalProperties":false,"properties":{"app":{"type":"string"},"limit":{"maximum":200,"minimum":1,"type":"integer"}},"type":"object"}
logs tftf {"additionalProperties":false,"properties":{"lines":{"maximum":1000,"minimum":1,"type":"integer"},"slug":{"type":"string"}},"required":["slug"],"type":"object"}
restart_app ffff {"additionalProperties":false,"properties":{"slug":{"type":"string"}},"required":["slug"],"type":"object"}
)";
  std::string got;
  // Each tool gets four letters. For example, "tftf" for guide means read-only and idempotent, but
  // neither destructive nor open world.
  auto tf = [](bool b) { return b ? 't' : 'f'; };
  for (const auto& t : mcpTools()) {
    const auto& a = t.annotations;
    got += t.name + " " + tf(a.readOnly) + tf(a.destructive) + tf(a.idempotent) + tf(a.openWorld) + " " +
           base::encodeCompact(t.inputSchema) + "\n";
  }
  EXPECT_EQ(got, golden);
  // Every member is written, the false hints too, in the record's order.
  EXPECT_EQ(
      base::encodeCompact(mcpTools()[8].toJSON()["annotations"]),
      R"({"title":"Restart an app","readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false})");
  std::string keys;
  const Json guide = mcpTools()[0].toJSON();
  // This relies on items() giving keys in insertion order, so the expected string is the record's
  // member order.
  for (const auto& [k, v] : guide.items()) keys += k + " ";
  EXPECT_EQ(keys, "name description inputSchema annotations ");
}

TEST(UnknownArgs, RefusesNamesOutsideTheSchema) {
  // An empty err means the call must pass. Both null and {} count as no arguments at all.
  const struct {
    std::string tool, args, err;
  } cases[] = {
      {"guide", "null", ""},
      {"guide", "{}", ""},
      {"feedback_list", R"({"app":"x","limit":3})", ""},
      {"guide", R"({"x":1})", R"(guide takes no arguments, not "x")"},
      {"doctor", R"({"slug":"x"})", R"(doctor takes no arguments, not "slug")"},
      {"publish", R"({"name":"a","run":"npm start"})", R"(publish takes only name, port, slug, not "run")"},
      {"logs", R"({"slug":"s","b":1,"a":2})", R"(logs takes only lines, slug, not "a", "b")"},
      {"check_app", R"({"Slug":"s"})", R"(check_app takes only slug, not "Slug")"},
      {"guide", R"({"say \"hi\"\n":1})", R"(guide takes no arguments, not "say \"hi\"\n")"},
      {"guide", "[1]", "bad arguments: json: cannot unmarshal array into value of type object"},
      {"frob", "{}", R"(unknown tool "frob")"},
  };
  // In the logs case the arguments arrive as b, a, yet the message lists the allowed names as
  // "lines, slug" and the refused ones as "a", "b". Both lists come out sorted whatever the order
  // given. A key holding quotes and a newline is quoted back escaped.
  for (const auto& c : cases) {
    auto s = unknownArgs(c.tool, Json::parse(c.args));
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.tool << " " << c.args << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s) << c.tool << " " << c.args;
    EXPECT_EQ(s.error().message(), c.err);
    // Only the unknown tool's error carries errUnknownTool's identity, so callTool turns just that
    // one into a protocol error. Refused argument names stay ordinary errors that the agent sees.
    EXPECT_EQ(base::is(s.error(), errUnknownTool()), c.tool == "frob") << c.tool;
  }
}

TEST(CallTool, RefusesBeforeRunning) {
  base::TestDir dir("zt-tools");
  const paths p{dir / "my conf/config.json", dir / "state"};
  const struct {
    std::string tool, args, err;
  } cases[] = {
      {"publish", R"({"port":"5173"})", "bad arguments: json: cannot unmarshal string into field port of type int"},
      {"publish", R"({"port":5173.5})",
       "bad arguments: json: cannot unmarshal number 5173.5 into field port of type int"},
      {"logs", "7", "bad arguments: json: cannot unmarshal number 7 into value of type object"},
      {"publish", R"({"name":"Shopping List"})",
       "port is required for a new app; to change an existing one, pass its slug"},
      {"publish", R"({"name":"Bad\u001b[2JName","port":5173})", "the app name can't contain control characters"},
      {"publish", R"({"name":"Ba\u0085d","port":5173})", "the app name can't contain control characters"},
      {"nope", "{}", R"(unknown tool "nope")"},
  };
  for (const auto& c : cases) {
    auto got = callTool(c.tool, Json::parse(c.args), p);
    ASSERT_FALSE(got) << c.tool << " " << c.args;
    EXPECT_EQ(got.error().message(), c.err);
  }
  // The config file still doesn't exist after every refusal, so each one happens before anything
  // is saved.
  std::ifstream saved(p.config);
  EXPECT_FALSE(saved.good()) << "nothing was saved";

  // publish tells why it can't take a command, and the line the person runs instead.
  auto run = callTool("publish", Json::parse(R"({"name":"Shopping List","run":"npm start"})"), p);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(),
            "publish takes only name, port, slug, not \"run\". This server can't set the command the connector runs "
            "for an app, which would run as the person. " +
                runNote(p, "shopping-list"));
  // The folder and command placeholders stay in single quotes for the person to fill in.
  EXPECT_TRUE(run.error().message().ends_with(" publish --config \"" + p.config + "\" --state \"" + p.state +
                                              "\" --slug shopping-list --dir '<folder>' --run '<command>'"))
      << run.error().message();
}

TEST(CallTool, GuideIsTheGuideUnchanged) {
  // Json() is null, as for a call without arguments. Paths that don't exist show guide needs no
  // config.
  auto got = callTool("guide", Json(), paths{"/nonexistent/config.json", "/nonexistent/state"});
  ASSERT_TRUE(got);
  const auto* text = std::get_if<std::string>(&*got);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->starts_with("# ")) << text->substr(0, 40);
  // The text result arrives unescaped: the '<' survives here, and escaping is left to the line
  // loop.
  EXPECT_NE(text->find('<'), std::string::npos) << "a text result is raw; the line loop escapes it";
}

TEST(PersonFixes, RewritesWhatOnlyThePersonCanDo) {
  // personFixes only touches findings that are not ok, belong to the app passed in and carry one
  // of the handled names. Each case gives the expected fix and actor, or the untouched ones.
  const paths p{"/tmp/c.json", "/tmp/s"};
  const std::string how = "HOW";
  const std::string ownCopyFirst = "If it's the person's own copy, they stop it (Ctrl-C in its terminal), and the "
                                   "connector starts its own. If it's another program, ";
  const std::string logsLast = ". Otherwise the logs tool says why the connector's copy isn't staying up.";
  // Three app variants are used: plain has no start command, shared is Shareable, and running has
  // Run and Dir set, so the connector runs it.
  App plain{.Name = "Notes", .Slug = "notes", .Port = 3000};
  App shared = plain;
  shared.Shareable = true;
  App running = plain;
  running.Run = "npm start";
  running.Dir = "/src/notes";
  const struct {
    const char* name;
    App app;
    Check in;
    std::string fix, actor;  // the unchanged fix and actor when not rewritten
  } cases[] = {
      {"port-in-use",
       plain,
       {"port-in-use", "notes", checkStatus::fail, "m", "old", "agent"},
       ownCopyFirst + "publish the app on a port of its own (the publish tool's port)" + logsLast,
       "person"},
      {"port-in-use of a shareable app",
       shared,
       {"port-in-use", "notes", checkStatus::fail, "m", "old", "agent"},
       ownCopyFirst + "the person gives the app a port of its own, in a terminal: " + zantrobelCommand() +
           " publish --config \"/tmp/c.json\" --state \"/tmp/s\" --slug notes --port <n>" + logsLast,
       "person"},
      {"port-listening",
       plain,
       {"port-listening", "notes", checkStatus::fail, "nothing is listening on 127.0.0.1:3000", "old", "agent"},
       "Nothing runs Notes: the person starts it, or has the connector run it. If it listens on another port, publish "
       "that port. HOW",
       "person"},
      {"port-listening, the connector runs it",
       running,
       {"port-listening", "notes", checkStatus::fail, "m", "old", "agent"},
       "old",
       "agent"},
      {"port-listening, AirPlay",
       plain,
       {"port-listening", "notes", checkStatus::fail, "port 3000 is held by macOS's AirPlay Receiver", "old", "person"},
       "old",
       "person"},
      {"port-beside-copy",
       plain,
       {"port-beside-copy", "notes", checkStatus::warn, "m", "old", "agent"},
       "If it's the person's own copy, they stop it (Ctrl-C in its terminal), since two copies share the data file.",
       "person"},
      {"temporary-folder",
       running,
       {"temporary-folder", "notes", checkStatus::warn, "m", "old", "agent"},
       "The person keeps the project in a lasting folder, such as ~/src, and has the connector run it there: " +
           zantrobelCommand() + " publish --config \"/tmp/c.json\" --state \"/tmp/s\" --slug notes --dir '<folder>'",
       "person"},
      {"an ok finding", plain, {"port-in-use", "notes", checkStatus::ok, "m", "old", "agent"}, "old", "agent"},
      {"another app's finding", plain, {"port-in-use", "blog", checkStatus::fail, "m", "old", "agent"}, "old", "agent"},
      {"another finding", plain, {"upstream", "notes", checkStatus::fail, "m", "old", "agent"}, "old", "agent"},
  };
  for (const auto& c : cases) {
    // Only Fix and Actor may change. The line at the end of the loop checks that Message never
    // does.
    std::vector<Check> checks{c.in};
    personFixes(p, checks, how, c.app);
    EXPECT_EQ(checks[0].Fix, c.fix) << c.name;
    EXPECT_EQ(checks[0].Actor, c.actor) << c.name;
    EXPECT_EQ(checks[0].Message, c.in.Message) << c.name;
  }
}

// A note appears only when State is serving and no "certificate" finding is present. Other
// problems, such as port-listening, don't suppress it. A new app (Replaced false) gets sentence b
// before sentence a.
TEST(AddressNote, OnlyForAServingNodeWithItsCertificate) {
  const std::string a = "The app's address opens in a browser only on a device running the Tailscale app signed in to "
                        "the person's own Tailscale account, so say so whenever you give it to them.";
  const std::string b = "Tell the person the app opens in Zantrobel on their phone, signed in to their own Tailscale "
                        "account (the first time, they choose to use their own computers, then tap Connect). ";
  const Check cert{"certificate", "notes", checkStatus::warn, "no certificate yet"};
  const Check port{"port-listening", "notes", checkStatus::fail, "nothing is listening"};
  const struct {
    const char* name;
    std::optional<nodeState> state;
    bool replaced;
    std::vector<Check> problems;
    std::string note;
  } cases[] = {
      {"new and serving", nodeState::serving, false, {port}, b + a},
      {"updated and serving", nodeState::serving, true, {}, a},
      {"a certificate problem", nodeState::serving, false, {port, cert}, ""},
      {"needs a login", nodeState::needsLogin, false, {}, ""},
      {"no node seen", std::nullopt, true, {}, ""},
  };
  for (const auto& c : cases) {
    publishResult r;
    r.State = c.state;
    r.Replaced = c.replaced;
    r.Problems = c.problems;
    EXPECT_EQ(addressNote(r), c.note) << c.name;
  }
}

// A listening socket on 127.0.0.1 held by the test itself; its port.
struct heldPort {
  // fd stays -1 if socket fails, and port stays 0 if bind or listen fails. The test asserts on
  // port.
  int fd = -1;
  int port = 0;
  heldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for any free port, and getsockname then reads back which
    // one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 4) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // The socket is closed on destruction, so the port stops answering once the object leaves scope.
  ~heldPort() { ::close(fd); }
};

// This reads the process name from /proc/self/comm, which is Linux-specific. ownCopy is expected
// to name the test's own listener with it.
std::string ownName() {
  std::ifstream f("/proc/self/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

TEST(OwnCopy, NamesWhatAnswersOnThePort) {
  // The default probe finds the test process itself listening, so the note names its comm name and
  // getpid().
  heldPort held;
  ASSERT_NE(held.port, 0);
  App app{.Name = "Notes", .Slug = "notes", .Port = held.port};
  EXPECT_EQ(ownCopy(app), fmt::format("Something already answers on port {} ({}, pid {}), probably the person's own "
                                      "copy: they stop it (Ctrl-C in its terminal) before running this, since the "
                                      "connector runs its own on the same port.",
                                      held.port, ownName(), ::getpid()));
  App running = app;
  running.Run = "npm start";
  // An app with a Run command gets no note, because whatever answers is taken to be the
  // connector's own copy.
  EXPECT_EQ(ownCopy(running), "") << "the connector's own copy";

  int closed = 0;
  {
    // The block ends the listener before ownCopy runs, so nothing answers on that port and the
    // note is empty.
    heldPort gone;
    closed = gone.port;
  }
  EXPECT_EQ(ownCopy(App{.Name = "Notes", .Slug = "notes", .Port = closed}), "") << "nothing answers";
}

// Here accepts always reports the port as answering, so only the listener table decides what goes
// in the parentheses.
TEST(OwnCopy, WhatTheListenerTableTells) {
  const std::string tail = ", probably the person's own copy: they stop it (Ctrl-C in its terminal) before running "
                           "this, since the connector runs its own on the same port.";
  const App app{.Name = "Notes", .Slug = "notes", .Port = 3000};
  // pid 0 leaves the parentheses out, and a pid without a name reads "a process". A long name is
  // cut to 40 characters plus "...". The last case gives a single listener named ControlCenter and
  // expects no note, even though the port accepts.
  const struct {
    const char* name;
    std::vector<listener> listeners;
    std::string note;
  } cases[] = {
      {"no listeners to be seen", {}, "Something already answers on port 3000" + tail},
      {"another user's process, no pid to name",
       {{0, "", "127.0.0.1:3000"}},
       "Something already answers on port 3000" + tail},
      {"a process without a name",
       {{41, "", "127.0.0.1:3000"}},
       "Something already answers on port 3000 (a process, pid 41)" + tail},
      {"a long name",
       {{42, "a-very-long-process-name-that-goes-on-and-on-and-on", "[::]:3000"}},
       "Something already answers on port 3000 (a-very-long-process-name-that-goes-on-an..., pid 42)" + tail},
      {"only AirPlay Receiver", {{7, "ControlCenter", "0.0.0.0:3000"}}, ""},
  };
  for (const auto& c : cases) {
    portProbe probe;
    probe.accepts = [](const std::string&, int) { return true; };
    probe.listeners = [&](int) -> base::Result<std::vector<listener>> { return c.listeners; };
    EXPECT_EQ(ownCopy(app, probe), c.note) << c.name;
  }
}

// agentRunNote puts the agent's own steps first: stop its copy by pid, then fill in the
// placeholders. The unchanged runNote follows.
TEST(AgentRunNote, TellsTheAgentWhatToDoFirst) {
  const paths p{"/tmp/c.json", "/tmp/s"};
  EXPECT_EQ(agentRunNote(p, "notes"),
            "The app has no start command yet, so nothing keeps it running or starts it after a restart. Stop any "
            "copy you started, by its pid, never with pkill by name. Then fill in <folder> and <command> yourself, "
            "and when you can't run the line, give the person the filled-in line as a step only they can do. " +
                runNote(p, "notes"));
}

}  // namespace
}  // namespace connector
