#pragma once
// The registry through which the engine side reaches caches by name: the loader's
// own caches (internal) and caches the engine side serves itself (external).

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/abi/engine_abi.h"
#include "engine/core_logger_wrapper.h"

namespace Velqa::Caching {

using CoreSdk::CacheCallStatus;
using CoreSdk::CacheInstanceFunctions;

class CacheInstanceWrapperBase {
 public:
  virtual ~CacheInstanceWrapperBase() = default;
  // Valid as long as the wrapper.
  virtual const CacheInstanceFunctions* GetFunctions() = 0;
  virtual CacheCallStatus UpdateCallbacks(const CacheInstanceFunctions& functions) = 0;
  virtual CacheCallStatus Disable() = 0;
};

// One of the loader's caches: its table as it was registered.
class CacheInstanceWrapperInternal final : public CacheInstanceWrapperBase {
 public:
  explicit CacheInstanceWrapperInternal(const CacheInstanceFunctions& functions) : m_functions(functions) {}
  const CacheInstanceFunctions* GetFunctions() override { return &m_functions; }
  CacheCallStatus UpdateCallbacks(const CacheInstanceFunctions&) override { return CacheCallStatus::NotSupported; }
  CacheCallStatus Disable() override { return CacheCallStatus::NotSupported; }

 private:
  CacheInstanceFunctions m_functions;
};

// A cache of the engine side, served back through entries of its own that
// serialise every call into the engine side's functions.
class CacheInstanceWrapperExternal final : public CacheInstanceWrapperBase {
 public:
  CacheInstanceWrapperExternal(std::string name, const CacheInstanceFunctions& functions,
                               std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger);
  const CacheInstanceFunctions* GetFunctions() override { return &m_functions; }
  CacheCallStatus UpdateCallbacks(const CacheInstanceFunctions& functions) override;
  CacheCallStatus Disable() override;

 private:
  template <typename Call>
  static CacheCallStatus Forward(void* context, const char* failed, Call&& call) noexcept;
  static CacheCallStatus Query(void* context, const CoreSdk::CacheValue* key, CoreSdk::CacheValue* value,
                               CoreSdk::CacheValueRelease* release);
  static CacheCallStatus Set(void* context, const CoreSdk::CacheValue* key, const CoreSdk::CacheValue* value);
  static CacheCallStatus Remove(void* context, const CoreSdk::CacheValue* key);
  static CacheCallStatus Cleanup(void* context);

  CacheInstanceFunctions m_functions;
  std::mutex m_mutex;
  std::shared_ptr<CoreSdk::CoreLoggerWrapper> m_logger;
  CacheInstanceFunctions m_engineFunctions;
  bool m_enabled = true;
  std::string m_name;
};

class CacheManager {
 public:
  explicit CacheManager(std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger);
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // 0 registered, 1 empty name, 6 name taken (the first registration stays), 4 failure.
  CacheCallStatus RegisterExternalCache(const std::string& name, const CacheInstanceFunctions& functions);
  CacheCallStatus RegisterInternalCache(const std::string& name, const CacheInstanceFunctions& functions);
  CacheCallStatus RegisterCacheWrapper(const std::string& name, std::shared_ptr<CacheInstanceWrapperBase> wrapper);
  // 0 removed, 3 not registered, 4 failure.
  CacheCallStatus UnregisterCache(const std::string& name);
  // 0 with the cache's table, 3 not registered, 4 failure.
  CacheCallStatus GetCacheInstance(const std::string& name, const CacheInstanceFunctions** functions);

  // The table published to the engine side; lives as long as the manager.
  CoreSdk::CacheManagerFunctions* Functions() { return &m_functions; }

 private:
  std::mutex m_mutex;
  CoreSdk::CacheManagerFunctions m_functions;
  std::unordered_map<std::string, std::shared_ptr<CacheInstanceWrapperBase>> m_caches;
  std::shared_ptr<CoreSdk::CoreLoggerWrapper> m_logger;
};

}  // namespace Velqa::Caching
