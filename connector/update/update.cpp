#include "connector/update/update.hpp"

namespace connector {

// This build installs no releases of its own yet, so no trial can be under way when the service
// starts: there is nothing to look for, and the start goes on.
void startTrial() {}

}  // namespace connector
