#pragma once
// The guarded way every change of the tailnet policy goes: read it with its ETag, plan, show the
// change, ask for yes, save a backup, validate, write only over the version read, read it back,
// and ask the daemon whether the app nodes still see the owner's devices; roll back when a check
// fails. The setup-sharing command and the policy step of publish and unpublish run it.

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/core/control.hpp"
#include "connector/serving/node.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/policy/plan.hpp"
#include "internal/tsapi/client.hpp"

namespace connector {

// What the policy path needs of the admin API; tsapiPolicy serves it with the client.
class policyAPI {
 public:
  virtual ~policyAPI() = default;
  virtual base::Result<std::vector<tsapi::Device>> Devices(const base::Context& ctx) = 0;
  virtual base::Result<tsapi::Policy> GetPolicy(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<tsapi::Key>> Keys(const base::Context& ctx) = 0;
  // The written policy: the answer's body and ETag, either of which may be empty.
  virtual base::Result<tsapi::Policy> SetPolicy(const base::Context& ctx, std::string_view text,
                                                std::string_view etag) = 0;
  // A tsapi::ValidationError when the API rejects the text.
  virtual base::Status ValidatePolicy(const base::Context& ctx, std::string_view text) = 0;
};

class tsapiPolicy : public policyAPI {
 public:
  explicit tsapiPolicy(std::shared_ptr<tsapi::Client> c) : c_(std::move(c)) {}
  base::Result<std::vector<tsapi::Device>> Devices(const base::Context& ctx) override { return c_->Devices(ctx); }
  base::Result<tsapi::Policy> GetPolicy(const base::Context& ctx) override { return c_->GetPolicy(ctx); }
  base::Result<std::vector<tsapi::Key>> Keys(const base::Context& ctx) override { return c_->Keys(ctx); }
  base::Result<tsapi::Policy> SetPolicy(const base::Context& ctx, std::string_view text,
                                        std::string_view etag) override {
    return c_->SetPolicy(ctx, text, etag);
  }
  base::Status ValidatePolicy(const base::Context& ctx, std::string_view text) override {
    return c_->ValidatePolicy(ctx, text);
  }

 private:
  std::shared_ptr<tsapi::Client> c_;
};

// "nothing changed": the person didn't type yes; callers treat it as a normal end.
const base::Error& errNotConfirmed();
// "the policy needs a manual edit first": the refusal's text has been printed already.
const base::Error& errRefused();

// The time limit of each phase when the run sets none.
inline constexpr std::chrono::seconds setupTimeout{300};
// The rollback's own limit, apart from the phase whose check failed.
inline constexpr std::chrono::seconds rollbackTimeout{120};

// Whether a failed call is worth another try: a server error, 429 or 408, or a failure that
// isn't an answer at all (network, time-out); never a ValidationError.
bool retryable(const base::Error& err);

// What each app node sees, by slug, as the daemon's "health" answers it.
using peerReport = std::map<std::string, std::vector<peerInfo>>;

// The owner and label for a run: the flags (trimmed), else the configuration's, else the one
// login the daemon's app nodes are logged in as, and its display name (or the login up to "@").
struct chosenOwner {
  std::string owner;
  std::string label;
};
base::Result<chosenOwner> chooseOwner(std::string_view ownerFlag, std::string_view labelFlag, const Config& cfg,
                                      const std::optional<controlReply>& reply);

// The planner's view of the admin API's devices: the host name (the name when it has none), the
// tags, and the advertised routes followed by the enabled ones.
std::vector<policy::Device> policyDevices(const std::vector<tsapi::Device>& devices);

// The peers logged in as the owner, letter case ignored.
int countOwnerPeers(const std::vector<peerInfo>& peers, std::string_view owner);

// Refuses a device tagged as an app node that isn't one of this connector's: its slug must be
// one of known and its node ID one the app's saved state records.
base::Status oneConnector(const std::vector<tsapi::Device>& devices, const std::vector<std::string>& known,
                          const std::string& stateDir);

// The configuration's shareable apps and the extra slugs, sorted by byte value, each once.
std::vector<std::string> shareableSlugs(const Config& cfg, const std::vector<std::string>& extra);

// The daemon's peer report from a "health" reply.
base::Result<peerReport> peersFromReply(const controlReply& reply);

struct setupRun;
// A run over the stored credential; the daemon's "status" reply when it answered. Without one
// the run says so once and has no health question.
struct newRun;
base::Result<newRun> newSetupRun(const paths& p, const std::string& owner);

// One run of the policy path, for one command.
struct setupRun {
  std::shared_ptr<policyAPI> api;  // absent in a development run
  FILE* in = stdin;                // the answers to the questions, one line each
  // Standard output; each text is written (and flushed) at once, so a prompt shows before
  // the read that follows it.
  std::function<void(std::string_view)> out;
  std::string stateDir;
  std::string owner;
  std::vector<std::string> apps;
  std::vector<std::string> remove;
  std::optional<std::vector<std::string>> known;  // set by the policy step of publish
  bool newOwner = false;
  bool confirmOwnerChange = false;
  std::chrono::milliseconds apiTimeout{0};
  std::chrono::milliseconds settleMin{10000};
  std::chrono::milliseconds settleMax{60000};
  std::chrono::milliseconds poll{3000};
  std::chrono::milliseconds rollbackLimit{rollbackTimeout};
  std::function<base::Time()> now = [] { return base::Time::now(); };
  // Asks the daemon what its app nodes see; empty when the daemon didn't answer.
  std::function<base::Result<peerReport>()> health;
  // Whether two policy texts mean the same policy; an error counts as a difference.
  std::function<base::Result<bool>(std::string_view, std::string_view)> equivalent;

  void print(std::string_view s) const;

  // Prints the prompt, reads one line; yes when it is "yes" in any letter case, blanks around.
  bool confirm(std::string_view prompt) const;
  // A context for one phase: apiTimeout, or setupTimeout when that is 0.
  base::Context withTimeout(const base::Context& parent) const;
  // Up to four tries, poll apart, while the error is retryable; the last error.
  base::Status retry(const base::Context& ctx, const std::function<base::Status()>& call) const;
  // GetPolicy under retry.
  base::Result<tsapi::Policy> livePolicy(const base::Context& ctx) const;

  // Waits settleMin, then asks health every poll until every watched app node sees a device of
  // the owner's, for settleMax at most; the last problems joined by "; ".
  base::Status healthCheck(const base::Context& ctx, const std::vector<std::string>& watched) const;

  // Plans, shows the change and asks for yes; then plans again, backs the policy up, validates,
  // writes it over the version read (SIGINT and SIGHUP ignored until the write is settled),
  // reads it back and watches the app nodes that saw the owner's devices; a failed check rolls
  // back. errNotConfirmed when declined, errRefused after a refusal's text.
  base::Status apply(const base::Context& ctx) const;

  // The owner step of the policy step of publish and unpublish: with no owner recorded, choose
  // one and ask to record it; then apply (not in a development run) and record the new owner.
  base::Status applyRecordingOwner(const base::Context& ctx, const paths& p, const Config& cfg,
                                   std::string_view ownerFlag, std::string_view labelFlag,
                                   const std::optional<controlReply>& reply, bool dev);

  // Saves the owner and label under the configuration lock and tells the daemon.
  base::Status recordOwner(const paths& p, const std::string& owner, const std::string& label) const;

  // --- backups, failed writes and rollback (backups.cpp) ---

  // Judges a failed write of proposed over pol: the live policy when it reads back as the
  // change (the answer was lost), else the error to end with; keeps or removes the pending file.
  base::Result<tsapi::Policy> afterFailedWrite(const base::Context& ctx, const tsapi::Policy& pol,
                                               std::string_view proposed, const std::string& pending,
                                               const base::Error& writeErr) const;
  // Puts backup back over the change written with etag, in a context of its own; always an
  // error, the "rolled back" one when it worked.
  base::Error rollbackTo(const base::Context& ctx, std::string_view backup, std::string_view proposed, std::string etag,
                         const std::string& backupPath, const std::string& reason) const;
  // setup-sharing --rollback: the newest kept backup put back over the live policy, after the
  // restore check, the diff and a yes; errNotConfirmed when declined.
  base::Status restore(const base::Context& parent) const;
  // The tags of the auth keys that can still be used, in key order.
  base::Result<std::vector<std::string>> openKeyTags(const base::Context& ctx) const;

 private:
  bool same(std::string_view a, std::string_view b) const;
};

struct newRun {
  setupRun run;
  std::optional<controlReply> status;
};

// The setup-sharing command.
base::Status cmdSetupSharing(const Args& args);

// The policy step of publish --shareable and unpublish: what names the step for the terminal
// message, apps the slugs to share, remove those to take out. errNotConfirmed when declined.
base::Status changeAppPolicy(const paths& p, const Config& cfg, std::string_view what,
                             const std::vector<std::string>& apps, std::string_view ownerFlag,
                             const std::vector<std::string>& remove, std::string_view labelFlag);

}  // namespace connector
