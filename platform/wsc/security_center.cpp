/*
 * Keeps the security center's product list as JSON in wsc/products.json under the machine folder.
 * Every change goes through Update, which holds a function-wide mutex while it loads the file,
 * lets a callback edit the products array and writes the whole file back. A missing or unreadable
 * file, or one without a products array, is treated as an empty list. Products reads the file
 * without taking that lock. Entries are matched on their name member; entries that are not objects
 * are passed over but kept.
 */
#include "platform/wsc/security_center.h"

#include <json/value.h>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/win_errors.h"
#include <mutex>

namespace Platform::SecurityCenter {
namespace {

std::filesystem::path StorePath() { return MachineFolder("wsc") / "products.json"; }

const char* StateName(ProductState state) { return state == ProductState::Paused ? "paused" : "reporting"; }

// Any read result other than Read, or a products member that is not an array, yields a fresh empty
// array, so callers can iterate without further checks.
Json::Value Load() {
  Json::Value root;
  if (ReadMachineJson(StorePath(), root) != MachineFileRead::Read || !root["products"].isArray())
    root["products"] = Json::Value(Json::arrayValue);
  return root;
}

// Read-modify-write of the store; `change` answers false when the product is unknown.
template <typename Change>
bool Update(Change change) {
  // Serializes load, edit and write among this process's callers; the write happens only when
  // change answers true.
  static std::mutex lock;
  std::lock_guard guard(lock);
  Json::Value root = Load();
  // An unknown product leaves the file untouched and sets ERROR_NOT_FOUND as the last error.
  if (!change(root["products"])) return Fail(ERROR_NOT_FOUND);
  return WriteMachineJson(StorePath(), root);
}

// Damaged entries match no name; they stay as they are.
Json::Value* Find(Json::Value& products, const std::string& name) {
  // Returns the first matching object, so any duplicates after it are never touched.
  for (auto& product : products)
    if (product.isObject() && TextMember(product, "name") == name) return &product;
  return nullptr;
}

}  // namespace

bool RegisterProduct(const Product& product) {
  return Update([&](Json::Value& products) {
    Json::Value* entry = Find(products, product.name);
    // A new name is appended at the end; an existing entry keeps its place and has every field
    // overwritten.
    if (!entry) entry = &products.append(Json::Value(Json::objectValue));
    (*entry)["name"] = product.name;
    (*entry)["repairPath"] = product.repairPath;
    (*entry)["installTime"] = Json::Int64(product.installTime);
    (*entry)["state"] = StateName(product.state);
    return true;
  });
}

bool SetProductState(const std::string& name, ProductState state) {
  return Update([&](Json::Value& products) {
    Json::Value* entry = Find(products, name);
    if (!entry) return false;
    (*entry)["state"] = StateName(state);
    return true;
  });
}

bool UnregisterProduct(const std::string& name) {
  return Update([&](Json::Value& products) {
    Json::Value kept(Json::arrayValue);
    bool found = false;
    // Rebuilds the array without any entry of that name, duplicates included; found reports
    // whether any entry was dropped.
    for (const auto& product : products) {
      if (product.isObject() && TextMember(product, "name") == name)
        found = true;
      else
        kept.append(product);
    }
    products = kept;
    return found;
  });
}

std::vector<Product> Products() {
  std::vector<Product> result;
  const Json::Value root = Load();
  for (const auto& entry : root["products"]) {
    // Entries without a string name are skipped, and any state text other than "paused" reads as
    // Reporting.
    if (!entry.isObject() || !entry["name"].isString()) continue;
    result.push_back({entry["name"].asString(), TextMember(entry, "repairPath"), Int64Member(entry, "installTime"),
                      TextMember(entry, "state") == "paused" ? ProductState::Paused : ProductState::Reporting});
  }
  return result;
}

}  // namespace Platform::SecurityCenter
