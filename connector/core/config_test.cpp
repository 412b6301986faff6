/*
 * Tests the configuration store against real files in a temporary folder. The hand-written slug
 * matcher is checked against the regular expression over every short text of a small alphabet.
 * Slug derivation, the order of app checks, defaults taken from environment variables, and the
 * exact text and permissions of saved files are also covered. Loading is shown to tolerate some
 * input and refuse other input, and hostile JSON must become errors rather than exceptions.
 * Lookups and their hints are tested, as are two forked processes changing the configuration under
 * the lock.
 */
#include "connector/core/config.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/gotext.hpp"
#include "internal/base/testdir.hpp"

#include "connector/core/cli.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

// Each test gets a fresh TestDir. path_ sits in a conf/ subfolder that doesn't exist until write
// or Save creates it.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/conf/config.json";
  }
  void write(const std::string& p, const std::string& text) {
    // Asked on every write, so write works whether or not conf/ exists yet.
    ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ + "/conf"));
    std::ofstream(p) << text;
  }
  std::string read(const std::string& p) {
    auto r = jsonfile::ReadFile(p);
    // An unreadable file returns its error text in angle brackets, so a removed file can be
    // checked with starts_with("<open").
    return r ? *r : "<" + r.error().message() + ">";
  }
  base::TestDir tmp_;
  std::string dir_, path_;
};

// Only name, slug and port are set; Shareable, Run and Dir keep their defaults.
App app(std::string name, std::string slug, int port) {
  App a;
  a.Name = std::move(name);
  a.Slug = std::move(slug);
  a.Port = port;
  return a;
}

TEST(Slugify, FollowsTheNameRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Cool App!", "my-cool-app"},
      {"  two    words  ", "two-words"},
      {"Caf\xc3\xa9 Menu", "caf-menu"},              // an accented letter is any other character
      {"\xc3\x89t\xc3\xa9", "t"},                    // dropped at both ends
      {"\xe3\x83\xac\xe3\x82\xb7\xe3\x83\x94", ""},  // Japanese gives nothing
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},  // the Kelvin sign lower-cases to k
      {"ABC-123", "abc-123"},
      {"a--b__c", "a-b-c"},
      {"bad\xff"
       "byte",
       "bad-byte"},
      {std::string(70, 'x'), std::string(63, 'x')},
      {std::string(62, 'x') + " y", std::string(62, 'x')},  // cut at a dash, which goes too
  };
  // In "a--b__c" each run of dashes or underscores collapses to one dash, and the lone 0xff byte
  // counts as one non-letter, becoming the dash in "bad-byte".
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.in), c.want) << c.in;
}

TEST(SlugPattern, MatchesWhatTheExpressionMatches) {
  // This is the expression config.hpp gives for matchesSlugPattern; every text must get the same
  // answer from both.
  const RE2 pattern("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  std::vector<std::string> texts = {
      "",        "a", "-", "a-", "-a", "a-b", "a--b", "A", "a_b", "a.b", "a b", "\xc3\xa9", std::string("a\0b", 3),
      "my-app\n"};
  // Every text of up to four characters over letters, digits, a dash and characters just
  // outside the ranges.
  const std::string alphabet = "az09-A`{/:_";
  std::vector<std::string> layer = {""};
  // 11 characters over lengths 1 to 4 add 11 + 121 + 1331 + 14641 = 16104 texts.
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> next;
    for (const auto& t : layer)
      for (char c : alphabet) next.push_back(t + c);
    texts.insert(texts.end(), next.begin(), next.end());
    layer = std::move(next);
  }
  // These texts sit around the length limit: all x's, x's ending in a dash, and a dash run between
  // two x's. Lengths 62 and 63 match unless they end in a dash, while 64 and 65 never match.
  for (size_t n : {62, 63, 64, 65}) {
    texts.push_back(std::string(n, 'x'));
    texts.push_back(std::string(n - 1, 'x') + "-");
    texts.push_back("x" + std::string(n - 2, '-') + "x");
  }
  for (const auto& t : texts) EXPECT_EQ(matchesSlugPattern(t), RE2::FullMatch(t, pattern)) << base::quote(t);
}

TEST(AppValidate, ChecksTheRulesInOrder) {
  struct Case {
    App a;
    std::string err;
  } cases[] = {
      {app("  ", "BAD", 0), "app name is empty"},
      {app("\xc2\xa0\t", "a", 3000), "app name is empty"},  // a no-break space is space too
      {app("A", "My-App", 3000),
       "slug \"My-App\" must be lowercase letters, digits and dashes (a DNS label, at most 63 characters)"},
      {app("A", "-a", 3000),
       "slug \"-a\" must be lowercase letters, digits and dashes (a DNS label, at most 63 characters)"},
      {app("A", "a-", 3000),
       "slug \"a-\" must be lowercase letters, digits and dashes (a DNS label, at most 63 characters)"},
      {app("A", std::string(64, 'a'), 3000),
       "slug \"" + std::string(64, 'a') +
           "\" must be lowercase letters, digits and dashes (a DNS label, at most 63 characters)"},
      {app("A", "a", 0), "port 0 is out of range"},
      {app("A", "a", 65536), "port 65536 is out of range"},
      {app("A", std::string(63, 'a'), 65535), ""},
      {app("A", "0", 1), ""},
  };
  // Each case breaks the earliest rule it can, so the reported message is that rule's. ("  ",
  // "BAD", 0) fails on the name before its slug or port is looked at.
  for (const auto& c : cases) {
    auto s = c.a.Validate();
    EXPECT_EQ(s ? "" : s.error().message(), c.err);
  }
  // The Run and Dir rules: a command with an empty or relative Dir fails, an absolute Dir passes,
  // and a Dir with no command fails.
  App run = app("A", "demo", 3000);
  run.Run = "npm start";
  EXPECT_EQ(run.Validate().error().message(),
            "demo runs a command, so it needs an absolute directory to run it in, not \"\"");
  run.Dir = "src/demo";
  EXPECT_EQ(run.Validate().error().message(),
            "demo runs a command, so it needs an absolute directory to run it in, not \"src/demo\"");
  run.Dir = "/src/demo";
  EXPECT_TRUE(run.Validate());
  run.Run = "";
  EXPECT_EQ(run.Validate().error().message(), "demo has a directory but no command to run in it");
}

TEST(Paths, CommandsFileAndDefaults) {
  struct Case {
    const char* config;
    const char* want;
  } cases[] = {{"/c/config.json", "/c/commands.json"},    {"/c/config", "/c/commands.json"},
               {"/c/work.json", "/c/work.commands.json"}, {"/c/work.conf", "/c/work.conf.commands.json"},
               {"/c/.json", "/c/.commands.json"},         {"my.json", "my.commands.json"}};
  // Only a trailing .json is stripped, and only the base name config becomes plain commands.json.
  for (const auto& c : cases) EXPECT_EQ(commandsPath(c.config), c.want);
  EXPECT_EQ(credentialsPath("/c/work.json"), "/c/credentials.json");

  ::setenv("HOME", "/home/me", 1);
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::unsetenv("XDG_STATE_HOME");
  // XDG_CONFIG_HOME set but empty falls back to HOME, just as an unset XDG_STATE_HOME does.
  EXPECT_EQ(defaultConfigPath(), "/home/me/.config/zantrobel/config.json");
  EXPECT_EQ(defaultStateDir(), "/home/me/.local/state/zantrobel");
  EXPECT_EQ(defaultLogPath(), "/home/me/.local/state/zantrobel/zantrobel.log");

  // These expectations require installed to accept a trailing slash, doubled slashes and ./ in
  // otherwise default paths.
  EXPECT_TRUE((paths{"/home/me/.config/zantrobel/config.json", "/home/me/.local/state/zantrobel/"}.installed()));
  EXPECT_TRUE((paths{"/home/me/.config//zantrobel/./config.json", "/home/me/.local/state//zantrobel"}.installed()));
  EXPECT_FALSE((paths{"/home/me/.config/zantrobel/config.json", "/tmp/state"}.installed()));

  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(defaultConfigPath(), "/x/conf/zantrobel/config.json");
  EXPECT_EQ(defaultStateDir(), "/x/state/zantrobel");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "", 1);
  // With HOME empty, the defaults come out as relative paths.
  EXPECT_EQ(defaultConfigPath(), ".config/zantrobel/config.json");
  EXPECT_EQ(defaultStateDir(), ".local/state/zantrobel");
}

TEST(Paths, ASymbolicLinkToTheDefaultsIsNotInstalled) {
  base::TestDir tmp("home");
  const std::string home = tmp.path();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_STATE_HOME");
  // The link reaches the same folders under another name, and installed must still say no, since
  // the paths differ as text.
  ASSERT_EQ(::symlink(home.c_str(), (home + "-link").c_str()), 0);
  paths viaLink{home + "-link/.config/zantrobel/config.json", home + "-link/.local/state/zantrobel"};
  EXPECT_FALSE(viaLink.installed());
  ::unlink((home + "-link").c_str());
}

TEST_F(ConfigFiles, SaveWritesBothFilesInTheirForms) {
  Config cfg;
  App a = app("Tom & Jerry <3>", "tom", 3000);
  a.Shareable = true;
  a.Run = "npm start";
  a.Dir = "/src/tom";
  // Zed first and tom second: the main file keeps this order, and only tom gets a command entry.
  cfg.Apps = {app("Zed", "zed", 4000), a};
  cfg.Owner = "me@example.com";
  ASSERT_TRUE(cfg.Save(path_));
  EXPECT_EQ(read(path_), "{\n"
                         "  \"apps\": [\n"
                         "    {\n      \"name\": \"Zed\",\n      \"slug\": \"zed\",\n      \"port\": 4000\n    },\n"
                         "    {\n      \"name\": \"Tom \\u0026 Jerry \\u003c3\\u003e\",\n      \"slug\": \"tom\",\n"
                         "      \"port\": 3000,\n      \"shareable\": true\n    }\n"
                         "  ],\n"
                         "  \"owner\": \"me@example.com\"\n"
                         "}\n");
  EXPECT_EQ(read(dir_ + "/conf/commands.json"),
            "{\n  \"tom\": {\n    \"run\": \"npm start\",\n    \"dir\": \"/src/tom\"\n  }\n}\n");
  struct stat st {};
  ::stat(path_.c_str(), &st);
  // The saved file must be 0600 and its folder 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((dir_ + "/conf").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = LoadConfig(path_);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Apps.size(), 2u);
  EXPECT_EQ(back->Apps[1].Name, "Tom & Jerry <3>");
  EXPECT_EQ(back->Apps[1].Run, "npm start");
  // Once loaded back, view shows run and dir, which toJSON kept out of the main file.
  EXPECT_EQ(
      back->Apps[1].view().dump(),
      R"({"name":"Tom & Jerry <3>","slug":"tom","port":3000,"shareable":true,"run":"npm start","dir":"/src/tom"})");
  EXPECT_EQ(back->Apps[0].view().dump(), R"({"name":"Zed","slug":"zed","port":4000})");

  // Without commands the commands file goes, and going again is fine.
  back->Apps[1].Run = back->Apps[1].Dir = "";
  ASSERT_TRUE(back->Save(path_));
  EXPECT_TRUE(read(dir_ + "/conf/commands.json").starts_with("<open"));
  ASSERT_TRUE(back->Save(path_));
}

TEST_F(ConfigFiles, LoadingMergesToleratesAndRefuses) {
  bool exists = true;
  // With no file at all, the load succeeds with no apps and exists turns false, though it started
  // true.
  auto empty = loadConfigFile(path_, &exists);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(empty->Apps.empty());

  // Loose names, nulls, unknown members; a command for an unknown slug is dropped on save.
  write(path_, R"({"APPS": null, "Owner": "o", "extra": 1})");
  write(dir_ + "/conf/commands.json", R"({"ghost": {"run": "x", "dir": "/x"}})");
  auto loose = loadConfigFile(path_, &exists);
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_TRUE(exists);
  EXPECT_EQ(loose->Owner, "o");
  // Saving shows what the load kept: the owner from "Owner", no apps, and no commands file, since
  // ghost matched no app.
  ASSERT_TRUE(loose->Save(path_));
  EXPECT_EQ(read(path_), "{\n  \"apps\": [],\n  \"owner\": \"o\"\n}\n");
  EXPECT_TRUE(read(dir_ + "/conf/commands.json").starts_with("<open"));

  struct Case {
    std::string config, commands, err;
  } cases[] = {
      {"{", "", path_ + ": invalid JSON: "},
      {R"({"apps": [{"name": "A", "slug": "a", "port": "3000"}]})", "",
       path_ + ": json: cannot unmarshal string into field apps.port of type int"},
      {R"({"apps": {}})", "", path_ + ": json: cannot unmarshal object into field apps of type list"},
      {R"({"apps": [{"name": "A", "slug": "a", "port": 3000}]})", "[1]",
       dir_ + "/conf/commands.json: json: cannot unmarshal array into value of type map of commands"},
      {R"({"apps": [{"name": "A", "slug": "a", "port": 3000}]})", R"({"a": {"run": "", "dir": "/x"}})",
       path_ + ": a has a directory but no command to run in it"},
      {R"({"apps": [{"name": "A", "slug": "A", "port": 3000}]})", "",
       path_ + ": slug \"A\" must be lowercase letters, digits and dashes (a DNS label, at most 63 characters)"},
      // An integer port is checked and shown as written, never as the number a narrower type wraps
      // it to (4294967297 is not port 1); a fraction or a number beyond 64 bits is no port at all.
      {R"({"apps": [{"name": "A", "slug": "a", "port": 4294967297}]})", "",
       path_ + ": port 4294967297 is out of range"},
      {R"({"apps": [{"name": "A", "slug": "a", "port": 99999999999}]})", "",
       path_ + ": port 99999999999 is out of range"},
      {R"({"apps": [{"name": "A", "slug": "a", "port": -5}]})", "", path_ + ": port -5 is out of range"},
      {R"({"apps": [{"name": "A", "slug": "a", "port": 9223372036854775808}]})", "",
       path_ + ": json: cannot unmarshal number 9223372036854775808 into field apps.port of type int"},
      {R"({"apps": [{"name": "A", "slug": "a", "port": 1e20}]})", "",
       path_ + ": json: cannot unmarshal number 1e+20 into field apps.port of type int"},
      {R"({"apps": [{"name": "A", "slug": "a", "port": 80.5}]})", "",
       path_ + ": json: cannot unmarshal number 80.5 into field apps.port of type int"},
  };
  // Each broken configuration is written, the commands file is written or removed, and then the
  // configuration is loaded and updated.
  for (const auto& c : cases) {
    write(path_, c.config);
    if (c.commands.empty())
      ASSERT_TRUE(jsonfile::Remove(dir_ + "/conf/commands.json"));
    else
      write(dir_ + "/conf/commands.json", c.commands);
    auto r = LoadConfig(path_);
    ASSERT_FALSE(r) << c.config;
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();

    // A change never writes over a file it couldn't read.
    auto u = UpdateConfig(path_, [](Config& cfg) -> base::Status {
      cfg.Apps.push_back(app("B", "b", 1));
      return {};
    });
    ASSERT_FALSE(u);
    // The configuration file still holds exactly the broken text, so UpdateConfig returned before
    // Save.
    EXPECT_EQ(read(path_), c.config);
  }
}

// Hostile texts in either file: each is an error that names the file, never an exception.
TEST_F(ConfigFiles, HostileFilesAreErrors) {
  const std::string commands = dir_ + "/conf/commands.json";
  const std::string good = R"({"apps":[{"name":"A","slug":"a","port":3000}]})";
  // 1001 open brackets, one level past the limit named in the expected message.
  std::string deep(1001, '[');
  struct Case {
    std::string config, commands, err;
  } cases[] = {
      {"1e999999", "", path_ + ": invalid JSON: number overflow parsing '1e999999'"},
      {R"({"apps":[{"name":"A","slug":"a","port":1e400}]})", "", path_ + ": invalid JSON: number overflow"},
      {R"({"apps":[{"name":"A","slug":"a","port":-1e400}]})", "", path_ + ": invalid JSON: number overflow"},
      {R"({"apps":[{"name":"A","slug":"a","port":18446744073709551615}]})", "",
       path_ + ": json: cannot unmarshal number 18446744073709551615 into field apps.port of type int"},
      {R"({"apps":[{"name":"A","slug":"a","port":3000.5}]})", "",
       path_ + ": json: cannot unmarshal number 3000.5 into field apps.port of type int"},
      {"{\"apps\":" + deep, "", path_ + ": invalid JSON: nested more than 1000 levels deep"},
      {"{\"owner\":\"caf\xc3\"}", "", path_ + ": invalid JSON: parse error"},
      {"{\"owner\":\"\xff\xfe\"}", "", path_ + ": invalid JSON: parse error"},
      {R"("apps")", "", path_ + ": json: cannot unmarshal string into value of type Config"},
      {R"({"apps":5})", "", path_ + ": json: cannot unmarshal number 5 into field apps of type list"},
      {R"({"apps":[5]})", "", path_ + ": json: cannot unmarshal number 5 into field apps of type App"},
      {R"({"apps":[{"name":1}]})", "", path_ + ": json: cannot unmarshal number 1 into field apps.name of type string"},
      {R"({"apps":[{"slug":[]}]})", "", path_ + ": json: cannot unmarshal array into field apps.slug of type string"},
      {R"({"apps":[{"port":true}]})", "", path_ + ": json: cannot unmarshal bool into field apps.port of type int"},
      {R"({"apps":[{"shareable":"yes"}]})", "",
       path_ + ": json: cannot unmarshal string into field apps.shareable of type bool"},
      {R"({"owner":{}})", "", path_ + ": json: cannot unmarshal object into field owner of type string"},
      {R"({"ownerLabel":0})", "", path_ + ": json: cannot unmarshal number 0 into field ownerLabel of type string"},
      {good, "1e999999", commands + ": invalid JSON: number overflow parsing '1e999999'"},
      {good, R"({"a":{"run":"x","dir":1e400}})", commands + ": invalid JSON: number overflow"},
      {good, deep, commands + ": invalid JSON: nested more than 1000 levels deep"},
      {good, "{\"a\":{\"run\":\"\xc0\"}}", commands + ": invalid JSON: parse error"},
      {good, R"({"a":"npm start"})", commands + ": json: cannot unmarshal string into field a of type appCommand"},
      {good, R"({"a":{"run":1}})", commands + ": json: cannot unmarshal number 1 into field a.run of type string"},
      {good, R"({"a":{"run":"x","dir":false}})",
       commands + ": json: cannot unmarshal bool into field a.dir of type string"},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters of each file go into the trace, which keeps the deep case
    // readable.
    SCOPED_TRACE(c.config.substr(0, 60) + " / " + c.commands.substr(0, 60));
    write(path_, c.config);
    if (c.commands.empty())
      ASSERT_TRUE(jsonfile::Remove(commands));
    else
      write(commands, c.commands);
    // r starts as a value so the assignment inside EXPECT_NO_THROW has something to overwrite;
    // ASSERT_FALSE then shows the load failed.
    base::Result<Config> r = Config{};
    EXPECT_NO_THROW(r = LoadConfig(path_));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
  }
}

TEST_F(ConfigFiles, LookupsAndTheirHints) {
  Config cfg;
  cfg.Apps = {app("My Recipes", "recipes", 4317), app("Notes", "notes", 4000)};
  cfg.Upsert(app("Notes 2", "notes", 4001));
  cfg.Upsert(app("Todo", "todo", 4002));
  ASSERT_EQ(cfg.Apps.size(), 3u);
  EXPECT_EQ(cfg.Apps[1].Name, "Notes 2");  // replaced in place
  cfg.Remove("missing");
  cfg.Remove("notes");
  ASSERT_EQ(cfg.Apps.size(), 2u);
  EXPECT_EQ(cfg.Apps[1].Slug, "todo");

  EXPECT_EQ(cfg.Published("recipes")->Port, 4317);
  // "My Recipes" slugifies to my-recipes, which is no slug but equals the slugified name of the
  // recipes app, so the hint names it.
  EXPECT_EQ(cfg.Published("My Recipes").error().message(),
            "no published app has the slug \"My Recipes\"; \"My Recipes\" is published as recipes");
  EXPECT_EQ(cfg.Published("Todo").error().message(),
            "no published app has the slug \"Todo\"; \"Todo\" is published as todo");
  EXPECT_EQ(cfg.Published("other").error().message(), "no published app has the slug \"other\"");
  // "!!!" slugifies to the empty text, so there is no hint.
  EXPECT_EQ(cfg.publishedAs("!!!"), "");
  EXPECT_EQ(cfg.publishedAs("todo"), "");  // the app itself is no hint
}

TEST_F(ConfigFiles, ConcurrentChangesFromTwoProcessesBothLand) {
  constexpr int kPerProcess = 20;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    // Two children each make 20 changes. Each change appends an app whose port and run text record
    // how many apps it saw.
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      for (int i = 0; i < kPerProcess; ++i) {
        auto s = UpdateConfig(path_, [&](Config& cfg) -> base::Status {
          int n = static_cast<int>(cfg.Apps.size());
          App a = app("App", "p" + std::to_string(k) + "-" + std::to_string(i), 1000 + n);
          a.Run = "run " + std::to_string(n);
          a.Dir = "/tmp";
          cfg.Apps.push_back(a);
          ::usleep(200);  // widen the window between load and save
          return {};
        });
        // _exit leaves the child without running the atexit handlers and destructors it shares
        // with the parent; a failed change shows as exit status 1.
        if (!s) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto cfg = LoadConfig(path_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // All 40 changes landed, and none was lost to the other process's save.
  ASSERT_EQ(cfg->Apps.size(), 2u * kPerProcess);
  for (size_t i = 0; i < cfg->Apps.size(); ++i) {
    // Two changes that loaded the same count would write the same port. Ports 1000 to 1039 in
    // order show each load saw every earlier save.
    EXPECT_EQ(cfg->Apps[i].Port, 1000 + static_cast<int>(i));  // each change saw the one before
    EXPECT_EQ(cfg->Apps[i].Run, "run " + std::to_string(i));
  }
}

}  // namespace
}  // namespace connector
