/*
 * Holds the registry behind DiObjects: a lazily built map from string key to a type-erased shared
 * pointer plus the type name it was stored as, guarded by one mutex. Store and Get pass through
 * StoreEntry and Find, which compare type names to catch a key read as the wrong type. Clear
 * releases the entries one at a time, without holding the lock while objects are destroyed.
 */
#include "common/di_objects.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/logging.h"

namespace Velqa::Tarvex {

namespace {

const Logging::Logger g_log("Tarvex");

struct Entry {
  std::string typeName;
  std::shared_ptr<void> object;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

// Built on first use, so objects stored from static constructors find it.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

std::string DiObjects::TypeName(const std::type_info& type) {
  int status = 0;
  // On failure __cxa_demangle returns null with a nonzero status; the raw name is used then, and
  // free accepts the null.
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && readable) ? readable : type.name();
  std::free(readable);
  return name;
}

void DiObjects::StoreEntry(const std::string& key, const std::string& typeName, std::shared_ptr<void> object) {
  auto& registry = TheRegistry();
  std::shared_ptr<void> previous;
  {
    std::lock_guard lock(registry.mutex);
    // operator[] creates a missing entry. With an empty pointer the old type name stays, and Find
    // returns empty for such an entry before comparing types.
    auto& entry = registry.entries[key];
    if (object) entry.typeName = typeName;
    previous = std::exchange(entry.object, std::move(object));
  }
  // The previous object goes here, outside the lock: its destructor may use the registry.
}

std::shared_ptr<void> DiObjects::Find(const std::string& key, const std::string& typeName) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.entries.find(key);
  if (found == registry.entries.end() || !found->second.object) return nullptr;
  // The same key with a different recorded type name throws, for example when Store put another
  // type's object under T's key.
  if (found->second.typeName != typeName) throw std::runtime_error("Invalid class for the respective instance");
  return found->second.object;
}

void DiObjects::Clear() {
  Logging::Log(g_log, Logging::LogSeverity::Information, "DI objects clear start");
  std::vector<std::string> keys;
  {
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    keys.reserve(registry.entries.size());
    for (const auto& [key, entry] : registry.entries) keys.push_back(key);
  }
  for (const auto& key : keys) {
    const auto start = std::chrono::steady_clock::now();
    Logging::Log(g_log, Logging::LogSeverity::Information, "DI objects clear releasing entry '{}'", key);
    StoreEntry(key, {}, nullptr);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Logging::Log(g_log, Logging::LogSeverity::Information, "DI objects clear released entry '{}' ({} ms)", key, elapsed);
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "DI objects clear done");
}

}  // namespace Velqa::Tarvex
