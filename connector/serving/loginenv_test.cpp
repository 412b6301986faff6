#include "connector/serving/loginenv.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// Writes the text first and sets the mode afterwards, because the stream creates the file with
// default permissions; the 0755 default makes the scripts executable.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0755) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Yields an empty string when the file can't be opened; `running` relies on that for a /proc entry
// that is gone.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Compares whole entries, so a PATH entry only matches when its value matches too.
bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// A HOME with a profile, fake login shells that keep to the calling conventions of the real ones
// (they read $HOME/.profile, then run the script), and a stand-in for this executable's `__env0`.
struct fakeLogin {
  base::TestDir home;

  explicit fakeLogin(const std::string& profile = "") {
    writeFile(home / ".profile", profile, 0644);
    // Exits 3 unless asked for `__env0`, then prints the marker and `env -0` output. Each entry
    // ends with a NUL, so the parser also meets an empty last entry, which `taken` drops for
    // having no '='.
    writeFile(home / "exe",
              "#!/bin/sh\n[ \"$1\" = __env0 ] || exit 3\nprintf 'zantrobel-env\\n'\nexec /usr/bin/env -0\n");
    // -lc and the script as an argument; the csh family takes -l alone and the script on input.
    const std::string dashC =
        "#!/bin/sh\n[ \"$1\" = -lc ] && [ $# = 2 ] || exit 9\n. \"$HOME/.profile\"\neval \"$2\"\n";
    // Accepts exactly "-l", sources the profile, then hands over to /bin/sh, which reads the
    // script from the input that `loginEnvWith` supplies for the csh family.
    const std::string onInput = "#!/bin/sh\n[ \"$*\" = -l ] || exit 9\n. \"$HOME/.profile\"\nexec /bin/sh\n";
    // The file names matter: `loginEnvWith` picks the argv form by base name, so these must be
    // called like the real shells.
    for (const char* sh : {"bash", "fish", "zsh"}) writeFile(home / sh, dashC);
    for (const char* sh : {"tcsh", "csh"}) writeFile(home / sh, onInput);
    // Leaves a file behind if it is ever started; the test checks that it isn't, proving
    // unsupported shells are refused before anything is spawned.
    writeFile(home / "nu", "#!/bin/sh\ntouch \"$HOME/nu-ran\"\n");
  }

  // HOME lets the fake shells find .profile; KEEP=1 shows that the starting environment passes
  // through to the result.
  base::Result<std::vector<std::string>> read(const std::string& shell, std::chrono::milliseconds limit = 5s) {
    loginEnvRequest req{.shell = home / shell,
                        .exe = home / "exe",
                        .env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "KEEP=1"},
                        .limit = limit};
    return loginEnvWith(base::Context::background(), req);
  }
};

TEST(LoginEnv, EachShellKindIsAskedItsOwnWay) {
  for (const char* shell : {"bash", "fish", "zsh", "tcsh", "csh"}) {
    // A fresh HOME for each shell, so no shell sees another's files.
    fakeLogin f("export FROM_PROFILE=yes\n");
    auto env = f.read(shell);
    ASSERT_TRUE(env) << shell << ": " << env.error().message();
    EXPECT_TRUE(has(*env, "FROM_PROFILE=yes")) << shell;
    EXPECT_TRUE(has(*env, "KEEP=1")) << shell;
    EXPECT_TRUE(has(*env, "PATH=/usr/bin:/bin")) << shell;
  }
}

// The profile overrides PATH, so the result must show the profile's value rather than the starting
// one.
TEST(LoginEnv, GreetingsAreSkippedAndShellAndNodeVariablesDropped) {
  // The greeting lacks a line break, so the marker follows it on the same line.
  fakeLogin f("echo 'Welcome back'\nprintf 'Last login: today'\n"
              "export PATH=/opt/bin:/usr/bin PWD=/elsewhere OLDPWD=/before SHLVL=7 _=/usr/bin/env\n"
              "export TS_AUTHKEY=k TS_AUTH_KEY=k TS_CLIENT_SECRET=s TS_CLIENT_ID=i TS_ID_TOKEN=t TS_AUDIENCE=a\n"
              "export TS_CONTROL_URL=u TSNET_FORCE_LOGIN=1 TS_LOG_TARGET=l\n");
  auto env = f.read("bash");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_TRUE(has(*env, "PATH=/opt/bin:/usr/bin"));
  for (const auto& e : *env) {
    auto name = e.substr(0, e.find('='));
    for (const char* never :
         {"PWD", "OLDPWD", "SHLVL", "_", "ZANTROBEL_EXE", "TS_AUTHKEY", "TS_AUTH_KEY", "TS_CLIENT_SECRET",
          "TS_CLIENT_ID", "TS_ID_TOKEN", "TS_AUDIENCE", "TS_CONTROL_URL", "TSNET_FORCE_LOGIN", "TS_LOG_TARGET"})
      EXPECT_NE(name, never) << e;
    // "Last login" is printed before the marker on the same line, and must end up in no entry.
    EXPECT_EQ(e.find("Last login"), std::string::npos) << e;
  }
}

TEST(LoginEnv, FailedReadingsSayWhy) {
  // A stand-in that prints its environment and then fails, as a profile's trap might make it.
  const std::string printThenFail = "#!/bin/sh\nprintf 'zantrobel-env\\n'\n/usr/bin/env -0\nexit 5\n";
  struct {
    std::string profile;
    std::string want;  // after "<shell>: "; empty for a success
  } cases[] = {
      {"exit 0\n", "it didn't print its environment"},
      {"exec /bin/true\n", "it didn't print its environment"},
      {"exit 4\n", "exit status 4"},
      {"export PATH=\n", "its environment has no PATH"},
      {"unset PATH\nexport ZANTROBEL_EXE=\"$HOME/fails\"\n", "exit status 5"},
      // What was printed counts although the shell failed afterwards.
      {"export ZANTROBEL_EXE=\"$HOME/fails\"\n", ""},
  };
  for (const auto& c : cases) {
    fakeLogin f(c.profile);
    // Written in every case's HOME, since only some profiles point ZANTROBEL_EXE at it.
    writeFile(f.home / "fails", printThenFail);
    auto env = f.read("bash");
    if (c.want.empty()) {
      EXPECT_TRUE(env) << c.profile << env.error().message();
      continue;
    }
    ASSERT_FALSE(env) << c.profile;
    // `/` binds tighter than `+`, so this is the shell's path followed by ": " and the expected
    // reason.
    EXPECT_EQ(env.error().message(), f.home / "bash" + ": " + c.want) << c.profile;
  }

  fakeLogin f;
  auto missing = f.read("no-such-shell");
  ASSERT_FALSE(missing);
  // The reason comes from starting the program and is prefixed with the shell, so the path appears
  // twice.
  EXPECT_EQ(missing.error().message(),
            fmt::format("{0}: start {0}: no such file or directory", f.home / "no-such-shell"));

  auto nu = f.read("nu");
  ASSERT_FALSE(nu);
  EXPECT_EQ(nu.error().message(), f.home / "nu" + ": reading this login shell's environment isn't supported");
  EXPECT_EQ(::access((f.home / "nu-ran").c_str(), F_OK), -1) << "the unsupported shell was started";
}

// The state letter in /proc/<pid>/stat follows the ") " that closes the command name. A zombie or
// a missing entry counts as not running.
bool running(int pid) {
  auto stat = readFile(fmt::format("/proc/{}/stat", pid));
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

// The profile's final `sleep 30` keeps the shell busy past the 200 ms limit. The `setsid` child
// leaves the group but inherits the output, so the reading must not wait for the output to close.
TEST(LoginEnv, SlowProfilesAndWhatTheyLeaveAreEnded) {
  // One process in the shell's group, one that left it and holds the output: the limit ends the
  // first, and the reading returns soon after it although the second still runs.
  fakeLogin slow("sleep 30 &\necho $! > \"$HOME/inGroup\"\nsetsid sleep 30 &\necho $! > \"$HOME/outside\"\nsleep 30\n");
  auto began = base::Clock::now();
  auto env = slow.read("bash", 200ms);
  EXPECT_LT(base::Clock::now() - began, 3s);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(), slow.home / "bash" + " took over 200ms to start");
  int outside = std::stoi(readFile(slow.home / "outside"));
  ::kill(outside, SIGKILL);
  // Gives the kill time to take effect before /proc is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(running(std::stoi(readFile(slow.home / "inGroup"))));

  // A background job of a profile that finished is ended with the reading.
  fakeLogin job("sleep 30 >/dev/null 2>&1 &\necho $! > \"$HOME/job\"\n");
  ASSERT_TRUE(job.read("bash"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(running(std::stoi(readFile(job.home / "job"))));
}

TEST(LoginEnv, ShellChoice) {
  base::TestDir d;
  writeFile(d / "shell", "#!/bin/sh\n");
  writeFile(d / "plain", "", 0644);
  ::mkdir((d / "dir").c_str(), 0755);
  ::symlink((d / "shell").c_str(), (d / "link").c_str());
  ::symlink((d / "plain").c_str(), (d / "plainlink").c_str());
  struct {
    std::vector<std::string> candidates;
    std::string want;
  } cases[] = {
      {{d / "shell", d / "plain", "/bin/sh"}, d / "shell"},
      {{"", d / "shell"}, d / "shell"},     // SHELL unset
      {{"shell", d / "link"}, d / "link"},  // relative; a link to a shell counts
      {{d / "missing", d / "plain", d / "dir", d / "plainlink", d / "shell"}, d / "shell"},
      {{d / "missing", d / "plain"}, "/bin/sh"},  // none qualifies
  };
  for (const auto& c : cases) EXPECT_EQ(loginShellAmong(c.candidates), c.want) << c.candidates[0];

  // Chosen by base name only, so any directory works; dash and sh fall back to ~/.profile.
  for (auto [shell, profile] : {std::pair{"/bin/tcsh", "~/.login"},
                                {"/bin/csh", "~/.login"},
                                {"/bin/zsh", "~/.zprofile"},
                                {"/usr/local/bin/bash", "~/.bash_profile"},
                                {"/opt/homebrew/bin/fish", "~/.config/fish/config.fish"},
                                {"/bin/dash", "~/.profile"},
                                {"/bin/sh", "~/.profile"}})
    EXPECT_EQ(profileName(shell), profile) << shell;
}

// Exactly one slug is named; zero or two slugs give the placeholder text.
TEST(LoginEnv, FixTexts) {
  struct {
    std::string shell;
    std::vector<std::string> slugs;
    std::string want;
  } cases[] = {
      {"/bin/zsh",
       {"blog"},
       "Make ~/.zprofile finish within 10 s, without `exit` or `exec`ing another shell, then run zantrobel restart "
       "blog."},
      {"/bin/bash",
       {"a", "b"},
       "Make ~/.bash_profile finish within 10 s, without `exit` or `exec`ing another shell, then run zantrobel restart "
       "<slug> for each app the connector runs."},
      {"/bin/sh",
       {},
       "Make ~/.profile finish within 10 s, without `exit` or `exec`ing another shell, then run zantrobel restart "
       "<slug> for each app the connector runs."},
      {"/usr/bin/nu",
       {"blog"},
       "The login shell, nu, isn't supported for reading the environment, so put what the command needs in the "
       "command itself: zantrobel publish --slug blog --run 'PATH=<dir>:$PATH <command>'."},
      {"/usr/bin/xonsh",
       {"a", "b"},
       "The login shell, xonsh, isn't supported for reading the environment, so put what the command needs in the "
       "command itself: zantrobel publish --slug <slug> --run 'PATH=<dir>:$PATH <command>'."},
  };
  for (const auto& c : cases) EXPECT_EQ(envFixFor(c.shell, c.slugs), c.want);
}

TEST(LoginEnv, Warning) {
  auto proc = [](const std::string& envError) {
    base::Json j = {{"running", true}, {"restarts", 0}};
    if (!envError.empty()) j["envError"] = envError;
    return j;
  };
  // Unreadable now: the person has to act.
  auto w = envWarning("/bin/zsh took over 10s to start", "", {{"blog", proc("x")}}, {"blog"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->ID, "login-environment");
  EXPECT_EQ(w->Status, checkStatus::warn);
  EXPECT_EQ(w->App, "");
  EXPECT_EQ(w->Actor, "person");
  EXPECT_EQ(w->Message,
            "the apps' commands run with the connector's own environment, PATH included, since the login shell's can't "
            "be read: /bin/zsh took over 10s to start");
  EXPECT_EQ(w->Fix, envFix({"blog"})) << "a daemon that doesn't name its shell: ours";
  // The daemon names its shell: the fix is for that one, whatever shell asks.
  w = envWarning("/usr/local/bin/nu isn't supported", "/usr/local/bin/nu", {}, {"blog"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Fix, envFixFor("/usr/local/bin/nu", {"blog"}));
  EXPECT_TRUE(w->Fix.starts_with("The login shell, nu, isn't supported")) << w->Fix;
  w = envWarning("/bin/bash took over 10s to start", "/bin/bash", {}, {"blog"});
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Fix.starts_with("Make ~/.bash_profile finish within 10 s")) << w->Fix;

  EXPECT_FALSE(envWarning("", "", {}, {"blog"}));
  // A process whose envError is empty, and one with no envError key at all, are both skipped.
  EXPECT_FALSE(envWarning("", "", {{"blog", proc("")}, {"site", base::Json::object()}}, {"blog", "site"}));

  // Readable now, but processes started before still lack it: a restart is all it takes.
  w = envWarning("", "", {{"blog", proc("e1")}, {"site", proc("")}}, {"blog", "site"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Actor, "agent");
  EXPECT_EQ(w->Message,
            "the login shell's environment can be read now, but the command of blog started while it couldn't be, and "
            "still runs with the connector's own, PATH included: e1");
  EXPECT_EQ(w->Fix, "zantrobel restart blog");

  // The map orders slugs regardless of how they are listed here, so alpha comes first and its
  // error "ea" is the one quoted.
  w = envWarning("", "", {{"zeta", proc("ez")}, {"alpha", proc("ea")}}, {"alpha", "zeta"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Message,
            "the login shell's environment can be read now, but the commands of alpha, zeta started while it couldn't "
            "be, and still run with the connector's own, PATH included: ea");
  EXPECT_EQ(w->Fix, "zantrobel restart alpha; zantrobel restart zeta");
}

// The cache with a scripted reader and a clock the test moves.
struct fakeReader {
  // `at` throws once the script runs out, so an unexpected extra reading fails the test.
  std::vector<base::Result<std::vector<std::string>>> results;  // handed out in order
  int calls = 0;
  // Starts at the real time and only moves when the test adds to it.
  base::Clock::time_point now = base::Clock::now();
  std::vector<std::string> logged;

  // The lambdas capture `this`, so the cache must not outlive this reader and the reader must not
  // be moved after this call.
  loginEnvCache cache() {
    return loginEnvCache(loginEnvCache::deps{
        .findEnv = [this] { return results.at(calls++); },
        .ownEnv =
            [] {
              return std::vector<std::string>{"PATH=/own/bin", "HOME=/h"};
            },
        .logLine = [this](std::string_view l) { logged.emplace_back(l); },
        .now = [this] { return now; },
    });
  }
};

TEST(LoginEnv, CacheKeepsTheFirstSuccessAndRetriesRarely) {
  fakeReader f;
  f.results = {base::fail("/bin/zsh: exit status 1"), std::vector<std::string>{"PATH=/login/bin"},
               base::fail("/bin/zsh took over 10s to start")};
  auto c = f.cache();
  // Never read: our own environment, with the reason.
  c.readEnv();
  EXPECT_EQ(c.envError(), "/bin/zsh: exit status 1");
  auto ce = c.commandEnv();
  EXPECT_EQ(ce.env, (std::vector<std::string>{"PATH=/own/bin", "HOME=/h"}));
  EXPECT_EQ(ce.envErr, "/bin/zsh: exit status 1");
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_EQ(f.logged[0],
            "the apps' commands run with the connector's own environment, with PATH /own/bin, since the login shell's "
            "can't be read: /bin/zsh: exit status 1");

  // Retried only once envRetry has passed since the last reading.
  f.now += envRetry - 1s;
  c.readEnvAgain();
  EXPECT_EQ(f.calls, 1);
  f.now += 1s;
  c.readEnvAgain();
  EXPECT_EQ(f.calls, 2);
  ce = c.commandEnv();
  EXPECT_EQ(ce.env, (std::vector<std::string>{"PATH=/login/bin"}));
  EXPECT_EQ(ce.envErr, "");
  EXPECT_EQ(c.envError(), "");

  // Once read, a re-read is never due; a failed fresh reading keeps what was read.
  f.now += envRetry * 3;
  c.readEnvAgain();
  EXPECT_EQ(f.calls, 2);
  c.readEnv();
  EXPECT_EQ(c.commandEnv().env, (std::vector<std::string>{"PATH=/login/bin"}));
  EXPECT_EQ(c.envError(), "");
  ASSERT_EQ(f.logged.size(), 2u);
  EXPECT_EQ(f.logged[1],
            "the apps' commands keep the environment of the login shell as it was read last, since it can't be read "
            "now: /bin/zsh took over 10s to start");
}

TEST(LoginEnv, CacheRunsOneRereadAtATime) {
  base::Event entered, release;
  int calls = 0;
  loginEnvCache c(loginEnvCache::deps{
      .findEnv = [&]() -> base::Result<std::vector<std::string>> {
        ++calls;
        entered.set();
        release.wait();
        return base::fail("no");
      },
      .ownEnv = [] { return std::vector<std::string>{}; },
      .logLine = [](std::string_view) {},
      .now = base::Clock::now,
  });
  // The first re-read blocks inside `findEnv` after setting `entered`, so `rereading_` is still
  // set when the second call checks it.
  std::thread first([&] { c.readEnvAgain(); });
  ASSERT_TRUE(entered.waitFor(2s));
  c.readEnvAgain();  // returns at once: one is under way
  EXPECT_EQ(calls, 1);
  release.set();
  first.join();
  // The failure is recorded as the error because nothing had ever been read before.
  EXPECT_EQ(c.envError(), "no");
  c.clearError();
  EXPECT_EQ(c.envError(), "");
}

}  // namespace
}  // namespace connector
