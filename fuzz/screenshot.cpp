// A screenshot as the feedback intake judges it: its PNG header and dimensions, its image data
// streams (image data, APNG frames, compressed text) measured against them, and the whole image
// decoded; then its streams alone against a few sizes of image, whatever its header says.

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
  for (uint32_t side : {0u, 1u, 2u, 64u, 1024u})
    for (uint8_t color : {0, 2, 6}) (void)connector::checkImageData(png, {side, side, 8, color, side == 2}, 1 << 20);
  return 0;
}
