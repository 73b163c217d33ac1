#pragma once
// A hash map keyed by text that is looked up with a string_view, without building a key string.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::base {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace corvane::base
