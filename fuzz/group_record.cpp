// The process-group record a daemon leaves for the next one, as it is read back.

#include "connector/serving/procgroup.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = connector::parseGroupRecord(fuzz::text(data, size));
  if (!r) return 0;
  auto again = connector::parseGroupRecord(connector::encodeGroupRecord(*r));
  fuzz::check(again && again->pgid == r->pgid && again->start == r->start);
  return 0;
}
