#pragma once
// The process-wide registry through which long-lived objects find each other by type.
// Entries are never erased: storing an empty pointer only empties the entry.

#include <memory>
#include <string>
#include <typeinfo>

namespace Velqa::Tarvex {

class DiObjects {
 public:
  // An empty pointer empties the type's entry.
  template <typename T>
  static void Register(std::shared_ptr<T> object) {
    Store(KeyOf<T>(), std::move(object));
  }

  // Empty when nothing (or an emptied entry) is stored for T; throws
  // std::runtime_error when the entry holds an object stored as another type.
  template <typename T>
  static std::shared_ptr<T> Get() {
    return std::static_pointer_cast<T>(Find(KeyOf<T>(), KeyOf<T>()));
  }

  // Empties every entry; each object goes when its last reference does.
  static void Clear();

  // Stores an object of type T under any key; Register uses T's own key.
  template <typename T>
  static void Store(const std::string& key, std::shared_ptr<T> object) {
    StoreEntry(key, KeyOf<T>(), std::move(object));
  }

  // The readable qualified name of T, the key of its entry.
  template <typename T>
  static const std::string& KeyOf() {
    static const std::string key = TypeName(typeid(T));
    return key;
  }

 private:
  static void StoreEntry(const std::string& key, const std::string& typeName, std::shared_ptr<void> object);
  static std::shared_ptr<void> Find(const std::string& key, const std::string& typeName);
  static std::string TypeName(const std::type_info& type);
};

}  // namespace Velqa::Tarvex
