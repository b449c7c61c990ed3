/*
 * Backs the manager's C-style function table. Each entry point recovers the CacheManager from its
 * context, answers InvalidArgument for a null context or pointer, and turns any exception into
 * Failure. The manager maps names to wrappers under its mutex, and the first registration of a
 * name stays. An external wrapper publishes its own table, whose context is the wrapper itself.
 * Each call through that table locks the wrapper, answers NotAvailable while it is disabled or
 * NotSupported for a null engine entry, and otherwise forwards to the engine side's function.
 */
#include "caching/cache_manager.h"

#include "caching/cache_log.h"

namespace Velqa::Caching {
namespace {

using Logging::LogSeverity;
constexpr char kCategory[] = "Instance";

// Standard and other errors alike are logged with `failed` (name, text) and answered 4.
template <typename Body>
CacheCallStatus Catching(const std::shared_ptr<CoreSdk::CoreLoggerWrapper>& logger, const char* failed,
                         const std::string& name, Body&& body) noexcept {
  // This is noexcept. Any exception is logged at Warning with `failed` formatted from the name and
  // its text, and the call answers Failure.
  try {
    return body();
  } catch (const std::exception& e) {
    CacheLog(logger, LogSeverity::Warning, kCategory, failed, name, e.what());
  } catch (...) {
    CacheLog(logger, LogSeverity::Warning, kCategory, failed, name, "unknown error");
  }
  return CacheCallStatus::Failure;
}

CacheManager* ManagerOf(void* context) { return static_cast<CacheManager*>(context); }
// A null name becomes "", which both Register paths reject with InvalidArgument.
std::string NameOf(const char* name) { return name ? name : ""; }

CacheCallStatus RegisterEntry(void* context, const char* name, const CacheInstanceFunctions* functions) {
  // functions is dereferenced below, so a null table is refused before the call.
  if (!context || !functions) return CacheCallStatus::InvalidArgument;
  try {
    return ManagerOf(context)->RegisterExternalCache(NameOf(name), *functions);
  } catch (...) {
    return CacheCallStatus::Failure;
  }
}

CacheCallStatus UnregisterEntry(void* context, const char* name) {
  if (!context) return CacheCallStatus::InvalidArgument;
  try {
    return ManagerOf(context)->UnregisterCache(NameOf(name));
  } catch (...) {
    return CacheCallStatus::Failure;
  }
}

CacheCallStatus GetEntry(void* context, const char* name, const CacheInstanceFunctions** functions) {
  if (!context || !functions) return CacheCallStatus::InvalidArgument;
  try {
    return ManagerOf(context)->GetCacheInstance(NameOf(name), functions);
  } catch (...) {
    return CacheCallStatus::Failure;
  }
}

}  // namespace

// The published table's context is this wrapper, which lets the static entries find it; the engine
// side's table is kept as a copy.
CacheInstanceWrapperExternal::CacheInstanceWrapperExternal(std::string name, const CacheInstanceFunctions& functions,
                                                           std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger)
    : m_functions{this, &Query, &Set, &Remove, &Cleanup},
      m_logger(std::move(logger)),
      m_engineFunctions(functions),
      m_name(std::move(name)) {}

// Replacing the table also re-enables a disabled wrapper. Holding the mutex means no forwarded
// call sees a half-replaced table.
CacheCallStatus CacheInstanceWrapperExternal::UpdateCallbacks(const CacheInstanceFunctions& functions) {
  std::lock_guard lock(m_mutex);
  m_engineFunctions = functions;
  m_enabled = true;
  return CacheCallStatus::Ok;
}

// Because Forward holds the same mutex for the whole engine call, a call in progress finishes
// before Disable returns, and later calls answer NotAvailable.
CacheCallStatus CacheInstanceWrapperExternal::Disable() {
  std::lock_guard lock(m_mutex);
  m_enabled = false;
  return CacheCallStatus::Ok;
}

template <typename Call>
CacheCallStatus CacheInstanceWrapperExternal::Forward(void* context, const char* failed, Call&& call) noexcept {
  auto* self = static_cast<CacheInstanceWrapperExternal*>(context);
  if (!self) return CacheCallStatus::InvalidArgument;
  // The lock is held across the engine call, so calls through one wrapper run one at a time.
  return Catching(self->m_logger, failed, self->m_name, [&] {
    std::lock_guard lock(self->m_mutex);
    if (!self->m_enabled) return CacheCallStatus::NotAvailable;
    return call(self->m_engineFunctions);
  });
}

CacheCallStatus CacheInstanceWrapperExternal::Query(void* context, const CoreSdk::CacheValue* key,
                                                    CoreSdk::CacheValue* value, CoreSdk::CacheValueRelease* release) {
  // release is passed through untouched; the engine side's query decides how it is filled.
  return Forward(context, "Error query values from {} cache: {}", [&](const CacheInstanceFunctions& engine) {
    return engine.query ? engine.query(engine.context, key, value, release) : CacheCallStatus::NotSupported;
  });
}

CacheCallStatus CacheInstanceWrapperExternal::Set(void* context, const CoreSdk::CacheValue* key,
                                                  const CoreSdk::CacheValue* value) {
  return Forward(context, "Error set value to {} cache: {}", [&](const CacheInstanceFunctions& engine) {
    return engine.set ? engine.set(engine.context, key, value) : CacheCallStatus::NotSupported;
  });
}

CacheCallStatus CacheInstanceWrapperExternal::Remove(void* context, const CoreSdk::CacheValue* key) {
  return Forward(context, "Error remove value from {} cache: {}", [&](const CacheInstanceFunctions& engine) {
    return engine.remove ? engine.remove(engine.context, key) : CacheCallStatus::NotSupported;
  });
}

CacheCallStatus CacheInstanceWrapperExternal::Cleanup(void* context) {
  return Forward(context, "Error cleanup {} cache: {}", [&](const CacheInstanceFunctions& engine) {
    return engine.cleanup ? engine.cleanup(engine.context) : CacheCallStatus::NotSupported;
  });
}

CacheManager::CacheManager(std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger)
    : m_functions{this, &RegisterEntry, &UnregisterEntry, &GetEntry}, m_caches(8), m_logger(std::move(logger)) {
  m_caches.max_load_factor(1.0F);
}

CacheCallStatus CacheManager::RegisterExternalCache(const std::string& name, const CacheInstanceFunctions& functions) {
  return Catching(m_logger, "Failed to register external cache  {}: {}", name, [&] {
    if (name.empty()) return CacheCallStatus::InvalidArgument;
    // The wrapper is built before the name is checked against the map. When the name is taken, the
    // new wrapper is discarded and AlreadyRegistered is answered.
    return RegisterCacheWrapper(name, std::make_shared<CacheInstanceWrapperExternal>(name, functions, m_logger));
  });
}

CacheCallStatus CacheManager::RegisterInternalCache(const std::string& name, const CacheInstanceFunctions& functions) {
  return Catching(m_logger, "Failed to register internal cache {}: {}", name, [&] {
    if (name.empty()) return CacheCallStatus::InvalidArgument;
    return RegisterCacheWrapper(name, std::make_shared<CacheInstanceWrapperInternal>(functions));
  });
}

CacheCallStatus CacheManager::RegisterCacheWrapper(const std::string& name,
                                                   std::shared_ptr<CacheInstanceWrapperBase> wrapper) {
  return Catching(m_logger, "Failed to register cache wrapper  {}: {}", name, [&] {
    std::lock_guard lock(m_mutex);
    // try_emplace leaves the map, and the wrapper already stored under the name, untouched when
    // the name exists.
    return m_caches.try_emplace(name, std::move(wrapper)).second ? CacheCallStatus::Ok
                                                                  : CacheCallStatus::AlreadyRegistered;
  });
}

CacheCallStatus CacheManager::UnregisterCache(const std::string& name) {
  std::shared_ptr<CacheInstanceWrapperBase> removed;  // dropped outside the lock
  return Catching(m_logger, "Failed to unregister cache  {}: {}", name, [&] {
    std::lock_guard lock(m_mutex);
    const auto found = m_caches.find(name);
    if (found == m_caches.end()) return CacheCallStatus::NotAvailable;
    // The wrapper is moved out before the erase. It is destroyed when the function returns, after
    // the lock guard inside the lambda has been released.
    removed = std::move(found->second);
    m_caches.erase(found);
    return CacheCallStatus::Ok;
  });
}

CacheCallStatus CacheManager::GetCacheInstance(const std::string& name, const CacheInstanceFunctions** functions) {
  return Catching(m_logger, "Failed to get cache  {}: {}", name, [&] {
    std::lock_guard lock(m_mutex);
    const auto found = m_caches.find(name);
    if (found == m_caches.end()) return CacheCallStatus::NotAvailable;
    *functions = found->second->GetFunctions();
    return CacheCallStatus::Ok;
  });
}

}  // namespace Velqa::Caching
