// An app's web manifest as the discovery decodes it, and the icon chosen from it.

#include "connector/serving/meta.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = connector::parseWebManifest(fuzz::text(data, size));
  if (!m) return 0;
  std::string best = m->bestIcon();
  (void)connector::sameOriginPath("http://127.0.0.1:3000/static/app.webmanifest", best);
  for (const auto& icon : m->Icons) fuzz::check(connector::largestSize(icon.Sizes) >= 0);
  return 0;
}
