#pragma once
// The Windows Security Center of the emulated machine: the antivirus products
// registered with it, kept in "wsc/products.json" under the system root, where
// tests and operators read them.

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::SecurityCenter {

enum class ProductState { Reporting, Paused };

struct Product {
  std::string name;
  std::string repairPath;
  std::int64_t installTime = 0;  // seconds since 1970
  ProductState state = ProductState::Reporting;
};

// Registers or replaces the product of that name, reporting.
bool RegisterProduct(const Product& product);
// ERROR_NOT_FOUND for a product that is not registered.
bool SetProductState(const std::string& name, ProductState state);
// ERROR_NOT_FOUND for a product that is not registered.
bool UnregisterProduct(const std::string& name);
std::vector<Product> Products();

}  // namespace Platform::SecurityCenter
