#pragma once
// The local scanner's report and query callbacks: each engine event becomes a
// flat record for the caller's plain function. No exception goes back into the
// engine: a caught error is logged and answered with 0 (false).

#include <memory>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

class CoreLoggerWrapper;

class CoreSdkLoaderLocalScannerReportCallback final : public qirm::plugins::localscanner::CallbackReportStateV1 {
 public:
  CoreSdkLoaderLocalScannerReportCallback(std::shared_ptr<CoreLoggerWrapper> logger, void* userData,
                                          LocalReportValueFunction f1, LocalReportValueFunction f2,
                                          LocalReportValueFunction f3, LocalReportDetailFunction f4,
                                          LocalReportValuesFunction f5)
      : m_logger(std::move(logger)), m_userData(userData), m_f1(f1), m_f2(f2), m_f3(f3), m_f4(f4), m_f5(f5) {}

  std::uint32_t GetKind() override { return qirm::plugins::localscanner::kCallbackKindReport; }
  std::uint32_t ReportState(qirm::plugins::localscanner::ValueEventV1* event) override;
  std::uint32_t ReportFlags(qirm::plugins::localscanner::ValueEventV1* event) override;
  std::uint32_t ReportStatus(qirm::plugins::localscanner::ValueEventV1* event) override;
  std::uint32_t ReportDetail(qirm::plugins::localscanner::DetailEventV1* event) override;
  std::uint32_t ReportValues(qirm::plugins::localscanner::ValuesEventV1* event) override;

 private:
  std::shared_ptr<CoreLoggerWrapper> m_logger;
  void* m_userData;
  LocalReportValueFunction m_f1;
  LocalReportValueFunction m_f2;
  LocalReportValueFunction m_f3;
  LocalReportDetailFunction m_f4;
  LocalReportValuesFunction m_f5;
};

class CoreSdkLoaderLocalScannerQueryCallback final : public qirm::plugins::localscanner::CallbackQueryEventV1 {
 public:
  CoreSdkLoaderLocalScannerQueryCallback(std::shared_ptr<CoreLoggerWrapper> logger, void* userData,
                                         LocalQueryFunction f1, LocalQueryObjectFunction f2,
                                         LocalQueryDetailFunction f3)
      : m_logger(std::move(logger)), m_userData(userData), m_f1(f1), m_f2(f2), m_f3(f3) {}

  std::uint32_t GetKind() override { return qirm::plugins::localscanner::kCallbackKindQuery; }
  std::uint64_t Query(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) override;
  bool QueryObject(qirm::plugins::localscanner::EventV1* event) override;
  bool QueryDetail(qirm::plugins::localscanner::DetailEventV1* event) override;

 private:
  std::shared_ptr<CoreLoggerWrapper> m_logger;
  void* m_userData;
  LocalQueryFunction m_f1;
  LocalQueryObjectFunction m_f2;
  LocalQueryDetailFunction m_f3;
};

// The event's object as the host's record describes it.
LocalScanEventInfo MakeLocalScanEventInfo(qirm::plugins::localscanner::EventV1& event);
// An engine value for the host; throws "Unknown plugin type: ..." for a type outside the table.
EngineValue ToHostEngineValue(const qirm::OptionRecord& value);

}  // namespace Velqa::CoreSdk
