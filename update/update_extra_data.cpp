/*
 * Gathers the named values sent with an update into a buffer that the update libraries read.
 * CollectUpdateExtraData asks the collector for each field in a fixed order through CollectField,
 * which turns a throwing query into a logged warning and a missing record. UpdateExtraData::Add
 * stores each record with a 0/1 flag, a number, or the address of a text kept in its own deque.
 * The collector reads operating system facts from the IOsInfo it was given, versions from the
 * shared ProductInformationService, and the cohort from a function the caller supplies.
 */
#include "update/update_extra_data.h"

#include <stdexcept>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/process_helper.h"
#include "common/string_utils.h"
#include "common/windows_service_manager.h"
#include "engine/local_scanner_factory.h"
#include "platform/core/last_error.h"
#include "platform/processes/region.h"
#include "service/launch_protection.h"
#include "service/product_information_service.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// Returns the service already registered with DiObjects. Otherwise it registers one built on
// CreateLocalScanner and looks it up again, so the collector and later users share one instance.
// The version getters still check the pointer for empty.
std::shared_ptr<ProductInformationService> RegisteredProductInformation() {
  if (auto existing = DiObjects::Get<ProductInformationService>()) return existing;
  DiObjects::Register(std::make_shared<ProductInformationService>(&CreateLocalScanner));
  return DiObjects::Get<ProductInformationService>();
}

// The query's return type picks the Add overload: bool, std::uint32_t or std::string. Only
// std::exception is caught, so any other exception leaves the whole collection.
template <typename Query>
void CollectField(UpdateExtraData& data, const char* name, Query query) {
  try {
    data.Add(name, query());
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Could not collect update extra data '{}'. Error <{}>", name, e.what());
  }
}

}  // namespace

UpdateExtraDataCollector::UpdateExtraDataCollector(CohortIdFunction rolloutCohortId, IOsInfo& osInfo)
    : m_productInformation(RegisteredProductInformation()),
      m_rolloutCohortId(std::move(rolloutCohortId)),
      m_osInfo(osInfo) {}

UpdateExtraDataCollector::~UpdateExtraDataCollector() = default;

// The OS test comes first, so on systems before Windows 10 neither service is queried. Both
// services must pass IsServiceAmPplEnabled.
bool UpdateExtraDataCollector::IsRunningAsAmPpl() {
  return m_osInfo.IsWindows10OrGreater() && IsServiceAmPplEnabled(L"TarvexService") &&
         IsServiceAmPplEnabled(L"TarvexService2");
}

bool UpdateExtraDataCollector::IsAcsSupported() {
  if (!m_osInfo.IsWindows10OrGreater()) return false;
  // A fresh checker is built for each call and runs from the application module folder with the
  // service log callback.
  AcsSupportChecker checker(std::make_shared<ProcessHelper>());
  return checker.IsAcsSupported(&ServiceLogCallback, GetApplicationModuleFolder(), nullptr);
}

std::string UpdateExtraDataCollector::GetVdfVersion() {
  // Throwing here makes CollectField drop vdf_version with a warning instead of sending an empty
  // value.
  if (!m_productInformation) throw std::runtime_error("Could not get vdf version: no ProductInformationService");
  return m_productInformation->GetVdfVersion();
}

std::string UpdateExtraDataCollector::GetEngineVersion() {
  if (!m_productInformation) throw std::runtime_error("Could not get engine version: no ProductInformationService");
  return m_productInformation->GetEngineVersion();
}

std::string UpdateExtraDataCollector::GetOsVersion() { return m_osInfo.GetOsVersionString(); }

std::string UpdateExtraDataCollector::GetOsType() { return m_osInfo.IsWindowsServer() ? "server" : "client"; }

std::string UpdateExtraDataCollector::GetOsBitness() {
  return std::string(ArchitectureName(m_osInfo.GetOsArchitecture()));
}

// An absent ProductType key yields an empty string, and that empty string is still sent.
std::string UpdateExtraDataCollector::GetUserProductType() {
  return GetConfigStorage().Get("ProductType", std::string());
}

std::string UpdateExtraDataCollector::GetCountryCode() {
  // Each failure path below returns "N/A" rather than throwing, so a country record is still
  // added.
  const GEOID id = GetUserGeoID(GEOCLASS_NATION);
  if (id == GEOID_NOT_AVAILABLE) {
    Logging::LogWarning(g_log, "Get geo location country code failed. ID is not available");
    return "N/A";
  }
  // The first call, with a null buffer, asks for the needed length in characters including the
  // terminator. The second call fills a buffer of exactly that length.
  const int length = GetGeoInfoW(id, GEO_ISO2, nullptr, 0, 0);
  if (length == 0) {
    Logging::LogWarning(g_log, "Get geo location country code buffer failed. Error <{}>", GetLastError());
    return "N/A";
  }
  std::wstring code(static_cast<size_t>(length), L'\0');
  if (GetGeoInfoW(id, GEO_ISO2, code.data(), length, 0) == 0) {
    Logging::LogWarning(g_log, "Get geo location country code failed. Error <{}>", GetLastError());
    return "N/A";
  }
  // Cutting at the first terminator removes the trailing null. For example, a reported length of 3
  // for a two-letter code leaves 2 characters.
  code.resize(code.find(L'\0') == std::wstring::npos ? code.size() : code.find(L'\0'));
  WStringToUpper(code);
  std::string utf8 = WideToUtf8(code);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Geo location country code is '{}'", utf8);
  return utf8;
}

std::uint32_t UpdateExtraDataCollector::GetRolloutCohortId() {
  // An empty function means the cohort is unknown. Throwing here leaves the cohort field out.
  if (!m_rolloutCohortId) throw std::runtime_error("no rollout cohort function");
  return m_rolloutCohortId();
}

void UpdateExtraData::Add(const char* name, bool value) {
  // A flag travels as the unsigned value 1 or 0, tagged Bool.
  m_records.push_back({name, UpdateAbi::UpdateExtraDataType::Bool, value ? 1u : 0u});
}

void UpdateExtraData::Add(const char* name, std::uint32_t value) {
  m_records.push_back({name, UpdateAbi::UpdateExtraDataType::UnsignedNumber, value});
}

void UpdateExtraData::Add(const char* name, std::string value) {
  // The deque never moves stored strings as it grows, so the address put into the record stays
  // valid for the buffer's life. The name pointer is stored as given, so it must outlive the
  // buffer, as the string literals passed by CollectUpdateExtraData do.
  const std::string& stored = m_texts.emplace_back(std::move(value));
  m_records.push_back(
      {name, UpdateAbi::UpdateExtraDataType::Text, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(stored.c_str()))});
}

UpdateAbi::UpdateExtraDataList UpdateExtraData::List() const {
  // An empty buffer gives a null record pointer and a count of 0 rather than a pointer into empty
  // storage. The header carries the ABI version.
  return {{UpdateAbi::kExtraDataApiVersion, 0}, m_records.empty() ? nullptr : m_records.data(), m_records.size()};
}

// The records follow this order. A field whose query throws is skipped, and the fields after it
// are still collected.
void CollectUpdateExtraData(UpdateExtraDataCollector& collector, UpdateExtraData& data) {
  CollectField(data, "running_as_amppl", [&] { return collector.IsRunningAsAmPpl(); });
  CollectField(data, "acs_supported", [&] { return collector.IsAcsSupported(); });
  CollectField(data, "vdf_version", [&] { return collector.GetVdfVersion(); });
  CollectField(data, "engine_version", [&] { return collector.GetEngineVersion(); });
  CollectField(data, "os_version", [&] { return collector.GetOsVersion(); });
  CollectField(data, "os_type", [&] { return collector.GetOsType(); });
  CollectField(data, "os_bitness", [&] { return collector.GetOsBitness(); });
  CollectField(data, "user_product_type", [&] { return collector.GetUserProductType(); });
  CollectField(data, "country", [&] { return collector.GetCountryCode(); });
  CollectField(data, "partial_update_rollout_cohort_id", [&] { return collector.GetRolloutCohortId(); });
}

}  // namespace Velqa::Tarvex
