#pragma once

#include <spng.h>

#include <functional>
#include <string_view>

#include "internal/base/error.hpp"

namespace connector {

// libspng's functions, from the library loaded at the first use: only `new`, the page checks
// and the feedback intake read or write a PNG, and every other start of the executable loads nothing but the C
// library. Debian ships libspng as a shared library only.
struct libSpng {
  decltype(&::spng_ctx_new) ctx_new;
  decltype(&::spng_ctx_free) ctx_free;
  decltype(&::spng_set_png_buffer) set_png_buffer;
  decltype(&::spng_set_png_stream) set_png_stream;
  decltype(&::spng_set_chunk_limits) set_chunk_limits;
  decltype(&::spng_decoded_image_size) decoded_image_size;
  decltype(&::spng_decode_image) decode_image;
  decltype(&::spng_decode_row) decode_row;
  decltype(&::spng_decode_chunks) decode_chunks;
  decltype(&::spng_get_ihdr) get_ihdr;
  decltype(&::spng_set_option) set_option;
  decltype(&::spng_set_ihdr) set_ihdr;
  decltype(&::spng_encode_image) encode_image;
  decltype(&::spng_get_png_buffer) get_png_buffer;
  decltype(&::spng_strerror) strerror;
};

// The Debian package that holds libspng.so.0, for what a person is told to install.
inline constexpr std::string_view spngPackage = "libspng0";

// The library, loaded once for the process (thread-safe); or why it can't be, the same error
// on every later call.
base::Result<const libSpng*> spng();

// Loads the library of that name: what spng() does once with "libspng.so.0". Its errors name
// the library and its package: "reading and writing PNG images needs libspng (Debian package
// libspng0), which can't be loaded: <the loader's reason>", or, for an older libspng, the
// first function it lacks.
base::Result<libSpng> loadSpng(const char* soname);

// Where a PNG reader or writer gets the library: spng, or a test's stand-in for a machine
// without it.
using spngSource = std::function<base::Result<const libSpng*>()>;

}  // namespace connector
