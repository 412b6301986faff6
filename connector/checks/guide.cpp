/*
 * Finds the guide's Markdown among the files embedded at build time and, for the guide command,
 * parses the command's flags and then writes that text unchanged to standard output.
 */
#include "connector/checks/guide.hpp"

#include <cstdio>

#include "internal/base/embed.hpp"

// Generated from connector/checks/guide.md at build time.
std::span<const base::EmbeddedFile> embeddedGuide();

namespace connector {

std::string_view buildingGuide() {
  const base::EmbeddedFile* f = base::findEmbedded(embeddedGuide(), "guide.md");
  // If no entry is found, this returns an empty view, so the command prints nothing and still
  // succeeds.
  return f == nullptr ? std::string_view() : f->data;
}

base::Status cmdGuide(const Args& args) {
  auto flags = newFlags("guide");
  if (auto pos = parseArgs(*flags.fs, args, 0); !pos) return base::fail(pos.error());
  std::string_view text = buildingGuide();
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return base::fail("couldn't write the guide to standard output");
  return {};
}

}  // namespace connector
