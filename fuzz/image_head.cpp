// An answer's bytes as the icon check reads them: sniffed for its type and measured as an image.

#include "connector/checks/imagehead.hpp"
#include "fuzz/scratch.hpp"
#include "internal/httpx/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  (void)connector::imageHead(bytes);
  (void)httpx::sniffContentType(bytes);
  (void)httpx::parseMediaType(bytes);
  return 0;
}
