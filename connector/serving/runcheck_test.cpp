/*
 * Table-driven tests for the run-check helpers: parsing the app's command word, flags left empty,
 * settling the run folder, command lookup, who holds the app's port, and rewriting a failed
 * listening finding while the app starts. Each helper gets plain strings or fakes and returns a
 * Check whose ID, Status, App, Actor, Message and Fix are compared exactly. Port helpers read the
 * system only through a portProbe, which FakePorts builds from lambdas over its own fields.
 * Command lookup gets its login environment from the commandLookup that the CommandFound fixture
 * builds. ScopedEnv and inWorkingFolder change process-wide state around a call and put it back
 * before the next case.
 */
#include "connector/serving/runcheck.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// Uses lstat, so a dangling symlink at path still counts as existing; the hostile-command tests
// rely on this so that any leftover mark is caught.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets an environment variable for one test; the tests of this file run on one thread.
class ScopedEnv {
 public:
  // Saves the current value, if there is one, before overwriting, so the destructor can tell "was
  // unset" from "was empty".
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts the saved value back, or removes the variable if it had none, so later tests see the
  // environment they started with.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is stored, so name must outlive the object; every caller here passes a string
  // literal.
  const char* name_;
  // Empty when the variable was absent before construction.
  std::optional<std::string> old_;
};

// Runs f in another working folder.
template <class F>
auto inWorkingFolder(const std::string& dir, F f) {
  // The getcwd result is NUL-terminated inside this buffer, so old.c_str() is the full path even
  // though the string keeps its 4096 size.
  std::string old(4096, '\0');
  EXPECT_NE(::getcwd(old.data(), old.size()), nullptr);
  // A failed getcwd or chdir is reported but does not stop f from running, so a later case could
  // run in the wrong folder.
  EXPECT_EQ(::chdir(dir.c_str()), 0);
  auto r = f();
  // Restores the previous folder before returning, so the next case starts from the same place.
  EXPECT_EQ(::chdir(old.c_str()), 0);
  return r;
}

// Only a plain first word counts: assignments, operators, subshells, expansions, quoting, escapes,
// globs and a tilde at the start all give an empty word. Later words may hold anything.
TEST(CommandWord, OnlySimpleCommandsGiveAWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"npm run dev", "npm"},
      {"  node   server.js  ", "node"},
      {"./venv/bin/python app.py", "./venv/bin/python"},
      {"/usr/bin/env node x.js", "/usr/bin/env"},
      {"node \"$PORT\"", "node"},  // later words may hold what the shell expands
      {"", ""},
      {"   ", ""},
      {"PORT=3000 node server.js", ""},
      {"npm install && npm start", ""},
      {"a; b", ""},
      {"a | b", ""},
      {"(cd x; y)", ""},
      {"node `which x`", ""},
      {"node\nrm -rf x", ""},
      {"$HOME/bin/app", ""},
      {"$(touch /tmp/x)", ""},
      {"~/bin/app", ""},
      {"\"my tool\" x", ""},
      {"'tool' x", ""},
      {"to\\ol", ""},
      {"bin/*", ""},
      {"a?", ""},
      {"[x", ""},
      {"{a,b}", ""},
  };
  // Streaming run names the failing case, since the table has no case names.
  for (const auto& [run, want] : cases) EXPECT_EQ(commandWord(run), want) << run;
}

// The check names the first port or address flag left empty, either with no value or with `=` and
// nothing after it, or an address that ends in a colon with no port; other flags and whole
// addresses give nothing.
TEST(EmptyFlagCheck, NamesTheFirstFlagWithoutAValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vite --port", "--port"},
      {"vite --port= --host 0.0.0.0", "--port"},
      {"vite --host --port 5173", "--host"},
      {"flask run -p -H 127.0.0.1", "-p"},
      {"app -H= --bind x", "-H"},
      {"app --bind", "--bind"},
      {"http-server -a 127.0.0.1:", "the address 127.0.0.1:"},
      {"app --listen=localhost:", "the address localhost:"},
      {"app [::1]:", "the address [::1]:"},
      {"vite --port 3000", ""},
      {"vite --port=3000", ""},
      {"app --listen=localhost:3000", ""},
      {"app 127.0.0.1:3000", ""},
      {"app --verbose=", ""},  // not a port or address flag
      {"app 1234.0.0.1:", ""},
      {"", ""},
  };
  // One App is reused for every case and only Run changes, so the expected text is built from run
  // alone.
  App app{.Name = "Notes", .Slug = "notes", .Port = 3000};
  for (const auto& [run, want] : cases) {
    app.Run = run;
    auto c = emptyFlagCheck(app);
    if (want.empty()) {
      // c is empty on the expected path, so the ternary keeps the failure text from reading a
      // missing Message.
      EXPECT_FALSE(c) << run << ": " << (c ? c->Message : "");
      continue;
    }
    // Stops this case if nothing came back, because the next line reads c->Message.
    ASSERT_TRUE(c) << run;
    EXPECT_EQ(c->Message, "in the command `" + run + "`, " + want +
                              " has no value, which is what a $PORT in double quotes leaves when the shell that ran "
                              "publish has none")
        << run;
  }
  // A fixed case checks the fields that stay the same for every warning: ID, warn status, the
  // app's slug, agent as actor, and the single-quote fix.
  app.Run = "vite --port";
  auto c = emptyFlagCheck(app);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "flag-value");
  EXPECT_EQ(c->Status, checkStatus::warn);
  EXPECT_EQ(c->App, "notes");
  EXPECT_EQ(c->Actor, "agent");
  EXPECT_EQ(c->Fix,
            "Publish again with the command in single quotes, so the connector's shell fills in $PORT when it starts "
            "the app: zantrobel publish --slug notes --run '<command>'");
}

// Covers how --run and --dir combine with the stored App: a blank --run clears the command, and a
// --dir without a command is an error. The folder is expanded from ~, cleaned, resolved against
// the working folder and must be an existing directory.
TEST(ResolveRun, SettlesCommandAndFolder) {
  base::TestDir home("zthome");
  ASSERT_EQ(::mkdir((home / "app").c_str(), 0755), 0);
  std::ofstream(home / "file") << "x";
  // Points HOME at the test folder, so ~ in --dir expands to home.path().
  ScopedEnv env("HOME", home.path());
  const App none;
  // Its Dir does not exist, which shows that a stored folder is kept as it is without being
  // checked again.
  const App stored{.Name = "N", .Slug = "n", .Port = 1, .Run = "node s.js", .Dir = "/gone/since"};
  using opt = std::optional<std::string>;
  struct Case {
    const char* name;
    App existing;
    opt run, dir;
    resolvedRun want;
    std::string err;
  };
  // A non-empty err means the call must fail with exactly that message; otherwise want holds the
  // expected run and dir.
  const std::vector<Case> cases = {
      {"blank --run removes the command", stored, "   ", std::nullopt, {}, ""},
      {"blank --run with --dir is refused",
       stored,
       " ",
       "/tmp",
       {},
       "--dir is where the app's command runs, and it has none: give one with --run"},
      {"empty --dir without a command is fine", none, std::nullopt, "", {}, ""},
      {"no command at all", none, std::nullopt, std::nullopt, {}, ""},
      {"stored folder is kept without a test", stored, std::nullopt, std::nullopt, {"node s.js", "/gone/since"}, ""},
      {"--run is trimmed and keeps the stored folder",
       stored,
       "  npm start\t",
       std::nullopt,
       {"npm start", "/gone/since"},
       ""},
      {"~/app is under the home folder", none, "npm start", "~/app", {"npm start", home / "app"}, ""},
      {"~ alone", none, "x", "~", {"x", home.path()}, ""},
      {"absolute --dir is cleaned", none, "x", home.path() + "/app/../app/", {"x", home / "app"}, ""},
      {"relative --dir is taken from the working folder", none, "x", "app", {"x", home / "app"}, ""},
      {"no --dir is the working folder", none, "x", std::nullopt, {"x", home.path()}, ""},
      {"~bob/app stays as written",
       none,
       "x",
       "~bob/app",
       {},
       "stat " + home.path() + "/~bob/app: no such file or directory"},
      {"a file is no folder", none, "x", "~/file", {}, home.path() + "/file isn't a directory"},
  };
  for (const auto& c : cases) {
    // Every case runs with home as the working folder, so a relative --dir such as "app", or the
    // unexpanded "~bob/app", resolves under it.
    auto got = inWorkingFolder(home.path(), [&] { return resolveRun(c.existing, c.run, c.dir); });
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      continue;
    }
    // The streamed text is built only when the assertion fails, so got.error() is read only when
    // got holds an error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->run, c.want.run) << c.name;
    EXPECT_EQ(got->dir, c.want.dir) << c.name;
  }
}

// Only "~" alone and "~/..." expand, and the result is cleaned of doubled and trailing slashes.
// For example, with HOME=/home/ann, "~/a//b/" becomes "/home/ann/a/b". A "~user" form and a tilde
// further into the path are left untouched.
TEST(ExpandHome, OnlyTheHomeForms) {
  {
    ScopedEnv env("HOME", "/home/ann");
    EXPECT_EQ(expandHome("~"), "/home/ann");
    EXPECT_EQ(expandHome("~/a//b/"), "/home/ann/a/b");
    EXPECT_EQ(expandHome("~bob/x"), "~bob/x");
    EXPECT_EQ(expandHome("/x/~"), "/x/~");
  }
  // With HOME empty, "~/a" comes back unchanged instead of becoming a path from the filesystem
  // root.
  ScopedEnv env("HOME", "");
  EXPECT_EQ(expandHome("~/a"), "~/a");
}

// inFolder compares paths after resolving links and ignoring letter case, and matches whole
// components only; a path that doesn't resolve is compared as written.
TEST(InFolder, InsideAfterLinksAndCase) {
  base::TestDir dir("ztin");
  ASSERT_EQ(::mkdir((dir / "proj").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "proj/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "projx").c_str(), 0755), 0);
  // link points at proj, so the cases below can reach proj both through the link and directly,
  // from either side of the call.
  ASSERT_EQ(::symlink((dir / "proj").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string dir, folder;
    bool want;
  };
  const std::vector<Case> cases = {
      {dir / "proj", dir / "proj", true},
      {dir / "proj/sub", dir / "proj", true},
      {dir / "proj/sub", dir / "link", true},      // the folder through a link
      {dir / "link/sub", dir / "proj", true},      // the dir through a link
      {dir / "PROJ/sub", dir / "proj", true},      // letter case never matters
      {dir / "projx", dir / "proj", false},        // a sibling that shares a prefix
      {dir.path(), dir / "proj", false},           // the parent
      {dir / "missing/x", dir / "missing", true},  // paths that don't resolve are used as they are
      {"/", dir / "proj", false},
      {dir / "proj", "/", true},
  };
  // The case for "/" as folder expects true, so every path counts as inside the root.
  for (const auto& c : cases) EXPECT_EQ(inFolder(c.dir, c.folder), c.want) << c.dir << " in " << c.folder;
}

// Every hostile word must come back missing and must not create the mark file, which proves the
// word is never run as shell text. "-p" checks that a word starting with a dash is not taken as an
// option.
TEST(LookUpCommand, TheWordNeverRunsAsShellText) {
  base::TestDir dir("ztlook");
  const std::string mark = dir / "ran";
  // A minimal PATH, so "sh" is found in a system folder and nothing depends on the caller's
  // environment.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  const std::vector<std::string> hostile = {
      "$(touch " + mark + ")",
      "`touch " + mark + "`",
      "x;touch " + mark,
      "x' ; touch " + mark + " ; '",
      "x\" ; touch " + mark + " ; \"",
      "-p",
      "x\ntouch " + mark,
  };
  for (const auto& w : hostile) {
    EXPECT_EQ(lookUpCommand(w, dir.path(), env, 5s), lookup::missing) << w;
    EXPECT_FALSE(exists(mark)) << w;
  }
  // A real command in an existing folder gives found.
  EXPECT_EQ(lookUpCommand("sh", dir.path(), env, 5s), lookup::found);
  // When the folder doesn't exist the answer is unknown, not missing: the lookup couldn't run, so
  // it says nothing about the word.
  EXPECT_EQ(lookUpCommand("sh", dir / "no-such-folder", env, 5s), lookup::unknown);
}

// Gives each test a temporary folder with an executable bin/mytool and a login-environment fake.
// The fake records what it was given and puts that bin folder first on PATH.
class CommandFound : public ::testing::Test {
 protected:
  // The login environment stand-in: what it was started with, plus a PATH of our own.
  commandLookup how(const std::string& shell) {
    commandLookup h;
    h.shell = shell;
    // Copies the start environment into started, then returns it with an extra PATH; the lambda
    // captures this, so the commandLookup must not outlive the fixture.
    h.env = [this](const std::vector<std::string>& start) -> base::Result<std::vector<std::string>> {
      started = start;
      auto env = start;
      // dir/bin comes first, so mytool is found there before the system folders.
      env.push_back("PATH=" + (dir / "bin") + ":/usr/bin:/bin");
      return env;
    };
    return h;
  }
  // Runs after the members are built, so dir already exists when bin and the script are created;
  // chmod makes the script executable.
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
    std::ofstream(dir / "bin/mytool") << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((dir / "bin/mytool").c_str(), 0755), 0);
  }
  // Declared before app, because app's Dir is set from dir.path() during member initialisation.
  base::TestDir dir{"ztcmd"};
  std::vector<std::string> started;
  App app{.Name = "Notes", .Slug = "notes", .Port = 3000, .Dir = dir.path()};
};

// Found words give no finding. Commands with no simple first word, such as "PORT=1 nosuchtool" and
// "a && nosuchtool", also give none even though the tool is missing, because they have no word to
// look up.
TEST_F(CommandFound, FoundWordsAndUnclearCommandsGiveNothing) {
  for (const char* run : {"mytool --port 3000", "sh -c x", "/bin/sh x", "PORT=1 nosuchtool", "a && nosuchtool"}) {
    app.Run = run;
    EXPECT_FALSE(commandFoundCheck(app, how("/bin/bash"))) << run;
  }
  // The environment the login shell starts from is small and fixed.
  app.Run = "mytool";
  // TMPDIR is set but empty; the expected start environment still has TMPDIR=/tmp, so an empty
  // value falls back to /tmp.
  ScopedEnv tmp("TMPDIR", "");
  commandFoundCheck(app, how("/bin/zsh"));
  // The start environment has exactly six entries; the test pins the last three (SHELL from the
  // lookup's shell, TMPDIR and a fixed PATH) and leaves the first three unchecked.
  ASSERT_EQ(started.size(), 6u);
  EXPECT_EQ(started[3], "SHELL=/bin/zsh");
  EXPECT_EQ(started[4], "TMPDIR=/tmp");
  EXPECT_EQ(started[5], "PATH=/usr/bin:/bin:/usr/sbin:/sbin");

  // No login environment: no finding.
  app.Run = "nosuchtool-zq";
  auto h = how("/bin/bash");
  // A failing login environment gives no finding, even for a word that can't exist.
  h.env = [](const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    return base::fail("the login shell timed out");
  };
  EXPECT_FALSE(commandFoundCheck(app, h));
}

// Lookup runs through commandFoundCheck here, with /bin/sh as the login shell, and the mark must
// still never appear.
TEST_F(CommandFound, HostileCommandRunsNothing) {
  const std::string mark = dir / "ran";
  for (const std::string& run : {"$(touch " + mark + ")", "`touch " + mark + "`", "x; touch " + mark}) {
    app.Run = run;
    EXPECT_FALSE(commandFoundCheck(app, how("/bin/sh"))) << run;
    EXPECT_FALSE(exists(mark)) << run;
  }
}

// The message and fix depend on the shell: zsh names ~/.zshrc and bash names ~/.bashrc, taken from
// the shell's last path component. Any other shell, such as fish, gets wording that names no file.
// A word with a slash is treated as a path resolved against app.Dir, and gets the "no executable
// at" text.
TEST_F(CommandFound, MissingWordsByShell) {
  struct Case {
    std::string run, shell, message, fix;
  };
  // The last sentence shared by every word-not-found fix.
  const std::string tail = "Then publish again with the corrected --run.";
  const std::vector<Case> cases = {
      {"vite --port 3000", "/bin/zsh",
       "vite isn't found in " + dir.path() +
           " with the PATH the connector runs the command with, the one your login shell sets (not what ~/.zshrc sets "
           "up), so the app's command may not start",
       "If a terminal finds vite through PATH set only in ~/.zshrc (nvm, pyenv), put its directory first on PATH in "
       "the command: --run 'PATH=<dir>:$PATH <command>', with <dir> from command -v vite. If it is a project's own "
       "tool, run it as .venv/bin/vite or uv run vite (Python), or through npx or an npm script (Node). " +
           tail},
      {"nodeq-missing x", "/usr/bin/bash",
       "nodeq-missing isn't found in " + dir.path() +
           " with the PATH the connector runs the command with, the one your login shell sets (not what ~/.bashrc "
           "sets up), so the app's command may not start",
       "If a terminal finds nodeq-missing through PATH set only in ~/.bashrc (nvm, pyenv), put its directory first "
       "on PATH in the command: --run 'PATH=<dir>:$PATH <command>', with <dir> from command -v nodeq-missing. If it "
       "is a project's own tool, run it as .venv/bin/nodeq-missing or uv run nodeq-missing (Python), or through npx "
       "or an npm script (Node). " +
           tail},
      {"zqtool", "/usr/bin/fish",
       "zqtool isn't found in " + dir.path() +
           " with the PATH the connector runs the command with, the one your login shell sets, so the app's command "
           "may not start",
       "If a terminal finds zqtool through PATH that only a terminal's shell sets up (nvm, pyenv), put its directory "
       "first on PATH in the command: --run 'PATH=<dir>:$PATH <command>', with <dir> from command -v zqtool. If it "
       "is a project's own tool, run it as .venv/bin/zqtool or uv run zqtool (Python), or through npx or an npm "
       "script (Node). " +
           tail},
      {"./venv/bin/python app.py", "/bin/bash",
       "there's no executable at " + dir.path() + "/venv/bin/python, so the app's command may not start",
       "Check the path (a relative one starts from " + dir.path() +
           ") and that what it names exists, such as a virtual environment, then publish again with the corrected "
           "--run."},
      {"/opt/none/app", "/bin/bash", "there's no executable at /opt/none/app, so the app's command may not start",
       "Check the path (a relative one starts from " + dir.path() +
           ") and that what it names exists, such as a virtual environment, then publish again with the corrected "
           "--run."},
  };
  // Each case uses a fresh how(), so the recorded start environment doesn't leak between cases.
  for (const auto& c : cases) {
    app.Run = c.run;
    auto got = commandFoundCheck(app, how(c.shell));
    ASSERT_TRUE(got) << c.run;
    EXPECT_EQ(got->ID, "command-not-found");
    EXPECT_EQ(got->Status, checkStatus::warn);
    EXPECT_EQ(got->App, "notes");
    EXPECT_EQ(got->Actor, "agent");
    EXPECT_EQ(got->Message, c.message) << c.run;
    EXPECT_EQ(got->Fix, c.fix) << c.run;
  }
}

// For runtime words the fix leaves out the sentence about a project's own tool but still ends with
// the shared closing sentence.
TEST_F(CommandFound, RuntimesGetNoProjectToolSentence) {
  // A PATH without node, npm or python3, so each is missing.
  auto h = how("/bin/bash");
  // Replaces the fixture's environment with one whose only entry is a PATH that doesn't exist, so
  // every runtime word comes back missing.
  h.env = [](const std::vector<std::string>&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"PATH=/nonexistent"};
  };
  for (const char* word : {"node", "npm", "npx", "python", "python3"}) {
    app.Run = std::string(word) + " x";
    auto got = commandFoundCheck(app, h);
    ASSERT_TRUE(got) << word;
    EXPECT_EQ(got->Fix.find("project's own tool"), std::string::npos) << word;
    EXPECT_TRUE(got->Fix.ends_with(". Then publish again with the corrected --run.")) << got->Fix;
  }
}

// The listeners of the tests below; groups are pids unless told otherwise.
listener on(int pid, const std::string& addr, const std::string& name = "node") { return {pid, name, addr}; }

// heldBy scans listeners in order and returns the first one that holds the port against the app's
// own copy, plus whether an IPv6 loopback listener sits beside a copy on 127.0.0.1.
TEST(HeldBy, TellsHolderFromNeighbour) {
  // Stands in for "is this pid part of the connector's copy": pids 10 and 11 are.
  auto ours = [](int pid) { return pid == 10 || pid == 11; };
  const listener copy4 = on(10, "127.0.0.1:3000"), copy6 = on(11, "[::1]:3000"), copyAny = on(10, "[::]:3000");
  const listener other4 = on(20, "127.0.0.1:3000", "python3"), other6 = on(21, "[::1]:3000"),
                 otherAny = on(22, "0.0.0.0:3000"), otherAny6 = on(23, "[::]:3000"),
                 air = on(40, "[::]:3000", "ControlCenter"), stranger4 = on(0, "127.0.0.1:3000", "");
  struct Case {
    const char* name;
    std::vector<listener> all;
    std::optional<listener> by;
    bool beside;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, false},
      {"only the copy", {copy4, copy6, copyAny}, std::nullopt, false},
      {"another program on the loopback holds it", {copy6, other4}, other4, false},
      {"another user's process on the loopback", {stranger4}, stranger4, false},
      {"::1 holds while the copy has no 127.0.0.1", {copy6, other6}, other6, false},
      {"::1 beside the copy's 127.0.0.1", {copy4, other6}, other6, true},
      {"first ::1 beside is remembered, a later holder wins",
       {copy4, other6, on(24, "[::1]:3000"), other4},
       other4,
       false},
      {"every address holds while nothing is on 127.0.0.1", {copy6, otherAny}, otherAny, false},
      {"every address with the copy on 127.0.0.1", {copy4, otherAny6}, std::nullopt, false},
      {"every address with another program on 127.0.0.1", {otherAny, other4}, other4, false},
      {"AirPlay Receiver is passed over", {air}, std::nullopt, false},
      {"in order: the first holder", {otherAny6, other6}, otherAny6, false},
  };
  for (const auto& c : cases) {
    const auto got = heldBy(c.all, ours);
    EXPECT_EQ(got.by, c.by) << c.name;
    EXPECT_EQ(got.beside, c.beside) << c.name;
  }
}

// The status reply of a daemon whose supervisor runs the app's command in group `pid`.
controlReply statusWith(const std::string& slug, base::Json process) {
  // OK is set and the only process entry is keyed by slug, which is the shape the checks look up.
  controlReply r;
  r.OK = true;
  r.Processes = std::map<std::string, base::Json>{{slug, std::move(process)}};
  return r;
}

struct FakePorts {
  std::vector<listener> all;
  bool readable = true;
  bool loopbackAnswers = false;
  std::map<int, int> groups;   // pid to group; absent: unreadable
  std::map<int, int> parents;  // pid to leader it descends from

  // Every lambda captures this, so the FakePorts must outlive the portProbe; each test calls the
  // check in the same statement or scope.
  portProbe probe() const {
    portProbe p;
    p.listeners = [this](int) -> base::Result<std::vector<listener>> {
      // Fails with an error instead of returning an empty list, which tests the path where the
      // table can't be read.
      if (!readable) return base::fail("open /proc/net/tcp: permission denied");
      return all;
    };
    p.accepts = [this](const std::string& h, int) { return h == "127.0.0.1" && loopbackAnswers; };
    // Returns -1 for a pid with no entry in groups, which stands for a process that has ended or
    // can't be read.
    p.processGroup = [this](int pid) {
      auto it = groups.find(pid);
      return it == groups.end() ? -1 : it->second;
    };
    p.inCopy = [this](int pid, int leader) {
      // A leader of 0 or 1 never owns a copy, so a pid-0 stranger or init can't match.
      if (leader <= 1) return false;
      auto g = groups.find(pid);
      auto d = parents.find(pid);
      // A pid is in the copy when its group is the leader's or when parents lists it under that
      // leader.
      return (g != groups.end() && g->second == leader) || (d != parents.end() && d->second == leader);
    };
    return p;
  }
};

// The running status has the copy's group leader at pid 500. Each block sets up which pids share
// that group and checks the finding portHeldCheck returns.
TEST(PortHeldCheck, Findings) {
  const App app{.Name = "Notes", .Slug = "notes", .Port = 3000, .Run = "node s.js", .Dir = "/x"};
  const auto running = statusWith("notes", {{"running", true}, {"pid", 500}, {"restarts", 0}});
  const std::string stopFix =
      "If it's a copy you started, stop it by that pid (never pkill by name); if it's the person's own copy, ask them "
      "to stop it (Ctrl-C in its terminal); if it's another program, give this app a port of its own: zantrobel "
      "publish --slug notes --port <n>";
  const std::string minute =
      ". Once nothing else holds the port, the connector starts its own within a minute; if it doesn't, zantrobel "
      "logs notes shows why.";

  {  // another program on the loopback, with a daemon running the copy
    FakePorts f;
    // The name carries a terminal control sequence; the expected message shows the escape byte as
    // a space, so control characters never reach the output verbatim.
    f.all = {on(700, "127.0.0.1:3000", "python3\x1b[31m")};
    // 700 leads its own group, so it isn't part of group 500 and counts as another program.
    f.groups = {{500, 500}, {700, 700}};
    auto c = portHeldCheck(running, app, f.probe());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ID, "port-in-use");
    EXPECT_EQ(c->Status, checkStatus::fail);
    EXPECT_EQ(c->Message,
              "python3 [31m (pid 700) already listens on 127.0.0.1:3000, so the connector's copy of Notes can't start "
              "while it does");
    EXPECT_EQ(c->Fix, stopFix + minute);
  }
  {  // another user's process, without a daemon, for a shareable app
    FakePorts f;
    // Another user's process on the loopback, with no status reply; for a shareable app the fix
    // tells the agent to ask the person instead of moving the port.
    f.all = {on(0, "127.0.0.1:3000", "")};
    App shared = app;
    shared.Shareable = true;
    auto c = portHeldCheck(std::nullopt, shared, f.probe());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Message.starts_with("another user's process already listens on 127.0.0.1:3000")) << c->Message;
    EXPECT_EQ(c->Fix,
              "It isn't this user's to stop, so ask the person to give this app a port of its own, in a terminal, "
              "since an agent can't move a shareable app: zantrobel publish --slug notes --port <n>, so the "
              "connector's own can start once the connector runs.");
  }
  {  // the copy's child on 127.0.0.1 and another program on ::1: only a neighbour
    FakePorts f;
    // 501 is in group 500, so it is the copy's child; 800 on ::1 makes only a warn-level neighbour
    // finding.
    f.all = {on(501, "127.0.0.1:3000"), on(800, "[::1]:3000", "")};
    f.groups = {{501, 500}, {800, 800}};
    auto c = portHeldCheck(running, app, f.probe());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ID, "port-beside-copy");
    EXPECT_EQ(c->Status, checkStatus::warn);
    EXPECT_EQ(c->Message,
              "a process (pid 800) also listens on [::1]:3000 beside the connector's copy of Notes; a browser on this "
              "computer reaches it at localhost:3000");
  }
  {  // a program on every address: held while nothing is on 127.0.0.1, not once the copy is
    FakePorts f;
    f.all = {on(900, "[::]:3000")};
    f.groups = {{900, 900}, {500, 500}};
    auto c = portHeldCheck(running, app, f.probe());
    ASSERT_TRUE(c);
    EXPECT_EQ(
        c->Message,
        "node (pid 900) already listens on [::]:3000, so the connector's copy of Notes can't start while it does");
    f.all.insert(f.all.begin(), on(500, "127.0.0.1:3000"));
    EXPECT_FALSE(portHeldCheck(running, app, f.probe()));
  }
  {  // a listener whose process has ended counts as the copy's
    FakePorts f;
    // 901 has no group entry, so processGroup gives -1; the check treats it as the copy's and
    // reports nothing.
    f.all = {on(901, "127.0.0.1:3000")};
    EXPECT_FALSE(portHeldCheck(running, app, f.probe()));
  }
  {  // nothing in the tables, nothing running, but the loopback answers
    FakePorts f;
    // With the table unreadable and the app stopped, an answer on the loopback is the only
    // evidence, and the message can only say "something else".
    f.readable = false;
    f.loopbackAnswers = true;
    const auto stopped = statusWith("notes", {{"running", false}, {"restarts", 3}});
    auto c = portHeldCheck(stopped, app, f.probe());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Message,
              "something else already listens on 127.0.0.1:3000, so the connector's copy of Notes can't start while "
              "it does");
    EXPECT_EQ(c->Fix, stopFix + minute);
    // With the copy running, an answer on the loopback is its own.
    EXPECT_FALSE(portHeldCheck(running, app, f.probe()));
  }
}

// For a neighbour with pid 0 the fix only says to ask its owner; any other pid gets the options to
// stop it by pid or ask the person.
TEST(BesideCopyCheck, AnotherUsersNeighbour) {
  const App app{.Name = "Notes", .Slug = "notes", .Port = 3000};
  auto c = besideCopyCheck(on(0, "[::1]:3000", ""), app);
  EXPECT_EQ(c.Message,
            "another user's process also listens on [::1]:3000 beside the connector's copy of Notes; a browser on this "
            "computer reaches it at localhost:3000");
  EXPECT_EQ(c.Fix,
            "It isn't this user's to stop: ask the person who runs it to, since two copies share the data file.");
  c = besideCopyCheck(on(5, "[::1]:3000", ""), app);
  EXPECT_EQ(c.Fix,
            "If it's the person's own copy, ask them to stop it (Ctrl-C in its terminal), since two copies share the "
            "data file; if it's a copy you started, stop it by that pid (never pkill by name).");
}

// withPortChoice appends a port-choice warning after the checks it was given. It does so when
// another program also listens on every address for the app's port, when the ControlCenter
// listener does, or when the port is 5000 or 7000 on any system.
TEST(PortChoice, EveryAddressAndAirPlay) {
  App app{.Name = "Notes", .Slug = "notes", .Port = 3000, .Run = "node s.js"};
  const std::string fix =
      "Pick another port, such as one from 20000 to 29999 as zantrobel new does, and publish with it: zantrobel "
      "publish --slug notes --port <n>.";
  const std::string airText = "macOS's AirPlay Receiver (ControlCenter) listens on every address while it is on";
  // Builds the expected message for a port and the listener text; for example, port 3000 and
  // "python3 (pid 20) listens on [::]:3000 too" give the sentence checked below.
  auto message = [](int port, const std::string& what) {
    return "on port " + std::to_string(port) + ", " + what +
           ", so an app that binds every address can't start there, and while the app is down the phone reaches that "
           "program instead";
  };
  FakePorts f;
  // pid 10 is the app's own group, so its [::] listener doesn't count; pid 20 leads a separate
  // group and does.
  f.groups = {{10, 10}, {20, 20}};
  f.all = {on(10, "127.0.0.1:3000"), on(10, "[::]:3000"), on(20, "[::]:3000", "python3")};
  auto c = withPortChoice({}, app, f.probe());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].ID, "port-choice");
  EXPECT_EQ(c[0].Status, checkStatus::warn);
  EXPECT_EQ(c[0].Message, message(3000, "python3 (pid 20) listens on [::]:3000 too"));
  EXPECT_EQ(c[0].Fix, fix);

  // Only the app itself on every address: nothing to say.
  f.all = {on(10, "[::]:3000")};
  // Only the app's own listener on every address: the returned list stays empty.
  EXPECT_TRUE(withPortChoice({}, app, f.probe()).empty());

  // AirPlay Receiver among the others, or ports 5000 and 7000 on any system.
  f.all = {on(10, "127.0.0.1:3000"), on(40, "[::]:3000", "ControlCenter")};
  c = withPortChoice({}, app, f.probe());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Message, message(3000, airText));
  f.all = {};
  for (int port : {5000, 7000}) {
    app.Port = port;
    // The table is empty, so only the port number triggers the warning; it is appended after the
    // existing finding, hence size 2 and index 1.
    c = withPortChoice({Check{"port-listening", "", checkStatus::ok, "x"}}, app, f.probe());
    ASSERT_EQ(c.size(), 2u) << port;
    EXPECT_EQ(c[1].Message, message(port, airText));
  }
  // Unless the port-listening finding names AirPlay Receiver already.
  const std::vector<Check> named = {
      Check{"port-listening", "", checkStatus::fail, "only AirPlay Receiver listens on 5000"}};
  // When the existing port-listening message already names that receiver, nothing is added.
  EXPECT_EQ(withPortChoice(named, app, f.probe()).size(), 1u);

  // An app without a command is told to listen on the new port itself.
  app.Run.clear();
  // With Run cleared, the fix adds that the app itself must listen on the new port.
  EXPECT_EQ(otherPortFix(app),
            "Pick another port, such as one from 20000 to 29999 as zantrobel new does, and publish with it: zantrobel "
            "publish --slug notes --port <n>, with the app listening there.");
}

// stillStarting rewrites only the port-listening finding, into a warn saying the app is still
// starting. It does so only when the process runs with zero restarts and started at or after
// began, compared as instants. An exit after began instead adds the exit reason to the failed
// message.
TEST(StillStarting, RewritesFailedPortListening) {
  const App app{.Name = "Notes", .Slug = "notes", .Port = 3000};
  const auto began = *base::parseRFC3339("2025-03-01T10:00:00Z");
  // 10:00:01.5+01:00 reads later than began but is the instant 09:00:01.5Z.
  const std::string before = "2025-03-01T09:59:59Z", earlierInOffset = "2025-03-01T10:00:01.5+01:00";
  const std::string later = "2025-03-01T10:00:02Z";
  // Builds fresh findings for each case, since stillStarting changes them in place.
  auto failed = [] {
    return std::vector<Check>{
        Check{"port-listening", "notes", checkStatus::fail, "nothing is listening on 127.0.0.1:3000", "", "agent"},
        Check{"bind-address", "", checkStatus::fail, "other"}};
  };
  struct Case {
    const char* name;
    std::optional<base::Json> process;  // none: no status reply at all
    checkStatus status;
    std::string message, fix;
  };
  const std::vector<Case> cases = {
      {"no daemon", std::nullopt, checkStatus::fail, "nothing is listening on 127.0.0.1:3000", ""},
      {"ended after the change",
       base::Json{{"running", false}, {"restarts", 1}, {"lastExit", "exit status 1"}, {"lastExitAt", later}},
       checkStatus::fail,
       "nothing is listening on 127.0.0.1:3000: its command ended (exit status 1), and the connector starts it again "
       "after a wait that grows each time",
       ""},
      {"this very start", base::Json{{"running", true}, {"pid", 4321}, {"restarts", 0}, {"startedAt", later}},
       checkStatus::warn, "Notes is still starting (pid 4321): nothing is listening on 127.0.0.1:3000",
       "Run `zantrobel check notes` once `zantrobel logs notes` shows it listening."},
      {"started before the change", base::Json{{"running", true}, {"pid", 1}, {"restarts", 0}, {"startedAt", before}},
       checkStatus::fail, "nothing is listening on 127.0.0.1:3000", ""},
      {"an offset is read as an instant",
       base::Json{{"running", true}, {"pid", 1}, {"restarts", 0}, {"startedAt", earlierInOffset}}, checkStatus::fail,
       "nothing is listening on 127.0.0.1:3000", ""},
      {"restarted already", base::Json{{"running", true}, {"pid", 1}, {"restarts", 2}, {"startedAt", later}},
       checkStatus::fail, "nothing is listening on 127.0.0.1:3000", ""},
      {"an old exit, running again: still starting",
       base::Json{{"running", true},
                  {"pid", 7},
                  {"restarts", 0},
                  {"startedAt", later},
                  {"lastExit", "signal: killed"},
                  {"lastExitAt", before}},
       checkStatus::warn, "Notes is still starting (pid 7): nothing is listening on 127.0.0.1:3000",
       "Run `zantrobel check notes` once `zantrobel logs notes` shows it listening."},
  };
  for (const auto& c : cases) {
    auto checks = failed();
    std::optional<controlReply> st;
    if (c.process) st = statusWith("notes", *c.process);
    // An empty st (no reply at all) must leave the finding as it was.
    stillStarting(checks, st, began, app);
    EXPECT_EQ(checks[0].Status, c.status) << c.name;
    EXPECT_EQ(checks[0].Message, c.message) << c.name;
    EXPECT_EQ(checks[0].Fix, c.fix) << c.name;
    EXPECT_EQ(checks[1].Message, "other") << c.name;  // other findings are left alone
  }
  // A reply without the app's process changes nothing.
  auto checks = failed();
  // A reply that is OK-less and has no process for the slug changes nothing either.
  stillStarting(checks, controlReply{}, began, app);
  EXPECT_EQ(checks[0].Status, checkStatus::fail);
}

TEST(WaitListening, EndsOnANewListenerOrAnExit) {
  const App app{.Name = "Notes", .Slug = "notes", .Port = 3000};
  const paths p{"/nonexistent/config.json", "/nonexistent/state"};
  const auto began = *base::parseRFC3339("2025-03-01T10:00:00Z");
  // The listener seen before the change; the same pid on a different address still counts as new.
  const listener old = on(10, "[::]:3000");
  struct Case {
    const char* name;
    std::vector<listener> now;
    bool answers;
    std::string lastExitAt;
    bool endsEarly;
  };
  const std::vector<Case> cases = {
      {"a new listener on the loopback", {on(11, "127.0.0.1:3000")}, true, "", true},
      {"an old listener on the loopback still counts as new", {on(10, "127.0.0.1:3000")}, true, "", true},
      {"only the old program on every address", {old}, true, "", false},
      {"the table is empty but the loopback answers", {}, true, "", true},
      {"a new listener that doesn't answer", {on(11, "127.0.0.1:3000")}, false, "", false},
      {"the command ended after the change", {}, false, "2025-03-01T10:00:01Z", true},
      {"an exit before the change", {}, false, "2025-03-01T09:00:00Z", false},
  };
  for (const auto& c : cases) {
    FakePorts f;
    f.all = c.now;
    f.loopbackAnswers = c.answers;
    // A short limit and poll interval keep the test fast; ending early is measured as under half
    // the limit.
    listenWait how;
    how.ports = f.probe();
    // Counts status polls, so a run that waits the whole limit can be shown to have asked more
    // than three times.
    std::atomic<int> asked = 0;
    how.status = [&]() -> std::optional<controlReply> {
      ++asked;
      base::Json proc = {{"running", false}, {"restarts", 0}};
      if (!c.lastExitAt.empty()) {
        proc["lastExit"] = "exit status 1";
        proc["lastExitAt"] = c.lastExitAt;
      }
      return statusWith("notes", proc);
    };
    how.limit = 200ms;
    how.every = 10ms;
    const auto start = base::Clock::now();
    waitListening(p, {old}, began, app, how);
    const auto took = base::Clock::now() - start;
    if (c.endsEarly) {
      EXPECT_LT(took, 100ms) << c.name;
    } else {
      EXPECT_GE(took, 200ms) << c.name;
      EXPECT_GT(asked.load(), 3) << c.name;
    }
  }
}

}  // namespace
}  // namespace connector
