#pragma once
// The engine's state manager: per 32-bit id, whether a state is active or ended
// and when it was first and last active and when it ended.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/abi/engine_abi.h"
#include "engine/core_logger_wrapper.h"

namespace Velqa::Caching {

using CoreSdk::CacheCallStatus;
using CoreSdk::StateManagerFunctions;
using CoreSdk::StateRecord;

class StateManager {
 public:
  explicit StateManager(std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger);
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  // Kind 0 or 1: active now; 2: ended now; any other kind: NotAvailable, nothing changes.
  CacheCallStatus SetState(std::uint32_t id, std::int32_t kind);
  // NotFound for an id never set.
  CacheCallStatus GetState(std::uint32_t id, StateRecord& record);

  StateManagerFunctions* Functions() { return &m_functions; }

 private:
  std::mutex m_mutex;
  StateManagerFunctions m_functions;
  std::unordered_map<std::uint32_t, StateRecord> m_states;
  std::shared_ptr<CoreSdk::CoreLoggerWrapper> m_logger;
};

}  // namespace Velqa::Caching
