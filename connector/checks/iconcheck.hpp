#pragma once
// What the phone will list the app with: Zantrobel learns the app's icon and colour from its
// own home page (its web manifest, touch icon and theme colour), and these checks run that same
// discovery against the local app and say what the phone will get.

#include <string>
#include <string_view>
#include <vector>

#include "connector/checks/probe.hpp"
#include "connector/core/check.hpp"
#include "connector/core/config.hpp"
#include "connector/core/libspng.hpp"
#include "connector/serving/meta.hpp"

namespace re2 {
class RE2;
}

namespace connector {

// The whole discovery ends within this.
inline constexpr std::chrono::seconds discoveryLimit{15};

// A colour as #rgb or #rrggbb, the "#" optional.
const re2::RE2& hexColor();

// The discovery's client over the connector's loopback HTTP client.
const metaClient& checkMetaClient();

// "discovery" alone when the home page can't be read; else "manifest", "icon" and "theme-color".
// The discovery reads the page as the daemon does (no Host, no identity headers); the icon is
// asked for as the phone would ask, with host and the owner's identity, and a PNG measured with
// libspng from png.
std::vector<Check> discoveryChecks(std::string_view host, const App& app, const probeClient& client = appClient(),
                                   const metaClient& meta = checkMetaClient(), const spngSource& png = spng);

// "icon": whether the site manifest's icon is there, an image, and large enough. A PNG icon
// that can't be measured because libspng can't be loaded is a warning for the person, with the
// package to install: the icon may well be too small.
Check iconCheck(std::string_view host, const discovery& found, const App& app, const SiteManifest& site,
                const probeClient& client = appClient(), const spngSource& png = spng);

// "theme-color": whether the site manifest's colour is one Zantrobel reads.
Check themeCheck(const SiteManifest& site);

}  // namespace connector
