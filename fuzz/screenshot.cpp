// A screenshot as the feedback intake judges it: its PNG header and dimensions, its image data
// stream measured against them, and the whole image decoded; then its image data alone against
// a few sizes of image, whatever its header says.

#include "connector/sharing/feedback.hpp"
#include "connector/sharing/pngdata.hpp"
#include "fuzz/scratch.hpp"
#include "internal/base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view png = fuzz::text(data, size);
  connector::feedbackRequest req;
  req.ScreenshotPngBase64 = base::base64Encode(png);
  auto valid = connector::validateFeedback(req);
  // What is accepted is kept as it came.
  fuzz::check(!valid || valid->png == png);
  for (uint64_t want : {0, 1, 2, 64, 1 << 20}) (void)connector::checkImageData(png, want);
  return 0;
}
