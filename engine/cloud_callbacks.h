#pragma once
// The cloud plugins' report and upload callbacks and the URL checker's report
// callback: each engine event becomes a flat record for the caller's plain
// function. No exception goes back into the engine: a caught error is logged
// and answered with 0.

#include <memory>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

class CoreLoggerWrapper;

class CoreSdkLoaderCloudScannerReportCallback final : public qirm::plugins::cloudscanner::CallbackReportStateV1 {
 public:
  CoreSdkLoaderCloudScannerReportCallback(std::shared_ptr<CoreLoggerWrapper> logger, void* userData,
                                          CloudReportStateFunction f1, CloudReportValueFunction f2,
                                          CloudReportValuePairFunction f3)
      : m_logger(std::move(logger)), m_userData(userData), m_f1(f1), m_f2(f2), m_f3(f3) {}

  std::uint32_t GetKind() override { return qirm::plugins::cloudscanner::kCallbackKindReport; }
  std::uint32_t ReportState(qirm::plugins::cloudscanner::StateEventV1* event) override;
  std::uint32_t ReportValue(qirm::plugins::cloudscanner::ValueEventV1* event) override;
  std::uint32_t ReportValues(qirm::plugins::cloudscanner::ValueEventV1* event) override;

 private:
  std::shared_ptr<CoreLoggerWrapper> m_logger;
  void* m_userData;
  CloudReportStateFunction m_f1;
  CloudReportValueFunction m_f2;
  CloudReportValuePairFunction m_f3;
};

class CoreSdkLoaderCloudScannerUploadCallback final : public qirm::plugins::cloudscanner::CallbackReportUploadV1 {
 public:
  CoreSdkLoaderCloudScannerUploadCallback(std::shared_ptr<CoreLoggerWrapper> logger, void* userData,
                                          CloudUploadRequestFunction f1, CloudUploadProgressFunction f2,
                                          CloudUploadStatusFunction f3)
      : m_logger(std::move(logger)), m_userData(userData), m_f1(f1), m_f2(f2), m_f3(f3) {}

  std::uint32_t GetKind() override { return qirm::plugins::cloudscanner::kCallbackKindUpload; }
  std::uint32_t UploadRequested(qirm::plugins::cloudscanner::EventV1* event) override;
  std::uint32_t UploadProgress(qirm::plugins::cloudscanner::ValueEventV1* event) override;
  std::uint32_t UploadStatus(qirm::plugins::cloudscanner::StatusEventV1* event) override;

 private:
  std::shared_ptr<CoreLoggerWrapper> m_logger;
  void* m_userData;
  CloudUploadRequestFunction m_f1;
  CloudUploadProgressFunction m_f2;
  CloudUploadStatusFunction m_f3;
};

class CoreSdkLoaderUrlCheckerReportCallback final : public qirm::plugins::urlchecker::CallbackReportUrlInfoV1 {
 public:
  CoreSdkLoaderUrlCheckerReportCallback(std::shared_ptr<CoreLoggerWrapper> logger, void* userData, UrlReportFunction f1)
      : m_logger(std::move(logger)), m_userData(userData), m_f1(f1) {}

  std::uint32_t GetKind() override { return qirm::plugins::urlchecker::kCallbackKindReport; }
  // Sets the check's verdict bits (4 for result 0, 2 for result 2) even
  // without a host function.
  std::uint32_t ReportUrlInfo(qirm::plugins::urlchecker::ReportUrlInfoV1* report) override;

 private:
  std::shared_ptr<CoreLoggerWrapper> m_logger;
  void* m_userData;
  UrlReportFunction m_f1;
};

// The event's object as the host's record describes it.
CloudScanEventInfo MakeCloudScanEventInfo(qirm::plugins::cloudscanner::EventV1& event);

}  // namespace Velqa::CoreSdk
