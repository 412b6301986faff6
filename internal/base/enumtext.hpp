#pragma once
// EnumTexts: a closed set's values beside their texts, in one table, for the text form a file,
// the wire or a terminal line writes and the parse that reads it back.
//
// Parsing matches the text exactly (letter case included) and refuses any text the table hasn't:
// a value from a file or a peer is either one of the set or an error the caller reports. Each
// value has one row; a value missing from the table writes as "", so every enum's own test lists
// its values and texts both ways.
//
// Threading: a constant; every member may be called from any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace base {

template <class E, size_t N>
struct EnumTexts {
  std::array<std::pair<E, std::string_view>, N> rows;

  constexpr std::string_view text(E e) const {
    for (const auto& [v, t] : rows)
      if (v == e) return t;
    return {};
  }
  constexpr std::optional<E> parse(std::string_view text) const {
    for (const auto& [v, t] : rows)
      if (t == text) return v;
    return std::nullopt;
  }
};

// The table from its rows, its size counted: enumTexts<Role>({{Role::owner, "owner"}, ...}).
template <class E, size_t N>
constexpr EnumTexts<E, N> enumTexts(const std::pair<E, std::string_view> (&rows)[N]) {
  EnumTexts<E, N> t{};
  for (size_t i = 0; i < N; ++i) t.rows[i] = rows[i];
  return t;
}

}  // namespace base
