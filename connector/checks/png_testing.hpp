#pragma once
// PNG files for the tests of the icon checks, written by libspng as an app's build would, and
// a libspng that can't be loaded.

#include <spng.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "connector/core/libspng.hpp"

namespace connector {

// libspng as a machine without it has it: the loader's own error for a library that isn't there.
inline base::Result<const libSpng*> missingSpng() {
  static const base::Result<libSpng> loaded = loadSpng("libspng-zantrobel-missing.so.0");
  if (!loaded) return base::fail(loaded.error());
  return &*loaded;
}

// What the loader says of it.
inline const std::string missingSpngError =
    "reading and writing PNG images needs libspng (Debian package libspng0), which can't be loaded: "
    "libspng-zantrobel-missing.so.0: cannot open shared object file: No such file or directory";

// A grey PNG of width x height pixels; empty when libspng can't write it.
inline std::string encodePNG(uint32_t width, uint32_t height) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return "";
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  spng_set_ihdr(ctx, &ihdr);
  std::string pixels(size_t{width} * height, '\x80');
  std::string out;
  if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    size_t len = 0;
    int err = 0;
    if (void* buf = spng_get_png_buffer(ctx, &len, &err)) {
      out.assign(static_cast<const char*>(buf), len);
      std::free(buf);
    }
  }
  spng_ctx_free(ctx);
  return out;
}

}  // namespace connector
