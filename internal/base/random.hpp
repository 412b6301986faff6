#pragma once
// Random values from the system's cryptographic source.

#include <cstdint>
#include <string>

namespace base {

// n random bytes; aborts the process if the source fails, which leaves nothing safe to do.
std::string randomBytes(size_t n);
uint32_t randomUint32();
// 10 lowercase hexadecimal characters from 5 random bytes: the IDs of invites, persons,
// feedback items and fence tokens.
std::string newID();

}  // namespace base
