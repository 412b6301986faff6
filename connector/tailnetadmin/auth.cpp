/*
 * Handles the auth command group for the Tailscale API credential: set reads a secret from
 * standard input, checks its prefix against the kind chosen by the flags, verifies it, and only
 * then saves it; status prints the saved credential and can verify it again; remove deletes the
 * saved file. Verifying needs the credential to list devices and read the policy within one
 * timeout, and, when the local daemon answers, needs one of this computer's anchor nodes among
 * those devices. cmdAuth dispatches on the first word.
 */
#include "connector/tailnetadmin/auth.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/core/control.hpp"
#include "connector/core/sharingstate.hpp"
#include "connector/tailnetadmin/anchors.hpp"
#include "internal/base/fdio.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/strings.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

using namespace std::chrono_literals;

// The vendor's key formats: a device auth key, an OAuth client secret, an API access token.
constexpr std::string_view kAuthKeyPrefix = "tskey-auth-";
// The prefixes are matched only to catch a secret pasted for the wrong kind of credential.
constexpr std::string_view kClientSecretPrefix = "tskey-client-";
constexpr std::string_view kAPITokenPrefix = "tskey-api-";

// A terminal that is gone can't be told.
void out(std::string_view s) { (void)base::writeAll(STDOUT_FILENO, s); }
// The result of each write is dropped, so a closed stdout or stderr never turns a finished command
// into a failure.
void err(std::string_view s) { (void)base::writeAll(STDERR_FILENO, s); }

// Development mode holds only when the variable is exactly 1; any other value, or none, leaves it
// off.
bool devMode() {
  const char* v = std::getenv("ZANTROBEL_DEV");
  return v != nullptr && std::string_view(v) == "1";
}

// Sets the credential: the kind follows from whether a client ID was given, the shape is checked
// before any network call, and nothing is saved unless verifyCredentials succeeds.
base::Status cmdAuthSet(const Args& args) {
  auto f = newFlags("auth set");
  auto* clientID =
      f.fs->addString("oauth-client-id", "", "use an OAuth client with this ID; its secret is read from stdin");
  auto* apiURL = f.fs->addString(
      "api-url", "", fmt::format("development only: Tailscale API base URL (default {})", tsapi::PublicAPIRoot));
  auto pos = parseInterspersed(*f.fs, args);
  if (!pos) return base::fail(pos.error());
  // Any positional word is refused, so a secret can never arrive through the command line.
  if (!pos->words.empty())
    return base::fail(
        "the secret is read from standard input, not the command line: pipe it in, or run the command and paste it. "
        "A flag's value with spaces goes in quotes");
  // A custom API URL is accepted only in development mode.
  if (!apiURL->empty() && !devMode())
    return base::fail("--api-url is for development against a local API server; set ZANTROBEL_DEV=1 to use it");
  paths p = f.values();

  const bool oauth = !clientID->empty();
  const std::string kind = oauth ? "OAuth client secret" : "API access token";
  std::string prompt = "Paste the " + kind;
  if (!oauth) prompt += fmt::format(" (create one at {})", tsapi::AdminKeysPage);
  prompt += ", which won't be shown: ";
  auto secret = readSecret(STDIN_FILENO, prompt);
  if (!secret) return base::fail(secret.error());

  tsapi::Credentials creds;
  if (oauth) {
    creds.Type = "oauth";
    // Surrounding spaces are trimmed from the client ID; the secret is stored as readSecret
    // returned it.
    creds.ClientID = base::trimSpace(*clientID);
    creds.ClientSecret = *secret;
  } else {
    creds.Type = "token";
    creds.Token = *secret;
  }
  // An empty base URL stands for the public API root, which is what status prints in that case.
  creds.BaseURL = *apiURL;
  if (auto s = checkSecretShape(creds); !s) return s;

  err("Checking the credential with the Tailscale API...\n");
  // A failed check is wrapped as not saved, and the credential file is left as it was.
  if (auto s = verifyCredentials(p.state, creds); !s) return base::fail(base::wrap("not saved", s.error()));
  const std::string path = credentialsPath(p.config);
  if (auto s = tsapi::SaveCredentials(path, creds); !s) return s;
  out(fmt::format("Saved the {} (fingerprint {}) to {}, readable only by you.\n", kind, creds.Fingerprint(), path));
  if (!oauth)
    out("API access tokens expire (90 days at most); run `zantrobel auth set` again with a new one when it does.\n");
  out("Next: zantrobel publish --slug <app> --shareable\n");
  return {};
}

base::Status cmdAuthStatus(const Args& args) {
  auto f = newFlags("auth status");
  auto* check = f.fs->addBool("check", false, "also check the credential against the API");
  if (auto pos = parseArgs(*f.fs, args, 0); !pos) return base::fail(pos.error());
  paths p = f.values();
  auto creds = tsapi::LoadCredentials(credentialsPath(p.config));
  if (!creds) return base::fail(creds.error());
  // OAuth credentials are shown with their client ID; a token is shown only by its fingerprint.
  std::string what = creds->Type == "oauth" ? "OAuth client " + creds->ClientID : "API access token";
  out(fmt::format("Tailscale API credential: {}, fingerprint {} (tailnet {}, {})\n", what, creds->Fingerprint(),
                  creds->Tailnet.empty() ? "-" : creds->Tailnet,
                  creds->BaseURL.empty() ? std::string(tsapi::PublicAPIRoot) : creds->BaseURL));
  // With check set, the command's result is the verification's, after the details are printed.
  if (*check) return verifyCredentials(p.state, *creds);
  return {};
}

base::Status cmdAuthRemove(const Args& args) {
  auto f = newFlags("auth remove");
  if (auto pos = parseArgs(*f.fs, args, 0); !pos) return base::fail(pos.error());
  paths p = f.values();
  const std::string path = credentialsPath(p.config);
  // A file that is already gone is reported and treated as success; any other unlink error fails
  // with the path.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) {
      out("No credential was set.\n");
      return {};
    }
    return base::fail(base::sysError("remove", path, errno));
  }
  out("Removed the Tailscale API credential. Revoke it in the admin console too if you're done with it.\n");
  return {};
}

}  // namespace

// Catches a secret of the wrong kind: a device auth key is refused for either kind, a client
// secret where a token is expected, and a token where a client secret is expected. Other text
// passes, since the API check follows.
base::Status checkSecretShape(const tsapi::Credentials& creds) {
  const bool oauth = creds.Type == "oauth";
  std::string_view secret = oauth ? creds.ClientSecret : creds.Token;
  if (secret.starts_with(kAuthKeyPrefix))
    return base::fail(
        "that's an auth key (for logging a device in), not an API credential; create an API access token or an OAuth "
        "client in the admin console under Settings, Keys or OAuth clients");
  if (!oauth && secret.starts_with(kClientSecretPrefix))
    return base::fail("that's an OAuth client secret; pass its client ID with --oauth-client-id");
  if (oauth && secret.starts_with(kAPITokenPrefix))
    return base::fail("that's an API access token; drop --oauth-client-id");
  return {};
}

// Both calls share one thirty-second timeout; the device list is returned only when the policy
// read also succeeds, since the setup needs both.
base::Result<std::vector<tsapi::Device>> credentialAccess(const tsapi::Credentials& creds) {
  auto client = tsapi::New(nullptr, creds);
  if (!client) return base::fail(client.error());
  base::Context ctx = base::Context::background().withTimeout(30s);
  auto devices = (*client)->Devices(ctx);
  if (!devices) return base::fail(base::wrap("listing devices failed", devices.error()));
  if (auto policy = (*client)->GetPolicy(ctx); !policy)
    return base::fail(
        base::wrap("reading the policy file failed (an OAuth client needs the policy_file scope)", policy.error()));
  return devices;
}

base::Status verifyCredentials(const std::string& stateDir, const tsapi::Credentials& creds) {
  auto devices = credentialAccess(creds);
  if (!devices) return base::fail(devices.error());
  // When the daemon can't be reached or returns an error, the tailnet check is skipped and the API
  // check alone decides.
  auto status = callDaemonWith(stateDir, 10s, statusRequest{});
  if (!status.err && status.reply) {
    anchorSet anchors = anchorNodes(status.reply->Apps);
    // With no anchor nodes reported, there is nothing to match against, and the credential passes.
    if (!anchors.nodes.empty()) {
      bool found = false;
      for (const auto& n : anchors.nodes)
        for (const auto& d : *devices)
          if (!d.NodeID.empty() && d.NodeID == base::textMember(n, "deviceId")) found = true;
      if (!found)
        return base::fail(fmt::format(
            "the credential's tailnet has none of this computer's {}, so it's for another tailnet; make one in the "
            "tailnet this computer's {} are in",
            anchors.noun, anchors.noun));
    }
  }
  err(fmt::format("ok: it can list your {} devices and read the policy file.\n", devices->size()));
  return {};
}

base::Status cmdAuth(const Args& args) {
  if (args.empty()) return base::fail("usage: zantrobel auth set|status|remove");
  // A leading flag goes to groupFlags, whose failure is returned; if it succeeds, the usage error
  // follows, since no subcommand was named.
  if (args[0].starts_with("-")) {
    if (auto s = groupFlags("auth", args); !s) return s;
    return base::fail("usage: zantrobel auth set|status|remove");
  }
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "set") return cmdAuthSet(rest);
  if (args[0] == "status") return cmdAuthStatus(rest);
  if (args[0] == "remove") return cmdAuthRemove(rest);
  // Any other word is an unknown subcommand; it is quoted in the error.
  return base::fail(fmt::format("unknown auth command {}; use set, status or remove", base::quote(args[0])));
}

}  // namespace connector
