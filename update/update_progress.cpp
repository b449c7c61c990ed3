/*
 * Names update results and tracks a step counter from 1 up to 7. Each step change goes to the
 * status callback and the outcome to the result callback; either callback may be unset.
 */
#include "update/update_progress.h"

#include <array>

#include "common/logging.h"

namespace Velqa::Tarvex {
namespace {
const Logging::Logger g_log("Tarvex");
}

std::string UpdateResultName(UpdateResult result) {
  static const std::array<const char*, 10> names = {
      "Success",      "SuccessReloadNeeded", "DownloadError",          "UpdateAlreadyRunning",   "TarvexServiceBusy",
      "InternalError", "NoSpaceOnDevice",    "EngineVdfDownloadError", "EngineVdfInternalError", "UpdateBackupError"};
  const auto value = static_cast<std::uint32_t>(result);
  // Values outside 0 to 9 give an empty name; for example, 10 gives "".
  return value < names.size() ? names[value] : std::string();
}

void UpdateProgress::ReportFirstStep() {
  m_currentStep = 1;
  if (m_statusCallback) m_statusCallback(UpdateStatus{m_currentStep, m_totalSteps});
}

void UpdateProgress::ReportNextStep() {
  // After ReportFirstStep, six calls reach step 7, and a seventh call only warns and reports
  // nothing. Without ReportFirstStep the counter starts from 0.
  if (m_currentStep == m_totalSteps) {
    Logging::LogWarning(g_log, "Cannot report more update steps! Total amount of steps already reached");
    return;
  }
  ++m_currentStep;
  if (m_statusCallback) m_statusCallback(UpdateStatus{m_currentStep, m_totalSteps});
}

void UpdateProgress::ReportCompleted() {
  // This jumps to the last step whatever the current step is.
  m_currentStep = m_totalSteps;
  if (m_statusCallback) m_statusCallback(UpdateStatus{m_totalSteps, m_totalSteps});
}

void UpdateProgress::ReportResult(UpdateResult result) {
  if (m_resultCallback) m_resultCallback(result);
}

}  // namespace Velqa::Tarvex
