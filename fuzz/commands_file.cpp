// The commands file beside a configuration that publishes two apps, as loadConfigFile merges it.

#include "connector/core/config.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::scratchDir& dir = fuzz::scratch();
  const std::string path = dir / "config.json";
  static const bool written = [&] {
    fuzz::writeFile(
        path, R"({"apps":[{"name":"Notes","slug":"notes","port":3000},{"name":"Cal","slug":"cal","port":3001}]})");
    return true;
  }();
  (void)written;
  fuzz::writeFile(connector::commandsPath(path), fuzz::text(data, size));
  auto cfg = connector::loadConfigFile(path);
  if (!cfg) return 0;
  for (const auto& a : cfg->Apps) fuzz::check(a.Run.empty() || a.Dir.starts_with("/"));
  return 0;
}
