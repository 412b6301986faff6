#pragma once
// The one path through which guest devices' tags change in the tailnet: each chosen device gets
// exactly the guest tags the sharing record wants for it now, or leaves the tailnet when it
// wants none.

#include <string>
#include <vector>

#include "connector/sharing/guesttags.hpp"
#include "connector/tailnetadmin/controlapi.hpp"
#include "internal/base/context.hpp"

namespace connector {

class sharingHost;

// What a run of tag changes did. The failures are returned, not logged: each caller reports
// them its own way.
struct retagResult {
  std::vector<std::string> Deleted;   // devices deleted from the tailnet, or found already gone
  std::vector<std::string> Retagged;  // devices whose whole tag set was replaced
  std::vector<std::string> Failures;

  bool operator==(const retagResult&) const = default;
};

// One tailnet call per change, in order: SetDeviceTags with exactly its tags (a device gone
// meanwhile is skipped without a word), or DeleteDevice when it wants none (already gone counts
// as deleted). A 401 in a failure gains the re-authentication hint.
retagResult applyDeviceChanges(const base::Context& ctx, controlAPI& c, const std::vector<deviceChange>& changes);

// Under the daemon's tag lock, so that tag changes run one at a time and each reads the record
// as the one before left it: the wanted tags of the devices, read under the sharing lock alone,
// then applyDeviceChanges with neither the sharing lock held.
retagResult retag(sharingHost& d, const base::Context& ctx, controlAPI& c, const std::vector<std::string>& devices);

}  // namespace connector
