/*
 * Draws bytes from OpenSSL's RAND_bytes and shapes them into a 32-bit number built from four bytes
 * or a hexadecimal ID built from five.
 */
#include "internal/base/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace base {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("zantrobel: the system's random source failed\n", stderr);
    std::abort();
  }
  return out;
}

uint32_t randomUint32() {
  std::string b = randomBytes(4);
  uint32_t v = 0;
  // Big-endian: the bytes 01 02 03 04 give 0x01020304.
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

std::string newID() {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : randomBytes(5)) {
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  return out;
}

}  // namespace base
