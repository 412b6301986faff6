#pragma once
// The login environment: app commands run with what the person's login shell sets up.

namespace connector {

// The hidden `__env0` command: the marker line "zantrobel-env", then this process's environment
// as NUL-separated entries, in one write.
void printEnv0();

}  // namespace connector
