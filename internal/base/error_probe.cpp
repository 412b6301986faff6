// Built only by the probes of internal/base/CMakeLists.txt, which pass when the compiler refuses
// it: a Status or a Result dropped without a word must fail the build.
#include "internal/base/error.hpp"

namespace {

base::Status save() { return {}; }
base::Result<int> count() { return 1; }

}  // namespace

void probe() {
#if defined(DROP_STATUS)
  save();
#elif defined(DROP_RESULT)
  count();
#endif
  (void)save();  // a drop that says so compiles
  (void)count();
}
