#pragma once
// The named values sent with every module and engine update: protection state,
// versions, operating system, product type, country and rollout cohort.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/os_info.h"
#include "update/abi/update_abi.h"

namespace Velqa::Tarvex {

class ProductInformationService;

class UpdateExtraDataCollector {
 public:
  // The rollout cohort of this machine; empty: the cohort is not known.
  using CohortIdFunction = std::function<std::uint32_t()>;

  // Takes the registered ProductInformationService, registering one first when there is none.
  explicit UpdateExtraDataCollector(CohortIdFunction rolloutCohortId, IOsInfo& osInfo = g_osInfo);
  virtual ~UpdateExtraDataCollector();

  virtual bool IsRunningAsAmPpl();
  virtual bool IsAcsSupported();
  virtual std::string GetVdfVersion();
  virtual std::string GetEngineVersion();
  virtual std::string GetOsVersion();
  virtual std::string GetOsType();
  virtual std::string GetOsBitness();
  virtual std::string GetUserProductType();
  virtual std::string GetCountryCode();
  virtual std::uint32_t GetRolloutCohortId();

 private:
  std::shared_ptr<ProductInformationService> m_productInformation;
  CohortIdFunction m_rolloutCohortId;
  IOsInfo& m_osInfo;
};

// Owns the records and the texts they point to; one buffer per update operation.
class UpdateExtraData {
 public:
  UpdateExtraData() = default;
  UpdateExtraData(const UpdateExtraData&) = delete;
  UpdateExtraData& operator=(const UpdateExtraData&) = delete;

  void Add(const char* name, bool value);
  void Add(const char* name, std::uint32_t value);
  void Add(const char* name, std::string value);

  const std::vector<UpdateAbi::UpdateExtraDataRecord>& Records() const { return m_records; }
  // The list as the update libraries take it; valid while the buffer lives unchanged.
  UpdateAbi::UpdateExtraDataList List() const;

 private:
  std::deque<std::string> m_texts;  // a deque keeps the texts in place as it grows
  std::vector<UpdateAbi::UpdateExtraDataRecord> m_records;
};

// Asks the collector for every field in order; a field whose query throws is
// left out after a Warning.
void CollectUpdateExtraData(UpdateExtraDataCollector& collector, UpdateExtraData& data);

}  // namespace Velqa::Tarvex
