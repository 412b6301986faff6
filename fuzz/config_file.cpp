// config.json as the daemon and every command read it (no commands file beside it).

#include "connector/core/config.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch() / "config.json";
  fuzz::writeFile(path, fuzz::text(data, size));
  bool exists = false;
  auto cfg = connector::loadConfigFile(path, &exists);
  fuzz::check(exists);
  if (!cfg) return 0;
  for (const auto& a : cfg->Apps) {
    (void)connector::Slugify(a.Name);
    (void)cfg->publishedAs(a.Name);
  }
  (void)base::encodeIndent(cfg->toJSON());
  return 0;
}
