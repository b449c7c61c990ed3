#pragma once
// The service's copy of the web filter's seven allow and block lists in
// "AppSettings.json": the list items with their JSON forms, the typed readers
// and writers, and the change templates that change the module first, the
// stored copy second and undo the module change when the copy cannot be written.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <json/value.h>

#include "common/json_storage.h"
#include "common/logging.h"
#include "netprotection/netprotection_cpp.h"
#include "platform/core/last_error.h"

namespace Velqa::Tarvex {

class NetProtectionWrapper;

struct AppName {
  std::string name;
  std::string signatureSubject;
};

struct CategoryMapping {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
};

struct DomainContentCategoryOverride {
  std::string domain;
  std::vector<CategoryMapping> mappings;
};

// 2, 3, 4, 5, 6, 7: the default of "DeniedWebCategories" wherever it is read.
extern const std::vector<std::uint32_t> DefaultDeniedWebCategories;

// Item conversions; a reader throws for an element of the wrong form.
AppName ReadAppName(const Json::Value& value);
Json::Value WriteAppName(const AppName& item);
DomainContentCategoryOverride ReadDomainContentCategoryOverride(const Json::Value& value);
Json::Value WriteDomainContentCategoryOverride(const DomainContentCategoryOverride& item);

// Typed readers: the default when the key is absent; the whole default, with
// the store's "Failed to load data" warning, on any error. Never throw.
std::vector<std::string> ReadList(JsonStorage& store, const std::string& key,
                                  const std::vector<std::string>& defaultValue);
std::vector<std::uint32_t> ReadList(JsonStorage& store, const std::string& key,
                                    const std::vector<std::uint32_t>& defaultValue);
std::vector<AppName> ReadList(JsonStorage& store, const std::string& key, const std::vector<AppName>& defaultValue);
std::vector<DomainContentCategoryOverride> ReadList(JsonStorage& store, const std::string& key,
                                                    const std::vector<DomainContentCategoryOverride>& defaultValue);

// Typed writers: one atomic write of the whole list; errors are thrown.
void WriteList(JsonStorage& store, const std::string& key, const std::vector<std::string>& list);
void WriteList(JsonStorage& store, const std::string& key, const std::vector<std::uint32_t>& list);
void WriteList(JsonStorage& store, const std::string& key, const std::vector<AppName>& list);
void WriteList(JsonStorage& store, const std::string& key, const std::vector<DomainContentCategoryOverride>& list);

// The change templates, for the configurator service that derives from it.
class NetProtectionListStore {
 public:
  virtual ~NetProtectionListStore() = default;

 protected:
  // The module's lists are borrowed from `wrapper` (may be empty) at each
  // change; the store is "AppSettings.json" unless a test gives another.
  explicit NetProtectionListStore(std::shared_ptr<NetProtectionWrapper> wrapper,
                                  JsonStorage& store = GetAppSettingsStorage())
      : m_wrapper(std::move(wrapper)), m_store(store) {}

  template <typename Item>
  using Operation = std::function<std::uint32_t(const Item& item)>;
  template <typename Item>
  using Equal = std::function<bool(const Item& stored, const Item& requested)>;

  template <typename Item>
  void ListAdd(const std::string& key, const std::vector<Item>& defaultList, const Operation<Item>& apply,
               const Operation<Item>& undo, const Item& item) {
    Check(apply(item));
    {
      // One change of the stored lists at a time, so concurrent changes lose nothing.
      std::lock_guard guard(m_lock);
      auto list = ReadList(m_store, key, defaultList);
      list.push_back(item);
      try {
        Persist(key, [&] { WriteList(m_store, key, list); });
      } catch (...) {
        Logging::LogWarning(Log(), "ListAdd: persistence failed for key '{}', rolling back NetProtection SDK change",
                            key);
        if (const std::uint32_t result = undo(item); result != 0)
          Logging::LogWarning(Log(), "ListAdd: rollback also failed for key '{}', error: {}", key, result);
        throw;
      }
    }
    PublishConfigurationChanged();
  }

  // Texts and category numbers: the first equal stored item goes.
  template <typename Item>
  void ListRemove(const std::string& key, const std::vector<Item>& defaultList, const Operation<Item>& apply,
                  const Operation<Item>& undo, const Item& item) {
    Remove(key, defaultList, apply, undo, [](const Item& stored, const Item& requested) { return stored == requested; },
           item, "ListRemove");
  }

  // Application names and overrides: the first stored item `equal` finds goes;
  // the undo re-adds that stored item, not the request's.
  template <typename Item>
  void ListRemove(const std::string& key, const std::vector<Item>& defaultList, const Operation<Item>& apply,
                  const Operation<Item>& undo, const Equal<Item>& equal, const Item& item) {
    Remove(key, defaultList, apply, undo, equal, item, "List_Remove");
  }

  // Module operations on the borrowed list object; 1062 while there is none.
  using TextOperation = NetProtection::Result (NetProtection::AllowBlockListCpp::*)(const char* text);
  using CategoryOperation = NetProtection::Result (NetProtection::AllowBlockListCpp::*)(std::uint32_t category);
  Operation<std::string> Bind(TextOperation operation);
  Operation<std::uint32_t> Bind(CategoryOperation operation);
  Operation<AppName> AddAppName();
  Operation<AppName> RemoveAppName();
  Operation<DomainContentCategoryOverride> AddOverride();
  Operation<DomainContentCategoryOverride> RemoveOverride();
  std::uint32_t WithLists(const std::function<std::uint32_t(NetProtection::AllowBlockListCpp& lists)>& call);

  // Runs the store action; a derived class may wrap or replace the writing step.
  virtual void Persist(const std::string& key, const std::function<void()>& store);
  // Announces a successful change.
  virtual void PublishConfigurationChanged() = 0;

  JsonStorage& Store() { return m_store; }

 private:
  static const Logging::Logger& Log();
  // A module refusal fails the request with the module's code.
  static void Check(std::uint32_t result) {
    if (result != 0) throw std::system_error(static_cast<int>(result), Platform::Win32Category());
  }

  template <typename Item, typename Equality>
  void Remove(const std::string& key, const std::vector<Item>& defaultList, const Operation<Item>& apply,
              const Operation<Item>& undo, const Equality& equal, const Item& item, const char* name) {
    Check(apply(item));
    {
      std::lock_guard guard(m_lock);
      auto list = ReadList(m_store, key, defaultList);
      auto found = list.begin();
      while (found != list.end() && !equal(*found, item)) ++found;
      if (found == list.end()) return;
      const Item stored = *found;
      list.erase(found);
      try {
        Persist(key, [&] { WriteList(m_store, key, list); });
      } catch (...) {
        Logging::LogWarning(Log(), "{}: persistence failed for key '{}', rolling back NetProtection SDK change", name,
                            key);
        if (const std::uint32_t result = undo(stored); result != 0)
          Logging::LogWarning(Log(), "{}: rollback also failed for key '{}', error: {}", name, key, result);
        throw;
      }
    }
    PublishConfigurationChanged();
  }

  std::shared_ptr<NetProtectionWrapper> m_wrapper;
  JsonStorage& m_store;
  std::mutex m_lock;
};

}  // namespace Velqa::Tarvex
