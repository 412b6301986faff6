#pragma once
// Files turned into byte arrays at build time (cmake/embed.cmake): the building guide and the
// starter app travel inside the executable.

#include <span>
#include <string_view>

namespace base {

struct EmbeddedFile {
  std::string_view path;  // relative to the embedded folder, with "/" separators
  std::string_view data;
};

// The file at `path` in `files`, or nullptr.
inline const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace base
