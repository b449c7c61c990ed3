#include "caching/string_pool.h"

namespace Velqa::Caching {

StringPool::StringPool() : m_map(NewMap()) {}

StringPool::Map StringPool::NewMap() {
  Map map(8);
  map.max_load_factor(1.0F);
  return map;
}

std::string_view StringPool::InternString(std::string_view text) {
  std::lock_guard lock(m_mutex);
  // A text already pooled costs no copy. The map's nodes never move, so a view
  // of a key outlives rehashing.
  auto entry = m_map.find(text);
  if (entry == m_map.end()) entry = m_map.emplace(std::string(text), 0).first;
  ++entry->second;
  return entry->first;
}

void StringPool::Release(std::string_view text) {
  std::lock_guard lock(m_mutex);
  const auto found = m_map.find(text);
  if (found == m_map.end()) return;
  if (--found->second == 0) m_map.erase(found);
}

void StringPool::ClearGuardedMap() {
  Map old = NewMap();
  std::lock_guard lock(m_mutex);
  m_map.swap(old);
}

std::size_t StringPool::Size() {
  std::lock_guard lock(m_mutex);
  return m_map.size();
}

std::uint64_t StringPool::Count(std::string_view text) {
  std::lock_guard lock(m_mutex);
  const auto found = m_map.find(text);
  return found == m_map.end() ? 0 : found->second;
}

}  // namespace Velqa::Caching
