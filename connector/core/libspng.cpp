/*
 * Loads libspng at run time with dlopen and fills a table of function pointers from it, so the
 * library is needed only when a PNG is handled. spng() does the load at most once per process and
 * gives every caller the same table or the same error.
 */
#include "connector/core/libspng.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace connector {

base::Result<libSpng> loadSpng(const char* soname) {
  // Never closed: the functions stay in use until the process ends.
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return base::fail(fmt::format("reading and writing PNG images needs libspng (Debian package {}), which can't be "
                                  "loaded: {}",
                                  spngPackage, why != nullptr ? why : soname));
  }
  // Only the first absent name is kept, so the error names the earliest one in the order below.
  // Every lookup still runs.
  const char* missing = nullptr;
  // The generic lambda deduces the function type F from each field, so the dlsym result is cast to
  // exactly that field's pointer type.
  auto sym = [&]<typename F>(F*& f, const char* name) {
    f = reinterpret_cast<F*>(::dlsym(h, name));
    if (f == nullptr && missing == nullptr) missing = name;
  };
  libSpng l{};
  sym(l.ctx_new, "spng_ctx_new");
  sym(l.ctx_free, "spng_ctx_free");
  sym(l.set_png_buffer, "spng_set_png_buffer");
  sym(l.set_png_stream, "spng_set_png_stream");
  sym(l.set_chunk_limits, "spng_set_chunk_limits");
  sym(l.decoded_image_size, "spng_decoded_image_size");
  sym(l.decode_image, "spng_decode_image");
  sym(l.decode_row, "spng_decode_row");
  sym(l.decode_chunks, "spng_decode_chunks");
  sym(l.get_ihdr, "spng_get_ihdr");
  sym(l.set_option, "spng_set_option");
  sym(l.set_ihdr, "spng_set_ihdr");
  sym(l.encode_image, "spng_encode_image");
  sym(l.get_png_buffer, "spng_get_png_buffer");
  sym(l.strerror, "spng_strerror");
  // An older libspng than the one built against: the encoder and spng_decode_chunks came in 0.7.
  if (missing != nullptr)
    return base::fail(
        fmt::format("reading and writing PNG images needs libspng 0.7 or later (Debian package {}); {} has no {}",
                    spngPackage, soname, missing));
  return l;
}

base::Result<const libSpng*> spng() {
  // A function-local static is initialised once, even under concurrent first calls. A failed load
  // is therefore never retried.
  static const base::Result<libSpng> loaded = loadSpng("libspng.so.0");  // thread-safe, once
  if (!loaded) return base::fail(loaded.error());
  // The pointer refers into the static, which lives until the process ends.
  return &*loaded;
}

}  // namespace connector
