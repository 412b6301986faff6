/*
 * Drives cmdUnpublish end to end over a temporary configuration and state folder. The fixture
 * saves three apps, two of them shareable, collects output in out_ and answers the terminal
 * question from terminal_. loggedIn writes a node's saved state so that the node has a device to
 * delete. fakeDaemon stands in for the daemon where its reply to reload matters; without it the
 * output reads as if the daemon were down.
 */
#include "connector/daemon/unpublish.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "connector/core/fake_daemon.hpp"
#include "connector/serving/node.hpp"
#include "connector/tailnetadmin/setup.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

class Unpublish : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = {dir_ / "conf/config.json", dir_ / "state"};
    ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ / "conf"));
    ASSERT_TRUE(jsonfile::MkdirPrivate(p_.state));
    Config cfg;
    cfg.Apps = {app("Notes", "notes", true), app("Blog", "blog", false), app("Wiki", "wiki", true)};
    ASSERT_TRUE(cfg.Save(p_.config));
    // Output goes to out_ rather than stdout, so whole messages can be compared.
    opts_.out = [this](std::string_view s) { out_ += s; };
    opts_.terminal = [this] { return terminal_; };
  }
  static App app(std::string name, std::string slug, bool shareable) {
    App a;
    a.Name = std::move(name);
    a.Slug = std::move(slug);
    // The port follows the slug's length: "notes" gets 4005.
    a.Port = 4000 + static_cast<int>(a.Slug.size());
    a.Shareable = shareable;
    return a;
  }
  // A node folder as a logged-in node leaves it: saved profiles and certificates.
  void loggedIn(const std::string& slug, const std::string& nodeID) {
    const std::string d = nodeDir(p_.state, slug);
    ::mkdir((p_.state + "/nodes").c_str(), 0700);
    ::mkdir(d.c_str(), 0700);
    ::mkdir((d + "/certs").c_str(), 0700);
    std::ofstream(d + "/certs/x.crt") << "cert";
    // A single profile holding the given NodeID, stored base64-encoded under "_profiles", so the
    // node has a saved device ID.
    const std::string profiles = "{\"p\":{\"NodeID\":\"" + nodeID + "\"}}";
    std::ofstream(d + "/tailscaled.state")
        << base::encodeCompact(base::Json{{"_profiles", base::base64Encode(profiles)}});
  }
  bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  std::vector<std::string> slugs() {
    std::vector<std::string> s;
    auto cfg = loadConfigFile(p_.config);
    for (const auto& a : cfg->Apps) s.push_back(a.Slug);
    return s;
  }
  base::Status run(const std::string& slug) {
    return cmdUnpublish({"--config", p_.config, "--state", p_.state, slug}, opts_);
  }

  base::TestDir dir_{"unp"};
  paths p_;
  unpublishOptions opts_;
  std::string out_;
  bool terminal_ = true;
};

// Three runs: a node never made, a logged-in node that must be kept, and a reload the daemon
// answers with an error.
TEST_F(Unpublish, AnAppThatIsntShareableKeepsItsNode) {
  auto s = run("blog");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(out_, "Unpublished blog.\n");
  EXPECT_EQ(slugs(), (std::vector<std::string>{"notes", "wiki"}));

  // The first run removed blog, so it is saved again before each further run.
  Config cfg = *loadConfigFile(p_.config);
  cfg.Upsert(app("Blog", "blog", false));
  ASSERT_TRUE(cfg.Save(p_.config));
  loggedIn("blog", "nBLOG");
  out_.clear();
  ASSERT_TRUE(run("blog"));
  EXPECT_EQ(out_,
            "Unpublished blog. Its node stays in your tailnet, offline, so publishing it again needs no new login; "
            "remove it in the Tailscale admin console to forget it.\n");
  // The node's state stays, since an app that isn't shareable keeps its node.
  EXPECT_TRUE(exists(nodeDir(p_.state, "blog") + "/tailscaled.state"));

  cfg.Upsert(app("Blog", "blog", false));
  ASSERT_TRUE(cfg.Save(p_.config));
  // ok false with "busy" is a reload error other than the daemon being down, so the run counts as
  // stuck.
  fakeDaemon d(p_.state, [](const controlRequest&) -> std::optional<base::Json> {
    return base::Json{{"ok", false}, {"error", "busy"}};
  });
  ASSERT_TRUE(d.ok());
  out_.clear();
  ASSERT_TRUE(run("blog"));
  EXPECT_EQ(out_,
            "Unpublished blog. The connector didn't confirm it (busy); it stops serving the app once it does, or when "
            "it next starts.\n");
}

TEST_F(Unpublish, RefusalsChangeNothing) {
  // Outside a terminal the shareable app is refused; the unknown slug and the missing slug fail
  // either way.
  terminal_ = false;
  EXPECT_EQ(run("notes").error().message(),
            "Notes is shareable, so it can only be unpublished in a terminal: zantrobel unpublish notes");
  EXPECT_TRUE(run("gone").error().message().starts_with("no published app has the slug \"gone\""));
  EXPECT_EQ(cmdUnpublish({"--config", p_.config}, opts_).error().message(), "usage: zantrobel unpublish <slug>");
  // After all three refusals the configuration is untouched and nothing was printed.
  EXPECT_EQ(slugs(), (std::vector<std::string>{"notes", "blog", "wiki"}));
  EXPECT_EQ(out_, "");
}

// A node that never logged in has nothing in the tailnet: no credential is needed, and its
// folder goes.
TEST_F(Unpublish, AShareableAppThatNeverLoggedIn) {
  const std::string d = nodeDir(p_.state, "notes");
  ::mkdir((p_.state + "/nodes").c_str(), 0700);
  ::mkdir(d.c_str(), 0700);
  // No fakeDaemon and no owner: guests go at next start, the empty node folder is cleared without
  // any credential, and the hint follows.
  ASSERT_TRUE(run("notes"));
  EXPECT_EQ(out_,
            "Unpublished notes. Its guests are removed when the connector next starts. Its node is deleted from your "
            "tailnet; publishing it again logs in a new one.\n"
            "Its tags and guest rule can go from your tailnet policy too.\n\n"
            "Its tags and guest rule stay in your tailnet policy; `zantrobel setup-sharing --remove notes` takes them "
            "out later.\n");
  EXPECT_FALSE(exists(d));
}

TEST_F(Unpublish, ADeviceThatCantBeDeletedKeepsItsState) {
  // The fixture saves no credential, so deleting the logged-in node's device fails and its state
  // must stay.
  loggedIn("notes", "nNOTES");
  fakeDaemon d(p_.state, [](const controlRequest&) -> std::optional<base::Json> { return base::Json{{"ok", true}}; });
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(run("notes"));
  EXPECT_TRUE(out_.starts_with("Unpublished notes. Its guests are removed. Its node stays in your tailnet, offline, "
                               "as Zantrobel couldn't delete it ("))
      << out_;
  EXPECT_NE(out_.find("): delete it in the Tailscale admin console (Machines), since no other app can be made "
                      "shareable while it's there.\n"),
            std::string::npos)
      << out_;
  EXPECT_TRUE(exists(nodeDir(p_.state, "notes") + "/tailscaled.state"));
  // Only the reload reached the daemon.
  EXPECT_EQ(d.requests().size(), 1u);
  EXPECT_EQ(d.requests()[0].Cmd, "reload");
}

TEST_F(Unpublish, ThePolicyStepTakesTheAppOut) {
  Config cfg = *loadConfigFile(p_.config);
  // An owner lets the policy step run.
  cfg.Owner = "amelie@example.com";
  ASSERT_TRUE(cfg.Save(p_.config));
  struct call {
    std::vector<std::string> cfgApps, apps, remove;
  };
  std::vector<call> calls;
  std::optional<base::Error> answer;
  opts_.policyStep = [&](const paths&, const Config& c, const std::vector<std::string>& apps,
                         const std::vector<std::string>& remove) -> base::Status {
    call k{{}, apps, remove};
    for (const auto& a : c.Apps) k.cfgApps.push_back(a.Slug);
    calls.push_back(k);
    if (answer) return base::fail(*answer);
    return {};
  };
  const std::string later =
      "Its tags and guest rule stay in your tailnet policy; `zantrobel setup-sharing --remove notes` takes them out "
      "later.\n";
  ASSERT_TRUE(run("notes"));
  ASSERT_EQ(calls.size(), 1u);
  // The step sees the configuration without notes, the apps still shared, and notes as the one to
  // remove.
  EXPECT_EQ(calls[0].cfgApps, (std::vector<std::string>{"blog", "wiki"}));
  EXPECT_EQ(calls[0].apps, std::vector<std::string>{"wiki"});
  EXPECT_EQ(calls[0].remove, std::vector<std::string>{"notes"});
  // An accepted step leaves out the later-removal hint.
  EXPECT_FALSE(out_.ends_with(later));

  // Declining succeeds and prints the hint; any other error fails the command with no hint.
  for (auto [err, fails] : {std::pair{errNotConfirmed(), false}, std::pair{base::Error("write failed"), true}}) {
    // Notes is restored before each round, since the previous run removed it.
    cfg.Upsert(app("Notes", "notes", true));
    ASSERT_TRUE(cfg.Save(p_.config));
    out_.clear();
    answer = err;
    auto s = run("notes");
    EXPECT_EQ(!s, fails);
    EXPECT_EQ(out_.ends_with(later), !fails) << out_;
  }
}

}  // namespace
}  // namespace connector
