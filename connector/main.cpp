// The process entry: one executable for every command; the first argument names it.

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "connector/checks/checkapp.hpp"
#include "connector/checks/cmd_new.hpp"
#include "connector/checks/doctor.hpp"
#include "connector/checks/guide.hpp"
#include "connector/checks/logs.hpp"
#include "connector/core/cli.hpp"
#include "connector/core/spawn.hpp"
#include "connector/core/version.hpp"
#include "connector/daemon/cmd_run.hpp"
#include "connector/daemon/mcp.hpp"
#include "connector/daemon/publish.hpp"
#include "connector/daemon/status.hpp"
#include "connector/daemon/unpublish.hpp"
#include "connector/serving/loginenv.hpp"
#include "connector/sharing/feedbackcmd.hpp"
#include "connector/sharing/guestscmd.hpp"
#include "connector/sharing/sharecmd.hpp"
#include "connector/tailnetadmin/auth.hpp"
#include "connector/tailnetadmin/setup.hpp"
#include "connector/update/cmd_update.hpp"
#include "connector/update/keys.hpp"
#include "connector/update/update.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/log.hpp"

namespace connector {
namespace {

using Handler = std::function<base::Status(const Args&)>;

std::map<std::string, Handler, std::less<>> commandTable() {
  std::map<std::string, Handler, std::less<>> t;
  t["run"] = cmdRun;
  t["publish"] = [](const Args& a) { return cmdPublish(a); };
  t["unpublish"] = [](const Args& a) { return cmdUnpublish(a); };
  t["setup-sharing"] = cmdSetupSharing;
  t["status"] = cmdStatus;
  t["restart"] = cmdRestart;
  t["logs"] = cmdLogs;
  t["auth"] = cmdAuth;
  t["doctor"] = cmdDoctor;
  t["check"] = cmdCheck;
  t["guide"] = cmdGuide;
  t["new"] = cmdNew;
  t["mcp"] = cmdMCP;
  t["update"] = cmdUpdate;
  t["share"] = [](const Args& a) { return cmdShare(a); };
  t["revoke"] = [](const Args& a) { return cmdRevoke(a); };
  t["guests"] = [](const Args& a) { return cmdGuests(a); };
  t["feedback"] = cmdFeedback;
  // version takes no flags: every further argument, --config included, is ignored.
  t["version"] = [](const Args&) -> base::Status {
    std::fputs((version() + "\n").c_str(), stdout);
    return {};
  };
  return t;
}

void put(FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

int entry(int argc, char** argv) {
  Args all(argv + 1, argv + argc);
  // A fresh release on trial is watched from the first moment, before anything of it can fail.
  if (!all.empty() && all[0] == "run") {
    for (size_t i = 1; i < all.size(); ++i) {
      if (all[i] == "--service") {
        startTrial();
        break;
      }
    }
  }
  // The keys are built in: only a broken build fails here, and it must not run at all.
  if (auto s = loadReleaseKeys(); !s) {
    put(stderr, fmt::format("zantrobel: {}\n", s.error().message()));
    return 1;
  }
  if (all.empty()) {
    put(stderr, usageText);
    return 2;
  }
  auto table = commandTable();
  const std::string& word = all[0];
  if (word == "__env0") {
    printEnv0();
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    put(stdout, usageText);
    return 0;
  }
  auto it = table.find(word);
  if (it == table.end()) {
    put(stderr, fmt::format("unknown command {}\n\n{}", base::quote(word), usageText));
    return 2;
  }
  Args rest(all.begin() + 1, all.end());
  if (auto s = it->second(rest); !s) {
    std::fflush(stdout);
    base::flushLog();  // what the command logged comes before why it failed
    put(stderr, fmt::format("zantrobel: {}\n", s.error().message()));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace connector

int main(int argc, char** argv) {
  // A child of the daemon on its way to its program: nothing of ours may run first.
  if (auto soft = connector::descriptorHelperLimit()) ::_exit(connector::runDescriptorHelper(argc, argv, *soft));
  base::exitProcess(connector::entry(argc, argv));
}
