#pragma once
// The texts of the engine cache's string flags, each kept once with a use count.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Velqa::Caching {

class StringPool {
 public:
  StringPool();

  // A view of the pooled copy, whose count goes up by one; valid while the entry exists.
  std::string_view InternString(std::string_view text);
  // One use less; the text leaves the pool at 0.
  void Release(std::string_view text);
  // Empties the pool: every view handed out is void afterwards.
  void ClearGuardedMap();
  std::size_t Size();
  std::uint64_t Count(std::string_view text);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Map = std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>>;
  static Map NewMap();

  std::mutex m_mutex;
  Map m_map;
};

}  // namespace Velqa::Caching
