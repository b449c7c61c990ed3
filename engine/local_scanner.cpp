/*
 * Reads engine and signature versions and dates and formats them as text. CreateLocalScanner finds
 * the registered loader, calls its core initializer for a local engine, and wraps the resulting
 * information object together with the loader and its parameters record. Each getter looks up its
 * callback pair in that record on every call and invokes it with the information object.
 */
#include "engine/local_scanner.h"

#include <ctime>

#include <fmt/format.h>

#include "common/date_time.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "engine/core_sdk_loader.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

const CoreSdk::LocalScannerInfoFunctions& InfoTable(const CoreSdk::CoreInitializeParameters* parameters) {
  return *parameters->localScannerFunctions->infoFunctions;
}

std::string VersionThrough(const CoreSdk::CallbackPair* pair, qirm::plugins::localscanner::InfoV1* info) {
  return FormatScannerVersion(CoreSdk::FunctionOf<CoreSdk::InfoVersionFunction>(*pair)(pair->context, info));
}

std::string DateThrough(const CoreSdk::CallbackPair* pair, qirm::plugins::localscanner::InfoV1* info) {
  return FormatScannerDate(CoreSdk::FunctionOf<CoreSdk::InfoDateFunction>(*pair)(pair->context, info));
}

}  // namespace

std::string FormatScannerVersion(const qirm::plugins::localscanner::Version& version) {
  if (version.numbers[0] == 0 && version.numbers[1] == 0) return {};
  return fmt::format("{}.{}.{}.{}", version.numbers[0], version.numbers[1], version.numbers[2], version.numbers[3]);
}

std::string FormatScannerDate(const qirm::plugins::localscanner::Date& date) {
  if (date.year == 0 && date.month == 0) return {};
  std::tm time{};
  // std::tm counts years from 1900 and months from 0, so year Y is stored as Y - 1900 and month 1
  // as 0.
  time.tm_year = date.year - 1900;
  time.tm_mon = date.month - 1;
  time.tm_mday = date.day;
  time.tm_hour = date.hour;
  time.tm_min = date.minute;
  time.tm_sec = date.second;
  // The check runs after tm is filled so that the error text can show the values. 1969 is rejected
  // and 1970 passes.
  if (date.year < 1970)
    throw DateTimeMalformedError(fmt::format("FromDateValues failed, invalid tm: {}", FormatIsoDateTime(time, false)));
  return DateTime{TimeFromTm(time, false)}.ToIsoString();
}

std::string LocalScanner::GetEngineVersion() { return VersionThrough(InfoTable(m_parameters).engineVersion, m_info); }

std::string LocalScanner::GetVdfVersion() { return VersionThrough(InfoTable(m_parameters).vdfVersion, m_info); }

std::string LocalScanner::GetEngineDate() { return DateThrough(InfoTable(m_parameters).engineDate, m_info); }

std::string LocalScanner::GetVdfDate() { return DateThrough(InfoTable(m_parameters).vdfDate, m_info); }

std::shared_ptr<LocalScanner> CreateLocalScanner(std::uint64_t value) {
  const auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>();
  if (!loader) {
    Logging::LogError(g_log, "Could not load core loader");
    return {};
  }
  Logging::LogDebug(g_log, "Core loader loaded");
  auto* parameters = loader->InitializeParameters();
  const CoreSdk::CallbackPair* pair = parameters->coreInitializer;
  if (!pair || !pair->function) {
    Logging::LogError(g_log, "Could not get core initializer");
    return {};
  }
  Logging::LogDebug(g_log, "Core initializer loaded");
  void* info = nullptr;
  // The numeric argument is passed to the initializer as a pointer value. On success info receives
  // the engine's information object; on failure the raw CoreResult number is logged.
  const auto result = CoreSdk::FunctionOf<CoreSdk::CoreInitializerFunction>(*pair)(
      pair->context, CoreSdk::CoreType::LocalEngine, reinterpret_cast<const void*>(value), &info);
  if (result != CoreSdk::CoreResult::Success) {
    Logging::LogError(g_log, "Could not initialize core. Error {}", static_cast<std::uint32_t>(result));
    return {};
  }
  Logging::LogDebug(g_log, "Core initialized");
  // The scanner holds the loader so the parameters record its getters read stays alive as long as
  // it does.
  auto scanner = std::make_shared<LocalScanner>(static_cast<qirm::plugins::localscanner::InfoV1*>(info), loader, parameters);
  Logging::LogDebug(g_log, "Local scanner instantiated");
  return scanner;
}

}  // namespace Velqa::Tarvex
