/*
 * Adapts the local scanner's report and query events into the loader's plain records and forwards
 * them to the caller's function pointers along with the caller's user data. Each callback returns
 * 0 or false at once when its function is not set or the event is null. Each body runs inside
 * Guard, so no exception crosses back into the engine. Records point only at local storage, so the
 * caller may use them only during its call.
 */
#include "engine/scan_callbacks.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "engine/engine_names.h"
#include "engine/loader_log.h"
#include "engine/plugin_status.h"

namespace Velqa::CoreSdk {
namespace {

namespace ls = qirm::plugins::localscanner;

// A format value outside these listed values and ranges is reported to the caller as 0.
bool KnownFileFormat(std::uint32_t format) {
  return format == 1 || format == 2 || format == 3 || (format >= 5 && format <= 10) || format == 13 ||
         (format >= 15 && format <= 35) || (format >= 37 && format <= 46) || (format >= 1000 && format <= 1007) ||
         (format >= 2000 && format <= 2005) || (format >= 2200 && format <= 2204);
}

// Runs one callback body; an error is logged and the engine gets `failed`.
template <typename Result, typename Body>
Result Guard(const std::shared_ptr<CoreLoggerWrapper>& logger, Result failed, Body body) noexcept {
  // The callback is noexcept, so anything escaping would terminate the process. Standard
  // exceptions are logged and all others are dropped without a log line.
  try {
    return body();
  } catch (const std::exception& e) {
    LoaderLog(logger, Logging::LogSeverity::Error, "{}", e.what());
  } catch (...) {
  }
  return failed;
}

// Fills the shared event info and one already-masked value.
LocalScanValueRecord ValueRecord(ls::ValueEventV1& event, std::uint32_t value) {
  LocalScanValueRecord record{};
  record.info = MakeLocalScanEventInfo(event);
  record.value = value;
  return record;
}

}  // namespace

// Without an input, every field stays zero.
LocalScanEventInfo MakeLocalScanEventInfo(ls::EventV1& event) {
  LocalScanEventInfo info{};
  ls::EventInputV1* input = event.GetInput();
  if (!input) return info;
  info.context = input->GetContext();
  info.trigger = input->GetTrigger();
  info.isMemoryFile = input->GetInputType() == qirm::LocalInputType::memoryFile ? 1 : 0;
  info.objectSize = input->GetObjectSize();
  const std::uint32_t objectClass = input->GetObjectClass();
  // Object classes above 5 are reported as 0.
  info.objectClass = objectClass <= 5 ? objectClass : 0;
  const std::uint32_t format = input->GetFileFormat();
  info.fileFormat = KnownFileFormat(format) ? format : 0;
  return info;
}

// Copies the id and the raw value first. Only the type tag changes, except for booleans, where the
// whole word is cleared before the flag is written so that no stray upper bytes reach the caller.
EngineValue ToHostEngineValue(const qirm::OptionRecord& value) {
  EngineValue host{};
  host.id = value.id;
  host.value = value.value;
  switch (value.type) {
    case qirm::OptionValueType::boolean:
      host.type = CustomValueType::Boolean;
      host.value.u64 = 0;
      host.value.boolean = value.value.boolean;
      break;
    case qirm::OptionValueType::int64:
      host.type = CustomValueType::Int64;
      break;
    case qirm::OptionValueType::uint64:
      host.type = CustomValueType::Uint64;
      break;
    case qirm::OptionValueType::doubleFloat:
      host.type = CustomValueType::DoubleFloat;
      break;
    case qirm::OptionValueType::string:
      host.type = CustomValueType::String;
      break;
    case qirm::OptionValueType::custom:
      host.type = CustomValueType::Custom;
      break;
    default:
      // Thrown inside Guard, so an unknown option type fails only that one callback, which returns
      // its failure value.
      throw std::runtime_error(fmt::format("Unknown plugin type: {}", OptionValueTypeName(value.type)));
  }
  return host;
}

std::uint32_t CoreSdkLoaderLocalScannerReportCallback::ReportState(ls::ValueEventV1* event) {
  if (!m_f1 || !event) return 0;
  return Guard(m_logger, 0u, [&] {
    // Only the low seven bits of the value are passed on.
    const auto record = ValueRecord(*event, event->GetValue() & 0x7F);
    return m_f1(m_userData, &record);
  });
}

std::uint32_t CoreSdkLoaderLocalScannerReportCallback::ReportFlags(ls::ValueEventV1* event) {
  if (!m_f2 || !event) return 0;
  return Guard(m_logger, 0u, [&] {
    // Only the low five bits of the value are passed on.
    const auto record = ValueRecord(*event, event->GetValue() & 0x1F);
    return m_f2(m_userData, &record);
  });
}

std::uint32_t CoreSdkLoaderLocalScannerReportCallback::ReportStatus(ls::ValueEventV1* event) {
  if (!m_f3 || !event) return 0;
  return Guard(m_logger, 0u, [&] {
    // A status above the local table throws inside Guard, so the caller is not called and the
    // engine gets 0.
    const auto record = ValueRecord(
        *event, static_cast<std::uint32_t>(ToLocalScannerStatus(static_cast<qirm::LocalScannerStatus>(event->GetValue()))));
    return m_f3(m_userData, &record);
  });
}

std::uint32_t CoreSdkLoaderLocalScannerReportCallback::ReportDetail(ls::DetailEventV1* event) {
  if (!m_f4 || !event) return 0;
  return Guard(m_logger, 0u, [&] {
    LocalScanDetailRecord record{};
    record.info = MakeLocalScanEventInfo(*event);
    record.value1 = event->GetValue1();
    record.value2 = event->GetValue2();
    record.flags = event->GetFlags() & 3;
    // These locals back the record's pointers and live only until m_f4 returns; a missing engine
    // value leaves its pointer null.
    EngineValue first{}, second{};
    if (const auto* value = event->GetValue(0)) {
      first = ToHostEngineValue(*value);
      record.engineValue0 = &first;
    }
    if (const auto* value = event->GetValue(1)) {
      second = ToHostEngineValue(*value);
      record.engineValue1 = &second;
    }
    return m_f4(m_userData, &record);
  });
}

std::uint32_t CoreSdkLoaderLocalScannerReportCallback::ReportValues(ls::ValuesEventV1* event) {
  if (!m_f5 || !event) return 0;
  return Guard(m_logger, 0u, [&] {
    LocalScanValuesRecord record{};
    record.info = MakeLocalScanEventInfo(*event);
    std::vector<EngineValue> values;
    if (ls::ValueListV1* list = event->GetValues()) {
      const std::uint64_t count = list->GetCount();
      values.reserve(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        const qirm::OptionRecord* element = list->GetElement(i);
        // A null element becomes a zeroed value rather than being skipped, so the indexes still
        // match the engine's list.
        values.push_back(element ? ToHostEngineValue(*element) : EngineValue{});
      }
    }
    // An empty list is passed as a null pointer with a count of 0.
    record.values = values.empty() ? nullptr : values.data();
    record.count = values.size();
    return m_f5(m_userData, &record);
  });
}

// The three arguments and the result are passed through unchanged; an exception gives 0.
std::uint64_t CoreSdkLoaderLocalScannerQueryCallback::Query(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) {
  if (!m_f1) return 0;
  return Guard(m_logger, std::uint64_t{0}, [&] { return m_f1(m_userData, a1, a2, a3); });
}

bool CoreSdkLoaderLocalScannerQueryCallback::QueryObject(ls::EventV1* event) {
  if (!m_f2 || !event) return false;
  return Guard(m_logger, false, [&] {
    const LocalScanEventInfo info = MakeLocalScanEventInfo(*event);
    // Any nonzero reply from the caller counts as true.
    return m_f2(m_userData, &info) != 0;
  });
}

// Unlike ReportDetail, the flags are passed unmasked and no engine values are attached.
bool CoreSdkLoaderLocalScannerQueryCallback::QueryDetail(ls::DetailEventV1* event) {
  if (!m_f3 || !event) return false;
  return Guard(m_logger, false, [&] {
    LocalScanDetailRecord record{};
    record.info = MakeLocalScanEventInfo(*event);
    record.value1 = event->GetValue1();
    record.value2 = event->GetValue2();
    record.flags = event->GetFlags();
    return m_f3(m_userData, &record) != 0;
  });
}

}  // namespace Velqa::CoreSdk
