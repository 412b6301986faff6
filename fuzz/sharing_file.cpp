// sharing.json as the daemon opens it, and each guest record as it is read from there.

#include "connector/sharing/sharing.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::scratchDir& dir = fuzz::scratch();
  fuzz::writeFile(dir / "sharing.json", fuzz::text(data, size));
  auto sh = connector::openSharing(dir.path());
  if (!sh) return 0;
  const base::Json& state = (*sh)->state;
  fuzz::check(state.is_object());
  for (const char* list : {"guests", "invites"}) {
    auto it = state.find(list);
    if (it == state.end() || !it->is_array()) continue;
    for (const auto& record : *it) {
      auto g = connector::Guest::fromJSON(record);
      (void)connector::guestFor(**sh, g.DeviceID, g.App);
    }
  }
  return 0;
}
