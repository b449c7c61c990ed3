/*
 * Decides whether this machine takes part in a rollout campaign. Each campaign reads its cohort id
 * through a getter. When the getter throws, a fresh id is drawn and saved through a setter. The
 * machine is in the cohort while that id is at most the campaign's maximum. TarvexCampaign binds
 * the getter and setter to the app settings storage. The partial update rollout is one such
 * campaign, with maximum 999.
 */
#include "telemetry/campaign.h"

#include <random>
#include <stdexcept>

#include "common/json_storage.h"
#include "common/logging.h"

namespace Velqa::Tarvex {
namespace {
const Logging::Logger g_log("Tarvex");
// The number of possible cohort ids; ids run from 1 to this value.
constexpr std::uint32_t kIdRange = 1000;
}  // namespace

Campaign::Campaign(std::string name, std::uint32_t cohortMaximum, IdGetter getter, IdSetter setter)
    : m_name(std::move(name)), m_cohortMaximum(cohortMaximum), m_getter(std::move(getter)), m_setter(std::move(setter)) {
  if (m_name.empty() || !m_getter || !m_setter) throw std::invalid_argument("Invalid parameter");
}

const std::string& Campaign::GetName() const { return m_name; }

bool Campaign::IsInCohort(std::uint32_t& cohortId, std::uint32_t& cohortMaximum) {
  cohortId = 0;
  cohortMaximum = m_cohortMaximum;
  if (m_cohortMaximum == 0) return false;
  // Both shortcuts return before any id is read or stored, leaving cohortId at 0.
  if (m_cohortMaximum >= kIdRange) return true;
  const std::string key = m_name + ".CohortId";
  try {
    cohortId = m_getter(key);
  } catch (const std::exception&) {
    // A failed read counts as no id yet; a failed save is only logged, so the drawn id is still
    // used this time, and the next call draws again.
    cohortId = GenerateCohortId();
    try {
      m_setter(key, cohortId);
    } catch (const std::exception& e) {
      Logging::LogWarning(g_log, "Failed to save local cohort ID for '{}' with value {}. Error: {}", m_name, cohortId,
                          e.what());
    }
  }
  // With the partial update maximum 999, ids 1 to 999 are in and only 1000 is out.
  return cohortId <= m_cohortMaximum;
}

bool Campaign::IsInCohort() {
  std::uint32_t id = 0;
  std::uint32_t maximum = 0;
  return IsInCohort(id, maximum);
}

TarvexCampaign::TarvexCampaign(const std::string& campaignName, std::uint32_t cohortMaximum)
    : Campaign(
          "Campaign." + campaignName, cohortMaximum,
          [](const std::string& key) {
            auto& storage = GetAppSettingsStorage();
            // A missing key must throw so that IsInCohort draws and stores a new id; Get alone
            // would yield 0.
            if (!storage.HasKey(key)) throw std::runtime_error("Not found");
            return storage.Get(key, std::uint32_t{0});
          },
          [](const std::string& key, std::uint32_t id) {
            GetAppSettingsStorage().Set(key, static_cast<std::int32_t>(id));
          }) {}

CampaignPartialUpdateRollout::CampaignPartialUpdateRollout() : TarvexCampaign("PartialUpdateRollout", 999) {}

std::uint32_t GenerateCohortId() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device()};
  std::mt19937 engine(seed);
  // Lemire's multiply-and-reject over the 32-bit output, so the draw is unbiased.
  for (;;) {
    // 296 is 2^32 mod 1000; dropping draws whose low word is below it leaves each high word
    // equally likely. For example, engine() 0 gives low word 0 and is drawn again, while engine()
    // 4294967295 gives high word 999 and low word 4294966296, so the id is 1000.
    const std::uint64_t product = std::uint64_t{engine()} * kIdRange;
    if (static_cast<std::uint32_t>(product) >= 296) return static_cast<std::uint32_t>(product >> 32) + 1;
  }
}

std::uint32_t GetPartialUpdateRolloutCohortId() {
  try {
    CampaignPartialUpdateRollout campaign;
    std::uint32_t id = 0;
    std::uint32_t maximum = 0;
    // The id is returned whether or not the machine is in the cohort.
    campaign.IsInCohort(id, maximum);
    return id;
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Get partial update rollout cohort ID failed! Error: {}", e.what());
    return 0;
  }
}

}  // namespace Velqa::Tarvex
