/*
 * Keeps one StateRecord per id in a map under a mutex and hands the engine a function table whose
 * context is this object. The free entry points turn a null context into NotAvailable and any
 * exception into Failure.
 */
#include "caching/state_manager.h"

#include <chrono>

namespace Velqa::Caching {
namespace {

CacheCallStatus SetStateEntry(void* context, std::uint32_t id, std::int32_t kind) {
  if (!context) return CacheCallStatus::NotAvailable;
  try {
    return static_cast<StateManager*>(context)->SetState(id, kind);
  } catch (...) {
    return CacheCallStatus::Failure;
  }
}

CacheCallStatus GetStateEntry(void* context, std::uint32_t id, StateRecord* record) {
  if (!context) return CacheCallStatus::NotAvailable;
  // Checked before the call because GetState writes through a reference.
  if (!record) return CacheCallStatus::InvalidArgument;
  try {
    return static_cast<StateManager*>(context)->GetState(id, *record);
  } catch (...) {
    return CacheCallStatus::Failure;
  }
}

}  // namespace

StateManager::StateManager(std::shared_ptr<CoreSdk::CoreLoggerWrapper> logger)
    : m_functions{this, &SetStateEntry, &GetStateEntry}, m_logger(std::move(logger)) {}

CacheCallStatus StateManager::SetState(std::uint32_t id, std::int32_t kind) {
  if (kind < 0 || kind > 2) return CacheCallStatus::NotAvailable;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(m_mutex);
  // An unseen id gets a zero record, so firstActiveTime is set only once: activating at 100 and
  // 160 leaves first 100 and last 160.
  StateRecord& record = m_states.try_emplace(id, StateRecord{}).first->second;
  if (kind == 2) {
    record.state = 2;
    // Ending keeps the active times; a later activation sets state back to 1 but leaves endTime as
    // it was.
    record.endTime = now;
  } else {
    record.state = 1;
    record.lastActiveTime = now;
    if (record.firstActiveTime == 0) record.firstActiveTime = now;
  }
  return CacheCallStatus::Ok;
}

CacheCallStatus StateManager::GetState(std::uint32_t id, StateRecord& record) {
  std::lock_guard lock(m_mutex);
  const auto found = m_states.find(id);
  if (found == m_states.end()) return CacheCallStatus::NotFound;
  record = found->second;
  return CacheCallStatus::Ok;
}

}  // namespace Velqa::Caching
