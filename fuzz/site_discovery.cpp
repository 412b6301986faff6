// The whole discovery against an app whose answers are the input: its parts, split at NUL
// bytes, are the home page, the web manifest and, when present, a redirect's Location that the
// first request answers with. The site manifest built must keep its icon on the app's origin.

#include "connector/serving/meta.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t nul = in.find('\0');
    parts[i] = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  int calls = 0;
  connector::metaClient client(
      [&](const base::Context&, const std::string&, size_t maxBody) -> base::Result<connector::metaAnswer> {
        int n = calls++;
        if (!parts[2].empty() && n == 0) return connector::metaAnswer{302, "", std::string(parts[2]), ""};
        std::string_view body = n <= (parts[2].empty() ? 0 : 1) ? parts[0] : parts[1];
        return connector::metaAnswer{200, "", "", std::string(body.substr(0, maxBody))};
      });
  connector::App app{"Notes", "notes", 3000};
  std::optional<base::Error> problem;
  auto [sm, err] =
      connector::fetchSiteManifest(base::Context::background(), client, "http://127.0.0.1:3000", app, &problem);
  if (sm.Icon) fuzz::check(sm.Icon->starts_with('/') && !sm.Icon->starts_with("//"));
  (void)base::encodeCompact(sm.toJSON());
  return 0;
}
