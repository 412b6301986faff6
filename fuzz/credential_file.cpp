// The stored Tailscale API credential, as LoadCredentials reads it.

#include "fuzz/scratch.hpp"
#include "internal/tsapi/credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch() / "credentials.json";
  fuzz::writeFile(path, fuzz::text(data, size));
  auto creds = tsapi::LoadCredentials(path);
  if (!creds) return 0;
  (void)creds->String();
  fuzz::check(creds->Validate().has_value());
  return 0;
}
