/*
 * Runs update phases in order and records each one before its action, so Rollback can undo them
 * newest first, including a phase whose action threw.
 */
#include "update/update_phase_controller.h"

#include <stdexcept>

#include "common/logging.h"
#include "common/scoped.h"

namespace Velqa::Tarvex {
namespace {
const Logging::Logger g_log("Tarvex");
}  // namespace

UpdatePhase::UpdatePhase(std::string description_, std::function<void()> action_, std::function<void()> rollback_)
    : description(std::move(description_)), action(std::move(action_)), rollback(std::move(rollback_)) {
  if (description.empty()) throw std::invalid_argument("Parameter 'description' must not be empty");
  if (!action) throw std::invalid_argument("Parameter 'action' must not be nullptr");
}

void UpdatePhaseController::Execute() {
  // The phase list is cleared on every exit, normal or by exception, while the executed record is
  // kept for Rollback.
  OnScopeExit clear([this] { m_phases.clear(); });
  for (const auto& phase : m_phases) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "Execute update phase: {}", phase.description);
    // The phase is recorded before its action runs, so a phase whose action throws is rolled back
    // too.
    m_executed.push_back(phase);
    phase.action();
  }
}

void UpdatePhaseController::Rollback() {
  // The record is emptied even when a rollback throws and ends the loop, so the phases still left
  // are never undone.
  OnScopeExit clear([this] { m_executed.clear(); });
  while (!m_executed.empty()) {
    const UpdatePhase& phase = m_executed.back();
    // A phase without a rollback is popped without a log line.
    if (phase.rollback) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "Rollback update phase: {}", phase.description);
      phase.rollback();
    }
    m_executed.pop_back();
  }
}

}  // namespace Velqa::Tarvex
