/*
 * Cleans a path by splitting it on "/" and resolving its elements on a stack of kept parts, then
 * joining them again; joinPath and dirName build a string and pass it to cleanPath, while baseName
 * only trims and slices.
 */
#include "internal/base/path.hpp"

#include <vector>

namespace base {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the last kept element unless there is none or that element is itself "..":
      // a relative path keeps it ("../../x" stays), while a rooted one drops it ("/../x" gives
      // "/x").
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(e);
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : cleanPath(joined);
}

std::string dirName(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // Keeping the slash lets a file in the root give "/": "/config.json" is cut to "/", which cleans
  // to "/" rather than ".".
  return cleanPath(p.substr(0, i + 1));
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

}  // namespace base
