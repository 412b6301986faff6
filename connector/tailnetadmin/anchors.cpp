/*
 * Picks the anchor nodes from the daemon's status objects. The set is labelled "shareable apps"
 * when any status is flagged shareable, else "apps".
 */
#include "connector/tailnetadmin/anchors.hpp"

#include "internal/policy/tags.hpp"

namespace connector {

anchorSet anchorNodes(const std::vector<base::Json>& statuses) {
  bool anyShareable = false;
  for (const auto& st : statuses)
    if (base::flagMember(st, "shareable")) anyShareable = true;
  // When any app is shareable, only nodes that carry their own app tag qualify; otherwise every
  // status with a device ID qualifies.
  anchorSet out{{}, anyShareable ? "shareable apps" : "apps"};
  // The statuses come from the daemon's reply: a member of another type counts as missing.
  for (const auto& st : statuses) {
    if (base::textMember(st, "deviceId").empty()) continue;
    if (anyShareable) {
      const std::string own = policy::AppTag(base::textMember(st, "slug"));
      bool tagged = false;
      if (auto tags = st.find("tags"); tags != st.end() && tags->is_array())
        for (const auto& t : *tags)
          if (t.is_string() && t.get<std::string>() == own) tagged = true;
      if (!tagged) continue;
    }
    out.nodes.push_back(st);
  }
  return out;
}

}  // namespace connector
