// sharing.json as the daemon opens it: whatever opens is written back in a form that reads as
// the same state, and every active guest record is found by the front door's lookup.

#include "connector/sharing/sharing.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::scratchDir& dir = fuzz::scratch();
  fuzz::writeFile(dir / "sharing.json", fuzz::text(data, size));
  auto sh = connector::openSharing(dir.path());
  if (!sh) return 0;
  const connector::sharingState st = (*sh)->withState([](const connector::sharingState& s) { return s; });
  auto again = base::parseJSON(base::encodeIndent(st.toJSON()));
  fuzz::check(again.has_value());
  auto reread = connector::sharingState::decode(*again);
  fuzz::check(reread.has_value() && *reread == st);
  for (const auto& g : st.Guests) {
    auto found = connector::guestFor(**sh, g.DeviceID, g.App);
    fuzz::check(!g.active() || found.has_value());
  }
  return 0;
}
