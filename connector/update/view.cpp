#include "connector/update/view.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "connector/core/version.hpp"
#include "internal/base/path.hpp"

namespace connector {

base::Json updateView::toJSON() const {
  base::Json j = base::Json::object();
  j["selfUpdating"] = SelfUpdating;
  j["off"] = Off;
  if (Serial != 0) j["serial"] = Serial;
  return j;
}

bool updatesOff(const std::string& stateDir) {
  struct stat st;
  const std::string marker = base::joinPath({stateDir, "updates-off"});
  return !(::lstat(marker.c_str(), &st) != 0 && errno == ENOENT);
}

std::pair<updateView, std::string> daemonUpdate(const std::string& stateDir, const std::optional<controlReply>& reply,
                                                const base::Time&) {
  updateView v;
  v.SelfUpdating = reply && reply->SelfUpdating;
  v.Off = updatesOff(stateDir);
  return {v, reply ? reply->Version : version()};
}

std::vector<std::string> updateLines(const updateView&, const std::string&, const base::Time&) { return {}; }

base::Error withHeld(const std::string&, const base::Error& err) { return err; }

}  // namespace connector
