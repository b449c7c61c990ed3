/*
 * Converts web filter list items to and from JSON, and reads and writes whole typed lists in a
 * JsonStorage. It also builds the module operations that the header's change templates apply and
 * undo. Each operation borrows the module's list object through WithLists only for the length of
 * one call, and returns a fixed code when no wrapper or list object is available. Readers return
 * the caller's whole default list instead of a partial one; writers build the full array and store
 * it in one step.
 */
#include "netprotection/list_store.h"

#include <stdexcept>

#include "netprotection/netprotection_wrapper.h"

namespace Velqa::Tarvex {

const std::vector<std::uint32_t> DefaultDeniedWebCategories{2, 3, 4, 5, 6, 7};

namespace {

const Logging::Logger g_log("NetProtection", "ListStore");

// Members read through a const view: a look-up must not add what it asks for.
std::string TextMember(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  // Returns "" for a missing or null member; any other kind goes through asString and may throw.
  return value.isNull() ? std::string() : value.asString();
}

// As the store reads numbers: a text, a negative or a too large number throws.
std::uint32_t Number(const Json::Value& value) { return value.asUInt(); }

template <typename Item, typename Convert>
std::vector<Item> ReadItems(JsonStorage& store, const std::string& key, const std::vector<Item>& defaultValue,
                            Convert convert) {
  std::vector<Item> list;
  // When ReadElements reports failure, any elements already converted are discarded and the whole
  // default is returned.
  if (!store.ReadElements(key, [&](const Json::Value& element) { list.push_back(convert(element)); }))
    return defaultValue;
  return list;
}

template <typename Item, typename Convert>
void WriteItems(JsonStorage& store, const std::string& key, const std::vector<Item>& list, Convert convert) {
  // Every item is converted before the single SetOrThrow, so the stored array is replaced as a
  // whole.
  Json::Value array(Json::arrayValue);
  for (const auto& item : list) array.append(convert(item));
  store.SetOrThrow(key, array);
}

}  // namespace

AppName ReadAppName(const Json::Value& value) {
  const Json::Value& object = value;
  // Missing members read as "", so an item without a signature subject has an empty one.
  return {TextMember(object, "name"), TextMember(object, "signatureSubject")};
}

Json::Value WriteAppName(const AppName& item) {
  Json::Value value(Json::objectValue);
  value["name"] = item.name;
  value["signatureSubject"] = item.signatureSubject;
  return value;
}

DomainContentCategoryOverride ReadDomainContentCategoryOverride(const Json::Value& value) {
  const Json::Value& object = value;
  DomainContentCategoryOverride item{TextMember(object, "domain"), {}};
  // A missing "mappings" member is null and iterates as empty, giving an override with no
  // mappings.
  for (const auto& mapping : object["mappings"]) {
    const Json::Value& pair = mapping;
    // Number throws for a text, a negative or a too large value, which fails the whole element.
    item.mappings.push_back({Number(pair["source"]), Number(pair["target"])});
  }
  return item;
}

Json::Value WriteDomainContentCategoryOverride(const DomainContentCategoryOverride& item) {
  Json::Value value(Json::objectValue);
  value["domain"] = item.domain;
  // An override with no mappings is written without the key; reading it back still gives an empty
  // list, so the round trip holds.
  if (!item.mappings.empty()) {
    Json::Value& mappings = value["mappings"] = Json::Value(Json::arrayValue);
    for (const auto& mapping : item.mappings) {
      Json::Value pair(Json::objectValue);
      pair["source"] = mapping.source;
      pair["target"] = mapping.target;
      mappings.append(pair);
    }
  }
  return value;
}

std::vector<std::string> ReadList(JsonStorage& store, const std::string& key,
                                  const std::vector<std::string>& defaultValue) {
  // Text lists use the store's own typed Get rather than an element converter.
  return store.Get(key, defaultValue);
}

std::vector<std::uint32_t> ReadList(JsonStorage& store, const std::string& key,
                                    const std::vector<std::uint32_t>& defaultValue) {
  return ReadItems(store, key, defaultValue, &Number);
}

std::vector<AppName> ReadList(JsonStorage& store, const std::string& key, const std::vector<AppName>& defaultValue) {
  return ReadItems(store, key, defaultValue, &ReadAppName);
}

std::vector<DomainContentCategoryOverride> ReadList(JsonStorage& store, const std::string& key,
                                                    const std::vector<DomainContentCategoryOverride>& defaultValue) {
  return ReadItems(store, key, defaultValue, &ReadDomainContentCategoryOverride);
}

void WriteList(JsonStorage& store, const std::string& key, const std::vector<std::string>& list) {
  WriteItems(store, key, list, [](const std::string& text) { return Json::Value(text); });
}

void WriteList(JsonStorage& store, const std::string& key, const std::vector<std::uint32_t>& list) {
  WriteItems(store, key, list, [](std::uint32_t number) { return Json::Value(number); });
}

void WriteList(JsonStorage& store, const std::string& key, const std::vector<AppName>& list) {
  WriteItems(store, key, list, &WriteAppName);
}

void WriteList(JsonStorage& store, const std::string& key, const std::vector<DomainContentCategoryOverride>& list) {
  WriteItems(store, key, list, &WriteDomainContentCategoryOverride);
}

const Logging::Logger& NetProtectionListStore::Log() { return g_log; }

// By default the store action runs directly with no wrapping.
void NetProtectionListStore::Persist(const std::string&, const std::function<void()>& store) { store(); }

std::uint32_t NetProtectionListStore::WithLists(
    const std::function<std::uint32_t(NetProtection::AllowBlockListCpp& lists)>& call) {
  // Returned both when there is no wrapper and when the borrowed lease has no list object.
  constexpr std::uint32_t kNoInstance = 1062;
  if (!m_wrapper) return kNoInstance;
  // The lease stays held until `call` returns, so the list object cannot go away during the
  // operation.
  auto lease = m_wrapper->Borrow();
  if (!lease || !lease->Lists()) return kNoInstance;
  return call(*lease->Lists());
}

auto NetProtectionListStore::Bind(TextOperation operation) -> Operation<std::string> {
  // Captures `this`, so the returned Operation must not outlive the store.
  return [this, operation](const std::string& text) {
    // The member pointer selects the module method; the text pointer is valid only during this
    // call.
    return WithLists([&](NetProtection::AllowBlockListCpp& lists) { return (lists.*operation)(text.c_str()); });
  };
}

auto NetProtectionListStore::Bind(CategoryOperation operation) -> Operation<std::uint32_t> {
  return [this, operation](const std::uint32_t& category) {
    return WithLists([&](NetProtection::AllowBlockListCpp& lists) { return (lists.*operation)(category); });
  };
}

auto NetProtectionListStore::AddAppName() -> Operation<AppName> {
  return [this](const AppName& app) {
    return WithLists([&](NetProtection::AllowBlockListCpp& lists) {
      // Both the name and the signature subject reach the module.
      return lists.AllowList_AppName_AddEntry(app.name.c_str(), app.signatureSubject.c_str());
    });
  };
}

auto NetProtectionListStore::RemoveAppName() -> Operation<AppName> {
  return [this](const AppName& app) {
    // Removal goes by name alone; the signature subject plays no part.
    return WithLists(
        [&](NetProtection::AllowBlockListCpp& lists) { return lists.AllowList_AppName_RemoveEntry(app.name.c_str()); });
  };
}

auto NetProtectionListStore::AddOverride() -> Operation<DomainContentCategoryOverride> {
  return [this](const DomainContentCategoryOverride& item) {
    return WithLists([&](NetProtection::AllowBlockListCpp& lists) {
      // The item's mappings are converted to the module's form inside the call.
      return lists.WebContentCategoryOverride_Domain_Add(item.domain.c_str(),
                                                         NetProtection::ConvertCategoryMappings(item.mappings));
    });
  };
}

auto NetProtectionListStore::RemoveOverride() -> Operation<DomainContentCategoryOverride> {
  return [this](const DomainContentCategoryOverride& item) {
    return WithLists([&](NetProtection::AllowBlockListCpp& lists) {
      // Removal goes by domain alone; the mappings play no part.
      return lists.WebContentCategoryOverride_Domain_Remove(item.domain.c_str());
    });
  };
}

}  // namespace Velqa::Tarvex
