#include "connector/daemon/cmd_run.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "connector/core/spawn.hpp"
#include "connector/core/version.hpp"
#include "connector/daemon/daemon.hpp"
#include "connector/daemon/memory.hpp"
#include "connector/serving/logfile.hpp"
#include "internal/base/log.hpp"
#include "internal/tailnet/loopback.hpp"

namespace connector {

namespace {
constexpr int64_t maxLog = 20 * 1024 * 1024;

bool devMode() {
  const char* v = std::getenv("ZANTROBEL_DEV");
  return v != nullptr && std::string_view(v) == "1";
}
}  // namespace

std::vector<std::string> clearTSNetEnv() {
  std::vector<std::string> removed;
  for (std::string_view v : tailnet::libraryEnv) {
    const std::string name(v);
    if (std::getenv(name.c_str()) == nullptr) continue;  // set to an empty value still counts
    ::unsetenv(name.c_str());
    removed.push_back(name);
  }
  return removed;
}

base::Status cmdRun(const Args& args) {
  // Every connection costs a descriptor; the apps started from here get the limit we had.
  raiseDescriptorLimit();
  auto f = newFlags("run");
  base::FlagSet& fs = *f.fs;
  auto* logFile =
      fs.addString("log", "", "write the log to this file, moved to <file>.1 at 20 MB, instead of standard error");
  auto* service = fs.addBool(
      "service", false, "started as the installed service: the launchd agent, systemd unit and scheduled task pass it");
  auto* controlURL = fs.addString("control-url", "", "development only: control server URL (Headscale)");
  auto* authKey = fs.addString("auth-key", "", "development only: preauth key for every node");
  auto* tlsCert =
      fs.addString("dev-tls-cert", "", "development only: TLS certificate to serve instead of the ts.net one");
  auto* tlsKey = fs.addString("dev-tls-key", "", "development only: TLS key for --dev-tls-cert");
  auto* headscale =
      fs.addString("dev-headscale", "", "development only: headscale binary, used instead of the Tailscale API");
  auto* headscaleConfig = fs.addString("dev-headscale-config", "", "development only: config file for --dev-headscale");
  if (auto pos = parseArgs(fs, args, 0); !pos) return base::fail(pos.error());
  paths p = f.values();
  // Before the first thread, which would bring an arena of its own.
  (void)boundArenas();

  std::shared_ptr<restartingFile> log;
  if (!logFile->empty()) {
    log = std::make_shared<restartingFile>(*logFile, maxLog);
    if (auto s = log->open(); !s) return s;
    // A log that can't be written has nowhere to say so.
    base::setLogOutput([log](std::string_view line) { (void)log->write(line); });
  }
  base::logf("zantrobel {}", version());
  if (!devMode()) {
    for (const auto& name : clearTSNetEnv())
      base::logf("ignoring {} from the environment (it takes ZANTROBEL_DEV=1)", name);
  }

  devOptions dev;
  if (!controlURL->empty() || !authKey->empty() || !tlsCert->empty() || !headscale->empty()) {
    if (!devMode())
      return base::fail(
          "--control-url, --auth-key, --dev-tls-* and --dev-headscale are for development against a local control "
          "server; set ZANTROBEL_DEV=1 to use them");
    dev.ControlURL = *controlURL;
    dev.AuthKey = *authKey;
    dev.Headscale = *headscale;
    dev.HeadscaleConfig = *headscaleConfig;
    if (!tlsCert->empty()) {
      auto pair = loadTLSPair(*tlsCert, *tlsKey);
      if (!pair) return base::fail(pair.error());
      dev.TLSCert = *pair;
    }
  }

  // The nodes are the loopback stand-in's: they log in to a development control server
  // (loopctl), and to any other say that they can't.
  auto s = runDaemon(p.config, p.state, *service, dev, tailnet::loopbackFactory());
  if (!s && log) base::logf("stopped: {}", s.error().message());
  return s;
}

}  // namespace connector
