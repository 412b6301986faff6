// The sharing rows of the control socket, as a command sees them through the control server.

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/control.hpp"
#include "connector/core/sharing_testing.hpp"
#include "connector/daemon/control_server.hpp"
#include "connector/daemon/daemon.hpp"
#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"
#include "internal/httpx/conn.hpp"
#include "internal/tailnet/fake_node.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

// Runs a daemon with one non-shareable app, serves its control socket from a thread, and seeds two
// guests of quiz, Bob and Sam.
class SharingControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Silences logging for the test; TearDown restores the default with nullptr.
    base::setLogOutput([](std::string_view) {});
    auto sh = openSharing(dir_.path());
    ASSERT_TRUE(sh);
    // No credential is stored: every tailnet change fails, the record still changes.
    std::ofstream(dir_ / "config.json") << R"({"apps": [{"name": "Quiz Night", "slug": "quiz", "port": 1}]})";
    d_ = std::make_shared<daemon>(dir_ / "config.json", dir_.path(), devOptions{}, *sh,
                                  std::make_unique<supervisors>(dir_.path()),
                                  [] { return std::make_unique<tailnet::FakeNode>(); });
    ASSERT_TRUE(d_->reload());
    auto ln = httpx::Listener::listenUnix(socketPath(dir_.path()));
    ASSERT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    server_ = std::thread([this] { serveControl(*d_, *ln_); });
    seed(*d_->sh, [](sharingState& st) {
      st.addGuest(Guest{.DeviceID = "dB", .Person = "pB", .Name = "Bob", .App = "quiz", .DeviceName = "bob"});
      st.addGuest(Guest{.DeviceID = "dS", .Person = "pS", .Name = "Sam", .App = "quiz", .DeviceName = "sam"});
    });
  }
  void TearDown() override {
    // Closing the listener is what ends serveControl, so it has to come before the join or the
    // join would block.
    ln_->close();
    server_.join();
    d_->shutdown();
    base::setLogOutput(nullptr);
  }
  // Opens one connection per request, writes the compact JSON followed by a newline, and reads one
  // reply of up to 1 MiB within 30 s. On a failed dial it returns null, so later checks fail
  // instead of crashing.
  base::Json call(const base::Json& req) {
    auto c = httpx::dialUnix(socketPath(dir_.path()), 5s);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->writeAll(base::encodeCompact(req) + "\n"));
    auto v = readValue(**c, 1 << 20, base::Clock::now() + 30s);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : base::Json(nullptr);
  }
  std::vector<std::string> removedNames(const base::Json& reply) {
    std::vector<std::string> out;
    // The revoke reply lists removed guests under revoke.removed, each with a name.
    for (const auto& g : reply["revoke"]["removed"]) out.push_back(g["name"]);
    return out;
  }

  base::TestDir dir_{"sharectl"};
  std::shared_ptr<daemon> d_;
  std::shared_ptr<httpx::Listener> ln_;
  std::thread server_;
};

TEST_F(SharingControl, AFailedShareCarriesOnlyTheErrorAndTheApps) {
  auto r = call({{"cmd", "share"}, {"slug", "quiz"}, {"to", "Ann"}});
  std::vector<std::string> members;
  for (const auto& [k, v] : r.items()) members.push_back(k);
  // "processes" is null in every reply that isn't to "status".
  EXPECT_EQ(members, (std::vector<std::string>{"ok", "error", "apps", "processes"})) << r.dump();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "Quiz Night isn't shareable yet: run `zantrobel publish --slug quiz --shareable`");
  ASSERT_EQ(r["apps"].size(), 1u);
  EXPECT_EQ(r["apps"][0]["slug"], "quiz");
}

TEST_F(SharingControl, RevokeGoesByPersonWhenOneIsGiven) {
  // With both person and id given, person pB selects Bob and the id is ignored.
  auto byPerson = call({{"cmd", "revoke"}, {"person", "pB"}, {"id", "Sam"}});
  ASSERT_TRUE(byPerson["ok"]) << byPerson.dump();
  EXPECT_EQ(removedNames(byPerson), std::vector<std::string>{"Bob"});
  auto byID = call({{"cmd", "revoke"}, {"id", "Sam"}});
  ASSERT_TRUE(byID["ok"]) << byID.dump();
  EXPECT_EQ(removedNames(byID), std::vector<std::string>{"Sam"});
  // A person ID only counts as "person": as "id" a name that isn't anyone's is no match.
  auto unknown = call({{"cmd", "revoke"}, {"person", "Sam"}});
  EXPECT_FALSE(unknown["ok"]) << unknown.dump();
}

TEST_F(SharingControl, AFailingSyncStillAnswersOK) {
  auto r = call({{"cmd", "sync"}});
  EXPECT_TRUE(r["ok"]) << r.dump();
  // With no credential stored, the sync failure comes back as the message of an OK reply, not as
  // an error.
  EXPECT_EQ(r["message"], tsapi::ErrNoCredentials().message());
  EXPECT_FALSE(r.contains("error"));
  EXPECT_TRUE(r.contains("pid"));
}

TEST_F(SharingControl, MakeShareableRefusalsAreErrors) {
  // quiz is configured without shareable, so the conversion is refused before any tailnet step.
  auto r = call({{"cmd", "make-shareable"}, {"slug", "quiz"}});
  EXPECT_EQ(r["error"], "\"quiz\" isn't a shareable app in the config") << r.dump();
  EXPECT_FALSE(r["ok"]);
}

}  // namespace
}  // namespace connector
