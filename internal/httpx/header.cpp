/*
 * Header keeps its fields as an ordered list of name and value pairs that may repeat a name, and
 * every lookup here compares names ignoring ASCII case, so "content-type" finds "Content-Type".
 */
#include "internal/httpx/server.hpp"

#include <algorithm>

#include "internal/base/strings.hpp"

namespace httpx {

std::string Header::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) return v;
  // An absent field and an empty value both give ""; has() tells them apart.
  return "";
}

std::vector<std::string> Header::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  return out;
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

void Header::set(std::string_view name, std::string_view value) {
  // The first keeps its place; the others go.
  bool kept = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!base::EqualFoldASCII(it->first, name)) {
      ++it;
    } else if (!kept) {
      it->second.assign(value);
      kept = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  // No field of that name existed, so the new one goes at the end, where add() would put it.
  if (!kept) fields_.emplace_back(std::string(name), std::string(value));
}

void Header::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

}  // namespace httpx
