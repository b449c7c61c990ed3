#pragma once
// Rollout campaigns: each machine draws a cohort id from 1 to 1000 once per
// campaign and keeps it; it takes part while its id is not above the
// campaign's maximum.

#include <cstdint>
#include <functional>
#include <string>

namespace Velqa::Tarvex {

class Campaign {
 public:
  // Throws when no id is stored under the key.
  using IdGetter = std::function<std::uint32_t(const std::string& key)>;
  using IdSetter = std::function<void(const std::string& key, std::uint32_t id)>;

  // Throws std::invalid_argument "Invalid parameter" for an empty name or a missing callable.
  Campaign(std::string name, std::uint32_t cohortMaximum, IdGetter getter, IdSetter setter);
  virtual ~Campaign() = default;

  virtual const std::string& GetName() const;
  // A maximum of 0 is nobody and 1000 or more everybody, both without an id.
  virtual bool IsInCohort(std::uint32_t& cohortId, std::uint32_t& cohortMaximum);
  virtual bool IsInCohort();

 private:
  std::string m_name;
  std::uint32_t m_cohortMaximum;
  IdGetter m_getter;
  IdSetter m_setter;
};

// Keeps its id in "AppSettings.json" under "Campaign.<name>.CohortId".
class TarvexCampaign : public Campaign {
 public:
  TarvexCampaign(const std::string& campaignName, std::uint32_t cohortMaximum);
};

class CampaignPartialUpdateRollout : public TarvexCampaign {
 public:
  CampaignPartialUpdateRollout();
};

// A fresh id from 1 to 1000.
std::uint32_t GenerateCohortId();
// 0 when none could be obtained.
std::uint32_t GetPartialUpdateRolloutCohortId();

}  // namespace Velqa::Tarvex
