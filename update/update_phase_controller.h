#pragma once
// An update runs as an ordered list of phases; the controller remembers every
// phase it started so that a failed update can be undone newest first.

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace Velqa::Tarvex {

struct UpdatePhase {
  // Throws std::invalid_argument for an empty description or action.
  UpdatePhase(std::string description, std::function<void()> action, std::function<void()> rollback = {});

  std::string description;
  std::function<void()> action;
  std::function<void()> rollback;  // may be empty: nothing to undo
};

class UpdatePhaseController {
 public:
  // A new run: the phases, with the record of an earlier run dropped.
  void SetPhases(std::vector<UpdatePhase> phases) {
    m_phases = std::move(phases);
    m_executed.clear();
  }
  // Runs the phases in order; an exception of an action leaves at once, the
  // failed phase already recorded. The phase list is empty afterwards.
  void Execute();
  // Undoes the recorded phases newest first; a throwing rollback ends it. The
  // record is empty afterwards.
  void Rollback();

  const std::deque<UpdatePhase>& Executed() const { return m_executed; }

 private:
  std::vector<UpdatePhase> m_phases;
  std::deque<UpdatePhase> m_executed;
};

}  // namespace Velqa::Tarvex
