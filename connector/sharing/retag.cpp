/*
 * Applies guest tag changes to tailnet devices with one control call per change, and sorts each
 * outcome into retagged, deleted or failed. retag reads the changes from the sharing record and
 * applies them, both inside the host's tag pass.
 */
#include "connector/sharing/retag.hpp"

#include <fmt/format.h>

#include "connector/sharing/host.hpp"
#include "connector/sharing/tailnetaccess.hpp"
#include "internal/base/log.hpp"

namespace connector {

namespace {

// Joins with ", " for log lines and failure messages; an empty list gives an empty string.
std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) out += (i > 0 ? ", " : "") + tags[i];
  return out;
}

}  // namespace

retagResult applyDeviceChanges(const base::Context& ctx, controlAPI& c, const std::vector<deviceChange>& changes) {
  retagResult out;
  for (const auto& ch : changes) {
    // A change that isn't a removal replaces the device's whole tag set.
    if (!ch.remove()) {
      auto s = c.SetDeviceTags(ctx, ch.DeviceID, ch.Tags);
      if (s) {
        out.Retagged.push_back(ch.DeviceID);
        base::logf("guest device {} now tagged {}", ch.DeviceID, joinTags(ch.Tags));
      } else if (!tsapi::IsNotFound(s.error())) {
        out.Failures.push_back(fmt::format("tagging device {} {} failed (retried every few minutes): {}", ch.DeviceID,
                                           joinTags(ch.Tags), withAuthHint(s.error()).message()));
      }
      continue;
    }
    // A removal deletes the device. Not-found also counts as deleted, since the device is gone
    // either way.
    auto s = c.DeleteDevice(ctx, ch.DeviceID);
    if (s || tsapi::IsNotFound(s.error())) {
      out.Deleted.push_back(ch.DeviceID);
      base::logf("deleted guest device {} from the tailnet", ch.DeviceID);
    } else {
      out.Failures.push_back(fmt::format("deleting device {} from the tailnet failed (retried every few minutes): {}",
                                         ch.DeviceID, withAuthHint(s.error()).message()));
    }
  }
  return out;
}

retagResult retag(sharingHost& d, const base::Context& ctx, controlAPI& c, const std::vector<std::string>& devices) {
  retagResult out;
  d.tagPass([&] {
    // The changes are computed inside withState and applied only after it returns, so no tailnet
    // call runs inside the state callback.
    const std::vector<deviceChange> changes =
        d.sh->withState([&](const sharingState& st) { return changesFor(st, devices); });
    // out is filled inside the tag pass and returned once the pass is over.
    out = applyDeviceChanges(ctx, c, changes);
  });
  return out;
}

}  // namespace connector
