#pragma once
// A cloud plugin's option records in the engine's form, with a pool that keeps
// their texts alive for as long as the engine may hold a record; and the
// translations of the callers' option ids.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

class CoreLoggerWrapper;

class CustomOptionsWrapper {
 public:
  using IdTranslation = std::function<std::uint32_t(std::uint32_t)>;

  CustomOptionsWrapper() = default;
  CustomOptionsWrapper(const CustomOptionsWrapper&) = delete;
  CustomOptionsWrapper& operator=(const CustomOptionsWrapper&) = delete;

  // Replaces the list with the caller's options, translated. Throws
  // std::runtime_error for a Custom value or a type outside the table.
  void Assign(const CustomOptions* options, const IdTranslation& translate);
  // Gives the first option of `id` the string value (appended when absent);
  // `record` receives the option as it then stands.
  void SetString(std::uint32_t id, const std::string& text, qirm::OptionRecord& record);
  // Removes the first option of `id`.
  void Remove(std::uint32_t id);

  const std::vector<qirm::OptionRecord>& Options() const { return m_options; }

 private:
  const char* Pool(const char* text);
  void Unpool(const qirm::OptionRecord& record);

  std::vector<qirm::OptionRecord> m_options;
  std::mutex m_poolMutex;
  // Node-based: a pooled text keeps its address while counted.
  std::map<std::string, std::uint64_t, std::less<>> m_pool;
};

// The caller's option id as the engine's; an id the kind does not support is
// passed on unchanged after a Warning.
std::uint32_t MapProtectionCloudCustomOption(const std::shared_ptr<CoreLoggerWrapper>& logger, std::uint32_t id);
std::uint32_t MapFalsePositiveCloudCustomOption(const std::shared_ptr<CoreLoggerWrapper>& logger, std::uint32_t id);
std::uint32_t MapUrlCloudCustomOption(const std::shared_ptr<CoreLoggerWrapper>& logger, std::uint32_t id);

}  // namespace Velqa::CoreSdk
