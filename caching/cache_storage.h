#pragma once
// The bounded store inside each verdict cache: a hash index over a recency list,
// most recently used first. Full, it makes room by evicting the least recently
// used entry. Every operation runs under the store's own mutex.

#include <cstdint>
#include <functional>
#include <list>
#include <memory_resource>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace Velqa::Caching {

enum class CacheStoreResult : std::uint32_t { Added = 0, Found = 1, NotFound = 2, Updated = 3, Error = 4 };

// "Added" .. "Error", any other value in decimal.
std::string CacheResultToString(std::uint32_t value);
inline std::string CacheResultToString(CacheStoreResult value) {
  return CacheResultToString(static_cast<std::uint32_t>(value));
}

template <typename Value>
class CacheStorage {
 public:
  // Whether an entry may be evicted; without one every entry may.
  using EvictionPredicate = std::function<bool(const Value&)>;

  explicit CacheStorage(std::size_t capacity, EvictionPredicate canEvict = {})
      : m_canEvict(std::move(canEvict)), m_index(&m_nodes), m_list(&m_nodes), m_capacity(capacity) {
    m_index.max_load_factor(1.0F);
    m_index.reserve(capacity);
  }
  CacheStorage(const CacheStorage&) = delete;
  CacheStorage& operator=(const CacheStorage&) = delete;

  std::size_t Capacity() const { return m_capacity; }

  // An existing key becomes the most recently used and `merge(stored, incoming)`
  // decides: true gives Updated, false (or no merge) Found.
  template <typename Merge>
  CacheStoreResult Insert(std::uint64_t key, Value&& value, bool allowInsertion, Merge&& merge) {
    std::lock_guard lock(m_mutex);
    return InsertLocked(key, std::move(value), allowInsertion, std::forward<Merge>(merge));
  }
  CacheStoreResult Insert(std::uint64_t key, Value&& value, bool allowInsertion) {
    return Insert(key, std::move(value), allowInsertion, nullptr);
  }

  // Many additions under one lock (a load): `body(insert)`, where insert(key, value)
  // adds as Insert(key, value, true) does.
  template <typename Body>
  void InsertMany(Body&& body) {
    std::lock_guard lock(m_mutex);
    body([this](std::uint64_t key, Value&& value) { return InsertLocked(key, std::move(value), true, nullptr); });
  }

  // Found: the entry becomes the most recently used and `copy(stored)` runs under
  // the store's mutex, so what the entry refers to cannot change meanwhile.
  template <typename Copy>
  CacheStoreResult Get(std::uint64_t key, Copy&& copy) {
    try {
      std::lock_guard lock(m_mutex);
      const auto found = m_index.find(key);
      if (found == m_index.end()) return CacheStoreResult::NotFound;
      MoveToFront(found->second);
      copy(static_cast<const Value&>(found->second->second));
      return CacheStoreResult::Found;
    } catch (const std::exception&) {
      return CacheStoreResult::Error;
    }
  }

  // Found when an entry was removed, else NotFound.
  CacheStoreResult Remove(std::uint64_t key) {
    std::lock_guard lock(m_mutex);
    const auto found = m_index.find(key);
    if (found == m_index.end()) return CacheStoreResult::NotFound;
    m_list.erase(found->second);
    m_index.erase(found);
    return CacheStoreResult::Found;
  }

  void ClearItems() {
    std::lock_guard lock(m_mutex);
    m_index.clear();
    m_list.clear();
  }

  std::size_t Size() {
    std::lock_guard lock(m_mutex);
    return m_list.size();
  }

  // `visit(count, forEach)` under the store's mutex; forEach(each) calls each(key, value)
  // from the least recently used entry to the most recently used.
  template <typename Visit>
  void WithEntries(Visit&& visit) {
    std::lock_guard lock(m_mutex);
    visit(m_list.size(), [this](auto&& each) {
      for (auto it = m_list.rbegin(); it != m_list.rend(); ++it) each(it->first, static_cast<const Value&>(it->second));
    });
  }

 private:
  using List = std::pmr::list<std::pair<std::uint64_t, Value>>;

  template <typename Merge>
  CacheStoreResult InsertLocked(std::uint64_t key, Value&& value, bool allowInsertion, Merge&& merge) {
    try {
      const auto existing = [&](typename List::iterator node) {
        MoveToFront(node);
        if constexpr (std::is_same_v<std::decay_t<Merge>, std::nullptr_t>) {
          return CacheStoreResult::Found;
        } else {
          return merge(node->second, std::move(value)) ? CacheStoreResult::Updated : CacheStoreResult::Found;
        }
      };
      // Below capacity nothing is evicted: one look-up finds the key or makes its slot.
      if (allowInsertion && m_list.size() < m_capacity) {
        const auto [slot, added] = m_index.try_emplace(key);
        if (!added) return existing(slot->second);
        try {
          m_list.emplace_front(key, std::move(value));
        } catch (...) {
          m_index.erase(slot);
          throw;
        }
        slot->second = m_list.begin();
        return CacheStoreResult::Added;
      }
      if (const auto found = m_index.find(key); found != m_index.end()) return existing(found->second);
      if (!allowInsertion) return CacheStoreResult::NotFound;
      if (m_list.size() >= m_capacity) EvictOne();
      m_list.emplace_front(key, std::move(value));
      if (!m_index.emplace(key, m_list.begin()).second) {
        m_list.pop_front();
        return CacheStoreResult::Error;
      }
      return CacheStoreResult::Added;
    } catch (const std::exception&) {
      return CacheStoreResult::Error;
    }
  }

  void MoveToFront(typename List::iterator node) {
    if (node != m_list.begin()) m_list.splice(m_list.begin(), m_list, node);
  }

  void EvictOne() {
    for (auto it = m_list.rbegin(); it != m_list.rend(); ++it) {
      if (m_canEvict && !m_canEvict(it->second)) continue;
      m_index.erase(it->first);
      m_list.erase(std::next(it).base());
      return;
    }
  }

  EvictionPredicate m_canEvict;
  std::mutex m_mutex;
  // The nodes of the index and the list come from large blocks: a load or a clear of a
  // full cache costs a few allocations, not two per entry. Used under m_mutex only.
  std::pmr::unsynchronized_pool_resource m_nodes;
  std::pmr::unordered_map<std::uint64_t, typename List::iterator> m_index;
  List m_list;
  std::size_t m_capacity;
};

}  // namespace Velqa::Caching
