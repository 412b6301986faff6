#pragma once
// `new "<App Name>"`: writes the starter app into a new folder named after the app's slug, with
// the name, slug, port and accent colours filled in and two icons drawn for it, and prints how to
// try it and how to publish it. It never talks to the daemon: publishing stays the person's (or
// the agent's) next step.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connector/core/cli.hpp"
#include "connector/core/libspng.hpp"
#include "internal/base/error.hpp"

namespace connector {

// Where the hints send a person whose Node.js is missing or too old.
inline constexpr std::string_view nodeDownloadSite = "https://nodejs.org/en/download";

// The ports `new` picks from, and the time a probe of one may take.
inline constexpr int starterPortFirst = 20000;
inline constexpr int starterPortCount = 10000;

base::Status cmdNew(const Args& args);

// The installed Node.js version ("22.12.0") when it is older than 22.13; empty when it is recent
// enough, can't be run (10 s at most) or prints something that isn't a version.
std::string oldNode();
// The same judgement of what `node --version` printed.
std::string nodeTooOld(std::string_view versionOutput);

// The path exists and is a folder.
bool isDir(const std::string& path);

// 32-bit FNV-1a of the bytes.
uint32_t fnv1a(std::string_view bytes);

// Nothing accepts a TCP connection on 127.0.0.1 at the port within 500 ms.
bool portFree(int port);

// The first port from 20000 + fnv1a(slug) % 10000 upwards, wrapping from 29999 to 20000, that is
// neither taken nor busy (free tells); 20000 + fnv1a(slug) % 10000 when none is.
int starterPort(std::string_view slug, const std::set<int>& taken, const std::function<bool(int)>& free = portFree);

// The light and dark accent colours ("#rrggbb") of the slug's pair.
struct accentPair {
  std::string_view accent, accentDark;
};
accentPair starterAccent(std::string_view slug);

// The name in the form a file of this extension (".html", ".md", ".json", ".webmanifest") needs;
// false for an extension whose files keep "{{name}}" as it is.
bool nameForm(std::string_view extension, std::string_view name, std::string& out);

// Every placeholder in text replaced in one pass: replaced text is never scanned again.
struct placeholder {
  std::string key;  // "{{slug}}"
  std::string value;
};
std::string fillPlaceholders(std::string_view text, const std::vector<placeholder>& values);

// The starter and its two icons written into dir, which must not exist or be empty. Nothing is
// written when libspng, which draws the icons, can't be had from png: the error names its
// package. Files already written stay when a later one fails.
base::Status writeStarter(const std::string& dir, const std::string& name, const std::string& slug, int port,
                          const spngSource& png = spng);

// An RGBA picture, row by row.
struct image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
// The starter's icon: a white list glyph (three rows of a round mark and a bar) on the accent
// colour ("#rrggbb"), smoothed by 4 x 4 samples a pixel.
image starterIcon(int size, std::string_view accent);
base::Result<std::string> encodePNG(const image& img, const spngSource& png = spng);

// "<command> publish<flags> --port <port> --name <name quoted> --run 'npm start'"; the slug
// follows from the name, so it isn't part of the line.
std::string publishCommand(std::string_view command, std::string_view name, std::string_view slug, int port,
                           std::string_view flags);

}  // namespace connector
