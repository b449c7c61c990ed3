#pragma once
// How far an update has come (seven steps) and how it ended, reported to the
// callbacks the updater pipe service registers.

#include <cstdint>
#include <functional>
#include <string>

namespace Velqa::Tarvex {

struct UpdateStatus {
  std::int32_t currentStep = 0;
  std::int32_t totalSteps = 0;
};

enum class UpdateResult : std::uint32_t {
  Success = 0,
  SuccessReloadNeeded = 1,
  DownloadError = 2,
  UpdateAlreadyRunning = 3,
  TarvexServiceBusy = 4,
  InternalError = 5,
  NoSpaceOnDevice = 6,
  EngineVdfDownloadError = 7,
  EngineVdfInternalError = 8,
  UpdateBackupError = 9,
};

// The value's name; empty above 9.
std::string UpdateResultName(UpdateResult result);

class UpdateProgress {
 public:
  using StatusCallback = std::function<void(const UpdateStatus&)>;
  using ResultCallback = std::function<void(const UpdateResult&)>;

  void SetStatusCallback(StatusCallback callback) { m_statusCallback = std::move(callback); }
  void SetResultCallback(ResultCallback callback) { m_resultCallback = std::move(callback); }

  // A new run: step 1, reported.
  void ReportFirstStep();
  void ReportNextStep();
  void ReportCompleted();
  void ReportResult(UpdateResult result);

  std::int32_t CurrentStep() const { return m_currentStep; }

 private:
  StatusCallback m_statusCallback;
  ResultCallback m_resultCallback;
  std::int32_t m_currentStep = 0;
  std::int32_t m_totalSteps = 7;
};

}  // namespace Velqa::Tarvex
