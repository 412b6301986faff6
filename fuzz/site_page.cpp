// An app's home page as the site-manifest discovery scans it for its link and meta tags.

#include "connector/serving/meta.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto page = connector::parsePage(fuzz::text(data, size));
  (void)connector::sameOriginPath("http://127.0.0.1:3000/", page.Manifest);
  (void)connector::sameOriginPath("http://127.0.0.1:3000/", page.TouchIcon);
  return 0;
}
